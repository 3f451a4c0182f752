/*
 * Shares menus, dialogs and other shell state between processes through device.db, and carries
 * outside choices back to the process that owns the window. UiModelWrite publishes a model;
 * PlatformUiForEachModel lists models and PlatformUiChoose looks up one item, both after sweeping
 * rows of ended owners. A choice goes through PlatformUiPostToOwner, which commits a ui_changes
 * row and then wakes the owner with an empty frame. In the owner, PlatformUiDeliverChanges takes
 * the rows and posts them as window messages. UiModelListen must have run there for frames to
 * trigger this; until then the rows wait in the table.
 */
#include "platform/ui_model.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "platform/process_link.h"
#include "platform/resources.h"
#include "platform/shell_control.h"
#include "platform/ui_journal_control.h"

// Window and menu handles are stored as plain integers that mean something only in the owning
// process. A notification's key has no pid, so two processes cannot both hold a row for the same
// clsid and nid. The ids of ui_changes give the order of delivery.
const DeviceDbSchema kUiShellSchema = {
    "ui_shell",
    "CREATE TABLE IF NOT EXISTS ui_tray(pid INTEGER NOT NULL, start INTEGER NOT NULL, window INTEGER NOT NULL,"
    " uid INTEGER NOT NULL, callback INTEGER NOT NULL, icon INTEGER NOT NULL, tip TEXT NOT NULL,"
    " PRIMARY KEY(pid, window, uid));"
    "CREATE TABLE IF NOT EXISTS ui_notifications(clsid BLOB NOT NULL, nid INTEGER NOT NULL, pid INTEGER NOT NULL,"
    " start INTEGER NOT NULL, sink INTEGER NOT NULL, title TEXT NOT NULL, html TEXT NOT NULL,"
    " duration INTEGER NOT NULL, flags INTEGER NOT NULL, priority INTEGER NOT NULL, icon INTEGER NOT NULL,"
    " lparam INTEGER NOT NULL, expires INTEGER NOT NULL, PRIMARY KEY(clsid, nid));"
    "CREATE TABLE IF NOT EXISTS ui_models(pid INTEGER NOT NULL, start INTEGER NOT NULL, owner INTEGER NOT NULL,"
    " model INTEGER NOT NULL, kind TEXT NOT NULL, seq INTEGER NOT NULL, item INTEGER NOT NULL,"
    " class TEXT NOT NULL, text TEXT NOT NULL, state INTEGER NOT NULL, value INTEGER NOT NULL,"
    " handle INTEGER NOT NULL, PRIMARY KEY(pid, model, seq));"
    "CREATE TABLE IF NOT EXISTS ui_changes(id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL,"
    " window INTEGER NOT NULL, message INTEGER NOT NULL, wparam INTEGER NOT NULL, lparam INTEGER NOT NULL);"};

namespace {

// The pid that installed the frame handler, guarded by g_listen_lock. Keeping the pid instead of a
// flag makes a forked child, which inherits the value, install the handler for itself.
pid_t g_listen_pid = 0;
pthread_mutex_t g_listen_lock = PTHREAD_MUTEX_INITIALIZER;

// The frame is just a wake-up and its content is ignored, since the changes are in the table. A
// surplus frame finds no rows and posts nothing.
void OnUiFrame(void*, pid_t, const uint8_t*, size_t) { PlatformUiDeliverChanges(); }

}  // namespace

int64_t UiModelProcessStart() { return static_cast<int64_t>(PlatformProcessStartTime(getpid())); }

bool UiModelOwnerAlive(int64_t pid, int64_t start) {
  // kill gives 0 and negative pids a special meaning (process groups, or all processes), so they
  // must not reach it.
  if (pid <= 0) return false;
  // The start time tells the owner from a later process that was given the same pid.
  if (start != 0) return PlatformProcessAlive(static_cast<pid_t>(pid), static_cast<uint64_t>(start));
  // Where the platform cannot tell start times, a pid that exists counts.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Works in two steps for each table: collect the dead owners, then delete their rows once the
// SELECT has ended. One call handles at most 64 dead owners per table and leaves the rest to a
// later sweep. A failed delete marks txn as failed, which the caller must check.
void UiModelSweepDead(DeviceDbTransaction& txn) {
  // kSelect and kDelete are used with the same index, so both must list the tables in the same
  // order.
  static const char* const kSelect[] = {"SELECT DISTINCT pid, start FROM ui_tray",
                                        "SELECT DISTINCT pid, start FROM ui_notifications",
                                        "SELECT DISTINCT pid, start FROM ui_models"};
  static const char* const kDelete[] = {"DELETE FROM ui_tray WHERE pid = ?1 AND start = ?2",
                                        "DELETE FROM ui_notifications WHERE pid = ?1 AND start = ?2",
                                        "DELETE FROM ui_models WHERE pid = ?1 AND start = ?2"};
  for (size_t t = 0; t < sizeof(kSelect) / sizeof(kSelect[0]); ++t) {
    int64_t dead[64][2];
    int n = 0;
    {
      DeviceDbStatement st(txn, kSelect[t]);
      // The count is tested before Step, so dead is never written past its 64 entries.
      while (n < 64 && st.Step()) {
        int64_t pid = st.ColumnInt(0), start = st.ColumnInt(1);
        if (!UiModelOwnerAlive(pid, start)) dead[n][0] = pid, dead[n][1] = start, ++n;
      }
    }
    for (int i = 0; i < n; ++i) {
      DeviceDbStatement del(txn, kDelete[t]);
      del.BindInt(1, dead[i][0]).BindInt(2, dead[i][1]);
      if (!del.Run()) txn.Fail(del.error());
    }
  }
  // Changes for a pid that no longer exists would never be taken.
  DeviceDbStatement pids(txn, "SELECT DISTINCT pid FROM ui_changes");
  int64_t gone[64];
  int n = 0;
  // ui_changes stores no start time, so 0 is passed and the test is merely whether the pid exists.
  while (n < 64 && pids.Step())
    if (!UiModelOwnerAlive(pids.ColumnInt(0), 0)) gone[n++] = pids.ColumnInt(0);
  for (int i = 0; i < n; ++i) {
    DeviceDbStatement del(txn, "DELETE FROM ui_changes WHERE pid = ?1");
    del.BindInt(1, gone[i]);
    if (!del.Run()) txn.Fail(del.error());
  }
}

void UiModelListen() {
  pthread_mutex_lock(&g_listen_lock);
  if (g_listen_pid != getpid()) {
    // Without a process link the changes wait for PlatformUiDeliverChanges.
    PlatformSetFrameHandler(kFrameUiModel, OnUiFrame, nullptr);
    g_listen_pid = getpid();
  }
  pthread_mutex_unlock(&g_listen_lock);
}

// ERROR_SUCCESS means that the change is stored, not that a window has handled it. The result of
// sending the frame is not reported.
DWORD PlatformUiPostToOwner(int64_t pid, int64_t window, UINT message, WPARAM wparam, LPARAM lparam) {
  {
    // The block closes this transaction before delivery, because PlatformUiDeliverChanges opens a
    // write transaction of its own. The commit must also come before the frame, or the owner could
    // look before the row is visible.
    DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
    if (!txn.ok()) return txn.error();
    DeviceDbStatement st(txn, "INSERT INTO ui_changes(pid, window, message, wparam, lparam) VALUES(?1,?2,?3,?4,?5)");
    st.BindInt(1, pid)
        .BindInt(2, window)
        .BindInt(3, message)
        .BindInt(4, static_cast<int64_t>(wparam))
        .BindInt(5, lparam);
    if (!st.Run()) {
      txn.Fail(st.error());
      return st.error();
    }
    DWORD rc = txn.Commit();
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (pid == getpid())
    PlatformUiDeliverChanges();
  else
    PlatformSendFrame(static_cast<pid_t>(pid), kFrameUiModel, nullptr, 0);
  return ERROR_SUCCESS;
}

// Takes at most 64 changes, oldest first, and returns how many it handed to PostMessageW; of 65
// waiting, the last stays stored for another call.
int PlatformUiDeliverChanges() {
  struct Change {
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };
  Change changes[64];
  int n = 0;
  {
    DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
    if (!txn.ok()) return 0;
    // Stays 0 when there are no rows; ids start at 1, so the DELETE then matches nothing.
    int64_t last = 0;
    {
      DeviceDbStatement st(txn,
                           "SELECT id, window, message, wparam, lparam FROM ui_changes WHERE pid = ?1 ORDER BY id");
      st.BindInt(1, getpid());
      while (n < 64 && st.Step()) {
        last = st.ColumnInt(0);
        changes[n++] = {reinterpret_cast<HWND>(static_cast<uintptr_t>(st.ColumnInt(1))),
                        static_cast<UINT>(st.ColumnInt(2)), static_cast<WPARAM>(st.ColumnInt(3)),
                        static_cast<LPARAM>(st.ColumnInt(4))};
      }
    }
    // The bound on id spares the rows that did not fit in changes. If ids 5 and 9 were read, last
    // is 9, and the pid test protects other processes' rows in between.
    DeviceDbStatement del(txn, "DELETE FROM ui_changes WHERE pid = ?1 AND id <= ?2");
    del.BindInt(1, getpid()).BindInt(2, last);
    // Posting waits for the commit: if the removal fails, nothing is posted, so a change still in
    // the table has not been delivered already.
    if (!del.Run() || txn.Commit() != ERROR_SUCCESS) return 0;
  }
  // Posted outside the transaction: no store lock is held while windows work.
  for (int i = 0; i < n; ++i) PostMessageW(changes[i].window, changes[i].message, changes[i].wparam, changes[i].lparam);
  return n;
}

// Deleting and inserting in one transaction keeps a reader from seeing half a model.
DWORD UiModelWrite(const char* kind, int64_t model, int64_t owner, const UiModelRow* rows, size_t count) {
  DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return txn.error();
  {
    // The match leaves out kind, so a menu and a dialog of one process cannot share a model
    // number.
    DeviceDbStatement del(txn, "DELETE FROM ui_models WHERE pid = ?1 AND model = ?2");
    del.BindInt(1, getpid()).BindInt(2, model);
    if (!del.Run()) txn.Fail(del.error());
  }
  int64_t start = UiModelProcessStart();
  for (size_t i = 0; i < count && txn.ok(); ++i) {
    char* text = PlatformUiUtf8Copy(rows[i].text, true);
    if (!text) {
      txn.Fail(ERROR_NOT_ENOUGH_MEMORY);
      break;
    }
    DeviceDbStatement put(txn,
                          "INSERT INTO ui_models(pid, start, owner, model, kind, seq, item, class, text, state, value,"
                          " handle) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    put.BindInt(1, getpid()).BindInt(2, start).BindInt(3, owner).BindInt(4, model).BindText(5, kind);
    // The array index becomes seq, so rows[0] must describe the model itself; PlatformUiChoose
    // skips seq 0 when it looks for an item.
    put.BindInt(6, static_cast<int64_t>(i)).BindInt(7, rows[i].item).BindText(8, rows[i].klass).BindText(9, text);
    put.BindInt(10, rows[i].state).BindInt(11, rows[i].value).BindInt(12, rows[i].handle);
    if (!put.Run()) txn.Fail(put.error());
    delete[] text;
  }
  if (!txn.ok()) return txn.error();
  return txn.Commit();
}

DWORD PlatformUiForEachModel(const char* kind, bool (*fn)(void* context, const PlatformModelRow& row), void* context) {
  // A write transaction although this is a listing, because the sweep deletes rows. It stays open
  // while fn runs, so fn should be brief.
  DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return txn.error();
  UiModelSweepDead(txn);
  {
    DeviceDbStatement st(txn,
                         "SELECT pid, owner, model, seq, item, class, text, state, value, handle FROM ui_models"
                         " WHERE kind = ?1 ORDER BY pid, model, seq");
    st.BindText(1, kind);
    while (st.Step()) {
      PlatformModelRow row = {st.ColumnInt(0),
                              st.ColumnInt(1),
                              st.ColumnInt(2),
                              static_cast<int>(st.ColumnInt(3)),
                              static_cast<uint32_t>(st.ColumnInt(4)),
                              st.ColumnText(5),
                              st.ColumnText(6),
                              static_cast<uint32_t>(st.ColumnInt(7)),
                              st.ColumnInt(8),
                              st.ColumnInt(9)};
      // Stopping early is not an error: the commit below still runs and keeps the sweep's
      // deletions.
      if (!fn(context, row)) break;
    }
    if (st.error() != ERROR_SUCCESS) return st.error();
  }
  return txn.Commit();
}

DWORD PlatformUiChoose(const char* kind, int64_t pid, int64_t model, uint32_t item) {
  int64_t owner = 0, handle = 0;
  uint32_t state = 0;
  std::string_view klass;
  // The class is copied because the column text belongs to a statement that ends with its block.
  // The 31 characters that fit are more than the longest name compared below needs.
  char klass_buf[32] = "";
  {
    DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
    if (!txn.ok()) return txn.error();
    UiModelSweepDead(txn);
    bool found = false;
    {
      // Should an id occur twice in a model, the row with the lowest seq is chosen.
      DeviceDbStatement st(txn,
                           "SELECT owner, class, state, handle FROM ui_models WHERE pid = ?1 AND kind = ?2 AND"
                           " model = ?3 AND item = ?4 AND seq > 0 ORDER BY seq LIMIT 1");
      st.BindInt(1, pid).BindText(2, kind).BindInt(3, model).BindInt(4, item);
      if (st.Step()) {
        found = true;
        owner = st.ColumnInt(0);
        snprintf(klass_buf, sizeof(klass_buf), "%s", st.ColumnText(1));
        state = static_cast<uint32_t>(st.ColumnInt(2));
        handle = st.ColumnInt(3);
      }
    }
    // Commits even when no item was found, so that the sweep is kept. The transaction is closed
    // before PlatformUiPostToOwner opens its own.
    DWORD rc = txn.Commit();
    if (rc != ERROR_SUCCESS) return rc;
    // Separators carry item 0, so 0 cannot name a choice.
    if (!found || item == 0) return ERROR_NOT_FOUND;
  }
  klass = klass_buf;
  if (state & UI_STATE_GRAYED) return ERROR_INVALID_PARAMETER;
  if (strcmp(kind, "menu") == 0) {
    if (klass != "item") return ERROR_INVALID_PARAMETER;
    if (owner == 0) return ERROR_INVALID_WINDOW_HANDLE;
    // A menu command goes to the window that owns the menu, with lparam 0 as usual for menus.
    return PlatformUiPostToOwner(pid, owner, WM_COMMAND, item, 0);
  }
  if (klass != "button" && klass != "checkbox") return ERROR_INVALID_PARAMETER;
  if (klass == "checkbox") {
    // Sends the opposite of the stored state: a checked box gets 0, an unchecked one 1. It is
    // stored before the WM_COMMAND, so its lower id puts it first and the box has changed when the
    // dialog reacts.
    DWORD rc = PlatformUiPostToOwner(pid, handle, kUiMsgSetCheck, (state & UI_STATE_CHECKED) ? 0 : 1, 0);
    if (rc != ERROR_SUCCESS) return rc;
  }
  // For a dialog the model number is itself the target window, and lparam names the control. With
  // an id up to 65535 the high word of wparam is 0, which reads as BN_CLICKED.
  return PlatformUiPostToOwner(pid, model, WM_COMMAND, item, static_cast<LPARAM>(handle));
}
