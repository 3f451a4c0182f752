// tovdevice [--root <folder>] <command> ...
// Plays the device's own programs against a device root (TOV_DEVICE_ROOT, or
// the default root) for a person at a terminal and for tests.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/text_convert.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "tools/device/commands.h"

namespace {
// Keeps the command groups in one linked list and hands the command line to the group whose word
// matches. The groups are global objects in other files, and their constructors link them in
// before main runs. This pointer is constant-initialized, so it is already null when the first
// constructor reads it, in whatever order the files are initialized. The helpers in between serve
// those files: exit status 2 for bad usage, 1 for a failed device call, and the hex and UTF-8
// conversions.
DeviceCommandGroup* g_groups = nullptr;

int PrintUsage(FILE* out) {
  fprintf(out, "usage: tovdevice [--root <folder>] <command> ...\n");
  for (DeviceCommandGroup* g = g_groups; g; g = g->next) fprintf(out, "%s\n", g->usage);
  return out == stderr ? 2 : 0;
}
}  // namespace

// next takes the old head before the body replaces it, so the list runs from the last group built
// back to the first.
DeviceCommandGroup::DeviceCommandGroup(const char* w, const char* u, int (*r)(int, char**))
    : word(w), usage(u), run(r), next(g_groups) {
  g_groups = this;
}

DeviceCommandGroup* FirstCommandGroup() { return g_groups; }

int UsageError(const char* message) {
  fprintf(stderr, "tovdevice: %s\n", message);
  return 2;
}

int DeviceError(const char* what, long code) {
  fprintf(stderr, "tovdevice: %s failed with error %ld\n", what, code);
  return 1;
}

std::string Hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Empty text is valid and gives no bytes. On false, out may still hold the pairs read before the
// bad one.
bool FromHex(const char* text, std::vector<uint8_t>* out) {
  out->clear();
  size_t n = strlen(text);
  if (n % 2) return false;
  for (size_t i = 0; i < n; i += 2) {
    // Digits only: strtoul alone would take "-1" or " f".
    if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1]))) return false;
    char pair[3] = {text[i], text[i + 1], 0};
    out->push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
  }
  return true;
}

// The first call's count includes the terminator, which the resize drops: "ab" counts 3 and ends
// as 2 units. Text that does not convert counts 0 and comes back empty, just like empty text.
std::u16string WideFromUtf8(const char* text) {
  int n = Utf8ToWide(text, -1, nullptr);
  std::u16string out(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
  if (n > 0) Utf8ToWide(text, -1, &out[0]);
  out.resize(out.size() - 1);
  return out;
}

std::string Utf8FromWide(const WCHAR* text, size_t units) {
  int n = WideToUtf8(text, static_cast<int>(units), nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
  if (n > 0) WideToUtf8(text, static_cast<int>(units), &out[0]);
  out.resize(out.size() - 1);
  return out;
}

int main(int argc, char** argv) {
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--root") == 0) {
    PlatformSetDeviceRoot(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) return PrintUsage(stderr);
  if (strcmp(argv[i], "help") == 0 || strcmp(argv[i], "--help") == 0) return PrintUsage(stdout);
  // The handler gets its own word as argv[0]: with "--root d reg list HKLM", i is 3 and it sees 3
  // arguments.
  for (DeviceCommandGroup* g = g_groups; g; g = g->next)
    if (strcmp(g->word, argv[i]) == 0) return g->run(argc - i, argv + i);
  fprintf(stderr, "tovdevice: unknown command \"%s\"\n", argv[i]);
  return PrintUsage(stderr);
}
