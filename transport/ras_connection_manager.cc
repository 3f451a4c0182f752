/*
 * Runs a dial-up link by passing requests to one Tic transport, which this object owns along with
 * the notifier record. Init builds both and may be called again; without a transport, Connect and
 * the queries return false and the setters do nothing. Notifications are only logged, so the
 * caller follows progress by polling IsConnected.
 */
#include "foundation/trace.h"
#include "transport/connection_manager.h"
#include "transport/kiv_ras.h"

namespace {
constexpr uint32_t kPollPeriodMs = 1000;
}  // namespace

RasConnectionManager::RasConnectionManager(KivEnvironment* env) : env_(env) {}

RasConnectionManager::~RasConnectionManager() {
  Disconnect();
  // Goes before the notifier record is freed, because the transport was created with that record.
  KivTicTransportDestroy(env_, transport_);
  KivRecordFree(env_, notifier_);
}

bool RasConnectionManager::Init(ConnectionManagerParams* params) {
  TakeParams(params);
  if (transport_) {
    KivTicTransportDestroy(env_, transport_);
    // Cleared at once, so a failure further down does not leave a pointer to the destroyed
    // transport.
    transport_ = nullptr;
  }
  if (!params_) return false;
  // MonitorLine is an optional pointer: null and a pointed-to 0 both mean off.
  const bool monitor_line = params_->MonitorLine && *params_->MonitorLine != 0;
  if (KivRASInitStaticData(env_, params_->RasUsername, params_->RasPassword, params_->RasDomain,
                           params_->RasEntryName, monitor_line, kPollPeriodMs) != 0)
    return false;
  if (!notifier_) {
    notifier_ = KivRecordNew(env_);
    if (!notifier_) {
      TraceLog(env_, 2, TRACE_TBROKER, "Failed to create notifier for Transport Broker\n");
      KivRASDeinitStaticData(env_);
      return false;
    }
    // Replaces the default callback, which would free the record while notifier_ still points to
    // it. BrokerCallback leaves it allocated, so the same record serves a later Init.
    notifier_->callback = BrokerCallback;
    notifier_->user_context = nullptr;
  }
  if (KivTicTransportCreate(env_, &transport_, notifier_, 0, 0) != 0) {
    KivRASDeinitStaticData(env_);
    return false;
  }
  return true;
}

int RasConnectionManager::BrokerCallback(KivEnvironment* env, KivRecord*) {
  TraceLog(env, 9, TRACE_TBROKER,
           "ConnectionManager: transport broker callback called - ignoring as polling state\n");
  return 0;
}

bool RasConnectionManager::Connect() {
  if (!transport_) return false;
  int rc = KivTicOpenTransport(env_, transport_);
  if (rc != 0) {
    TraceLog(env_, 2, TRACE_TBROKER, "Connect: Failed to open transport (%d) - trying again\n", rc);
    // No retry happens here; false leaves that to the caller.
    return false;
  }
  return true;
}

void RasConnectionManager::Disconnect() {
  if (!transport_) return;
  int rc = KivTicCloseTransport(env_, transport_);
  if (rc != 0) TraceLog(env_, 2, TRACE_TBROKER, "Disconnect: Failed to close down IP err (%d)\n", rc);
}

// True only for an open transport. While connecting it returns false with *state set to
// connecting, so a caller has to read *state to tell that from no link.
bool RasConnectionManager::IsConnected(ConnectionManagerState* state) {
  *state = CONNECTION_MANAGER_NOT_CONNECTED;
  if (!transport_) return false;
  bool docked = false;
  uint32_t transport_state = KivTicGetTransportState(env_, transport_, &docked);
  if (transport_state == KIV_TIC_TRANSPORT_OPEN) *state = CONNECTION_MANAGER_CONNECTED;
  if (transport_state == KIV_TIC_TRANSPORT_CONNECTING) *state = CONNECTION_MANAGER_CONNECTING;
  return transport_state == KIV_TIC_TRANSPORT_OPEN;
}

bool RasConnectionManager::IsDocked(bool* docked) {
  *docked = false;
  if (!transport_) return false;
  bool cradle = false;
  KivTicLocalTransportExists(env_, transport_, &cradle);
  *docked = cradle;
  return true;
}

// Without a transport the choice is dropped, not kept for a later Init.
void RasConnectionManager::SetTransportLan() {
  if (transport_) KivTicSetTransportLan(env_, transport_);
}

void RasConnectionManager::SetTransportNoDocking() {
  if (transport_) KivTicSetTransportNoDocking(env_, transport_);
}

bool RasConnectionManager::TransportExists() { return transport_ && KivTicTransportExists(env_, transport_); }
