// A message read from the bytes is logged at the most detailed level into a
// trace file and dumped to a device file, as the controller does with what it
// receives. Every trace line is formatted; the dump reads back as the same
// message (its version-6 bytes equal, but for a BeginCalendarSync below
// version 5, which reads back as the header-only message it is in version 6);
// and an encryption key is found in neither the dump nor the trace.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/stream.h"
#include "foundation/trace.h"
#include "fuzz/fuzz_root.h"
#include "messages/message.h"
#include "messages/message_classes.h"
#include "platform/device_fs.h"

namespace {

std::vector<uint8_t> WireBytes(NuvLUMMessage& m) {
  uint32_t size = m.GetMessageSize(kNuvLUMCurrentVersion);
  std::vector<uint8_t> out(size);
  if (size == 0) return out;
  NuvBufferStream s(static_cast<void*>(out.data()), static_cast<int32_t>(size));
  if (m.Serialize(s, kNuvLUMCurrentVersion) != 0) out.clear();
  return out;
}

std::vector<uint8_t> ReadDeviceFile(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* f = DeviceFopen(path, "rb");
  if (!f) return bytes;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

bool Contains(const std::vector<uint8_t>& hay, const uint8_t* needle, size_t n) {
  return n > 0 && hay.size() >= n && memmem(hay.data(), hay.size(), needle, n) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  FuzzDeviceRoot();
  int error = -1;
  NuvBufferStream wire(static_cast<const void*>(data), static_cast<int32_t>(size));
  std::unique_ptr<NuvLUMMessage> m(NuvLUMMessage::Deserialize(wire, &error));
  if (!m) return 0;

  TraceOpenFile(nullptr, "trace.txt", -1, -1);
  TraceSetLevel(nullptr, -1, 9);
  m->Log(9);
  std::vector<uint8_t> original = WireBytes(*m);
  int dumped = m->DumpToFile("dump.bin");
  TraceClose(nullptr);
  if (original.empty()) return 0;  // too large to size: nothing to compare
  if (dumped != 0) abort();

  std::vector<uint8_t> dump = ReadDeviceFile("dump.bin");
  FILE* f = DeviceFopen("dump.bin", "rb");
  if (!f) abort();
  NuvFileStream file(f);
  std::unique_ptr<NuvLUMMessage> back(NuvLUMMessage::Deserialize(file, &error));
  std::fclose(f);
  if (!back || error != 0) abort();
  std::vector<uint8_t> again = WireBytes(*back);

  if (m->type == SetEncryptionKey) {
    // The key's bytes are dumped as zeros: only the size stays.
    const NuvCharVector& key = static_cast<NuvLUMEncryptionMessage*>(m.get())->key;
    if (again.size() != original.size()) abort();
    const uint8_t* k = reinterpret_cast<const uint8_t*>(key.data());
    bool telling = key.size() >= 8 && !std::memchr(k, 0, key.size());
    if (telling && (Contains(dump, k, key.size()) || Contains(ReadDeviceFile("trace.txt"), k, key.size()))) abort();
    return 0;
  }
  if (m->type == BeginCalendarSync && m->version < 5) return 0;
  if (again != original) abort();
  return 0;
}
