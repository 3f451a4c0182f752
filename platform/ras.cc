/*
 * Plays dial-up connections from scripts, with each connection a row in the device database and no
 * real line behind it. Phone-book entries are device settings; dialling copies an entry's script
 * into a new row, whose id becomes the handle. No timer runs: RasGetConnectStatus works out the
 * state from the time since the dial, stores a change and posts it to the dialling window. Listing
 * calls show the rows as last stored. The PlatformRas functions write scripts and add, change or
 * remove connections from outside, and a state set that way ends the script.
 */
#include "platform/ras.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/device_db.h"
#include "platform/ras_control.h"
#include "platform/standin_script.h"
#include "platform/wide_text.h"

const char kRasCradleEntry[] = "`USB";

namespace {

// A connection keeps the script of its entry as it was when dialled: it
// reports dialling for dial_ms (-1: until told) from dialled_at, then
// final_state with final_error; a connected one drops with drop_error
// drop_after_ms later (0: never). fixed = 1 once an outside call set its
// state, or once it ended: state and error then stay as they are. state and
// error always hold the last state reported, which tells when to notify.
const DeviceDbSchema kRasSchema = {
    "ras",
    "CREATE TABLE IF NOT EXISTS ras_connections(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " entry TEXT NOT NULL, device_type TEXT NOT NULL, device_name TEXT NOT NULL,"
    " state INTEGER NOT NULL, error INTEGER NOT NULL, fixed INTEGER NOT NULL, dialled_at INTEGER NOT NULL,"
    " dial_ms INTEGER NOT NULL, final_state INTEGER NOT NULL, final_error INTEGER NOT NULL,"
    " drop_after_ms INTEGER NOT NULL, drop_error INTEGER NOT NULL, pid INTEGER NOT NULL,"
    " notifier INTEGER NOT NULL)"};

const char kCradleDeviceType[] = "direct";
const char kCradleDeviceName[] = "Serial Cable on USB";
const char kDefaultDeviceType[] = "modem";

// name is the text kept in the settings, so after a rename stored scripts no longer match and are
// read as "connect". usual_error applies when a script gives error 0.
struct OutcomeName {
  RasDialOutcome outcome;
  const char* name;
  DWORD usual_error;
};
// The first row is also what OutcomeOf returns for a value not in the table, so "connect" has to
// stay first.
const OutcomeName kOutcomes[] = {
    {kRasDialConnects, "connect", ERROR_REMOTE_DISCONNECTION},  // the error of a later drop
    {kRasDialBusy, "busy", ERROR_LINE_BUSY},
    {kRasDialFails, "fail", ERROR_NO_ANSWER},
    {kRasDialDrops, "drop", ERROR_REMOTE_DISCONNECTION},
};

const OutcomeName& OutcomeOf(RasDialOutcome outcome) {
  for (const OutcomeName& o : kOutcomes)
    if (o.outcome == outcome) return o;
  return kOutcomes[0];
}

bool EntryKey(const char* entry_name, const char* field, char* out, size_t size) {
  // Builds keys such as "ras.entry.Work.dial_ms". A key that does not fit is refused, since a cut
  // one could name another setting. A 96-byte buffer leaves 71 characters for the entry name with
  // the longest field, "drop_after_ms".
  int n = snprintf(out, size, "ras.entry.%s.%s", entry_name, field);
  return n > 0 && static_cast<size_t>(n) < size;
}

// The first failure of a sequence of setting writes.
struct SettingWriter {
  const char* entry_name;
  DWORD rc = ERROR_SUCCESS;
  void Text(const char* field, const char* value) {
    char key[96];
    // After one failure the remaining writes are skipped and rc keeps the first cause. Settings
    // written before it stay written.
    if (rc != ERROR_SUCCESS) return;
    rc = EntryKey(entry_name, field, key, sizeof key) ? DeviceSettingSetText(key, value) : ERROR_INVALID_PARAMETER;
  }
  void Int(const char* field, int64_t value) {
    char key[96];
    if (rc != ERROR_SUCCESS) return;
    rc = EntryKey(entry_name, field, key, sizeof key) ? DeviceSettingSetInt(key, value) : ERROR_INVALID_PARAMETER;
  }
};

// The fields PlatformRasRemoveEntry deletes. It must name every field PlatformRasScriptEntry
// writes, or a removed entry leaves settings that a later entry of the same name could pick up.
const char* const kEntryFields[] = {"device", "type", "outcome", "error", "dial_ms", "drop_after_ms"};

int64_t EntryInt(const char* entry_name, const char* field, int64_t default_value) {
  char key[96];
  // A key that does not fit reads as the default, with no error.
  return EntryKey(entry_name, field, key, sizeof key) ? DeviceSettingInt(key, default_value) : default_value;
}

bool EntryText(const char* entry_name, const char* field, char* out, size_t size) {
  char key[96];
  return EntryKey(entry_name, field, key, sizeof key) && DeviceSettingText(key, out, size);
}

// A phone-book entry that the device's RAS calls name, with its script.
struct PhoneBookEntry {
  char name[RAS_MaxEntryName + 1];
  char device[RAS_MaxDeviceName + 1];
  char type[RAS_MaxDeviceType + 1];
  // Its device_name and device_type point into the device and type buffers of this same struct, so
  // a plain copy of the struct would still refer to the original's buffers.
  RasEntryScript script;
};

// False when the name is empty or too long, or no entry of that name is scripted.
bool ReadPhoneBookEntry(LPCWSTR name, PhoneBookEntry* e) {
  // The length is checked before the conversion, so an overlong name is refused and cannot match a
  // shorter entry by its first characters.
  if (!name || WStrLen(name) == 0 || WStrLen(name) > RAS_MaxEntryName) return false;
  WStrToAscii(e->name, name, sizeof e->name);
  return PlatformRasReadEntry(e->name, &e->script, e->device, sizeof e->device, e->type, sizeof e->type);
}

// The handle is the row id itself. SQLite's AUTOINCREMENT does not give an id out again, so a
// handle kept after hang-up cannot reach a later connection, and ids start at 1, so null names
// none.
HRASCONN HandleOf(int64_t id) { return reinterpret_cast<HRASCONN>(static_cast<uintptr_t>(id)); }
int64_t IdOf(HRASCONN handle) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(handle)); }

// Filled by position in RasDial and PlatformRasAddConnection, so a new or moved field must be
// followed in both.
struct NewConnection {
  const char* entry;
  const char* device_type;
  const char* device_name;
  RASCONNSTATE state;  // the state it starts in
  DWORD error;
  bool fixed;
  int64_t dial_ms;
  RASCONNSTATE final_state;
  DWORD final_error;
  int64_t drop_after_ms;
  DWORD drop_error;
  HWND notifier;
};

DWORD InsertConnection(const NewConnection& c, int64_t* id) {
  DeviceDbTransaction txn(kRasSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn,
                       "INSERT INTO ras_connections(entry, device_type, device_name, state, error, fixed, dialled_at,"
                       " dial_ms, final_state, final_error, drop_after_ms, drop_error, pid, notifier)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  st.BindText(1, c.entry).BindText(2, c.device_type).BindText(3, c.device_name).BindInt(4, c.state);
  // The dial time is the monotonic clock at the insert; all later states are measured from it.
  st.BindInt(5, c.error).BindInt(6, c.fixed ? 1 : 0).BindInt(7, static_cast<int64_t>(PlatformMonotonicMs()));
  st.BindInt(8, c.dial_ms).BindInt(9, c.final_state).BindInt(10, c.final_error).BindInt(11, c.drop_after_ms);
  // The process id goes in next to the window handle so that Notify can tell whether the handle
  // belongs to the process that is running.
  st.BindInt(12, c.drop_error).BindInt(13, getpid());
  st.BindInt(14, static_cast<int64_t>(reinterpret_cast<uintptr_t>(c.notifier)));
  if (!st.Run()) return st.error();
  // The id is written before the commit, so the caller may use it only when ERROR_SUCCESS comes
  // back.
  if (id) *id = st.LastInsertId();
  return txn.Commit();
}

// The state a connection's script gives elapsed_ms after the dial.
void ScriptedState(int64_t elapsed_ms, int64_t dial_ms, int64_t final_state, int64_t final_error,
                   int64_t drop_after_ms, int64_t drop_error, int64_t* state, int64_t* error) {
  *error = 0;
  // With dial_ms 900, 299 ms gives 299 * 3 / 900 = 0, OpenPort; 300 ms gives 1, ConnectDevice; 600
  // ms gives 2, Authenticate; from 900 ms the final state holds. A negative dial_ms stays at
  // OpenPort, and 0 goes to the final state at once.
  if (dial_ms < 0 || elapsed_ms < dial_ms) {
    // The dialling states in turn, a third of the time each.
    int64_t third = dial_ms < 0 ? 0 : elapsed_ms * 3 / (dial_ms > 0 ? dial_ms : 1);
    *state = third == 0 ? RASCS_OpenPort : third == 1 ? RASCS_ConnectDevice : RASCS_Authenticate;
    return;
  }
  *state = final_state;
  *error = final_error;
  // The drop is counted from the end of dialling, not from the dial: with dial_ms 900 and
  // drop_after_ms 5000 the line goes down at 5900 ms.
  if (final_state == RASCS_Connected && drop_after_ms > 0 && elapsed_ms >= dial_ms + drop_after_ms) {
    *state = RASCS_Disconnected;
    *error = drop_error;
  }
}

// Tells a connection's notifier window of a new state. A window handle
// means something only in the process that dialled.
void Notify(int64_t pid, int64_t notifier, int64_t state, int64_t error) {
  if (notifier == 0 || pid != getpid()) return;
  PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(notifier)), WM_RASDIALEVENT,
               static_cast<WPARAM>(state), static_cast<LPARAM>(error));
}

void ToWide(WCHAR* out, const char* text, size_t units) { WStrFromAscii(out, text, units); }

}  // namespace

DWORD RasDial(const void*, LPCWSTR, const RASDIALPARAMSW* params, DWORD notifier_type, void* notifier,
              HRASCONN* connection) {
  DWORD rc;
  // Cleared first, so that every return before the insert leaves a null handle.
  if (connection) *connection = nullptr;
  // A result scripted for the call itself comes before the argument checks, here and in the other
  // Ras calls.
  if (PlatformScriptedCall("RasDial", &rc)) return rc;
  if (!params || !connection) return ERROR_INVALID_PARAMETER;
  if (params->dwSize != sizeof(RASDIALPARAMSW)) return ERROR_INVALID_SIZE;
  PhoneBookEntry entry;
  if (!ReadPhoneBookEntry(params->szEntryName, &entry)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  const RasEntryScript& script = entry.script;
  // An error in the script replaces the usual one of its outcome. For an entry that connects, it
  // becomes the error of the later drop.
  DWORD error = script.error != 0 ? static_cast<DWORD>(script.error) : OutcomeOf(script.outcome).usual_error;
  HWND window = notifier_type == RAS_NOTIFIER_WINDOW ? static_cast<HWND>(notifier) : nullptr;
  // Starts as a dial that ends in Disconnected with the error after dial_ms, which is all that
  // busy and drop need; the switch changes it for the other two outcomes.
  NewConnection c = {entry.name, entry.type, entry.device, RASCS_OpenPort, 0, false, script.dial_ms,
                     RASCS_Disconnected, error, 0, 0, window};
  switch (script.outcome) {
    case kRasDialConnects:
      c.final_state = RASCS_Connected;
      c.final_error = 0;
      c.drop_after_ms = script.drop_after_ms;
      c.drop_error = error;
      break;
    case kRasDialFails:
      // The platform hands out a connection even for a dial that fails at
      // once; it holds the failure until it is hung up.
      c.state = RASCS_Disconnected;
      c.error = error;
      // Fixed from the start, so dial_ms plays no part and each status call reports the same
      // failure.
      c.fixed = true;
      c.notifier = nullptr;
      break;
    case kRasDialBusy:
    case kRasDialDrops: break;
  }
  int64_t id = 0;
  rc = InsertConnection(c, &id);
  if (rc != ERROR_SUCCESS) return rc;
  *connection = HandleOf(id);
  // The one case in which an error comes back together with a valid handle, which the caller still
  // has to hang up.
  if (script.outcome == kRasDialFails) return error;
  // The row already holds OpenPort, so status calls see no change until the next state. This first
  // message has to be posted here.
  if (window) PostMessageW(window, WM_RASDIALEVENT, RASCS_OpenPort, 0);
  return ERROR_SUCCESS;
}

DWORD RasHangUp(HRASCONN connection) {
  DWORD rc;
  if (PlatformScriptedCall("RasHangUp", &rc)) return rc;
  DeviceDbTransaction txn(kRasSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "DELETE FROM ras_connections WHERE id = ?1");
  st.BindInt(1, IdOf(connection));
  if (!st.Run()) return st.error();
  // No row means an unknown handle or one already hung up, so a second hang-up fails.
  if (st.Changes() == 0) return ERROR_INVALID_HANDLE;
  return txn.Commit();
}

DWORD RasGetConnectStatus(HRASCONN connection, RASCONNSTATUSW* status) {
  DWORD rc;
  if (PlatformScriptedCall("RasGetConnectStatus", &rc)) return rc;
  if (!status) return ERROR_INVALID_PARAMETER;
  if (status->dwSize != sizeof(RASCONNSTATUSW)) return ERROR_INVALID_SIZE;
  int64_t pid = 0, notifier = 0, state = 0, error = 0;
  bool changed = false;
  {
    // A write transaction from the start, because the read may lead to an update; no other process
    // can change the row between the two.
    DeviceDbTransaction txn(kRasSchema, DeviceDbTransaction::kWrite);
    DeviceDbStatement st(txn,
                         "SELECT state, error, fixed, dialled_at, dial_ms, final_state, final_error, drop_after_ms,"
                         " drop_error, pid, notifier, device_type, device_name FROM ras_connections WHERE id = ?1");
    st.BindInt(1, IdOf(connection));
    // No row and a database failure both end the step, and only the statement's error tells them
    // apart.
    if (!st.Step()) return st.error() != ERROR_SUCCESS ? st.error() : ERROR_INVALID_HANDLE;
    state = st.ColumnInt(0);
    error = st.ColumnInt(1);
    bool fixed = st.ColumnInt(2) != 0;
    if (!fixed) {
      const int64_t old_state = state, old_error = error;
      // Only the moment of the call counts, so states between two calls are passed over. A 900 ms
      // dial first asked about after 1000 ms goes from OpenPort to its final state with one
      // message.
      int64_t elapsed = static_cast<int64_t>(PlatformMonotonicMs()) - st.ColumnInt(3);
      ScriptedState(elapsed, st.ColumnInt(4), st.ColumnInt(5), st.ColumnInt(6), st.ColumnInt(7), st.ColumnInt(8),
                    &state, &error);
      changed = state != old_state || error != old_error;
      // Disconnected is the end of a script. Once stored as fixed, the row keeps its state and
      // error and the clock is no longer consulted.
      fixed = state == RASCS_Disconnected;
    }
    pid = st.ColumnInt(9);
    notifier = st.ColumnInt(10);
    status->rasconnstate = static_cast<RASCONNSTATE>(state);
    status->dwError = static_cast<DWORD>(error);
    ToWide(status->szDeviceType, st.ColumnText(11), RAS_MaxDeviceType + 1);
    ToWide(status->szDeviceName, st.ColumnText(12), RAS_MaxDeviceName + 1);
    // Most polls find nothing new and write nothing.
    if (changed) {
      DeviceDbStatement up(txn, "UPDATE ras_connections SET state = ?2, error = ?3, fixed = ?4 WHERE id = ?1");
      up.BindInt(1, IdOf(connection)).BindInt(2, state).BindInt(3, error).BindInt(4, fixed ? 1 : 0);
      if (!up.Run()) return up.error();
      rc = txn.Commit();
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  // Posted after the commit and outside the transaction, so a window that answers with another
  // status call finds the new state stored.
  if (changed) Notify(pid, notifier, state, error);
  return ERROR_SUCCESS;
}

DWORD RasEnumConnections(RASCONNW* connections, DWORD* bytes, DWORD* count) {
  DWORD rc;
  if (PlatformScriptedCall("RasEnumConnections", &rc)) return rc;
  if (!connections || !bytes || !count) return ERROR_INVALID_PARAMETER;
  // Only the first element's dwSize is read; the sizes of the others are filled in below.
  if (connections->dwSize != sizeof(RASCONNW)) return ERROR_INVALID_SIZE;
  // One read transaction covers the count and the list, so a connection dialled in between cannot
  // make them disagree.
  DeviceDbTransaction txn(kRasSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) return txn.error();
  DWORD total = 0;
  {
    DeviceDbStatement st(txn, "SELECT COUNT(*) FROM ras_connections");
    if (!st.Step()) return st.error();
    total = static_cast<DWORD>(st.ColumnInt(0));
  }
  // Whole elements only: space for two and a half gives room 2. With three connections the call
  // then asks for 3 * sizeof(RASCONNW) bytes and reports a count of 0.
  const DWORD room = *bytes / sizeof(RASCONNW);
  *count = 0;
  if (total > room) {
    *bytes = total * sizeof(RASCONNW);
    return ERROR_BUFFER_TOO_SMALL;
  }
  DeviceDbStatement st(txn, "SELECT id, entry FROM ras_connections ORDER BY id");
  DWORD n = 0;
  // The room test comes first, so no row is fetched that has no element to go to.
  while (n < room && st.Step()) {
    RASCONNW& c = connections[n++];
    c.dwSize = sizeof(RASCONNW);
    c.hrasconn = HandleOf(st.ColumnInt(0));
    ToWide(c.szEntryName, st.ColumnText(1), RAS_MaxEntryName + 1);
  }
  if (st.error() != ERROR_SUCCESS) return st.error();
  *count = n;
  *bytes = n * sizeof(RASCONNW);
  return ERROR_SUCCESS;
}

DWORD RasGetEntryProperties(LPCWSTR, LPCWSTR entry_name, RASENTRYW* entry, DWORD* entry_bytes, BYTE*, DWORD*) {
  DWORD rc;
  if (PlatformScriptedCall("RasGetEntryProperties", &rc)) return rc;
  if (!entry_bytes) return ERROR_INVALID_PARAMETER;
  // Lets a caller learn the size: entry is not looked at yet, so it may be null when *entry_bytes
  // is too small.
  if (*entry_bytes < sizeof(RASENTRYW)) {
    *entry_bytes = sizeof(RASENTRYW);
    return ERROR_BUFFER_TOO_SMALL;
  }
  if (!entry || entry->dwSize != sizeof(RASENTRYW)) return ERROR_INVALID_SIZE;
  PhoneBookEntry e;
  if (!ReadPhoneBookEntry(entry_name, &e)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  // Only these four fields are set; all others keep what the caller had in them.
  entry->dwfOptions = 0;
  entry->szLocalPhoneNumber[0] = 0;
  ToWide(entry->szDeviceType, e.type, RAS_MaxDeviceType + 1);
  ToWide(entry->szDeviceName, e.device, RAS_MaxDeviceName + 1);
  return ERROR_SUCCESS;
}

DWORD PlatformRasScriptEntry(const char* entry_name, const RasEntryScript& script) {
  if (!entry_name || !*entry_name || strlen(entry_name) > RAS_MaxEntryName) return ERROR_INVALID_PARAMETER;
  SettingWriter w{entry_name};
  // Written even when the script names no device, because PlatformRasReadEntry takes an entry
  // without this setting as not existing.
  w.Text("device", script.device_name ? script.device_name : "");
  w.Text("type", script.device_type ? script.device_type : kDefaultDeviceType);
  w.Text("outcome", OutcomeOf(script.outcome).name);
  // Stored as given: 0 is turned into the outcome's usual error only when the entry is dialled.
  w.Int("error", script.error);
  w.Int("dial_ms", script.dial_ms);
  w.Int("drop_after_ms", script.drop_after_ms);
  return w.rc;
}

DWORD PlatformRasRemoveEntry(const char* entry_name) {
  DWORD rc = ERROR_SUCCESS;
  for (const char* field : kEntryFields) {
    char key[96];
    if (!EntryKey(entry_name, field, key, sizeof key)) return ERROR_INVALID_PARAMETER;
    DWORD r = DeviceSettingDelete(key);
    // Keeps the first failure but goes on deleting, so one bad field does not leave the rest
    // behind.
    if (rc == ERROR_SUCCESS) rc = r;
  }
  return rc;
}

bool PlatformRasReadEntry(const char* entry_name, RasEntryScript* script, char* device_name, size_t name_size,
                          char* device_type, size_t type_size) {
  // This setting decides whether the entry exists; the others fall back to defaults when absent.
  if (!EntryText(entry_name, "device", device_name, name_size)) return false;
  if (!EntryText(entry_name, "type", device_type, type_size)) snprintf(device_type, type_size, "%s", kDefaultDeviceType);
  char outcome[16];
  script->outcome = kRasDialConnects;
  // The result is ignored on purpose: an unknown name leaves the outcome untouched, so the entry
  // connects.
  if (EntryText(entry_name, "outcome", outcome, sizeof outcome)) PlatformRasOutcomeFromName(outcome, &script->outcome);
  // The script borrows the caller's buffers, so it is good only as long as they are.
  script->device_name = device_name;
  script->device_type = device_type;
  script->error = EntryInt(entry_name, "error", 0);
  script->dial_ms = EntryInt(entry_name, "dial_ms", 0);
  script->drop_after_ms = EntryInt(entry_name, "drop_after_ms", 0);
  return true;
}

const char* PlatformRasOutcomeName(RasDialOutcome outcome) { return OutcomeOf(outcome).name; }

bool PlatformRasOutcomeFromName(const char* name, RasDialOutcome* outcome) {
  for (const OutcomeName& o : kOutcomes) {
    // On no match *outcome is left alone, which PlatformRasReadEntry relies on for its default.
    if (strcmp(o.name, name) != 0) continue;
    *outcome = o.outcome;
    return true;
  }
  return false;
}

DWORD PlatformRasSetCradle(bool present) {
  // Removing first keeps a single cradle row when present is set twice, and gives the new row a
  // new handle. Finding none to remove is no failure.
  DWORD rc = PlatformRasRemoveConnection(kRasCradleEntry);
  if (rc == ERROR_NO_MORE_ITEMS) rc = ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS || !present) return rc;
  return PlatformRasAddConnection(kRasCradleEntry, kCradleDeviceType, kCradleDeviceName);
}

DWORD PlatformRasAddConnection(const char* entry_name, const char* device_type, const char* device_name) {
  if (!entry_name || !*entry_name || strlen(entry_name) > RAS_MaxEntryName) return ERROR_INVALID_PARAMETER;
  // Connected and fixed from the start, with no script to run and no window to tell; it stays so
  // until set or removed from outside.
  NewConnection c = {entry_name, device_type ? device_type : kDefaultDeviceType, device_name ? device_name : "",
                     RASCS_Connected, 0, true, 0, RASCS_Connected, 0, 0, 0, nullptr};
  return InsertConnection(c, nullptr);
}

DWORD PlatformRasSetConnectionState(const char* entry_name, RASCONNSTATE state, DWORD error) {
  // An error belongs only to a connection that is down, so one passed with another state is
  // dropped.
  if (state != RASCS_Disconnected) error = 0;
  int64_t pid = 0, notifier = 0;
  {
    DeviceDbTransaction txn(kRasSchema, DeviceDbTransaction::kWrite);
    // Changes every connection of this entry and fixes it, which ends its script: a dial still
    // under way stops advancing.
    DeviceDbStatement up(txn, "UPDATE ras_connections SET state = ?2, error = ?3, fixed = 1 WHERE entry = ?1");
    up.BindText(1, entry_name).BindInt(2, state).BindInt(3, error);
    if (!up.Run()) return up.error();
    if (up.Changes() == 0) return ERROR_NO_MORE_ITEMS;
    // Rows without a window are left out. When several connections of the entry have one, a single
    // row is taken and only its window is told.
    DeviceDbStatement st(txn, "SELECT pid, notifier FROM ras_connections WHERE entry = ?1 AND notifier != 0");
    st.BindText(1, entry_name);
    if (st.Step()) {
      pid = st.ColumnInt(0);
      notifier = st.ColumnInt(1);
    }
    DWORD rc = txn.Commit();
    if (rc != ERROR_SUCCESS) return rc;
  }
  // Sent even when the new state equals the old one, unlike in RasGetConnectStatus, which reports
  // only changes.
  Notify(pid, notifier, state, error);
  return ERROR_SUCCESS;
}

DWORD PlatformRasRemoveConnection(const char* entry_name) {
  DeviceDbTransaction txn(kRasSchema, DeviceDbTransaction::kWrite);
  // Takes all connections of the entry at once and posts no message; a dialler finds out when its
  // handle is refused as invalid.
  DeviceDbStatement st(txn, "DELETE FROM ras_connections WHERE entry = ?1");
  st.BindText(1, entry_name);
  if (!st.Run()) return st.error();
  if (st.Changes() == 0) return ERROR_NO_MORE_ITEMS;
  return txn.Commit();
}

void PlatformRasForEachConnection(bool (*fn)(void* context, const RasConnectionInfo& info), void* context) {
  DeviceDbTransaction txn(kRasSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn,
                       "SELECT id, entry, device_type, device_name, state, error FROM ras_connections ORDER BY id");
  while (st.Step()) {
    // Gives the stored state without consulting the clock, so a dial under way shows what the last
    // status call found. The texts come from the current row, so fn should copy what it keeps.
    RasConnectionInfo info = {st.ColumnInt(0),
                              st.ColumnText(1),
                              st.ColumnText(2),
                              st.ColumnText(3),
                              static_cast<RASCONNSTATE>(st.ColumnInt(4)),
                              static_cast<DWORD>(st.ColumnInt(5))};
    // A false result ends the walk early. fn runs while the read transaction is open, so it should
    // be brief.
    if (!fn(context, info)) return;
  }
}
