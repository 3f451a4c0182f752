/*
 * Stores user interface acts in device.db with codes and query values masked, and formats the
 * stored rows as JSON. UiJournalAppend sends title and text through PlatformUiUtf8Copy, which
 * masks a private 16-bit copy before converting it, so it is the masked copy that gets bound to
 * the INSERT. PlatformUiJournalForEach lends rows to a callback straight from its open statement,
 * and PlatformUiJournalJson can format a row inside that callback. Nothing is kept in memory
 * between calls; the table is the shared state.
 */
#include "platform/ui_journal.h"

#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/device_db.h"
#include "platform/json_text.h"
#include "platform/last_error.h"
#include "platform/ui_journal_control.h"
#include "platform/wide_text.h"

namespace {

// AUTOINCREMENT keeps SQLite from reusing an id even after rows are deleted, so a reader can
// resume from the last id it saw.
const DeviceDbSchema kJournalSchema = {
    "ui_journal",
    "CREATE TABLE IF NOT EXISTS ui_journal(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,"
    " pid INTEGER NOT NULL, time INTEGER NOT NULL, title TEXT NOT NULL, text TEXT NOT NULL,"
    " style INTEGER NOT NULL, answer INTEGER NOT NULL);"};

// A provisioning code: eight groups of five base32 letters, split by '-'.
// Runs of four groups or more are masked too: a code shown in two halves
// must not survive either.
constexpr size_t kCodeGroupChars = 5;
constexpr size_t kMinCodeGroups = 4;

// Letters match in either case. The digits 0, 1, 8 and 9 are outside the alphabet and end a group.
bool IsBase32(WCHAR c) {
  c = WCharFoldAscii(c);
  return (c >= u'a' && c <= u'z') || (c >= u'2' && c <= u'7');
}

// The length of a run of groups at s (n units), or 0 when it is not one.
size_t CodeRunAt(const WCHAR* s, size_t n) {
  size_t groups = 0, at = 0;
  for (;;) {
    if (at + kCodeGroupChars > n) break;
    size_t k = 0;
    while (k < kCodeGroupChars && IsBase32(s[at + k])) ++k;
    if (k < kCodeGroupChars) break;
    ++groups;
    at += kCodeGroupChars;
    // The dash is taken when at least one base32 character follows it; whether that group is
    // complete shows in the next round.
    if (at < n && s[at] == u'-' && at + 1 < n && IsBase32(s[at + 1])) {
      ++at;
      continue;
    }
    break;
  }
  // Five-letter words pass as groups, so shorter runs are left alone to spare ordinary hyphenated
  // text. Four groups give 4 * 5 + 3 = 23 units; with "-AB" after them, at stops at 24 and steps
  // back to 23.
  if (groups < kMinCodeGroups) return 0;
  // a dash taken before a group that did not complete is not part of the run
  if (at > 0 && s[at - 1] == u'-') --at;
  return at;
}

// Where a query value ends: at the next parameter, the fragment, a blank or
// a quote.
bool EndsQueryValue(WCHAR c) {
  return c == u'&' || c == u'#' || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'"' ||
         c == u'\'' || c == u'<' || c == u'>';
}

// Texts of an act or a model; longer ones are cut (they are for a person).
constexpr size_t kMaxJournalUnits = 8192;

}  // namespace

void PlatformUiJournalMask(WCHAR* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t run = CodeRunAt(s + i, n - i);
    if (run) {
      for (size_t k = 0; k < run; ++k)
        if (s[i + k] != u'-') s[i + k] = u'*';
      // The loop's own ++i adds the last step, so scanning resumes on the unit just after the run.
      i += run - 1;
      continue;
    }
    // "?ac=" or "&ac=", the name in any case.
    if ((s[i] == u'?' || s[i] == u'&') && i + 3 < n && WCharFoldAscii(s[i + 1]) == u'a' &&
        WCharFoldAscii(s[i + 2]) == u'c' && s[i + 3] == u'=') {
      size_t k = i + 4;
      for (; k < n && !EndsQueryValue(s[k]); ++k) s[k] = u'*';
      // Resumes on the unit that ended the value, not past it: in "?ac=x&ac=y" the '&' must be
      // seen again to start the second match. An empty value leaves i on the '='.
      i = k - 1;
    }
  }
}

char* PlatformUiUtf8Copy(const WCHAR* text, bool mask) {
  size_t n = text ? WStrLen(text) : 0;
  if (n > kMaxJournalUnits) n = kMaxJournalUnits;
  WCHAR* copy = new (std::nothrow) WCHAR[n + 1];
  if (!copy) return nullptr;
  if (n) memcpy(copy, text, n * sizeof(WCHAR));
  copy[n] = 0;
  if (mask) PlatformUiJournalMask(copy, n);
  // The first call measures and the second fills the buffer, with one byte more for the
  // terminator. The caller frees the result with delete[].
  size_t need = JsonUtf8FromWide(copy, n, nullptr, 0);
  char* out = new (std::nothrow) char[need + 1];
  if (out) JsonUtf8FromWide(copy, n, out, need + 1);
  delete[] copy;
  return out;
}

int64_t UiJournalAppend(const UiJournalEntry& entry) {
  if (!entry.kind || !*entry.kind) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  char* title = PlatformUiUtf8Copy(entry.title, true);
  char* text = PlatformUiUtf8Copy(entry.text, true);
  // Either copy may have failed alone; delete[] accepts the null one.
  if (!title || !text) {
    delete[] title;
    delete[] text;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  int64_t id = -1;
  DWORD rc;
  {
    // The block ends the statement and the transaction before the bound texts are freed and before
    // the last error is set.
    DeviceDbTransaction txn(kJournalSchema, DeviceDbTransaction::kWrite);
    rc = txn.error();
    if (txn.ok()) {
      DeviceDbStatement st(
          txn, "INSERT INTO ui_journal(kind, pid, time, title, text, style, answer) VALUES(?1,?2,?3,?4,?5,?6,?7)");
      st.BindText(1, entry.kind)
          .BindInt(2, getpid())
          .BindInt(3, static_cast<int64_t>(FileTimeToU64(now)))
          .BindText(4, title)
          .BindText(5, text)
          .BindInt(6, entry.style)
          .BindInt(7, entry.answer);
      if (st.Run()) {
        // The id is read before the commit but returned only if rc shows that the commit
        // succeeded.
        id = st.LastInsertId();
        rc = txn.Commit();
      } else {
        rc = st.error();
        txn.Fail(rc);
      }
    }
  }
  delete[] title;
  delete[] text;
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return -1;
  }
  return id;
}

DWORD PlatformUiJournalForEach(int64_t after, bool (*fn)(void* context, const UiJournalRow& row), void* context) {
  DeviceDbTransaction txn(kJournalSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) return txn.error();
  DeviceDbStatement st(txn,
                       "SELECT id, kind, pid, time, title, text, style, answer FROM ui_journal WHERE id > ?1 ORDER BY id");
  st.BindInt(1, after);
  // kind, title and text point into the current result row, so fn must copy what it wants to keep.
  // fn runs with the read transaction still open.
  while (st.Step()) {
    UiJournalRow row;
    row.id = st.ColumnInt(0);
    row.kind = st.ColumnText(1);
    row.pid = st.ColumnInt(2);
    row.time = static_cast<uint64_t>(st.ColumnInt(3));
    row.title = st.ColumnText(4);
    row.text = st.ColumnText(5);
    row.style = static_cast<uint32_t>(st.ColumnInt(6));
    row.answer = static_cast<int32_t>(st.ColumnInt(7));
    if (!fn(context, row)) break;
  }
  return st.error();
}

size_t PlatformUiJournalJson(const UiJournalRow& row, char* out, size_t out_size) {
  FILETIME ft = FileTimeFromU64(row.time);
  SYSTEMTIME t = {};
  FileTimeToSystemTime(&ft, &t);
  char head[160];
  snprintf(head, sizeof(head),
           "{\"id\":%lld,\"pid\":%lld,\"time\":\"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ\",\"style\":%u,\"answer\":%d",
           static_cast<long long>(row.id), static_cast<long long>(row.pid), t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond, t.wMilliseconds, row.style, row.answer);
  size_t used = 0;
  auto put = [&](const char* s, size_t n) {
    // used counts past the end of out so that the full length can be returned, while writing stops
    // one byte early for the terminator. With out_size 10, indexes 0 to 8 get text and out[9] the
    // zero.
    for (size_t i = 0; i < n; ++i, ++used)
      if (used + 1 < out_size) out[used] = s[i];
  };
  auto field = [&](const char* name, const char* value) {
    put(",\"", 2);
    put(name, strlen(name));
    put("\":", 2);
    size_t need = JsonQuote(value, strlen(value), nullptr, 0);
    // Once the buffer is used up, room is 0 and JsonQuote gets a null buffer, so it just measures
    // and out + used is never formed beyond the end.
    size_t room = used < out_size ? out_size - used : 0;
    JsonQuote(value, strlen(value), room ? out + used : nullptr, room);
    used += need;
  };
  put(head, strlen(head));
  field("kind", row.kind);
  field("title", row.title);
  field("text", row.text);
  put("}", 1);
  // The returned length leaves out the terminator, so the object is complete only when the result
  // is less than out_size.
  if (out_size) out[used < out_size ? used : out_size - 1] = '\0';
  return used;
}
