// tovdevice timed: the notification system's registrations, and starting
// the programs whose time has come.
#include <stdio.h>
#include <string.h>

#include "platform/clock.h"
#include "platform/notify_control.h"
#include "tools/device/commands.h"

namespace {

// Lists the notification system's registrations or starts the programs that are due. For a list,
// the platform calls back here with one row at a time; event 0 marks a row bound to a time, and
// other rows print their event number. The time is printed as stored, with no time zone applied.
bool PrintRow(void*, const PlatformTimedEvent& row) {
  if (row.event == 0) {
    SYSTEMTIME st;
    FileTimeToSystemTime(&row.at, &st);
    printf("time %04u-%02u-%02u %02u:%02u:%02u %s\n", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
           row.app);
  } else {
    printf("event %d %s\n", static_cast<int>(row.event), row.app);
  }
  return true;
}

int RunTimed(int argc, char** argv) {
  const char* usage = "timed list | timed run-due";
  if (argc != 2) return UsageError(usage);
  if (strcmp(argv[1], "list") == 0) {
    DWORD rc = PlatformForEachTimedEvent(PrintRow, nullptr);
    return rc == ERROR_SUCCESS ? 0 : DeviceError("reading the registrations", static_cast<long>(rc));
  }
  if (strcmp(argv[1], "run-due") == 0) {
    // A negative count means the registrations could not be read; 0 is a normal result when
    // nothing is due.
    int started = PlatformRunDueApps();
    if (started < 0) return DeviceError("reading the registrations", 0);
    printf("started %d\n", started);
    return 0;
  }
  return UsageError(usage);
}

DeviceCommandGroup timed_group("timed", "timed list | run-due   list the timed registrations, start the due programs",
                               RunTimed);

}  // namespace
