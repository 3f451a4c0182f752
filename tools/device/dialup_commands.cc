// tovdevice ras, line, connmgr, fail, calls: script the data link of the
// device. Dial-up entries and what dialling them does, live RAS connections
// (the cradle's among them), telephony lines with their active calls, the
// Connection Manager's answer for its connections, scripted failures of any
// of these calls, and the count of calls each received.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/connmgr.h"
#include "platform/connmgr_control.h"
#include "platform/ras.h"
#include "platform/ras_control.h"
#include "platform/standin_script_control.h"
#include "platform/tapi.h"
#include "platform/tapi_control.h"
#include "tools/device/commands.h"

namespace {

// Turns the words of one command line into calls on the platform's control functions, which hold
// the scripted state; nothing here is kept between calls. Each handler gets the group's word as
// argv[0], so its argument counts include that word. Words and numbers are checked before a
// control function that changes anything is called, and a malformed command ends in UsageError.
// Setters report through Result, while listings hand a print callback to a ForEach function and
// write tab-separated lines to stdout.
const char kRasUsage[] =
    "ras entry <name> [device=<d>] [type=<t>] [outcome=connect|busy|fail|drop] [error=<n>]\n"
    "    [dial_ms=<n>] [drop_after_ms=<n>]      script a phone-book entry (dial_ms -1: dials until told)\n"
    "ras show <name>                            print an entry's script\n"
    "ras remove-entry <name>                    remove an entry\n"
    "ras list                                   print the connections\n"
    "ras cradle on|off                          put the device in its cradle or take it out\n"
    "ras add <entry> [<type> [<device>]]        a connection another program made, up at once\n"
    "ras up <entry>                             the entry's connections come up\n"
    "ras drop <entry> [<error>]                 the entry's connections drop (error 629 unless given)\n"
    "ras gone <entry>                           the entry's connections vanish (handles go bad)";
const char kLineUsage[] =
    "line set <name> <calls>                    add a telephony line, or set its active calls\n"
    "line version <name> <version>              the line's highest API version (0x00020000)\n"
    "line list                                  print the lines\n"
    "line clear                                 remove every line";
const char kConnMgrUsage[] =
    "connmgr status [<status>]                  show or set what connections report: a number, or\n"
    "                                           unknown, connected (0x10), disconnected, failed,\n"
    "                                           waiting (0x40), waiting-network\n"
    "connmgr held                               print the number of connections not released";
const char kFailUsage[] = "fail <call> <code>|off                     make a call (\"RasDial\") fail with a code";
const char kCallsUsage[] = "calls [reset]                              print or reset the counts of calls";

// Base 0 lets strtoll take decimal, hex and octal, so "16", "0x10" and "020" all give 16. On
// failure *out keeps its old value, which lets callers preload a default.
bool ParseNumber(const char* text, int64_t* out) {
  char* end = nullptr;
  long long n = strtoll(text, &end, 0);
  // The whole text has to be used up, so "12x" fails. An empty text needs its own test, because
  // strtoll then stops at the terminator and *end alone would look like success.
  if (!*text || *end) return false;
  *out = n;
  return true;
}

// Maps a platform return code to the command's exit status: 0 for ERROR_SUCCESS, otherwise
// whatever DeviceError returns after being given the code.
int Result(const char* what, DWORD rc) {
  if (rc == ERROR_SUCCESS) return 0;
  return DeviceError(what, static_cast<long>(rc));
}

const char* RasStateName(RASCONNSTATE state) {
  switch (state) {
    case RASCS_Connected: return "connected";
    case RASCS_Disconnected: return "disconnected";
    // Every state between the start of a dial and its end shares this one word.
    default: return "dialling";
  }
}

// Edits an entry's script: the current values are read first and the key=value words are laid over
// them, so keys left out keep what was read. Nothing is written until every word has parsed, so a
// bad third word also discards the first two.
int RasEntry(int argc, char** argv) {
  if (argc < 3) return UsageError(kRasUsage);
  // One char more than the limit leaves room for the terminator. These defaults describe a modem
  // entry that connects at once without an error.
  char device[RAS_MaxDeviceName + 1] = "";
  char type[RAS_MaxDeviceType + 1] = "modem";
  RasEntryScript script = {device, type, kRasDialConnects, 0, 0, 0};
  // The result is not tested, because a name without an entry is no error here: this command also
  // creates entries.
  PlatformRasReadEntry(argv[2], &script, device, sizeof device, type, sizeof type);
  for (int i = 3; i < argc; ++i) {
    const char* eq = strchr(argv[i], '=');
    if (!eq) return UsageError(kRasUsage);
    // Splits at the first '=', so a value may contain more of them: "device=a=b" gives the key
    // "device" and the value "a=b".
    std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
    const char* value = eq + 1;
    int64_t n = 0;
    if (key == "device") {
      // Checked before the copy, since snprintf would silently cut a longer name. Exactly 32
      // characters still fit.
      if (strlen(value) > RAS_MaxDeviceName) return UsageError("a device name has at most 32 characters");
      snprintf(device, sizeof device, "%s", value);
    } else if (key == "type") {
      if (strlen(value) > RAS_MaxDeviceType) return UsageError("a device type has at most 16 characters");
      snprintf(type, sizeof type, "%s", value);
    } else if (key == "outcome") {
      // The numeric keys below test the value before the key, so "error=abc" matches no branch and
      // ends in the usage error just as an unknown key does.
      if (!PlatformRasOutcomeFromName(value, &script.outcome)) return UsageError("outcome is connect, busy, fail or drop");
    } else if (ParseNumber(value, &n) && key == "error") {
      script.error = n;
    } else if (ParseNumber(value, &n) && key == "dial_ms") {
      script.dial_ms = n;
    } else if (ParseNumber(value, &n) && key == "drop_after_ms") {
      script.drop_after_ms = n;
    } else {
      return UsageError(kRasUsage);
    }
  }
  // Point the script at the local buffers again, so that it carries the texts edited above
  // whatever the read left in these pointers. The buffers live only until this function returns.
  script.device_name = device;
  script.device_type = type;
  return Result("scripting the entry", PlatformRasScriptEntry(argv[2], script));
}

// The buffers and the script start uninitialised and are used only after the read has succeeded.
int RasShow(const char* name) {
  char device[RAS_MaxDeviceName + 1];
  char type[RAS_MaxDeviceType + 1];
  RasEntryScript script;
  if (!PlatformRasReadEntry(name, &script, device, sizeof device, type, sizeof type)) {
    fprintf(stderr, "tovdevice: no entry \"%s\"\n", name);
    return 1;
  }
  printf("%s\tdevice=%s\ttype=%s\toutcome=%s\terror=%lld\tdial_ms=%lld\tdrop_after_ms=%lld\n", name, device, type,
         PlatformRasOutcomeName(script.outcome), static_cast<long long>(script.error),
         static_cast<long long>(script.dial_ms), static_cast<long long>(script.drop_after_ms));
  return 0;
}

bool PrintConnection(void*, const RasConnectionInfo& c) {
  printf("%lld\t%s\t%s\t%s\t%s\t%u\n", static_cast<long long>(c.handle), c.entry_name, c.device_type, c.device_name,
         RasStateName(c.state), c.error);
  return true;
}

// Forms that need no name, or count their own arguments, come first. Past the second count check
// argv[2] exists, and a known word with the wrong number of arguments falls through to the usage
// error.
int RunRas(int argc, char** argv) {
  if (argc < 2) return UsageError(kRasUsage);
  const std::string what = argv[1];
  if (what == "entry") return RasEntry(argc, argv);
  if (what == "list" && argc == 2) {
    PlatformRasForEachConnection(PrintConnection, nullptr);
    return 0;
  }
  if (argc < 3) return UsageError(kRasUsage);
  // For "cradle" this word is on or off, not an entry.
  const char* name = argv[2];
  if (what == "show" && argc == 3) return RasShow(name);
  if (what == "remove-entry" && argc == 3) return Result("removing the entry", PlatformRasRemoveEntry(name));
  if (what == "cradle" && argc == 3) {
    if (strcmp(name, "on") != 0 && strcmp(name, "off") != 0) return UsageError(kRasUsage);
    return Result("moving the cradle", PlatformRasSetCradle(strcmp(name, "on") == 0));
  }
  // Type and device are optional and go down as nullptr when left out: "ras add Office modem" has
  // argc 4, so the type is "modem" and the device is nullptr.
  if (what == "add" && argc <= 5)
    return Result("adding the connection",
                  PlatformRasAddConnection(name, argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr));
  if (what == "up" && argc == 3)
    return Result("bringing the connection up", PlatformRasSetConnectionState(name, RASCS_Connected, 0));
  if (what == "drop" && argc <= 4) {
    // Stays in force when no code is given, since ParseNumber is then not called.
    int64_t error = ERROR_REMOTE_DISCONNECTION;
    if (argc == 4 && !ParseNumber(argv[3], &error)) return UsageError(kRasUsage);
    return Result("dropping the connection",
                  PlatformRasSetConnectionState(name, RASCS_Disconnected, static_cast<DWORD>(error)));
  }
  if (what == "gone" && argc == 3) return Result("removing the connection", PlatformRasRemoveConnection(name));
  return UsageError(kRasUsage);
}

bool PrintLine(void*, const TapiLineInfo& line) {
  printf("%u\t%s\tcalls=%lld\tversion=0x%08x\n", line.device, line.name, static_cast<long long>(line.active_calls),
         line.version);
  return true;
}

int RunLine(int argc, char** argv) {
  if (argc < 2) return UsageError(kLineUsage);
  const std::string what = argv[1];
  int64_t n = 0;
  if (what == "list" && argc == 2) {
    PlatformTapiForEachLine(PrintLine, nullptr);
    return 0;
  }
  if (what == "clear" && argc == 2) return Result("removing the lines", PlatformTapiClearLines());
  // n is filled inside the condition, so a text that is no number, or a negative one, falls
  // through to the usage error. Zero calls is accepted.
  if (what == "set" && argc == 4 && ParseNumber(argv[3], &n) && n >= 0)
    return Result("setting the line", PlatformTapiSetLine(argv[2], n));
  // The sign is tested before the cast, as -1 would otherwise become 0xffffffff.
  if (what == "version" && argc == 4 && ParseNumber(argv[3], &n) && n >= 0)
    return Result("setting the line's version", PlatformTapiSetLineVersion(argv[2], static_cast<DWORD>(n)));
  return UsageError(kLineUsage);
}

struct StatusAlias {
  const char* name;
  DWORD status;
};
const StatusAlias kStatusAliases[] = {
    {"unknown", CONNMGR_STATUS_UNKNOWN},
    {"connected", CONNMGR_STATUS_CONNECTED},
    {"disconnected", CONNMGR_STATUS_DISCONNECTED},
    {"failed", CONNMGR_STATUS_CONNECTIONFAILED},
    {"waiting", CONNMGR_STATUS_WAITINGCONNECTION},
    {"waiting-network", CONNMGR_STATUS_WAITINGFORNETWORK},
};

// A status by number or by one of the aliases.
bool ParseStatus(const char* text, DWORD* status) {
  int64_t n = 0;
  // Numbers are tried first without hiding an alias, because no alias starts with a digit. A
  // negative number goes on to the aliases, matches none and is refused.
  if (ParseNumber(text, &n) && n >= 0) {
    *status = static_cast<DWORD>(n);
    return true;
  }
  for (const StatusAlias& a : kStatusAliases) {
    if (strcmp(text, a.name) != 0) continue;
    *status = a.status;
    return true;
  }
  return false;
}

int RunConnMgr(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "held") == 0) {
    int64_t held = PlatformConnMgrHeldCount();
    // A negative count means the read failed. There is no error code to pass on, hence the 0.
    if (held < 0) return DeviceError("reading the connections", 0);
    printf("%lld\n", static_cast<long long>(held));
    return 0;
  }
  if (argc < 2 || argc > 3 || strcmp(argv[1], "status") != 0) return UsageError(kConnMgrUsage);
  if (argc == 3) {
    DWORD status = 0;
    if (!ParseStatus(argv[2], &status)) return UsageError(kConnMgrUsage);
    DWORD rc = PlatformConnMgrSetStatus(status);
    if (rc != ERROR_SUCCESS) return DeviceError("setting the status", static_cast<long>(rc));
  }
  // Reached with and without a new status, so setting one also prints what is now in force:
  // "connmgr status waiting" prints 0x40 once the set has taken effect.
  DWORD status = PlatformConnMgrStatus();
  printf("0x%02x\n", status);
  return 0;
}

int RunFail(int argc, char** argv) {
  int64_t code = 0;
  // "off" skips ParseNumber and leaves code at 0, so "fail RasDial off" and "fail RasDial 0" make
  // the same call.
  if (argc != 3 || (strcmp(argv[2], "off") != 0 && !ParseNumber(argv[2], &code))) return UsageError(kFailUsage);
  return Result("scripting the failure", PlatformScriptFailure(argv[1], code));
}

bool PrintCount(void*, const char* call, int64_t count) {
  printf("%s\t%lld\n", call, static_cast<long long>(count));
  return true;
}

int RunCalls(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "reset") == 0) return Result("resetting the counts", PlatformResetCallCounts());
  // A bare "calls" has argc 1, the group's word alone; anything but "reset" after it is refused.
  if (argc != 1) return UsageError(kCallsUsage);
  PlatformForEachCallCount(PrintCount, nullptr);
  return 0;
}

// These objects are constructed during static initialisation, which is what registers the groups.
// No other code refers to them by name, so removing one removes its command without a compile
// error.
DeviceCommandGroup ras_group("ras", kRasUsage, RunRas);
DeviceCommandGroup line_group("line", kLineUsage, RunLine);
DeviceCommandGroup connmgr_group("connmgr", kConnMgrUsage, RunConnMgr);
DeviceCommandGroup fail_group("fail", kFailUsage, RunFail);
DeviceCommandGroup calls_group("calls", kCallsUsage, RunCalls);

}  // namespace
