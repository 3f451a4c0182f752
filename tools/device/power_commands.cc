// tovdevice suspend|resume: the device suspends or resumes; every process of
// the device calls the power entry points of its drivers.
// tovdevice driver: plays the device manager's host for one driver: loads
// it, opens it and runs the steps given, in order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/device_manager.h"
#include "platform/device_manager_control.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/handle.h"
#include "tools/device/commands.h"

namespace {

// Sends power changes to the device's processes, and hosts a single driver for a list of steps.
// The host registers the driver, opens it by its device name, and then runs ioctl and power steps
// from left to right on that one handle. A step that is misused ends the run, while an ioctl the
// driver refuses is only printed. The registration and the handle live for one command and are
// released before it returns.
int RunPower(bool up, int argc) {
  if (argc != 1) return UsageError(up ? "resume" : "suspend");
  int reached = PlatformDevicePowerAll(up);
  printf("%s: %d other process%s\n", up ? "resumed" : "suspended", reached, reached == 1 ? "" : "es");
  return 0;
}

int RunSuspend(int argc, char**) { return RunPower(false, argc); }
int RunResume(int argc, char**) { return RunPower(true, argc); }

// "ioctl:<code>[:<hex input>[:<output size>]]"
int RunIoctl(HANDLE device, char* step) {
  // strtok cuts the argument in place and skips empty fields, so "ioctl:5::32" would take 32 as
  // the input. An input of "-" holds the place instead: "ioctl:5:-:32" sends nothing and asks for
  // 32 bytes.
  char* code_text = strtok(step + 6, ":");
  char* in_text = strtok(nullptr, ":");
  char* out_text = strtok(nullptr, ":");
  if (!code_text) return UsageError("ioctl:<code>[:<hex input>[:<output size>]]");
  std::vector<uint8_t> in;
  BYTE out[256];
  // Without a size the driver is offered 64 of the buffer's 256 bytes.
  DWORD out_size = out_text ? static_cast<DWORD>(strtoul(out_text, nullptr, 10)) : 64;
  if ((in_text && strcmp(in_text, "-") != 0 && (!FromHex(in_text, &in) || in.size() > 256)) || out_size > sizeof(out))
    return UsageError("the input is hexadecimal, at most 256 bytes; the output at most 256");
  DWORD in_size = static_cast<DWORD>(in.size());
  // Base 0 takes the code in decimal or as 0x hex.
  DWORD code = static_cast<DWORD>(strtoul(code_text, nullptr, 0));
  DWORD returned = 0;
  if (!DeviceIoControl(device, code, in_size ? in.data() : nullptr, in_size, out_size ? out : nullptr, out_size,
                       &returned, nullptr)) {
    // A refused ioctl is a result to show, not a failure of the tool: returning 0 lets the
    // following steps run.
    printf("ioctl %u: failed %u\n", code, GetLastError());
    return 0;
  }
  printf("ioctl %u: %u bytes", code, returned);
  for (DWORD i = 0; i < returned; ++i) printf("%s%02x", i ? "" : " ", out[i]);
  printf("\n");
  return 0;
}

int RunDriver(int argc, char** argv) {
  const char* usage = "driver <library> <prefix> <index> [ioctl:<code>[:<hex in>[:<out size>]] | down | up]...";
  if (argc < 4) return UsageError(usage);
  std::u16string library = WideFromUtf8(argv[1]);
  std::u16string prefix = WideFromUtf8(argv[2]);
  DWORD index = static_cast<DWORD>(strtoul(argv[3], nullptr, 10));
  HANDLE registration = RegisterDevice(prefix.c_str(), index, library.c_str(), 0);
  if (!registration) return DeviceError("RegisterDevice", static_cast<long>(GetLastError()));
  char name[16];
  // The device name is prefix, index and colon: "ABC" and 1 open "ABC1:".
  snprintf(name, sizeof(name), "%s%u:", argv[2], index);
  HANDLE device = CreateFileW(WideFromUtf8(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    // The error is saved first because DeregisterDevice may change the last error.
    long err = static_cast<long>(GetLastError());
    DeregisterDevice(registration);
    return DeviceError("opening the device", err);
  }
  int rc = 0;
  // The first nonzero rc stops the steps, but control still reaches the cleanup below.
  for (int i = 4; i < argc && rc == 0; ++i) {
    if (strncmp(argv[i], "ioctl:", 6) == 0) {
      rc = RunIoctl(device, argv[i]);
    } else if (strcmp(argv[i], "down") == 0 || strcmp(argv[i], "up") == 0) {
      PlatformDevicePower(argv[i][0] == 'u');
      printf("power %s\n", argv[i]);
    } else {
      rc = UsageError(usage);
    }
  }
  // The handle is closed before the driver it belongs to is deregistered.
  CloseHandle(device);
  DeregisterDevice(registration);
  return rc;
}

DeviceCommandGroup suspend_group("suspend", "suspend   every process calls its drivers' power-down", RunSuspend);
DeviceCommandGroup resume_group("resume", "resume    every process calls its drivers' power-up", RunResume);
DeviceCommandGroup driver_group(
    "driver", "driver <library> <prefix> <index> [ioctl:<code>[:<hex in>[:<out size>]] | down | up]...\n"
              "          register a driver, open it and run the steps",
    RunDriver);

}  // namespace
