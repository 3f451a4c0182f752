// tovdevice windows / post / send / broadcast: the device's windows, and
// registered messages to them by name, as another program of the device
// would send them.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/last_error.h"
#include "platform/wide_text.h"
#include "platform/window.h"
#include "platform/window_control.h"
#include "tools/device/commands.h"

namespace {

// RunMessage shows this whole text for a wrong operand count, whichever of its three commands was
// typed.
const char kMessageUsage[] =
    "post <message> [<class> <title>] <wParam> <lParam>   post a registered message\n"
    "send <message> [<class> <title>] <wParam> <lParam>   send it and print the answer\n"
    "broadcast <message> <wParam> <lParam>                post it to every top-level window\n"
    "  the window is found by class and title (default \"TOVARINAPP\" \"Kavro Mail\");\n"
    "  numbers are decimal or 0x hex, lParam may be negative";

std::string Text(const WCHAR* text) { return Utf8FromWide(text, WStrLen(text)); }

bool PrintRow(void*, const PlatformWindowRow& row) {
  // The strings made by Text are temporaries that live until the printf call has returned, so
  // their c_str() pointers hold for the whole row.
  printf("0x%08lx\t%d\t%lu\t%s\t%s\t%s\t%s\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(row.window)),
         static_cast<int>(row.pid), static_cast<unsigned long>(row.thread), Text(row.class_name).c_str(),
         Text(row.title).c_str(), row.top_level ? "top-level" : "child", row.module);
  return true;
}

int RunWindows(int argc, char**) {
  if (argc != 1) return UsageError("windows");
  DWORD rc = PlatformForEachWindow(PrintRow, nullptr);
  return rc == ERROR_SUCCESS ? 0 : DeviceError("reading the window directory", static_cast<long>(rc));
}

// Accepts the signed and the unsigned 32-bit range together, so -1 and 0xffffffff both pass;
// RunMessage then narrows each value to its parameter's type. Base 0 lets strtoll take the 0x
// prefix.
bool ParseNumber(const char* text, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(text, &end, 0);
  // Empty text needs its own test, because strtoll then stops at the terminator and *end looks
  // like a full parse. On failure *out is untouched.
  if (!*text || *end || errno || n < INT32_MIN || n > UINT32_MAX) return false;
  *out = n;
  return true;
}

// Serves three commands and tells them apart by argv[0]; anything but "broadcast" or "send" is
// treated as a post.
int RunMessage(int argc, char** argv) {
  const bool broadcast = strcmp(argv[0], "broadcast") == 0;
  const bool send = strcmp(argv[0], "send") == 0;
  if (!(argc == 4 || (!broadcast && argc == 6))) return UsageError(kMessageUsage);
  int64_t wparam, lparam;
  // The numbers are taken from the end, so one expression fits both forms: argv[2] and argv[3]
  // with four words, argv[4] and argv[5] with six.
  if (!ParseNumber(argv[argc - 2], &wparam) || !ParseNumber(argv[argc - 1], &lparam))
    return UsageError("wParam and lParam are 32-bit numbers");
  // Windows gives the same id to every program that registers the same name, so the receiver
  // recognises the message by its text.
  UINT message = RegisterWindowMessageW(WideFromUtf8(argv[1]).c_str());
  if (!message) return DeviceError("registering the message", static_cast<long>(GetLastError()));
  HWND window = HWND_BROADCAST;
  if (!broadcast) {
    std::u16string class_name = argc == 6 ? WideFromUtf8(argv[2]) : u"TOVARINAPP";
    std::u16string title = argc == 6 ? WideFromUtf8(argv[3]) : u"Kavro Mail";
    window = FindWindowW(class_name.c_str(), title.c_str());
    if (!window) {
      fprintf(stderr, "tovdevice: no window of class \"%s\" titled \"%s\"\n", Text(class_name.c_str()).c_str(),
              Text(title.c_str()).c_str());
      return 1;
    }
  }
  // wParam is widened as unsigned and lParam as signed: -1 given as wParam becomes 0xffffffff,
  // while 0xffffffff given as lParam becomes -1.
  WPARAM wp = static_cast<WPARAM>(static_cast<uint32_t>(wparam));
  LPARAM lp = static_cast<LPARAM>(static_cast<int32_t>(lparam));
  if (send) {
    // Zero is also a valid answer, so the last error is cleared first; a stale code would
    // otherwise turn an answer of 0 into a failure.
    SetLastError(ERROR_SUCCESS);
    LRESULT result = SendMessageW(window, message, wp, lp);
    if (result == 0 && GetLastError() != ERROR_SUCCESS)
      return DeviceError("sending the message", static_cast<long>(GetLastError()));
    printf("%ld\n", static_cast<long>(result));
    return 0;
  }
  if (!PostMessageW(window, message, wp, lp))
    return DeviceError("posting the message", static_cast<long>(GetLastError()));
  return 0;
}

DeviceCommandGroup windows_group("windows", "windows                                    list the device's windows",
                                 RunWindows);
// The group names here must match the words RunMessage compares with argv[0].
DeviceCommandGroup post_group("post",
                              "post <message> [<class> <title>] <wParam> <lParam>   post a registered message",
                              RunMessage);
DeviceCommandGroup send_group("send",
                              "send <message> [<class> <title>] <wParam> <lParam>   send it, print the answer",
                              RunMessage);
DeviceCommandGroup broadcast_group("broadcast",
                                   "broadcast <message> <wParam> <lParam>      post it to every top-level window",
                                   RunMessage);

}  // namespace
