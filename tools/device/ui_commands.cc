// tovdevice ui: follow the UI journal (every box, tray change, notification,
// dialog and launch as one JSON line), script the answer of a box, press a
// notification's button, and show or change the shell's menu and dialog
// models.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/shell_box.h"
#include "platform/shell_control.h"
#include "platform/shell_notify.h"
#include "platform/ui_journal_control.h"
#include "tools/device/commands.h"

namespace {

// Shows the shell's state and acts on it in a person's place. RunUi matches the subcommand, checks
// all its numbers and makes one platform call; listings come back row by row through the Print
// callbacks, each row as one JSON line. The journal alone may be read repeatedly: PrintRow moves a
// cursor that RunJournal passes back in, so a row is not printed twice. Bad usage returns 2 and a
// failed platform call 1.
const char kUsage[] =
    "ui journal [--after <id>]                  print the UI journal as JSON lines\n"
    "ui follow [--after <id>] [--for <ms>]      print the journal and then each new row (until --for ends)\n"
    "ui answer <match> <button>                 the next box whose text or title holds match answers\n"
    "                                           button (ok, cancel, abort, retry, ignore, yes, no or 1..7)\n"
    "ui tray                                    list the tray icons as JSON lines\n"
    "ui tap <pid> <window> <icon id>            tap a tray icon (its callback message reaches the window)\n"
    "ui notifications                           list the shown notifications as JSON lines\n"
    "ui press <id> cmd:<n>                      press button cmd:<n> of notification <id>\n"
    "ui menus | ui dialogs                      list the menu or dialog models, one JSON line per item or control\n"
    "ui choose <pid> <menu> <item>              choose a menu item (WM_COMMAND to the menu's owner)\n"
    "ui click <pid> <dialog> <control>          click a button or check box of a dialog";

// Takes whole decimal numbers from 0 up; signs below zero, empty text and trailing characters
// fail. Upper limits are left to the callers, and out is untouched on failure.
bool ParseNumber(const char* text, int64_t* out) {
  char* end = nullptr;
  long long n = strtoll(text, &end, 10);
  if (!*text || *end || n < 0) return false;
  *out = n;
  return true;
}

bool PrintRow(void* context, const UiJournalRow& row) {
  // The call without a buffer returns the length without the terminator. The line gets one more
  // byte for it, and the resize cuts that byte off before printing.
  size_t need = PlatformUiJournalJson(row, nullptr, 0);
  std::string line(need + 1, '\0');
  PlatformUiJournalJson(row, &line[0], line.size());
  line.resize(need);
  fprintf(stdout, "%s\n", line.c_str());
  *static_cast<int64_t*>(context) = row.id;
  return true;
}

int RunJournal(int argc, char** argv, bool follow) {
  int64_t after = 0;
  // -1 means no limit; ParseNumber refuses negative input, so a user cannot type it.
  int64_t for_ms = -1;
  // Options come in pairs of name and value, so a name left without its value is a usage error. If
  // an option is repeated, the last one counts.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return UsageError(kUsage);
    // --for is known only to follow; under journal its target is null and it is refused.
    int64_t* target = strcmp(argv[i], "--after") == 0             ? &after
                      : (follow && strcmp(argv[i], "--for") == 0) ? &for_ms
                                                                  : nullptr;
    if (!target || !ParseNumber(argv[i + 1], target)) return UsageError(kUsage);
  }
  uint64_t start = PlatformMonotonicMs();
  for (;;) {
    // after is both the starting point and the callback's context. PrintRow stores each printed id
    // there, so the next round begins behind the last row shown.
    DWORD rc = PlatformUiJournalForEach(after, PrintRow, &after);
    if (rc != ERROR_SUCCESS) return DeviceError("reading the UI journal", static_cast<long>(rc));
    // Output to a pipe is buffered, so without the flush a reading program would get rows late
    // while follow waits.
    fflush(stdout);
    if (!follow) return 0;
    // The limit is checked after a round of printing, so "--for 0" still prints what is there.
    // With "--for 250" the loop ends at the first check at or after 250 ms, about the fourth
    // round.
    if (for_ms >= 0 && PlatformMonotonicMs() - start >= static_cast<uint64_t>(for_ms)) return 0;
    usleep(100 * 1000);  // a person's pace; rows come from other processes
  }
}

// Returns 0 for text that names no button, which works because the ids run from IDOK, 1, to IDNO,
// 7. "Yes" and "6" both give IDYES.
int ParseButton(const char* text) {
  static const struct {
    const char* name;
    int id;
  } kButtons[] = {{"ok", IDOK},         {"cancel", IDCANCEL}, {"abort", IDABORT}, {"retry", IDRETRY},
                  {"ignore", IDIGNORE}, {"yes", IDYES},       {"no", IDNO}};
  for (const auto& b : kButtons)
    if (strcasecmp(text, b.name) == 0) return b.id;
  int64_t n = 0;
  if (ParseNumber(text, &n) && n >= IDOK && n <= IDNO) return static_cast<int>(n);
  return 0;
}

// Measures first and then fills, as PrintRow does. The result carries its own quotation marks, so
// the formats below write a plain %s for it.
std::string Quoted(const char* text) {
  size_t need = JsonQuote(text, strlen(text), nullptr, 0);
  std::string out(need + 1, '\0');
  JsonQuote(text, strlen(text), &out[0], out.size());
  out.resize(need);
  return out;
}

bool PrintTray(void*, const PlatformTrayRow& r) {
  printf("{\"pid\":%lld,\"window\":%lld,\"uid\":%u,\"callback\":%u,\"icon\":%u,\"tip\":%s}\n",
         static_cast<long long>(r.pid), static_cast<long long>(r.window), r.uid, r.callback, r.icon,
         Quoted(r.tip).c_str());
  return true;
}

bool PrintNotification(void*, const PlatformNotificationRow& r) {
  // The duration is printed as a signed 32-bit number, so a value with all bits set shows as -1.
  printf("{\"id\":%u,\"pid\":%lld,\"sink\":%lld,\"duration\":%d,\"flags\":%u,\"title\":%s,\"html\":%s}\n", r.id,
         static_cast<long long>(r.pid), static_cast<long long>(r.sink), static_cast<int32_t>(r.duration), r.flags,
         Quoted(r.title).c_str(), Quoted(r.html).c_str());
  return true;
}

// Serves both menus and dialogs; RunUi chooses which kind is listed.
bool PrintModel(void*, const PlatformModelRow& r) {
  printf(
      "{\"pid\":%lld,\"owner\":%lld,\"model\":%lld,\"seq\":%d,\"id\":%u,\"class\":%s,\"state\":%u,"
      "\"value\":%lld,\"handle\":%lld,\"text\":%s}\n",
      static_cast<long long>(r.pid), static_cast<long long>(r.owner), static_cast<long long>(r.model), r.seq, r.item,
      Quoted(r.klass).c_str(), r.state, static_cast<long long>(r.value), static_cast<long long>(r.handle),
      Quoted(r.text).c_str());
  return true;
}

int RunUi(int argc, char** argv) {
  if (argc < 2) return UsageError(kUsage);
  const char* what = argv[1];
  if (strcmp(what, "journal") == 0) return RunJournal(argc, argv, false);
  if (strcmp(what, "follow") == 0) return RunJournal(argc, argv, true);
  if (strcmp(what, "answer") == 0) {
    if (argc != 4) return UsageError(kUsage);
    // 0 is not a button, so an unknown word stops here before anything is scripted.
    int button = ParseButton(argv[3]);
    if (!button) return UsageError("a button is ok, cancel, abort, retry, ignore, yes, no or 1..7");
    DWORD rc = PlatformUiScriptAnswer(argv[2], button);
    if (rc != ERROR_SUCCESS) return DeviceError("scripting the answer", static_cast<long>(rc));
    return 0;
  }
  if (strcmp(what, "tray") == 0 || strcmp(what, "notifications") == 0) {
    if (argc != 2) return UsageError(kUsage);
    // The word has already matched one of two, so its first letter is enough to tell tray from
    // notifications.
    DWORD rc = what[0] == 't' ? PlatformUiForEachTray(PrintTray, nullptr)
                              : PlatformUiForEachNotification(PrintNotification, nullptr);
    if (rc != ERROR_SUCCESS) return DeviceError("reading the shell", static_cast<long>(rc));
    return 0;
  }
  if (strcmp(what, "press") == 0) {
    int64_t id = 0, command = 0;
    // The prefix is compared before the number behind it is read, so argv[3] + 4 stays inside the
    // text. The limits make the casts below lossless: "press 12 cmd:3" sends 12 and 3.
    if (argc != 4 || !ParseNumber(argv[2], &id) || strncmp(argv[3], "cmd:", 4) != 0 ||
        !ParseNumber(argv[3] + 4, &command) || id > 0xFFFFFFFFll || command > 0xFFFF)
      return UsageError(kUsage);
    DWORD rc = PlatformUiPressNotification(static_cast<uint32_t>(id), static_cast<uint32_t>(command));
    // The two expected errors get their own wording, so the user learns whether the notification
    // or its button was wrong.
    if (rc == ERROR_NOT_FOUND) return DeviceError("finding the notification", static_cast<long>(rc));
    if (rc == ERROR_INVALID_PARAMETER) return DeviceError("finding the button", static_cast<long>(rc));
    if (rc != ERROR_SUCCESS) return DeviceError("pressing the button", static_cast<long>(rc));
    return 0;
  }
  if (strcmp(what, "menus") == 0 || strcmp(what, "dialogs") == 0) {
    if (argc != 2) return UsageError(kUsage);
    DWORD rc = PlatformUiForEachModel(what[0] == 'm' ? "menu" : "dialog", PrintModel, nullptr);
    if (rc != ERROR_SUCCESS) return DeviceError("reading the shell", static_cast<long>(rc));
    return 0;
  }
  if (strcmp(what, "choose") == 0 || strcmp(what, "click") == 0) {
    int64_t pid = 0, model = 0, item = 0;
    if (argc != 5 || !ParseNumber(argv[2], &pid) || !ParseNumber(argv[3], &model) || !ParseNumber(argv[4], &item) ||
        item > 0xFFFF)
      return UsageError(kUsage);
    // The second letter decides, since "choose" and "click" both begin with c: h is the menu, l
    // the dialog.
    DWORD rc = PlatformUiChoose(what[1] == 'h' ? "menu" : "dialog", pid, model, static_cast<uint32_t>(item));
    if (rc == ERROR_NOT_FOUND) return DeviceError("finding the item", static_cast<long>(rc));
    if (rc == ERROR_INVALID_PARAMETER) return DeviceError("choosing a grayed or inert item", static_cast<long>(rc));
    if (rc != ERROR_SUCCESS) return DeviceError("choosing the item", static_cast<long>(rc));
    return 0;
  }
  if (strcmp(what, "tap") == 0) {
    int64_t pid = 0, window = 0, uid = 0;
    if (argc != 5 || !ParseNumber(argv[2], &pid) || !ParseNumber(argv[3], &window) || !ParseNumber(argv[4], &uid))
      return UsageError(kUsage);
    DWORD rc = PlatformUiTapTray(pid, window, static_cast<uint32_t>(uid));
    if (rc != ERROR_SUCCESS) return DeviceError("tapping the tray icon", static_cast<long>(rc));
    return 0;
  }
  // Reached only when no subcommand matched; each branch above returns by itself.
  return UsageError(kUsage);
}

DeviceCommandGroup ui_group("ui", kUsage, RunUi);

}  // namespace
