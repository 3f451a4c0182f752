/*
 * Keeps tray icons and notifications as rows of ui_tray and ui_notifications in the device store
 * instead of drawing them. The application's calls add, change, remove or read rows, and changes
 * are also put in the journal. The PlatformUi functions serve the other side: they list the rows,
 * or turn a press or a tap into a message to the owner window through PlatformUiPostToOwner.
 * Notification lookups drop expired rows first, so even the reading functions open a write
 * transaction and commit it. A press or a tap is posted only after its transaction has committed
 * and closed.
 */
#include "platform/shell_notify.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/shell_control.h"
#include "platform/ui_journal.h"
#include "platform/ui_journal_control.h"
#include "platform/ui_model.h"
#include "platform/wide_text.h"

namespace {

// FILETIME counts units of 100 nanoseconds.
constexpr uint64_t kFileTimePerSecond = 10000000ull;
// A duration with this value is stored as expires 0, which DropExpired leaves alone.
constexpr DWORD kUntilDismissed = 0xFFFFFFFFu;
constexpr uint32_t kOkCommand = 10;

int64_t HandleValue(const void* h) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(h)); }

// 0 stands both for no icon and for an icon that cannot be read, so a bad handle does not fail the
// caller.
uint32_t IconId(HICON icon) {
  uint32_t id = 0;
  return icon && PlatformIconInfo(icon, &id, nullptr, 0, nullptr, nullptr) ? id : 0;
}

int64_t Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>(FileTimeToU64(ft));
}

// Drops the notifications whose time is over.
void DropExpired(DeviceDbTransaction& txn) {
  DeviceDbStatement st(txn, "DELETE FROM ui_notifications WHERE expires != 0 AND expires <= ?1");
  st.BindInt(1, Now());
  if (!st.Run()) txn.Fail(st.error());
}

// A journal row with a wide text made of a format (ASCII arguments only).
void Journal(const char* kind, const WCHAR* title, const char* text, uint32_t style, int32_t answer) {
  WCHAR wide[256];
  WStrFromAscii(wide, text, 256);
  UiJournalAppend({kind, title, wide, style, answer});
}

}  // namespace

// An icon is known by process, window and uID together, so two windows may use the same uID. The
// present row is read first, then removed or written again in the same transaction.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  if (!data || !IsWindow(data->hWnd) || message > NIM_DELETE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UiModelListen();
  DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) {
    SetLastError(txn.error());
    return FALSE;
  }
  int64_t window = HandleValue(data->hWnd);
  bool exists;
  // These start from the stored row, so a modify with only NIF_TIP keeps the old callback and
  // image. For a delete they let the journal name the image that went away.
  uint32_t callback = 0, icon = 0;
  char tip[256] = "";
  {
    DeviceDbStatement st(txn, "SELECT callback, icon, tip FROM ui_tray WHERE pid = ?1 AND window = ?2 AND uid = ?3");
    st.BindInt(1, getpid()).BindInt(2, window).BindInt(3, data->uID);
    exists = st.Step();
    if (exists) {
      callback = static_cast<uint32_t>(st.ColumnInt(0));
      icon = static_cast<uint32_t>(st.ColumnInt(1));
      snprintf(tip, sizeof(tip), "%s", st.ColumnText(2));
    }
  }
  // Refuses to add an icon that is already there, and to modify or delete one that is not.
  if ((message == NIM_ADD) == exists) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* act = "delete";
  if (message == NIM_DELETE) {
    DeviceDbStatement del(txn, "DELETE FROM ui_tray WHERE pid = ?1 AND window = ?2 AND uid = ?3");
    del.BindInt(1, getpid()).BindInt(2, window).BindInt(3, data->uID);
    if (!del.Run()) txn.Fail(del.error());
  } else {
    act = message == NIM_ADD ? "add" : "modify";
    if (data->uFlags & NIF_MESSAGE) callback = data->uCallbackMessage;
    if (data->uFlags & NIF_ICON) icon = IconId(data->hIcon);
    if (data->uFlags & NIF_TIP) {
      WCHAR t[64];
      // Works on a bounded copy of at most 64 characters. The converted text is a new array that
      // must be freed here; if it is null the tip becomes empty, and snprintf cuts it at 255
      // bytes.
      WStrCopyN(t, data->szTip, 64);
      char* stored = PlatformUiUtf8Copy(t, true);
      snprintf(tip, sizeof(tip), "%s", stored ? stored : "");
      delete[] stored;
    }
    // One statement serves both add and modify, so it writes the full row, including the fields
    // the caller did not flag.
    DeviceDbStatement put(txn,
                          "INSERT OR REPLACE INTO ui_tray(pid, start, window, uid, callback, icon, tip)"
                          " VALUES(?1,?2,?3,?4,?5,?6,?7)");
    put.BindInt(1, getpid()).BindInt(2, UiModelProcessStart()).BindInt(3, window).BindInt(4, data->uID);
    put.BindInt(5, callback).BindInt(6, icon).BindText(7, tip);
    if (!put.Run()) txn.Fail(put.error());
  }
  char text[96];
  snprintf(text, sizeof(text), "%s icon %u of window %lld: image %u", act, data->uID, static_cast<long long>(window),
           icon);
  Journal("tray", nullptr, text, message, 0);
  DWORD rc = txn.Commit();
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}

// Answers with a result code and leaves the last error alone. The code starts as E_OUTOFMEMORY for
// a failed text conversion, becomes E_FAIL once the store is involved, and turns to success only
// after the commit.
LRESULT SHNotificationAdd(SHNOTIFICATIONDATA* data) {
  if (!data || !data->pszHTML || !IsWindow(data->hwndSink)) return E_INVALIDARG;
  UiModelListen();
  char* html = PlatformUiUtf8Copy(data->pszHTML, true);
  char* title = PlatformUiUtf8Copy(data->pszTitle, true);
  LRESULT result = E_OUTOFMEMORY;
  if (html && title) {
    DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
    result = E_FAIL;
    if (txn.ok()) {
      int64_t expires =
          data->csDuration == kUntilDismissed ? 0 : Now() + static_cast<int64_t>(data->csDuration * kFileTimePerSecond);
      DeviceDbStatement put(txn,
                            "INSERT OR REPLACE INTO ui_notifications(clsid, nid, pid, start, sink, title, html,"
                            " duration, flags, priority, icon, lparam, expires) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
                            "?11,?12,?13)");
      put.BindBlob(1, &data->clsid, sizeof(CLSID)).BindInt(2, data->dwID).BindInt(3, getpid());
      put.BindInt(4, UiModelProcessStart())
          .BindInt(5, HandleValue(data->hwndSink))
          .BindText(6, title)
          .BindText(7, html);
      put.BindInt(8, data->csDuration).BindInt(9, data->grfFlags).BindInt(10, data->npPriority);
      put.BindInt(11, IconId(data->hicon)).BindInt(12, data->lParam).BindInt(13, expires);
      if (!put.Run()) txn.Fail(put.error());
      UiJournalAppend(
          {"notification", data->pszTitle, data->pszHTML, data->grfFlags, static_cast<int32_t>(data->dwID)});
      if (txn.Commit() == ERROR_SUCCESS) result = ERROR_SUCCESS;
    }
  }
  // Freed only after the statement that binds them is out of scope. Deleting a null one does
  // nothing, so the path of a failed conversion comes here too.
  delete[] html;
  delete[] title;
  return result;
}

LRESULT SHNotificationRemove(const CLSID* clsid, DWORD id) {
  if (!clsid) return E_INVALIDARG;
  DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return E_FAIL;
  // Done first, so that a notification whose time is over counts as missing even if nothing had
  // dropped its row yet.
  DropExpired(txn);
  DeviceDbStatement del(txn, "DELETE FROM ui_notifications WHERE clsid = ?1 AND nid = ?2");
  del.BindBlob(1, clsid, sizeof(CLSID)).BindInt(2, id);
  if (!del.Run()) return E_FAIL;
  if (del.Changes() == 0) {
    txn.Commit();  // the expired ones stay dropped
    return SHN_E_NO_MATCH;
  }
  char text[48];
  snprintf(text, sizeof(text), "removed %u", id);
  Journal("notification-removed", nullptr, text, 0, static_cast<int32_t>(id));
  return txn.Commit() == ERROR_SUCCESS ? ERROR_SUCCESS : E_FAIL;
}

// Fills in the numbers and the sink window only. The icon and both text pointers are set to null,
// so a caller that passed its own pointers must keep copies of them.
LRESULT SHNotificationGetData(const CLSID* clsid, DWORD id, SHNOTIFICATIONDATA* data) {
  if (!clsid || !data) return E_INVALIDARG;
  DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return E_FAIL;
  DropExpired(txn);
  LRESULT result = SHN_E_NO_MATCH;
  {
    DeviceDbStatement st(txn,
                         "SELECT sink, duration, flags, priority, lparam FROM ui_notifications WHERE clsid = ?1 AND"
                         " nid = ?2");
    st.BindBlob(1, clsid, sizeof(CLSID)).BindInt(2, id);
    if (st.Step()) {
      data->cbStruct = sizeof(*data);
      data->dwID = id;
      data->clsid = *clsid;
      data->hwndSink = reinterpret_cast<HWND>(static_cast<uintptr_t>(st.ColumnInt(0)));
      data->csDuration = static_cast<DWORD>(st.ColumnInt(1));
      data->grfFlags = static_cast<DWORD>(st.ColumnInt(2));
      data->npPriority = static_cast<SHNP>(st.ColumnInt(3));
      data->lParam = static_cast<LPARAM>(st.ColumnInt(4));
      data->hicon = nullptr;
      data->pszHTML = nullptr;
      data->pszTitle = nullptr;
      result = ERROR_SUCCESS;
    } else if (st.error() != ERROR_SUCCESS) {
      return E_FAIL;
    }
  }
  // Keeps the expired rows dropped. The answer was settled above and does not depend on this
  // commit.
  txn.Commit();
  return result;
}

// Rows of dead processes are swept before the list is read. The tip in a row comes straight from
// the statement, so fn must copy what it wants to keep. A false from fn ends the walk early but is
// not an error: the sweep is still committed.
DWORD PlatformUiForEachTray(bool (*fn)(void* context, const PlatformTrayRow& row), void* context) {
  DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return txn.error();
  UiModelSweepDead(txn);
  {
    DeviceDbStatement st(txn, "SELECT pid, window, uid, callback, icon, tip FROM ui_tray ORDER BY pid, window, uid");
    while (st.Step()) {
      PlatformTrayRow row = {st.ColumnInt(0),
                             st.ColumnInt(1),
                             static_cast<uint32_t>(st.ColumnInt(2)),
                             static_cast<uint32_t>(st.ColumnInt(3)),
                             static_cast<uint32_t>(st.ColumnInt(4)),
                             st.ColumnText(5)};
      if (!fn(context, row)) break;
    }
    if (st.error() != ERROR_SUCCESS) return st.error();
  }
  return txn.Commit();
}

// Works as the tray walk does, with expired rows dropped as well; title and html are likewise good
// only during the call to fn.
DWORD PlatformUiForEachNotification(bool (*fn)(void* context, const PlatformNotificationRow& row), void* context) {
  DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return txn.error();
  UiModelSweepDead(txn);
  DropExpired(txn);
  {
    DeviceDbStatement st(txn, "SELECT pid, sink, nid, title, html, duration, flags FROM ui_notifications ORDER BY nid");
    while (st.Step()) {
      PlatformNotificationRow row = {st.ColumnInt(0),
                                     st.ColumnInt(1),
                                     static_cast<uint32_t>(st.ColumnInt(2)),
                                     st.ColumnText(3),
                                     st.ColumnText(4),
                                     static_cast<uint32_t>(st.ColumnInt(5)),
                                     static_cast<uint32_t>(st.ColumnInt(6))};
      if (!fn(context, row)) break;
    }
    if (st.error() != ERROR_SUCCESS) return st.error();
  }
  return txn.Commit();
}

namespace {
// Whether html has a button named cmd:<command> (the name ends at a quote,
// a blank or the tag's end).
bool HasButton(const char* html, uint32_t command) {
  char name[24];
  int n = snprintf(name, sizeof(name), "cmd:%u", command);
  for (const char* p = strstr(html, name); p; p = strstr(p + 1, name)) {
    char after = p[n];
    if (after == '\'' || after == '"' || after == ' ' || after == '>') return true;
  }
  return false;
}
}  // namespace

DWORD PlatformUiPressNotification(uint32_t id, uint32_t command) {
  int64_t pid = 0, sink = 0;
  {
    DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
    if (!txn.ok()) return txn.error();
    UiModelSweepDead(txn);
    DropExpired(txn);
    bool found = false, button = false;
    {
      // Only the number is matched, not the class id, so if two applications use the same one the
      // row with the lowest rowid gets the press.
      DeviceDbStatement st(txn, "SELECT pid, sink, html FROM ui_notifications WHERE nid = ?1 ORDER BY rowid LIMIT 1");
      st.BindInt(1, id);
      if (st.Step()) {
        found = true;
        pid = st.ColumnInt(0);
        sink = st.ColumnInt(1);
        button = HasButton(st.ColumnText(2), command);
      }
    }
    char text[64];
    snprintf(text, sizeof(text), "pressed cmd:%u of %u", command, id);
    if (found && button) Journal("notification-pressed", nullptr, text, 0, static_cast<int32_t>(command));
    // Committed before the two checks below, so that swept and expired rows stay dropped even when
    // the press is refused.
    DWORD rc = txn.Commit();
    if (rc != ERROR_SUCCESS) return rc;
    if (!found) return ERROR_NOT_FOUND;
    if (!button) return ERROR_INVALID_PARAMETER;
  }
  // Command 10 carries the notification's id in lParam, the others carry 0. The press does not
  // remove the notification; its row stays until it is removed or expires, or its process is
  // swept.
  return PlatformUiPostToOwner(pid, sink, WM_COMMAND, command, command == kOkCommand ? static_cast<LPARAM>(id) : 0);
}

DWORD PlatformUiTapTray(int64_t pid, int64_t window, uint32_t uid) {
  uint32_t callback = 0;
  {
    DeviceDbTransaction txn(kUiShellSchema, DeviceDbTransaction::kWrite);
    if (!txn.ok()) return txn.error();
    UiModelSweepDead(txn);
    DeviceDbStatement st(txn, "SELECT callback FROM ui_tray WHERE pid = ?1 AND window = ?2 AND uid = ?3");
    st.BindInt(1, pid).BindInt(2, window).BindInt(3, uid);
    bool found = st.Step();
    if (found) callback = static_cast<uint32_t>(st.ColumnInt(0));
    // The statement shares its scope with the transaction here, so it is reset by hand before the
    // commit; the other functions end it with an inner block.
    st.Reset();
    DWORD rc = txn.Commit();
    if (rc != ERROR_SUCCESS) return rc;
    // An icon added without NIF_MESSAGE has callback 0 and no message to send, so it is answered
    // like a missing one.
    if (!found || callback == 0) return ERROR_NOT_FOUND;
  }
  // The owner gets its own callback message with the icon's uID in wParam and the mouse message in
  // lParam, as tray icons report a tap.
  return PlatformUiPostToOwner(pid, window, callback, uid, WM_LBUTTONDOWN);
}
