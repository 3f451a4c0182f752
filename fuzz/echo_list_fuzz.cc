// The echo list's matching over appointment messages read from the bytes:
// the first byte says whether only common recipients count and how long the
// device user's name is, the name follows, then messages one after another.
// The first half of the appointment messages are added to the list, then
// every one is tried as a candidate. A candidate is a member exactly when a
// removal finds an entry, the entry taken is the first in list order that
// matches it on its own, and the list shrinks by one each time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/stream.h"
#include "messages/appointment_list.h"
#include "messages/appointment_message.h"
#include "messages/message.h"

namespace {

struct Slice {
  const uint8_t* data;
  int32_t size;
};

bool IsAppointmentType(int type) { return type == NewAppointment || type == UpdateAppointment || type == FindAppointment; }

NuvLUMAppointmentMessage* Read(const Slice& s) {
  NuvBufferStream in(static_cast<const void*>(s.data), s.size);
  int error = -1;
  NuvLUMMessage* m = NuvLUMMessage::Deserialize(in, &error);
  if (m && IsAppointmentType(m->type)) return static_cast<NuvLUMAppointmentMessage*>(m);
  delete m;
  return nullptr;
}

// Whether entry alone would match candidate: a list of one fresh copy.
bool MatchesAlone(const Slice& entry, const NuvLUMAppointmentMessage& candidate, const char* own, bool common) {
  NuvLUMAppointmentList probe;
  NuvLUMAppointmentMessage* copy = Read(entry);
  if (!copy || !probe.AddAppointment(copy)) abort();
  return probe.IsAppointmentMember(candidate, own, common);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 15)) return 0;
  const bool common = (data[0] & 0x80) != 0;
  size_t name_length = data[0] & 0x1F;
  if (name_length > size - 1) name_length = size - 1;
  const std::string own(reinterpret_cast<const char*>(data + 1), name_length);
  size_t at = 1 + name_length;

  // The appointment messages, each as the bytes it was read from.
  std::vector<Slice> slices;
  NuvBufferStream in(static_cast<const void*>(data + at), static_cast<int32_t>(size - at));
  while (slices.size() < 12) {
    int32_t start = in.position();
    int error = -1;
    std::unique_ptr<NuvLUMMessage> m(NuvLUMMessage::Deserialize(in, &error));
    if (!m) break;
    if (IsAppointmentType(m->type))
      slices.push_back({data + at + start, in.position() - start});
  }
  if (slices.empty()) return 0;

  NuvLUMAppointmentList list;
  std::vector<size_t> held;  // slice index of each entry, in list order
  for (size_t i = 0; i < (slices.size() + 1) / 2; ++i) {
    NuvLUMAppointmentMessage* m = Read(slices[i]);
    if (!m) abort();  // read once already
    if (list.AddAppointment(m)) {
      held.push_back(i);
    } else {
      // Refused only as an equal of an entry.
      bool equal = false;
      for (size_t h : held) {
        std::unique_ptr<NuvLUMAppointmentMessage> e(Read(slices[h]));
        equal = equal || e->IsEqual(*m);
      }
      if (!equal) abort();
      delete m;
    }
  }
  if (list.Count() != static_cast<int32_t>(held.size())) abort();

  for (const Slice& s : slices) {
    std::unique_ptr<NuvLUMAppointmentMessage> candidate(Read(s));
    size_t first = held.size();
    for (size_t k = 0; k < held.size() && first == held.size(); ++k)
      if (MatchesAlone(slices[held[k]], *candidate, own.c_str(), common)) first = k;
    bool member = list.IsAppointmentMember(*candidate, own.c_str(), common);
    std::unique_ptr<NuvLUMAppointmentMessage> removed(list.RemoveAppointment(*candidate, own.c_str(), common));
    if (member != (removed != nullptr) || member != (first < held.size())) abort();
    if (!removed) continue;
    std::unique_ptr<NuvLUMAppointmentMessage> expected(Read(slices[held[first]]));
    if (!expected->IsEqual(*removed)) abort();
    held.erase(held.begin() + static_cast<long>(first));
    if (list.Count() != static_cast<int32_t>(held.size())) abort();
  }

  // Dates compare the same either way round.
  for (size_t i = 0; i + 1 < slices.size(); ++i) {
    std::unique_ptr<NuvLUMAppointmentMessage> a(Read(slices[i])), b(Read(slices[i + 1]));
    const char* x = LumText(a->appointment.startDate);
    const char* y = LumText(b->appointment.endDate);
    if (NuvLUMAppointmentList::CompareDateStrings(x, y) != NuvLUMAppointmentList::CompareDateStrings(y, x)) abort();
  }
  return 0;
}
