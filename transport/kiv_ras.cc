/*
 * Dials a phone-book entry or adopts a link that is already up, then follows it by polling.
 * KivRASInitStaticData builds the module and puts it in its slot, where the public calls look it
 * up; KivRASSetStateNotification then starts the poll timer. Both RASPollMesg and
 * KivRASConnectionState go through KivRASConnectionStateInt, which reads the RAS status, lets
 * KivRASEvaluateState turn it into the own state, and posts the caller's record when the change
 * has a message. The connection handle and the dialled flag together decide whether a link is hung
 * up or merely forgotten.
 */
#include "transport/kiv_ras.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "foundation/hub.h"
#include "foundation/trace.h"
#include "platform/code_page.h"
#include "platform/wide_text.h"
#include "transport/line_probe.h"

namespace {

const WCHAR kHiddenWindowClass[] = u"KIV RAS Hidden Window";
const WCHAR kCradleDeviceType[] = u"direct";

// RAS errors after which a failed dial stays failed rather than idle.
const uint32_t kKeepDialFailedErrors[] = {600, 617, 619, 628, 629, 638, 645, 650, 652, 666, 676, 678, 679,
                                          680, 702, 705, 715, 717, 718, 719, 721, 722, 732, 734, 735, 738};

// Null before KivRASInitStaticData has succeeded and after KivRASDeinitStaticData, so callers test
// it.
KivRAS* ModuleOf(KivEnvironment* env) { return static_cast<KivRAS*>(KivGetModule(env, kKivRasModuleSlot)); }

// Converts a narrow text into a zeroed field of limit + 1 units; a text too
// long is cut at the limit.
void WideField(WCHAR* field, const char* text, size_t limit) {
  // A null text leaves the field as the caller zeroed it, which gives RAS an empty string.
  if (text) DeviceMbsToWcs(field, text, limit);
  field[limit] = 0;
}

// An adopted link is forgotten but stays up; a dialled one is hung up. The dialled flag is left as
// it is, because KivRASConnectionStateInt reads it after a close to tell whether a lost dial
// deserves a dropped message.
void CloseConnection(KivEnvironment* env, KivRAS* ras) {
  TraceLog(env, 7, TRACE_NONE, "KivRASCloseConnection()\n");
  ras->own_state = KIV_RAS_IDLE;
  if (ras->connection && ras->dialled) {
    TraceLog(env, 3, TRACE_RAS, "Hanging up RAS connection\n");
    RasHangUp(ras->connection);
  }
  ras->connection = nullptr;
}

// The state message for a change of the own state, or 0.
uint32_t StateMessage(KivEnvironment* env, uint32_t from, uint32_t to, bool dialled) {
  // Going from idle to connected has no message. A link adopted by KivRASOpenConnection starts as
  // idle, so its first evaluation as connected is silent, while its later loss is reported as
  // dropped.
  if (from == KIV_RAS_DIALLING && to == KIV_RAS_CONNECTED) return KIV_RAS_MSG_CONNECTED;
  if (from == KIV_RAS_CONNECTED && (to == KIV_RAS_IDLE || to == KIV_RAS_DIAL_FAILED)) return KIV_RAS_MSG_DROPPED;
  if (from == KIV_RAS_DIALLING && to == KIV_RAS_DIAL_FAILED) return KIV_RAS_MSG_FAILED;
  if (from == KIV_RAS_DIALLING && to == KIV_RAS_IDLE && dialled) {
    TraceLog(env, 5, TRACE_RAS, "RAS connection dropped trying to open connection.\n");
    return KIV_RAS_MSG_DROPPED;
  }
  return 0;
}

}  // namespace

bool KivRASSupported(KivEnvironment*) { return true; }

bool KivRASInitialised(KivEnvironment* env) { return ModuleOf(env) != nullptr; }

bool KivRASIsCradle(const RASCONNSTATUSW& status) {
  return status.rasconnstate == RASCS_Connected && WStrCmp(status.szDeviceType, kCradleDeviceType) == 0;
}

DWORD KivRASListConnections(RASCONNW (&connections)[kKivRasConnectionRoom], DWORD* count) {
  std::memset(connections, 0, sizeof connections);
  // RAS reads the structure size from the first element to learn which layout the caller uses, so
  // it must be set after the clearing.
  connections[0].dwSize = sizeof(RASCONNW);
  DWORD bytes = sizeof connections;
  *count = 0;
  return RasEnumConnections(connections, &bytes, count);
}

int KivRASInitStaticData(KivEnvironment* env, const char* user_name, const char* password, const char* domain,
                         const char* entry_name, bool use_device_name, uint32_t poll_period) {
  TraceLog(env, 7, TRACE_NONE, "KivRASInitStaticData()\n");
  if (KivRAS* old = ModuleOf(env)) {
    // A second initialisation replaces the module; what it dialled goes too.
    CloseConnection(env, old);
    KivRASDeinitStaticData(env);
  }
  // The parentheses zero the whole record. KivRASInit does not set connection or state_record, and
  // later code tests both for null. A replacement module therefore starts without a state record,
  // and the caller has to set one again.
  KivRAS* ras = new (std::nothrow) KivRAS();
  if (!ras) return ReportError(KIV_E_NO_MEMORY);
  int rc = KivRASInit(env, ras);
  if (rc != 0) {
    delete ras;
    return rc;
  }
  std::memset(&ras->dial_params, 0, sizeof ras->dial_params);
  ras->dial_params.dwSize = sizeof(RASDIALPARAMSW);  // 1,464 bytes on the device
  WideField(ras->dial_params.szUserName, user_name, UNLEN);
  WideField(ras->dial_params.szPassword, password, PWLEN);
  WideField(ras->dial_params.szDomain, domain, DNLEN);
  WideField(ras->dial_params.szEntryName, entry_name, RAS_MaxEntryName);
  ras->device_name[0] = 0;
  if (use_device_name) {
    RASENTRYW entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    DWORD size = sizeof entry;
    // If the entry's properties cannot be read, device_name stays empty and KivRASOpenConnection
    // dials without its busy-line check.
    if (RasGetEntryProperties(nullptr, ras->dial_params.szEntryName, &entry, &size, nullptr, nullptr) == 0)
      WStrCopyN(ras->device_name, entry.szDeviceName, RAS_MaxDeviceName + 1);
  }
  ras->poll_period = poll_period;
  ras->own_state = KIV_RAS_IDLE;
  // The module becomes visible only once it is complete; after an earlier failure the slot is
  // empty, even if an old module was there before the call.
  KivSetModule(env, kKivRasModuleSlot, ras);
  return 0;
}

int KivRASInit(KivEnvironment* env, KivRAS* ras) {
  TraceLog(env, 7, TRACE_NONE, "KivRASInit()\n");
  ras->own_state = 0;
  ras->last_error = 0;
  ras->dialled = 0;
  ras->poll_period = 0;
  ras->poll_record = KivRecordNew(env);
  if (!ras->poll_record) return ReportError(KIV_E_NO_MEMORY);
  ras->poll_record->callback = RASPollMesg;
  // The callback receives just the environment and the record, so the record itself carries the
  // module. It must be freed before the module is.
  ras->poll_record->extra = reinterpret_cast<uintptr_t>(ras);
  ras->poll_record->owner = ras;
  WNDCLASSW window_class;
  // The window class outlives a module, so a later initialisation finds it registered and skips
  // this. A failed registration shows up as a failed window creation below.
  if (!GetClassInfoW(nullptr, kHiddenWindowClass, &window_class)) {
    std::memset(&window_class, 0, sizeof window_class);
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.cbWndExtra = 4;
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    window_class.lpszClassName = kHiddenWindowClass;
    RegisterClassW(&window_class);
  }
  ras->window = CreateWindowW(kHiddenWindowClass, kHiddenWindowClass, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, ras);
  if (!ras->window) {
    // Undoing the record here lets KivRASInitStaticData simply delete ras on any error.
    KivRecordFree(env, ras->poll_record);
    ras->poll_record = nullptr;
    return ReportError(KIV_RAS_E_NO_WINDOW);
  }
  return 0;
}

// Nothing is hung up here: a link the module still holds stays up unless it was closed first, as
// KivRASInitStaticData does when it replaces a module. The poll record goes before the module
// because its extra word points to it.
void KivRASDeinitStaticData(KivEnvironment* env) {
  TraceLog(env, 7, TRACE_NONE, "KivRASDeinitStaticData()\n");
  KivRAS* ras = ModuleOf(env);
  if (!ras) return;
  KivSetModule(env, kKivRasModuleSlot, nullptr);
  KivRecordFree(env, ras->poll_record);
  SetWindowLongW(ras->window, GWL_USERDATA, 0);
  DestroyWindow(ras->window);
  // The password must not outlive the module in freed memory.
  OPENSSL_cleanse(&ras->dial_params, sizeof ras->dial_params);
  delete ras;
}

void KivRASSetStateNotification(KivEnvironment* env, KivRecord* state_record) {
  TraceLog(env, 7, TRACE_NONE, "KivRASSetStateNotification()\n");
  KivRAS* ras = ModuleOf(env);
  if (!ras) return;
  ras->state_record = state_record;
  // Polling needs both a record to post and a nonzero period. The first evaluation comes one
  // period from now, not at once; a caller that wants the state sooner calls
  // KivRASConnectionState.
  if (state_record && ras->poll_period)
    KivScheduleTimer(env, ras->poll_record, ras->poll_period);
  else
    KivCancelTimer(env, ras->poll_record);
}

int RASPollMesg(KivEnvironment* env, KivRecord* record) {
  TraceLog(env, 9, TRACE_RAS, "Enter RASPollMesg\n");
  KivRAS* ras = reinterpret_cast<KivRAS*>(record->extra);
  MSG msg;
  // Takes at most one message per poll and does not block when there is none. The window procedure
  // is the default one, so RAS notifications have no effect here; the state comes from the query
  // below.
  if (PeekMessageW(&msg, ras->window, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  bool docked = false;
  KivRASConnectionStateInt(env, ras, &docked);
  // A timer record that has fired is idle, so polling goes on only because it is scheduled again
  // here.
  if (ras->poll_period && ras->state_record) KivScheduleTimer(env, record, ras->poll_period);
  TraceLog(env, 9, TRACE_RAS, "Leave RASPollMesg\n");
  return 0;
}

HRASCONN KivRASFindConnection(KivEnvironment* env, bool* docked) {
  TraceLog(env, 7, TRACE_NONE, "KivRASFindConnection()\n");
  *docked = false;
  TraceLog(env, 6, TRACE_RAS, "Getting existing connections.\n");
  RASCONNW connections[kKivRasConnectionRoom];
  DWORD count = 0;
  DWORD rc = KivRASListConnections(connections, &count);
  // A failed listing looks like no connection at all to the callers: null, with docked false.
  if (rc != 0) {
    TraceLog(env, 2, TRACE_RAS, "RasEnumConnections() failed. Error = %d\n", static_cast<int>(rc));
    return nullptr;
  }
  HRASCONN found = nullptr;
  // The count is bounded by the array as well, so a larger count from the platform cannot lead
  // past its end.
  for (DWORD i = 0; i < count && i < kKivRasConnectionRoom; ++i) {
    RASCONNSTATUSW status;
    std::memset(&status, 0, sizeof status);
    status.dwSize = sizeof status;  // 112 bytes
    if (RasGetConnectStatus(connections[i].hrasconn, &status) != 0) continue;
    if (KivRASIsCradle(status)) {
      *docked = true;
      return connections[i].hrasconn;
    }
    // The search goes on after a match because a cradle link may still follow. With a dialling
    // link at 0 and a connected modem link at 1, the result is the one at 1; a cradle link at 2
    // would win over both.
    if (status.rasconnstate != RASCS_Disconnected) found = connections[i].hrasconn;
  }
  return found;
}

bool KivRASConnectionExists(KivEnvironment* env, bool* docked) {
  TraceLog(env, 7, TRACE_NONE, "KivRASConnectionExists\n");
  return KivRASFindConnection(env, docked) != nullptr;
}

int KivRASOpenConnection(KivEnvironment* env) {
  TraceLog(env, 7, TRACE_NONE, "KivRASOpenConnection()\n");
  KivRAS* ras = ModuleOf(env);
  if (!ras) return ReportError(KIV_RAS_E_DIAL_FAILED);
  ras->own_state = KIV_RAS_IDLE;
  bool docked = false;
  HRASCONN existing = KivRASFindConnection(env, &docked);
  // Opened again without a close: a connection this program dialled stays
  // ours when it is found again, and is hung up before anything replaces it.
  const bool own = existing && existing == ras->connection && ras->dialled;
  // This also covers docking while a dialled link is up: the search returns the cradle's handle,
  // own is false, and the dialled link is hung up before the cradle's is adopted.
  if (ras->connection && !own) CloseConnection(env, ras);
  if (existing) {
    TraceLog(env, 9, TRACE_RAS, "KivRASOpenConnection - Found an existing connection\n");
    ras->connection = existing;
    // A link found but not dialled here gets 0, which keeps CloseConnection from hanging up
    // someone else's connection. The own state stays idle until the next evaluation.
    ras->dialled = own;
    return 0;
  }
  // Without a device name there is no line to ask about, and the dial goes ahead.
  if (ras->device_name[0] && IsLineBusy(env, ras->device_name)) {
    TraceLog(env, 2, TRACE_RAS, "Attempting to dial while line busy - failing.\r\n");
    ras->own_state = KIV_RAS_IDLE;
    return ReportError(KIV_RAS_E_DIAL_FAILED);
  }
  TraceLog(env, 6, TRACE_RAS, "Dialling RAS connection\n");
  HRASCONN connection = nullptr;
  // With a window as notifier RasDial works asynchronously: 0 means that dialling has begun, not
  // that the link is up. Later evaluations find out how it ends.
  DWORD rc = RasDial(nullptr, nullptr, &ras->dial_params, RAS_NOTIFIER_WINDOW, ras->window, &connection);
  if (rc != 0) {
    ras->last_error = rc;
    ras->own_state = KIV_RAS_DIAL_FAILED;
    // A dial that fails at once may still hand out a connection; it holds
    // the failure for the next evaluation and is ours to hang up.
    ras->connection = connection;
    ras->dialled = connection != nullptr;
    TraceLog(env, 2, TRACE_RAS, "Could not connect using RAS, Error %ld\n", static_cast<int32_t>(rc));
    return ReportError(KIV_RAS_E_DIAL_FAILED);
  }
  TraceLog(env, 5, TRACE_RAS, "RasDial() returned successfully\n");
  ras->connection = connection;
  ras->own_state = KIV_RAS_DIALLING;
  ras->dialled = 1;
  ras->last_error = 0;
  return 0;
}

void KivRASCloseConnection(KivEnvironment* env) {
  if (KivRAS* ras = ModuleOf(env)) CloseConnection(env, ras);
}

uint32_t KivRASConnectionState(KivEnvironment* env, bool* docked) {
  TraceLog(env, 7, TRACE_NONE, "KivRASConnectionState()\n");
  KivRAS* ras = ModuleOf(env);
  if (!ras) {
    *docked = false;
    return KIV_RAS_IDLE;
  }
  return KivRASConnectionStateInt(env, ras, docked);
}

uint32_t KivRASConnectionStateInt(KivEnvironment* env, KivRAS* ras, bool* docked) {
  TraceLog(env, 7, TRACE_NONE, "KivRASConnectionStateInt()\n");
  // Taken before anything below can close the connection, since CloseConnection sets the own state
  // to idle and the change would otherwise go unnoticed.
  const uint32_t old_state = ras->own_state;
  uint32_t ras_state = RASCS_Disconnected;
  uint32_t ras_error = 0;
  *docked = false;
  if (ras->connection) {
    TraceLog(env, 7, TRACE_RAS, "Checking RAS status\n");
    RASCONNSTATUSW status;
    std::memset(&status, 0, sizeof status);
    status.dwSize = sizeof status;
    if (RasGetConnectStatus(ras->connection, &status) != 0) {
      TraceLog(env, 3, TRACE_RAS, "RasGetConnectStatus returned error - closing connection\n");
      // The status stays disconnected with error 0 and the handle is now null, so the evaluation
      // below yields idle and hangs up nothing a second time.
      CloseConnection(env, ras);
    } else if (KivRASIsCradle(status)) {
      TraceLog(env, 6, TRACE_RAS, "Our RAS connection is a local connection\n");
      *docked = true;
      ras_state = status.rasconnstate;
      ras_error = status.dwError;
    } else {
      TraceLog(env, 6, TRACE_RAS, "Searching for local connections.\n");
      bool cradle = false;
      KivRASFindConnection(env, &cradle);
      if (cradle) {
        TraceLog(env, 6, TRACE_RAS, "Found local connection.\n");
        // A cradle link displaces any other, but it is not adopted here. This call reports idle
        // with docked false, and the next KivRASOpenConnection picks the cradle's link up.
        CloseConnection(env, ras);
      } else {
        ras_state = status.rasconnstate;
        ras_error = status.dwError;
      }
    }
  }
  const uint32_t new_state = KivRASEvaluateState(env, ras, ras_state, ras_error);
  const uint32_t message = StateMessage(env, old_state, new_state, ras->dialled != 0);
  if (message && ras->state_record) {
    TraceLog(env, 3, TRACE_RAS, "Triggering RAS StateMesg, opcode = %d\n", static_cast<int>(message));
    ras->state_record->code = message;
    KivPost(env, ras->state_record);
  }
  return new_state;
}

uint32_t KivRASEvaluateState(KivEnvironment* env, KivRAS* ras, uint32_t ras_state, uint32_t ras_error) {
  TraceLog(env, 9, TRACE_RAS, "KivRASEvaluateState - state %d\n", static_cast<int>(ras_state));
  if (ras_state == RASCS_Connected) {
    ras->own_state = KIV_RAS_CONNECTED;
  } else if (ras_state == RASCS_Disconnected) {
    // A failed dial stays failed for errors on the list and for 0: after a failed dial, error 678
    // keeps it failed, while 633 makes it idle. From dialling or connected, a disconnected status
    // gives idle whatever the error.
    if (!(ras->own_state == KIV_RAS_DIAL_FAILED && KivRASKeepsDialFailed(ras_error))) ras->own_state = KIV_RAS_IDLE;
    if (ras_error) TraceLog(env, 2, TRACE_RAS, "Connection dropped error (%d)\n", static_cast<int>(ras_error));
    if (ras->dialled && ras->connection) {
      TraceLog(env, 5, TRACE_RAS, "Connection has dropped: calling RasHangUp()\n");
      RasHangUp(ras->connection);
      ras->connection = nullptr;
    }
  } else {
    // Any RAS state between the two ends, such as opening the port or authenticating, counts as
    // dialling.
    ras->own_state = KIV_RAS_DIALLING;
  }
  // An error of 0 does not erase the last one; it lasts until another error replaces it or a new
  // dial starts successfully.
  if (ras_error) ras->last_error = ras_error;
  return ras->own_state;
}

bool KivRASKeepsDialFailed(uint32_t ras_error) {
  // A dial that failed without handing out a connection is evaluated with error 0, so this keeps
  // the failure visible instead of turning it into idle at the next poll.
  if (ras_error == 0) return true;
  for (uint32_t e : kKeepDialFailedErrors)
    if (e == ras_error) return true;
  return false;
}
