// The transport-selection record that the dial-up connection manager opens,
// closes and queries: dial-up through the dial-up module (transport/
// kiv_ras.h), or LAN without dialling, with or without regard to the cradle.
//
// Ownership: the caller creates and destroys the record; the state record
// stays the caller's and is posted (when idle) to report changes.
// Destroying the record closes and deinitialises the dial-up module.
//
// Threads: the controller's thread only.
#pragma once

#include <cstdint>

#include "transport/platform_context.h"

enum KivTicTransportState : uint32_t {
  KIV_TIC_TRANSPORT_OPEN = 111000,
  KIV_TIC_TRANSPORT_CONNECTING = 111001,
  KIV_TIC_TRANSPORT_NOT_CONNECTED = 111002,
  KIV_TIC_TRANSPORT_CLOSED = 111003,  // initial
  KIV_TIC_TRANSPORT_FAILED = 111004,
};

struct KivTicTransport {
  KivRecord* state_record;  // not owned
  uintptr_t parameter1;     // kept, not used here
  uintptr_t parameter2;
  uint32_t ras_available;
  uint32_t lan;
  uint32_t no_docking;
  uint32_t closing;
  uint32_t state;  // KivTicTransportState (LAN)
  uint32_t docked_at_open;
};

// 0 or 2006 (*transport null).
int KivTicTransportCreate(KivEnvironment* env, KivTicTransport** transport, KivRecord* state_record,
                          uintptr_t parameter1, uintptr_t parameter2);
void KivTicSetTransportLan(KivEnvironment* env, KivTicTransport* transport);
void KivTicSetTransportNoDocking(KivEnvironment* env, KivTicTransport* transport);
bool KivTicTransportExists(KivEnvironment* env, KivTicTransport* transport);
// Whether a RAS connection exists; docked: the cradle's is there.
bool KivTicLocalTransportExists(KivEnvironment* env, KivTicTransport* transport, bool* docked);
// 0, or 60004 when dialling failed.
int KivTicOpenTransport(KivEnvironment* env, KivTicTransport* transport);
int KivTicCloseTransport(KivEnvironment* env, KivTicTransport* transport);
uint32_t KivTicGetTransportState(KivEnvironment* env, KivTicTransport* transport, bool* docked);
void KivTicTransportDestroy(KivEnvironment* env, KivTicTransport* transport);
