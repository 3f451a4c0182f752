// Test and tool controls of the dial-up stand-in (tests and tools/device
// only): phone-book entries as scripts, and outside events (the cradle, a
// connection another program made, a drop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ras.h"

enum RasDialOutcome {
  kRasDialConnects,  // dials, connects after the dialling steps
  kRasDialBusy,      // dials, then ends with ERROR_LINE_BUSY
  kRasDialFails,     // RasDial itself fails with the error
  kRasDialDrops,     // dials, then ends with the error before connecting
};

struct RasEntryScript {
  const char* device_name;  // UTF-8; the telephony line of the same name is probed
  const char* device_type;  // "modem", "direct" (the cradle's), ...
  RasDialOutcome outcome;
  int64_t error;          // 0: the outcome's usual error (a later drop's, for kRasDialConnects)
  int64_t dial_ms;        // how long dialling lasts before the outcome; -1: until told
  int64_t drop_after_ms;  // connected: how long it stays up before it drops with error (0: stays up)
};

// Entry names are UTF-8, at most RAS_MaxEntryName characters.
DWORD PlatformRasScriptEntry(const char* entry_name, const RasEntryScript& script);
DWORD PlatformRasRemoveEntry(const char* entry_name);
// False when there is no such entry.
bool PlatformRasReadEntry(const char* entry_name, RasEntryScript* script, char* device_name, size_t name_size,
                          char* device_type, size_t type_size);
const char* PlatformRasOutcomeName(RasDialOutcome outcome);
bool PlatformRasOutcomeFromName(const char* name, RasDialOutcome* outcome);

// The cradle's connection: entry "`USB", device type "direct".
extern const char kRasCradleEntry[];
DWORD PlatformRasSetCradle(bool present);
// A connection that another program made, connected at once.
DWORD PlatformRasAddConnection(const char* entry_name, const char* device_type, const char* device_name);
// Every connection of the entry takes this state (RASCS_Connected, or
// RASCS_Disconnected with error, which stays until hung up) from now on,
// whatever its script says. ERROR_NO_MORE_ITEMS when the entry has none.
DWORD PlatformRasSetConnectionState(const char* entry_name, RASCONNSTATE state, DWORD error);
// Every connection of the entry is gone (its handles become invalid), as
// when the cradle is pulled. ERROR_NO_MORE_ITEMS when the entry has none.
DWORD PlatformRasRemoveConnection(const char* entry_name);

struct RasConnectionInfo {
  int64_t handle;
  const char* entry_name;
  const char* device_type;
  const char* device_name;
  RASCONNSTATE state;
  DWORD error;
};
// Lists the connections without moving their scripts; fn returns false to stop.
void PlatformRasForEachConnection(bool (*fn)(void* context, const RasConnectionInfo& info), void* context);
