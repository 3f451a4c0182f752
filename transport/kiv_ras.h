// The dial-up module (module slot 9 of the platform context): dials a
// phone-book entry through the Remote Access Service, or adopts a connection
// that is already up, prefers the desktop cradle's direct connection, and
// watches the connection with a poll timer that turns RAS states into four
// states of its own and posts a state message on each change that matters.
//
// Ownership: the module owns its record, the poll record and the hidden
// window that soaks up RAS notifications; KivRASDeinitStaticData frees them.
// The state record belongs to the caller and must outlive the module or be
// replaced (KivRASSetStateNotification) first. The dial-up password lives
// only in the dial parameters and is wiped when the module goes.
//
// Threads: the controller's thread only, inside the event loop.
#pragma once

#include <cstdint>

#include "platform/ras.h"
#include "platform/window.h"
#include "transport/platform_context.h"

constexpr int kKivRasModuleSlot = 9;  // TRACE_RAS

// State messages, written into the state record's code word.
enum KivRASStateMesg : uint32_t {
  KIV_RAS_MSG_CONNECTED = 30601,
  KIV_RAS_MSG_DROPPED = 30602,
  KIV_RAS_MSG_FAILED = 30604,
};

// Dial-up codes.
enum KivRASError : int {
  KIV_RAS_E_DIAL_FAILED = 11601,  // line busy or the dial call failed
  KIV_RAS_E_NO_WINDOW = 11602,    // no hidden window
};

// The module's own states.
enum KivRASOwnState : uint32_t {
  KIV_RAS_IDLE = 1,  // idle or dropped
  KIV_RAS_DIAL_FAILED = 2,
  KIV_RAS_DIALLING = 3,
  KIV_RAS_CONNECTED = 4,
};

struct KivRAS {
  uint32_t own_state;  // KivRASOwnState
  uint32_t last_error;
  uint32_t dialled;      // this program dialled the current connection
  uint32_t poll_period;  // ms; 0 = no polling
  KivRecord* poll_record;
  RASDIALPARAMSW dial_params;
  WCHAR device_name[RAS_MaxDeviceName + 1];  // empty unless asked for
  HRASCONN connection;
  KivRecord* state_record;  // not owned
  HWND window;
};

bool KivRASSupported(KivEnvironment* env);
bool KivRASInitialised(KivEnvironment* env);
// Texts are narrow (device code page), cut to the dial parameters' limits.
// An existing module is deinitialised first. 0, 2006 or KivRASInit's code.
int KivRASInitStaticData(KivEnvironment* env, const char* user_name, const char* password, const char* domain,
                         const char* entry_name, bool use_device_name, uint32_t poll_period);
// Makes the poll record and the hidden window of ras. 0, 2006 or 11602.
int KivRASInit(KivEnvironment* env, KivRAS* ras);
void KivRASDeinitStaticData(KivEnvironment* env);
// Null stops the poll timer.
void KivRASSetStateNotification(KivEnvironment* env, KivRecord* state_record);
int RASPollMesg(KivEnvironment* env, KivRecord* record);
// The cradle's connection, else the last connection that is not
// disconnected, else 0.
HRASCONN KivRASFindConnection(KivEnvironment* env, bool* docked);
bool KivRASConnectionExists(KivEnvironment* env, bool* docked);
// 0 (dialling, or an existing connection adopted) or 11601.
int KivRASOpenConnection(KivEnvironment* env);
// Hangs up only a connection this program dialled.
void KivRASCloseConnection(KivEnvironment* env);
// Evaluates the connection (posting a state message on a change that
// matters) and returns the own state.
uint32_t KivRASConnectionState(KivEnvironment* env, bool* docked);
uint32_t KivRASConnectionStateInt(KivEnvironment* env, KivRAS* ras, bool* docked);
// Sets the own state for a RAS state read; returns the new own state.
uint32_t KivRASEvaluateState(KivEnvironment* env, KivRAS* ras, uint32_t ras_state, uint32_t ras_error);
// Whether a RAS error keeps a failed dial in the failed state.
bool KivRASKeepsDialFailed(uint32_t ras_error);

// Shared with the Connection Manager variant, which asks RAS about the
// cradle itself. Room for three connections: a fourth makes the listing
// fail with ERROR_BUFFER_TOO_SMALL.
constexpr DWORD kKivRasConnectionRoom = 3;
DWORD KivRASListConnections(RASCONNW (&connections)[kKivRasConnectionRoom], DWORD* count);
// The cradle's link: a connected connection on a device of type "direct"
// (exact, case-sensitive).
bool KivRASIsCradle(const RASCONNSTATUSW& status);
