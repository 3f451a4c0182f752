/*
 * Answers whether a link to the outside exists, opens and closes it, and reports its state, over
 * one of two paths. When RAS is available and the LAN has not been chosen, opening, closing and
 * the state are passed to the RAS module. Otherwise the link is only a state kept in the record,
 * changed at once and announced by posting the state record. The path is worked out afresh on each
 * call, so the setters belong before the open.
 */
#include "transport/tic_transport.h"

#include <new>

#include "foundation/hub.h"
#include "foundation/trace.h"
#include "transport/kiv_ras.h"
#include "transport/network.h"

namespace {

bool DialsUp(const KivTicTransport* t) { return t->ras_available && !t->lan; }

// The state record reports a change; one already waiting to run carries it.
void PostStateRecord(KivEnvironment* env, KivTicTransport* t) {
  if (t->state_record && t->state_record->state == KIV_RECORD_IDLE) KivPost(env, t->state_record);
}

void DockingDisabled(KivEnvironment* env, const KivTicTransport* t, bool* docked) {
  if (!t->no_docking) return;
  TraceLog(env, 6, TRACE_TBROKER, "Docking disabled setting transport to non local\n");
  *docked = false;
}

uint32_t DialUpState(const KivTicTransport* t, uint32_t own_state) {
  switch (own_state) {
    case KIV_RAS_DIAL_FAILED: return KIV_TIC_TRANSPORT_FAILED;
    case KIV_RAS_DIALLING: return KIV_TIC_TRANSPORT_CONNECTING;
    case KIV_RAS_CONNECTED: return KIV_TIC_TRANSPORT_OPEN;
    // The remaining states are told apart by the last request: NOT_CONNECTED before a close is
    // asked for, CLOSED after it. A new record has closing at 0, so it reads NOT_CONNECTED here.
    default: return t->closing ? KIV_TIC_TRANSPORT_CLOSED : KIV_TIC_TRANSPORT_NOT_CONNECTED;
  }
}

}  // namespace

int KivTicTransportCreate(KivEnvironment* env, KivTicTransport** transport, KivRecord* state_record,
                          uintptr_t parameter1, uintptr_t parameter2) {
  *transport = nullptr;
  // The parentheses zero every field, so lan, no_docking, closing and docked_at_open start at 0.
  KivTicTransport* t = new (std::nothrow) KivTicTransport();
  if (!t) return ReportError(KIV_E_NO_MEMORY);
  t->state_record = state_record;
  t->parameter1 = parameter1;
  t->parameter2 = parameter2;
  t->state = KIV_TIC_TRANSPORT_CLOSED;
  t->ras_available = KivRASSupported(env);
  if (t->ras_available) TraceLog(env, 6, TRACE_TBROKER, "RAS is supported on this platform\n");
  if (KivRASInitialised(env)) {
    TraceLog(env, 6, TRACE_TBROKER, "RAS is initialised\n");
    KivRASSetStateNotification(env, state_record);
  } else {
    TraceLog(env, 6, TRACE_TBROKER, "RAS isn't initialised\n");
    // Support on the platform is not enough: without an initialised module DialsUp must be false,
    // or the open would try to dial.
    t->ras_available = 0;
  }
  *transport = t;
  return 0;
}

void KivTicSetTransportLan(KivEnvironment* env, KivTicTransport* t) {
  TraceLog(env, 9, TRACE_TBROKER, "Setting Transport to LAN\n");
  t->lan = 1;
}

void KivTicSetTransportNoDocking(KivEnvironment* env, KivTicTransport* t) {
  TraceLog(env, 9, TRACE_TBROKER, "Setting Transport to no docking\n");
  t->no_docking = 1;
}

bool KivTicTransportExists(KivEnvironment* env, KivTicTransport* t) {
  TraceLog(env, 9, TRACE_TBROKER, "KivTicTransportExists\n");
  if (t->lan || !t->ras_available) return true;
  bool docked = false;
  return KivRASConnectionExists(env, &docked);
}

bool KivTicLocalTransportExists(KivEnvironment* env, KivTicTransport* t, bool* docked) {
  TraceLog(env, 9, TRACE_TBROKER, "KivTicLocalTransportExists\n");
  bool exists = KivRASConnectionExists(env, docked);
  DockingDisabled(env, t, docked);
  return exists;
}

int KivTicOpenTransport(KivEnvironment* env, KivTicTransport* t) {
  TraceLog(env, 6, TRACE_TBROKER, "open transport\n");
  t->closing = 0;
  if (DialsUp(t)) {
    TraceLog(env, 6, TRACE_TBROKER, "Opening RAS connection\n");
    // On success dialling has only been started; t->state is left alone, as
    // KivTicGetTransportState asks the RAS module on this path.
    if (KivRASOpenConnection(env) != 0) return ReportError(KIV_TIC_E_NO_RESOURCES);
    return 0;
  }
  if (t->ras_available) {
    bool docked = false;
    KivRASConnectionExists(env, &docked);
    // Remembered so that KivTicGetTransportState can tell a cradle change from the situation at
    // the open.
    t->docked_at_open = docked;
  }
  t->state = KIV_TIC_TRANSPORT_OPEN;
  PostStateRecord(env, t);
  return 0;
}

int KivTicCloseTransport(KivEnvironment* env, KivTicTransport* t) {
  t->closing = 1;
  if (DialsUp(t)) {
    TraceLog(env, 6, TRACE_TBROKER, "Closing RAS connection\n");
    KivRASCloseConnection(env);
  } else {
    t->state = KIV_TIC_TRANSPORT_CLOSED;
    PostStateRecord(env, t);
  }
  return 0;
}

uint32_t KivTicGetTransportState(KivEnvironment* env, KivTicTransport* t, bool* docked) {
  *docked = false;
  uint32_t state;
  if (DialsUp(t)) {
    bool found = false;
    state = DialUpState(t, KivRASConnectionState(env, &found));
    if (state == KIV_TIC_TRANSPORT_OPEN) *docked = found;
  } else if (t->ras_available) {
    // Kept apart from *docked, so no_docking hides the cradle from the caller without disturbing
    // the comparison below. Opened in the cradle (1) and then lifted out (0), the stored state
    // becomes NOT_CONNECTED and stays so until the next open or close.
    bool cradle = false;
    KivRASConnectionExists(env, &cradle);
    if (cradle) {
      TraceLog(env, 5, TRACE_TBROKER, "Detected local transport\n");
      *docked = true;
    }
    // The cradle came or went under an open LAN link: that link is gone.
    if (cradle != (t->docked_at_open != 0)) t->state = KIV_TIC_TRANSPORT_NOT_CONNECTED;
    state = t->state;
  } else {
    state = t->state;
    *docked = t->docked_at_open != 0;
  }
  DockingDisabled(env, t, docked);
  return state;
}

void KivTicTransportDestroy(KivEnvironment* env, KivTicTransport* t) {
  if (!t) return;
  // Asks the module rather than DialsUp, so it is shut down even when the LAN was chosen.
  if (KivRASInitialised(env)) {
    TraceLog(env, 6, TRACE_TBROKER, "Closing RAS transport\n");
    KivRASCloseConnection(env);
    KivRASDeinitStaticData(env);
  }
  delete t;
}
