// Cost of the message store against plain SQLite in the same run: adding
// 10,000 mails with 2 KiB bodies (create, one SetProps, the body stream),
// and listing a folder of 10,000 in batches of 5, as the mail store walks
// it. The baseline writes and reads the same rows in a table of its own,
// with the same journal settings, one transaction per mail.
// Counters: baseline_s (plain SQLite), ratio (store / baseline).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "bench/bench_support.h"
#include "platform/device_fs_control.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/mapi.h"
#include "platform/mapi_control.h"

namespace {

// Times the message store and a plain SQLite table on equal work, one directly after the other
// under the same temporary device root. AddMails is matched by BaselineInserts and ListFolder by
// BaselineSelect, and Report turns each pair of times into the result. The BenchRoot must be made
// before Opened and the baseline database, because both put their data under it, and must outlive
// them, because its destructor deletes the files.
constexpr int kMails = 10000;
constexpr size_t kBodyBytes = 2048;


double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Walks from the session to the first message store and on to its receive folder, aborting on any
// failure, so a finished object has all three pointers set. They are released in the reverse
// order.
struct Opened {
  IMAPISession* session = nullptr;
  IMsgStore* store = nullptr;
  IMAPIFolder* inbox = nullptr;
  Opened() {
    if (PlatformMapiCreateStore(u"Kavro Mail") != S_OK || MAPIInitialize(nullptr) != S_OK ||
        MAPILogonEx(0, nullptr, nullptr, 0, &session) != S_OK)
      abort();
    IMAPITable* table = nullptr;
    SRowSet* rows = nullptr;
    if (session->GetMsgStoresTable(0, &table) != S_OK || table->QueryRows(1, 0, &rows) != S_OK) abort();
    // id points into rows, so the rows may be freed only after OpenMsgStore has used it.
    const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
    if (session->OpenMsgStore(0, id.cb, reinterpret_cast<ENTRYID*>(id.lpb), nullptr, 0, &store) != S_OK) abort();
    FreeProws(rows);
    table->Release();
    ULONG cb = 0;
    ENTRYID* inbox_id = nullptr;
    IUnknown* obj = nullptr;
    // The null message class asks for the default receive folder. The id is allocated by the call
    // and is freed below once the folder is open.
    if (store->GetReceiveFolder(nullptr, 0, &cb, &inbox_id, nullptr) != S_OK ||
        store->OpenEntry(cb, inbox_id, nullptr, MAPI_MODIFY, nullptr, &obj) != S_OK)
      abort();
    MAPIFreeBuffer(inbox_id);
    inbox = static_cast<IMAPIFolder*>(obj);
  }
  ~Opened() {
    inbox->Release();
    store->Release();
    session->Release();
    MAPIUninitialize();
  }
};

// 1024 characters of two bytes, with no terminator: both writers pass the length in bytes.
char16_t g_body[kBodyBytes / 2];
char16_t g_subject[] = u"A subject of a usual length for a mail";
char16_t g_class[] = u"IPM.Note";

void AddMails(IMAPIFolder* folder) {
  for (int i = 0; i < kMails; ++i) {
    IMessage* m = nullptr;
    if (folder->CreateMessage(nullptr, 0, &m) != S_OK) abort();
    SPropValue v[3] = {};
    v[0].ulPropTag = PR_SUBJECT_W;
    v[0].Value.lpszW = g_subject;
    v[1].ulPropTag = PR_MESSAGE_FLAGS;
    // The baseline's INSERT has the same 2 written into its SQL; keep them equal.
    v[1].Value.l = 2;
    v[2].ulPropTag = PR_MESSAGE_CLASS_W;
    v[2].Value.lpszW = g_class;
    if (m->SetProps(3, v, nullptr) != S_OK) abort();
    IUnknown* s = nullptr;
    // Write counts bytes, so kBodyBytes covers the whole array.
    if (m->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, &s) != S_OK ||
        static_cast<IStream*>(s)->Write(g_body, kBodyBytes, nullptr) != S_OK)
      abort();
    s->Release();
    m->Release();
  }
}

// CREATE TABLE fails if the table exists, so each root can hold one baseline only.
sqlite3* OpenBaseline(const BenchRoot& root) {
  sqlite3* db = nullptr;
  if (sqlite3_open((root.path() + "/baseline.db").c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE mails(id INTEGER PRIMARY KEY AUTOINCREMENT, subject BLOB, flags INTEGER,"
                       " class BLOB, body BLOB)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    abort();
  return db;
}

void BaselineInserts(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  // Prepared once and reused, which keeps SQL parsing out of the cost per mail.
  if (sqlite3_prepare_v2(db, "INSERT INTO mails(subject, flags, class, body) VALUES(?1, 2, ?2, ?3)", -1, &st,
                         nullptr) != SQLITE_OK)
    abort();
  for (int i = 0; i < kMails; ++i) {
    // Takes the write lock at once; the commit inside the loop makes every mail pay for its own
    // transaction.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The 2 drops the terminating character: "IPM.Note" is stored as 16 bytes, not 18.
    // SQLITE_STATIC avoids a copy and is valid because the arrays are globals.
    sqlite3_bind_blob(st, 1, g_subject, sizeof g_subject - 2, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, g_class, sizeof g_class - 2, SQLITE_STATIC);
    sqlite3_bind_blob(st, 3, g_body, kBodyBytes, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) abort();
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
}

int ListFolder(IMAPIFolder* folder) {
  IMAPITable* table = nullptr;
  if (folder->GetContentsTable(MAPI_DEFERRED_ERRORS, &table) != S_OK) abort();
  // The tag array has a variable length, so its size is computed for three tags and taken from the
  // heap.
  SPropTagArray* cols = static_cast<SPropTagArray*>(malloc(CbNewSPropTagArray(3)));
  cols->cValues = 3;
  cols->aulPropTag[0] = PR_ENTRYID;
  cols->aulPropTag[1] = PR_SUBJECT_W;
  cols->aulPropTag[2] = PR_MESSAGE_FLAGS;
  if (table->SetColumns(cols, 0) != S_OK) abort();
  free(cols);
  int n = 0;
  for (;;) {
    SRowSet* rows = nullptr;
    if (table->QueryRows(5, 0, &rows) != S_OK) abort();
    // Read before FreeProws releases the row set.
    ULONG got = rows->cRows;
    n += static_cast<int>(got);
    FreeProws(rows);
    // Only an empty batch ends the walk: 10,000 mails take 2000 full calls and one more that
    // returns nothing.
    if (got == 0) break;
  }
  table->Release();
  return n;
}

int BaselineSelect(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, subject, flags FROM mails ORDER BY id", -1, &st, nullptr) != SQLITE_OK)
    abort();
  int n = 0;
  // One transaction around the walk, so that the read lock is taken once and not per step.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Fetches the subject and keeps the compiler from dropping the read.
    benchmark::DoNotOptimize(sqlite3_column_blob(st, 1));
    ++n;
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(st);
  return n;
}

// The reported time is the store's alone. With 3 s for the store and 1.5 s for the baseline the
// ratio is 2.
void Report(benchmark::State& state, double store_s, double baseline_s) {
  state.SetIterationTime(store_s);
  state.counters["baseline_s"] = baseline_s;
  state.counters["ratio"] = store_s / baseline_s;
}

void BM_AddMails(benchmark::State& state) {
  for (char16_t& c : g_body) c = u'x';
  for (auto _ : state) {
    // A new root for every iteration, so both sides start empty.
    BenchRoot root;
    Opened o;
    sqlite3* db = OpenBaseline(root);
    auto t0 = std::chrono::steady_clock::now();
    AddMails(o.inbox);
    double store_s = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    BaselineInserts(db);
    double baseline_s = Seconds(t0);
    // Closed before root goes out of scope and removes the database file.
    sqlite3_close(db);
    Report(state, store_s, baseline_s);
  }
  state.SetItemsProcessed(state.iterations() * kMails);
}
BENCHMARK(BM_AddMails)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListFolder(benchmark::State& state) {
  BenchRoot root;
  Opened o;
  sqlite3* db = OpenBaseline(root);
  AddMails(o.inbox);
  BaselineInserts(db);
  // Listing changes nothing, so the iterations share the mails added above, outside the timing.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The count check makes sure that both sides really walked all the mails.
    if (ListFolder(o.inbox) != kMails) abort();
    double store_s = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    if (BaselineSelect(db) != kMails) abort();
    double baseline_s = Seconds(t0);
    Report(state, store_s, baseline_s);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kMails);
}
BENCHMARK(BM_ListFolder)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
