// Commands of tovdevice. Each file of commands registers its group with a
// static DeviceCommandGroup; main dispatches on the first word:
//
//   static int RunFoo(int argc, char** argv);  // argv[0] is the group's word
//   static DeviceCommandGroup foo_group("foo", "foo <what> ...  does this", RunFoo);
//
// A group returns 0 on success, 1 when the device call failed (after saying
// why on stderr) and 2 for a usage error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

struct DeviceCommandGroup {
  DeviceCommandGroup(const char* word, const char* usage, int (*run)(int argc, char** argv));
  const char* word;
  const char* usage;
  int (*run)(int argc, char** argv);
  DeviceCommandGroup* next;
};

DeviceCommandGroup* FirstCommandGroup();

// Shared helpers of the commands.
int UsageError(const char* message);
int DeviceError(const char* what, long code);
std::u16string WideFromUtf8(const char* text);
std::string Utf8FromWide(const WCHAR* text, size_t units);
// Lower-case hex digit pairs of the bytes.
std::string Hex(const void* data, size_t size);
// The bytes of a text of hex digit pairs (no separators); false for anything else.
bool FromHex(const char* text, std::vector<uint8_t>* out);
