/*
 * Answers each message box inside one write transaction: the oldest fitting row of ui_answers, if
 * there is one, is chosen and deleted, the box is journalled with its answer, and the transaction
 * commits. A failure on the way makes MessageBoxW return 0, which is no button's id, with the
 * error as last error. The two functions at the end add rows to that table and empty it.
 */
#include "platform/shell_box.h"

#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/shell_control.h"
#include "platform/ui_journal.h"
#include "platform/ui_journal_control.h"
#include "platform/wide_text.h"

namespace {

const DeviceDbSchema kAnswerSchema = {
    "ui_answers",
    "CREATE TABLE IF NOT EXISTS ui_answers(id INTEGER PRIMARY KEY AUTOINCREMENT, match TEXT NOT NULL,"
    " answer INTEGER NOT NULL);"};

bool IsButtonOf(UINT type, int answer) {
  switch (type & MB_TYPEMASK) {
    case MB_OK:
      return answer == IDOK;
    case MB_OKCANCEL:
      return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE:
      return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL:
      return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO:
      return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL:
      return answer == IDRETRY || answer == IDCANCEL;
  }
  return false;
}

int HarmlessAnswer(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OK:
      return IDOK;
    case MB_YESNO:
      return IDNO;
    case MB_ABORTRETRYIGNORE:
      return IDIGNORE;
    default:
      return IDCANCEL;
  }
}

}  // namespace

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  if ((type & MB_TYPEMASK) > MB_RETRYCANCEL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char* text8 = PlatformUiUtf8Copy(text, false);
  char* title8 = PlatformUiUtf8Copy(caption, false);
  int answer = HarmlessAnswer(type);
  // Kept only when a text copy failed and the block below is skipped.
  DWORD rc = ERROR_NOT_ENOUGH_MEMORY;
  if (text8 && title8) {
    DeviceDbTransaction txn(kAnswerSchema, DeviceDbTransaction::kWrite);
    rc = txn.error();
    if (txn.ok()) {
      // instr gives a 1-based position, or 0 when absent: match "file" in "Delete file?" gives 8.
      // An empty match gives 1 and so fits every box.
      DeviceDbStatement find(txn,
                             "SELECT id, answer FROM ui_answers WHERE instr(?1, match) > 0 OR instr(?2, match) > 0"
                             " ORDER BY id");
      find.BindText(1, text8).BindText(2, title8);
      // 0 can mean no row because AUTOINCREMENT ids start at 1.
      int64_t taken = 0;
      while (find.Step()) {
        int scripted = static_cast<int>(find.ColumnInt(1));
        // A row for a button this box lacks stays for a later box: IDYES is passed over by an
        // OK/Cancel box.
        if (IsButtonOf(type, scripted)) {
          taken = find.ColumnInt(0);
          answer = scripted;
          break;
        }
      }
      rc = find.error();
      if (rc == ERROR_SUCCESS && taken) {
        DeviceDbStatement take(txn, "DELETE FROM ui_answers WHERE id = ?1");
        take.BindInt(1, taken);
        if (!take.Run()) rc = take.error();
      }
      if (rc == ERROR_SUCCESS && UiJournalAppend({"messagebox", caption, text, type, answer}) < 0) rc = GetLastError();
      // A failed delete or journal row ends the transaction with Fail, and the chosen answer is
      // not returned.
      if (rc == ERROR_SUCCESS)
        rc = txn.Commit();
      else
        txn.Fail(rc);
    }
  }
  delete[] text8;
  delete[] title8;
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  return answer;
}

DWORD PlatformUiScriptAnswer(const char* match, int answer) {
  // The ids run from IDOK 1 to IDNO 7; whether a box has the button is tested only when the box
  // appears.
  if (!match || answer < IDOK || answer > IDNO) return ERROR_INVALID_PARAMETER;
  DeviceDbTransaction txn(kAnswerSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return txn.error();
  DeviceDbStatement st(txn, "INSERT INTO ui_answers(match, answer) VALUES(?1, ?2)");
  st.BindText(1, match).BindInt(2, answer);
  if (!st.Run()) {
    txn.Fail(st.error());
    return st.error();
  }
  return txn.Commit();
}

DWORD PlatformUiClearAnswers() {
  DeviceDbTransaction txn(kAnswerSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return txn.error();
  DeviceDbStatement st(txn, "DELETE FROM ui_answers");
  if (!st.Run()) {
    txn.Fail(st.error());
    return st.error();
  }
  return txn.Commit();
}
