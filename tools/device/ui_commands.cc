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
#include "platform/shell_box.h"
#include "platform/shell_control.h"
#include "platform/ui_journal_control.h"
#include "tools/device/commands.h"

namespace {

const char kUsage[] =
    "ui journal [--after <id>]                  print the UI journal as JSON lines\n"
    "ui follow [--after <id>] [--for <ms>]      print the journal and then each new row (until --for ends)\n"
    "ui answer <match> <button>                 the next box whose text or title holds match answers\n"
    "                                           button (ok, cancel, abort, retry, ignore, yes, no or 1..7)";

bool ParseNumber(const char* text, int64_t* out) {
  char* end = nullptr;
  long long n = strtoll(text, &end, 10);
  if (!*text || *end || n < 0) return false;
  *out = n;
  return true;
}

bool PrintRow(void* context, const UiJournalRow& row) {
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
  int64_t for_ms = -1;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return UsageError(kUsage);
    int64_t* target = strcmp(argv[i], "--after") == 0 ? &after : (follow && strcmp(argv[i], "--for") == 0) ? &for_ms : nullptr;
    if (!target || !ParseNumber(argv[i + 1], target)) return UsageError(kUsage);
  }
  uint64_t start = PlatformMonotonicMs();
  for (;;) {
    DWORD rc = PlatformUiJournalForEach(after, PrintRow, &after);
    if (rc != ERROR_SUCCESS) return DeviceError("reading the UI journal", static_cast<long>(rc));
    fflush(stdout);
    if (!follow) return 0;
    if (for_ms >= 0 && PlatformMonotonicMs() - start >= static_cast<uint64_t>(for_ms)) return 0;
    usleep(100 * 1000);  // a person's pace; rows come from other processes
  }
}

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

int RunUi(int argc, char** argv) {
  if (argc < 2) return UsageError(kUsage);
  const char* what = argv[1];
  if (strcmp(what, "journal") == 0) return RunJournal(argc, argv, false);
  if (strcmp(what, "follow") == 0) return RunJournal(argc, argv, true);
  if (strcmp(what, "answer") == 0) {
    if (argc != 4) return UsageError(kUsage);
    int button = ParseButton(argv[3]);
    if (!button) return UsageError("a button is ok, cancel, abort, retry, ignore, yes, no or 1..7");
    DWORD rc = PlatformUiScriptAnswer(argv[2], button);
    if (rc != ERROR_SUCCESS) return DeviceError("scripting the answer", static_cast<long>(rc));
    return 0;
  }
  return UsageError(kUsage);
}

DeviceCommandGroup ui_group("ui", kUsage, RunUi);

}  // namespace
