// Received mail into the store: NewMail messages with 2 KiB bodies applied
// through the mail store (the mail, its unfinished mark, properties and
// body, then its entry in "Kavro Mail\TovMap.bin", which is rewritten whole
// and synced for every mail), against the message store's raw insert of the
// same mails (create, one SetProps of the same properties, the body stream)
// in the same run on a fresh device each. A third figure, the map file's
// share: the same number of entries added and the file written after each,
// without any mail.
//
// Counters: store_mails_per_s, raw_mails_per_s, ratio (the store's time over
// the raw insert's), store_ms, map_ms (the map writes alone), open_ms (the
// store opened again over the mails: the map read, the look for mail left
// unfinished).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/mail_id_source.h"
#include "foundation/map_file.h"
#include "foundation/system.h"
#include "foundation/time_util.h"
#include "mail/mail_store.h"
#include "mail/mapi_helpers.h"
#include "messages/message_classes.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/mapi.h"
#include "platform/mapi_control.h"

namespace {

constexpr size_t kBodyBytes = 2048;

BenchRoot* Root() {
  static BenchRoot root;
  return &root;
}

class NoIds : public TovPaldMailIdSource {
 public:
  int32_t NextSendMailId() override { return -1; }
};

// A device with an empty message store and no map files.
void FreshDevice() {
  DeviceDbClose();
  char db[kHostPathMax];
  if (!DeviceDbPath(db, sizeof db)) abort();
  for (const char* suffix : {"", "-wal", "-shm"}) remove((std::string(db) + suffix).c_str());
  const std::string maps = Root()->path() + "/Kavro Mail";
  for (const char* name : {"TovMap.bin", "TovSent.bin", "TovFolderMap.bin", "TovApptMap.bin"})
    remove((maps + "/" + name).c_str());
  CreateDirectoryW(u"\\Kavro Mail", nullptr);
  PlatformMapiSetManualDispatch(true);
  if (FAILED(PlatformMapiCreateStore(kNuvMapiServiceName))) abort();
}

std::unique_ptr<NuvLUMEmailMessage> NewMail(int32_t id) {
  std::unique_ptr<NuvLUMEmailMessage> m(new NuvLUMEmailMessage(NuvLUMMessageType::NewMail, 6));
  m->mailId = id;
  const std::string subject = "Report " + std::to_string(id);
  const std::string body(kBodyBytes, 'b');
  if (!LumAssignText(&m->email.subject, subject.c_str()) ||
      !LumAssignText(&m->email.dateTime, "Mon, 20 Dec 2004 10:00:00.000") || !m->email.from.SetSize(1) ||
      !m->email.from[0].Set("Ann", "SMTP", "ann@example.com") ||
      !m->email.body.Assign(body.data(), static_cast<uint32_t>(body.size())))
    abort();
  m->email.bodySize = static_cast<uint32_t>(body.size());
  return m;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The store's way: every message through ProcessLUMMessage. *open: the
// opening of the store afterwards, over the n mails and their map.
double ApplyThroughStore(int n, double* open) {
  FreshDevice();
  NoIds ids;
  std::unique_ptr<TovMailStore> store(new TovMailStore(nullptr, nullptr, nullptr, &ids, nullptr, 300));
  if (!store->OpenMailStore()) abort();
  std::vector<std::unique_ptr<NuvLUMEmailMessage>> mails;
  for (int i = 1; i <= n; ++i) mails.push_back(NewMail(i));
  auto t0 = std::chrono::steady_clock::now();
  for (auto& m : mails) {
    NuvLUMMessage* p = m.get();
    bool new_mail = false;
    if (!store->ProcessLUMMessage(&p, false, &new_mail) || !new_mail) abort();
  }
  const double seconds = Seconds(t0);
  store.reset(new TovMailStore(nullptr, nullptr, nullptr, &ids, nullptr, 300));
  auto t1 = std::chrono::steady_clock::now();
  if (!store->OpenMailStore()) abort();
  *open += Seconds(t1);
  return seconds;
}

// The raw insert: create, the same properties in one SetProps, the body.
double RawInsert(int n) {
  FreshDevice();
  IMAPISession* session = nullptr;
  IMsgStore* store = nullptr;
  IMAPIFolder* inbox = nullptr;
  if (FAILED(NuvMapi_InitialiseSession(nullptr, &session, &store)) || FAILED(NuvMapi_OpenInbox(nullptr, store, &inbox)))
    abort();
  std::vector<std::u16string> subjects;
  for (int i = 1; i <= n; ++i) {
    const std::string s = "Report " + std::to_string(i);
    subjects.emplace_back(s.begin(), s.end());
  }
  const std::u16string body(kBodyBytes, u'b');
  const FILETIME when = ParseTimestamp("Mon, 20 Dec 2004 10:00:00.000");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    IMessage* m = nullptr;
    if (FAILED(inbox->CreateMessage(nullptr, 0, &m))) abort();
    SPropValue v[8] = {};
    v[0].ulPropTag = PR_SUBJECT_W, v[0].Value.lpszW = const_cast<WCHAR*>(subjects[static_cast<size_t>(i)].c_str());
    v[1].ulPropTag = PR_MESSAGE_CLASS_W, v[1].Value.lpszW = const_cast<WCHAR*>(u"IPM.Note");
    v[2].ulPropTag = PR_MESSAGE_FLAGS, v[2].Value.l = 0;
    v[3].ulPropTag = PR_SENDER_NAME_W, v[3].Value.lpszW = const_cast<WCHAR*>(u"Ann");
    v[4].ulPropTag = PR_SENDER_EMAIL_ADDRESS_W, v[4].Value.lpszW = const_cast<WCHAR*>(u"\"Ann\"<ann@example.com>");
    v[5].ulPropTag = PR_SENDER_ADDRTYPE_W, v[5].Value.lpszW = const_cast<WCHAR*>(u"SMTP");
    v[6].ulPropTag = PR_MESSAGE_DELIVERY_TIME, v[6].Value.ft = when;
    v[7].ulPropTag = PR_SERVICE_NAME_W, v[7].Value.lpszW = const_cast<WCHAR*>(kNuvMapiServiceName);
    if (FAILED(m->SetProps(8, v, nullptr)) ||
        FAILED(NuvMapi_SetBody(nullptr, m, body.c_str(), static_cast<int>((body.size() + 1) * sizeof(WCHAR)))))
      abort();
    m->Release();
  }
  const double seconds = Seconds(t0);
  inbox->Release();
  NuvMapi_CloseSession(nullptr, session, store);
  return seconds;
}

// The e-mail map's share: n entries of entry-id size, the file written
// after each add, as the store does.
double MapWritesAlone(int n) {
  FreshDevice();
  WCHAR path[MAX_PATH];
  if (!GetDataFilePath(path, u"Kavro Mail\\TovMap.bin")) abort();
  NuvMailIdMap map;
  uint8_t id[40] = {};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= n; ++i) {
    for (int b = 0; b < 4; ++b) id[39 - b] = static_cast<uint8_t>(i >> (8 * b));
    NuvMailIdEntry e(2);
    if (!e.Initialize(sizeof id, id) || !map.Add(e, static_cast<uint32_t>(i)) || !map.WriteMapFile(path)) abort();
  }
  return Seconds(t0);
}

void BM_NewMailThroughStoreAgainstRawInsert(benchmark::State& state) {
  Root();
  const int n = static_cast<int>(state.range(0));
  double store = 0, raw = 0, map = 0, open = 0;
  for (auto _ : state) {
    raw += RawInsert(n);
    store += ApplyThroughStore(n, &open);
    map += MapWritesAlone(n);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["store_mails_per_s"] = store > 0 ? n * runs / store : 0;
  state.counters["raw_mails_per_s"] = raw > 0 ? n * runs / raw : 0;
  state.counters["ratio"] = raw > 0 ? store / raw : 0;
  state.counters["map_ms"] = map * 1000 / runs;
  state.counters["store_ms"] = store * 1000 / runs;
  state.counters["open_ms"] = open * 1000 / runs;
}

BENCHMARK(BM_NewMailThroughStoreAgainstRawInsert)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
