/*
 * Keeps program registrations as rows of one database table and starts the registered programs on
 * request. The two registering calls check the path, derive its folded form and change the rows in
 * one write transaction that ends in a shared commit step. The two running calls read rows in
 * batches, leave the transaction, and then start what they read. They differ in what happens to
 * the rows: due timed rows are deleted before the start, while time-change rows stay for the next
 * change.
 */
#include "platform/notify.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "platform/clock.h"
#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/notify_control.h"
#include "platform/process.h"
#include "platform/time_zone.h"
#include "platform/wide_text.h"

namespace {

// Event 0 marks a registration by time, and only those rows get a value in at; other rows leave it
// null. The index serves the lookups by folded name and event.
const DeviceDbSchema kSchema = {
    "notify",
    "CREATE TABLE IF NOT EXISTS nt_events(id INTEGER PRIMARY KEY, app TEXT NOT NULL, fold TEXT NOT NULL,"
    " event INTEGER NOT NULL, at INTEGER);"
    "CREATE INDEX IF NOT EXISTS nt_events_fold ON nt_events(fold, event);"};

// One UTF-16 unit becomes at most three bytes of UTF-8, so a path shorter than MAX_PATH fits with
// its terminator.
constexpr size_t kAppMax = MAX_PATH * 3 + 1;

// The spelling in text is what gets started and listed; fold is only the key by which two
// registrations count as the same program.
struct AppName {
  char text[kAppMax];
  char fold[kAppMax];
};

// Sets the last error itself, so callers just return FALSE. Only A to Z are folded:
// "\Windows\App.exe" gets the key "\windows\app.exe", while names that differ in the case of an
// accented letter stay two programs. Bytes of multi-byte characters lie outside that range and
// pass unchanged.
bool NameOf(LPCWSTR app, AppName* out) {
  if (!app || !*app || WStrLen(app) >= MAX_PATH || !WStrToUtf8(app, out->text, sizeof(out->text))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  size_t i = 0;
  for (; out->text[i]; ++i) {
    char c = out->text[i];
    out->fold[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  out->fold[i] = 0;
  return true;
}

// Commits only when no earlier step failed; an earlier error is reported as it is, without a
// commit.
BOOL Finish(DeviceDbTransaction& txn, DWORD error) {
  if (error == ERROR_SUCCESS) error = txn.Commit();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// One batch of programs to start; the store is read in batches so that no
// transaction is held while programs start.
constexpr int kBatch = 16;
struct Batch {
  char apps[kBatch][kAppMax];
  int64_t ids[kBatch];
  int64_t last_id;
  int count;
};

// Starts each program with the command line, closing its handles.
int StartAll(const Batch& batch, const char16_t* command_line) {
  int started = 0;
  for (int i = 0; i < batch.count; ++i) {
    WCHAR path[MAX_PATH];
    // A program that cannot be started is passed over and not counted, and the rest of the batch
    // still runs. For a timed program the row is already gone, so it is not tried again.
    if (!WStrFromUtf8(batch.apps[i], path, MAX_PATH)) continue;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(path, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) continue;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ++started;
  }
  return started;
}

// Reads the next rows of st (app, id) into batch.
void Collect(DeviceDbStatement& st, Batch* batch) {
  batch->count = 0;
  // The count is tested first, so no row is fetched without room for it. Step also returns false
  // on an error, which is why callers check st.error() afterwards.
  while (batch->count < kBatch && st.Step()) {
    snprintf(batch->apps[batch->count], kAppMax, "%s", st.ColumnText(0));
    batch->last_id = batch->ids[batch->count++] = st.ColumnInt(1);
  }
}

}  // namespace

BOOL CeRunAppAtTime(LPCWSTR app, const SYSTEMTIME* local_time) {
  AppName name;
  if (!NameOf(app, &name)) return FALSE;
  FILETIME at = {};
  // Checked before the store is touched, so a bad time leaves the existing registration in place.
  if (local_time && !SystemTimeToFileTime(local_time, &at)) return FALSE;
  DeviceDbTransaction txn(kSchema, DeviceDbTransaction::kWrite);
  // Deleting and inserting in one transaction keeps at most one timed row per program. Its event
  // rows are not affected.
  DeviceDbStatement del(txn, "DELETE FROM nt_events WHERE fold = ?1 AND event = 0");
  del.BindText(1, name.fold);
  if (!del.Run()) return Finish(txn, del.error());
  if (local_time) {
    DeviceDbStatement ins(txn, "INSERT INTO nt_events(app, fold, event, at) VALUES(?1, ?2, 0, ?3)");
    ins.BindText(1, name.text).BindText(2, name.fold).BindInt(3, static_cast<int64_t>(FileTimeToU64(at)));
    if (!ins.Run()) return Finish(txn, ins.error());
  }
  return Finish(txn, ERROR_SUCCESS);
}

BOOL CeRunAppAtEvent(LPCWSTR app, LONG event) {
  AppName name;
  if (!NameOf(app, &name)) return FALSE;
  if (event < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DeviceDbTransaction txn(kSchema, DeviceDbTransaction::kWrite);
  if (event == NOTIFICATION_EVENT_NONE) {
    DeviceDbStatement del(txn, "DELETE FROM nt_events WHERE fold = ?1 AND event <> 0");
    del.BindText(1, name.fold);
    return Finish(txn, del.Run() ? ERROR_SUCCESS : del.error());
  }
  // Asking again for the same program and event inserts nothing and still succeeds; the spelling
  // stored first is kept.
  DeviceDbStatement ins(txn,
                        "INSERT INTO nt_events(app, fold, event) SELECT ?1, ?2, ?3 WHERE NOT EXISTS"
                        " (SELECT 1 FROM nt_events WHERE fold = ?2 AND event = ?3)");
  ins.BindText(1, name.text).BindText(2, name.fold).BindInt(3, event);
  return Finish(txn, ins.Run() ? ERROR_SUCCESS : ins.error());
}

DWORD PlatformForEachTimedEvent(bool (*fn)(void* context, const PlatformTimedEvent& row), void* context) {
  DeviceDbTransaction txn(kSchema, DeviceDbTransaction::kRead);
  // The expression event <> 0 is 0 for timed rows and 1 for the others, which puts the timed ones
  // first. The callback runs while the read transaction is open.
  DeviceDbStatement st(txn, "SELECT app, event, at FROM nt_events ORDER BY event <> 0, event, at, id");
  while (st.Step()) {
    PlatformTimedEvent row = {st.ColumnText(0), static_cast<LONG>(st.ColumnInt(1)),
                              FileTimeFromU64(static_cast<uint64_t>(st.ColumnInt(2)))};
    if (!fn(context, row)) break;
  }
  return st.error();
}

int PlatformRunDueApps() {
  // The time is read once, in local time like the stored values, so every batch is measured
  // against the same moment.
  SYSTEMTIME now_local;
  GetLocalTime(&now_local);
  FILETIME now_ft;
  SystemTimeToFileTime(&now_local, &now_ft);
  int64_t now = static_cast<int64_t>(FileTimeToU64(now_ft));
  int started = 0;
  Batch* batch = new (std::nothrow) Batch;
  if (!batch) return -1;
  // With 40 due rows the rounds take 16, 16 and 8, and the short one ends the loop; with exactly
  // 32, a third round finds none.
  for (;;) {
    {
      // Removed before they start: a program runs at most once for its time.
      DeviceDbTransaction txn(kSchema, DeviceDbTransaction::kWrite);
      DeviceDbStatement st(txn, "SELECT app, id FROM nt_events WHERE event = 0 AND at <= ?1 ORDER BY at, id LIMIT ?2");
      st.BindInt(1, now).BindInt(2, kBatch);
      Collect(st, batch);
      bool ok = st.error() == ERROR_SUCCESS;
      for (int i = 0; ok && i < batch->count; ++i) {
        DeviceDbStatement del(txn, "DELETE FROM nt_events WHERE id = ?1");
        del.BindInt(1, batch->ids[i]);
        ok = del.Run();
      }
      // A failure here starts nothing from this batch, and the result is -1 even if earlier
      // batches have started programs.
      if (!ok || txn.Commit() != ERROR_SUCCESS) {
        delete batch;
        return -1;
      }
    }
    started += StartAll(*batch, u"AppRunAtTime");
    // A short batch was the last: no further write after the programs start.
    if (batch->count < kBatch) break;
  }
  delete batch;
  return started;
}

int PlatformTimeChange() {
  int started = 0;
  Batch* batch = new (std::nothrow) Batch;
  if (!batch) return -1;
  // These rows are not deleted, so the last id read marks the progress. For ids 1 to 20 the first
  // round ends at 16, the second reads 17 to 20, and the third finds nothing and stops.
  batch->last_id = 0;
  for (;;) {
    {
      DeviceDbTransaction txn(kSchema, DeviceDbTransaction::kRead);
      DeviceDbStatement st(txn, "SELECT app, id FROM nt_events WHERE event = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
      st.BindInt(1, NOTIFICATION_EVENT_TIME_CHANGE).BindInt(2, batch->last_id).BindInt(3, kBatch);
      Collect(st, batch);
      if (st.error() != ERROR_SUCCESS) {
        delete batch;
        return -1;
      }
    }
    if (batch->count == 0) break;
    started += StartAll(*batch, u"AppRunAfterTimeChange");
  }
  delete batch;
  return started;
}
