/*
 * Drives the client's link to its server, one step per ProcessState call. PostEvent mainly raises
 * flags; ProcessState then runs the handler of the current state, which reads those flags and the
 * deadlines and picks the next state. A connection normally goes from idle to getting an IP,
 * connecting and connected, then through closing back to idle, while a power-on or a suspend cuts
 * across that path. SetSettings must come before Init, and Init before the first ProcessState,
 * because the handlers read the settings block through a kept pointer. The connection manager
 * carries the data link and comms_ the server session on top of it, so comms_ is taken down first.
 */
#include "controller/state_machine.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "controller/resource_ids.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "platform/os_version.h"
#include "platform/wide_text.h"
#include "platform/winsock.h"

namespace {

const WCHAR kProductTitle[] = u"Kavro Mail";

// The resource text with its first conversion (%d, %i, %s, %ls) replaced by
// arg; the text is ours, but it is never used as a format.
void FormatOne(const WCHAR *text, const WCHAR *arg, WCHAR *out, size_t out_size) {
  size_t n = 0;
  bool replaced = false;
  for (const WCHAR *p = text; *p && n + 1 < out_size; ++p) {
    if (!replaced && p[0] == u'%') {
      // The number of characters after the percent sign that belong to the conversion; 0 means it
      // is none of the known ones and the percent sign is copied like other text. For "%ls" it is
      // 2, and the loop's own increment steps over the last of the three characters.
      size_t skip = 0;
      if (p[1] == u'd' || p[1] == u'i' || p[1] == u's')
        skip = 1;
      else if (p[1] == u'l' && p[2] == u's')
        skip = 2;
      if (skip) {
        for (const WCHAR *a = arg; *a && n + 1 < out_size; ++a) out[n++] = *a;
        p += skip;
        replaced = true;
        continue;
      }
    }
    out[n++] = *p;
  }
  out[n] = 0;
}

}  // namespace

// Builds the connection manager for env and passes it to the other constructor, which takes
// ownership.
TovPaldState::TovPaldState(KivEnvironment *env) : TovPaldState(env, CreateConnectionManager(env)) {}

// Takes ownership of connection, which the destructor deletes. A null connection is only logged:
// the object still works, but LinkState then reports no link and the idle state cannot open one.
TovPaldState::TovPaldState(KivEnvironment *env, ConnectionManager *connection) : env_(env), connection_(connection) {
  queue_.env = env;
  if (!connection_) TraceLog(env_, 1, TRACE_AGENT, "TovPaldState - Failed to create connection manager object");
}

// The session goes before the connection manager because it runs over that link. A message still
// held in sending_ is freed here too; the host, the store and the settings block are not deleted
// here.
TovPaldState::~TovPaldState() {
  TraceLog(env_, 3, TRACE_AGENT, "TovPaldState - destroying state machine");
  delete sending_;
  sending_ = nullptr;
  DeleteComms();
  delete[] buffer_;
  buffer_ = nullptr;
  delete connection_;
  connection_ = nullptr;
}

// The table is indexed by the state's number, so its order must follow the TovPaldStateId values.
// Numbers outside 0 to 8 give "Unknown" instead of reading past the table.
const char *TovPaldState::StateName(int32_t state) {
  static const char *const kNames[] = {"TovPaldStIdle",      "TovPaldStGettingIP",    "TovPaldStConnecting",
                                       "TovPaldStConnected", "TovPaldStWaitSendAck",  "TovPaldStWaitSendComplete",
                                       "TovPaldStClosingIP", "TovPaldStPowerOnDelay", "TovPaldStSuspended"};
  return state >= 0 && state <= 8 ? kNames[state] : "Unknown";
}

const char *TovPaldState::EventName(int32_t event) {
  static const char *const kNames[] = {"TovPaldEvSendMessage",   "TovPaldEvPoll",           "TovPaldEvEnable",
                                       "TovPaldEvStopPowerOff",  "TovPaldEvAllowPowerOff",  "TovPaldEvTimeout",
                                       "TovPaldEvInboxSyncDone", "TovPaldEvOutboxSyncDone", "Unknown",
                                       "TovPaldEvSuspend",       "TovPaldEvPowerOn"};
  return event >= 0 && event <= 10 ? kNames[event] : "Unknown";
}

const char *TovPaldState::LinkStateName(int32_t state) {
  switch (state) {
    case CONNECTION_MANAGER_NOT_CONNECTED: return "DISCONNECTED";
    case CONNECTION_MANAGER_CONNECTING: return "CONNECTING";
    case CONNECTION_MANAGER_CONNECTED: return "CONNECTED";
    default: return "Unknown";
  }
}

uint32_t TovPaldState::Now() const { return KivNow(env_); }

// A deadline that is not set never passes, so clearing set is enough to disarm one.
bool TovPaldState::Passed(const TovDeadline &d) const { return d.set && !TickBefore(Now(), d.tick); }

// Not the plain opposite of Passed: a window that has not been started counts as closed here.
bool TovPaldState::IsAttemptWindowOpen() const {
  return attempt_window_.set && TickBefore(Now(), attempt_window_.tick);
}

// The sum may wrap around the 32-bit tick counter, so a stored tick has to be compared with
// TickBefore and not with a plain less-than.
void TovPaldState::SetDeadline(TovDeadline *d, uint32_t ms) {
  d->set = true;
  d->tick = Now() + ms;
}

// A missing connection manager and a failed query both read as not connected, so callers handle
// them like a lost link.
ConnectionManagerState TovPaldState::LinkState() {
  ConnectionManagerState s = CONNECTION_MANAGER_NOT_CONNECTED;
  if (!connection_ || !connection_->IsConnected(&s)) return CONNECTION_MANAGER_NOT_CONNECTED;
  return s;
}

bool TovPaldState::DockedNow() {
  bool docked = false;
  return connection_ && connection_->IsDocked(&docked) && docked;
}

// Reports no cradle during the power-on delay, even when the hardware is docked; DockedNow gives
// the raw answer.
bool TovPaldState::IsDocked() { return state_ != TovPaldStPowerOnDelay && DockedNow(); }

void TovPaldState::StatusLine(uint32_t id) {
  if (host_) host_->AddLogLineById(id);
}

// Puts number into the resource text and logs the line. Sixteen characters hold the longest value,
// "-2147483648", with its NUL. The string from LoadResourceString belongs to the caller and is
// freed here; a line over 599 characters is cut.
void TovPaldState::StatusLineNumber(uint32_t id, int32_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", number);
  WCHAR arg[16];
  WStrFromAscii(arg, digits, 16);
  if (!host_) return;
  WCHAR *text = host_->LoadResourceString(id);
  if (!text) return;
  WCHAR line[600];
  FormatOne(text, arg, line, 600);
  host_->AddLogLine(line);
  delete[] text;
}

void TovPaldState::StatusLineTitle(uint32_t id) {
  if (!host_) return;
  WCHAR *text = host_->LoadResourceString(id);
  if (!text) return;
  WCHAR line[600];
  FormatOne(text, kProductTitle, line, 600);
  host_->AddLogLine(line);
  delete[] text;
}

void TovPaldState::Box(uint32_t id, uint32_t flags) {
  if (!host_) return;
  WCHAR *text = host_->LoadResourceString(id);
  if (!text) return;
  host_->ShowMessageBox(text, flags);
  delete[] text;
}

// Keeps the pointer, not a copy, so the block must outlive its use here and later changes to it
// are seen directly. always_connect_ is the exception: it is copied at this call, so a changed
// AlwaysConnect needs another call to reach it.
int TovPaldState::SetSettings(TovTransportSettings *settings) {
  settings_ = settings;
  always_connect_ = settings->AlwaysConnect != 0;
  TraceLog(env_, 3, TRACE_AGENT, "Setting local address %s, destination address %s, destination target %s",
           settings->LocalAddress, settings->EnterpriseAddress, settings->DesktopAddress);
  TraceLog(env_, 3, TRACE_AGENT, "Setting always connect %s", always_connect_ ? "true" : "false");
  return 0;
}

// Returns 0, or 2006 when memory runs out or the connection manager refuses its parameters. It can
// be called again: an active transport is closed first and the send buffer is replaced.
int TovPaldState::Init() {
  if (IsTransportActive()) CloseIP();
  if (connection_) {
    ConnectionManagerParams *params = new (std::nothrow) ConnectionManagerParams;
    if (!params) return 2006;
    params->RasEntryName = settings_->RasEntryName;
    params->RasUsername = settings_->RasUsername;
    params->RasPassword = settings_->RasPassword;
    params->RasDomain = settings_->RasDomain;
    // Passed by address, so the settings block has to stay where it is while the connection
    // manager uses this field.
    params->MonitorLine = &settings_->MonitorLine;
    if (!connection_->Init(params)) return 2006;
  }
  TraceLog(env_, 3, TRACE_AGENT, "TovPaldState - Initialising state machine");
  delete[] buffer_;
  // Zeroed before the allocation so that a failure leaves a null buffer with capacity 0, not a
  // null buffer with the old size.
  buffer_capacity_ = 0;
  buffer_ = new (std::nothrow) uint8_t[kTovSendBufferStart];
  if (!buffer_) {
    TraceLog(env_, 1, TRACE_AGENT, "Tov - cannot allocate data buffer");
    return 2006;
  }
  buffer_capacity_ = kTovSendBufferStart;
  if (connection_ && settings_->UseLAN) connection_->SetTransportLan();
  if (connection_ && settings_->NoDocking) connection_->SetTransportNoDocking();
  return 0;
}

void TovPaldState::SyncComplete() {
  TraceLog(env_, 3, TRACE_AGENT, "SyncComplete");
  StatusLine(IDS_SYNC_COMPLETE);
}

// Mostly records what happened and leaves the work to the next ProcessState call. Suspend and
// power-on are the exceptions: they change the state at once.
void TovPaldState::PostEvent(TovPaldEventId event) {
  TraceLog(env_, 3, TRACE_AGENT, "TovPaldState - New event (%s)", EventName(event));
  switch (event) {
    case TovPaldEvSendMessage:
      // The flag goes up only when the count finds something to send; an event for an empty queue
      // does not open a link.
      if (TovController_CountSendMessages(&queue_, host_, store_, true)) send_pending_ = true;
      break;
    case TovPaldEvPoll:
      poll_pending_ = true;
      // Clearing the window makes the idle state start a fresh one, so a poll brings connection
      // attempts back after the previous window ran out.
      attempt_window_.set = false;
      break;
    case TovPaldEvEnable:
      // The state itself stays suspended until TovPaldStateSuspended sees the cleared flag on a
      // later ProcessState call.
      suspended_ = false;
      attempt_window_.set = false;
      break;
    case TovPaldEvStopPowerOff: stop_power_off_ = true; break;
    case TovPaldEvAllowPowerOff: stop_power_off_ = false; break;
    case TovPaldEvTimeout: break;
    case TovPaldEvInboxSyncDone:
      inbox_done_ = true;
      // The three done events may come in any order, and the one that completes the set writes the
      // line. With calendar synchronisation enabled, inbox and outbox done are not enough; the
      // line then waits for the calendar event.
      if (outbox_done_ && (!host_ || !host_->IsCalendarSyncEnabled() || calendar_done_)) SyncComplete();
      break;
    case TovPaldEvOutboxSyncDone:
      outbox_done_ = true;
      if (inbox_done_ && (!host_ || !host_->IsCalendarSyncEnabled() || calendar_done_)) SyncComplete();
      break;
    case TovPaldEvCalendarSyncDone:
      calendar_done_ = true;
      if (inbox_done_ && outbox_done_) SyncComplete();
      break;
    case TovPaldEvSuspend:
      // Tears the session down directly instead of through CloseIP, which would choose the idle or
      // closing state and returns early just after a power-on.
      if (comms_) {
        StatusLine(IDS_CLOSING_CONNECTION);
        if (host_) host_->HideProgress();
        DeleteComms();
      }
      if (connection_) connection_->Disconnect();
      // A repeated suspend does not write the status line again, so this test must come before the
      // flag is set.
      if (!suspended_) StatusLineTitle(IDS_SUSPENDED);
      suspended_ = true;
      state_ = TovPaldStSuspended;
      break;
    case TovPaldEvPowerOn:
      PowerOnDelay();
      attempt_window_.set = false;
      break;
  }
}

// One step of the machine, meant to be called repeatedly. Returns the handler's status, which is 0
// except when a reconnect was started after a failure or a message could not be sent.
int TovPaldState::ProcessState() {
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - Process State (%s)", StateName(state_));
  // Carries out a power-off that PowerOffSoon had to put off, as soon as nothing holds it back.
  if (power_off_requested_ && CanPowerOff()) {
    if (host_) host_->PowerOffNow();
    power_off_requested_ = false;
    power_off_timer_.set = false;
  }
  if (!CanSleep() && host_) host_->ResetIdleTimer();
  // Comes before the switch so that a power-on overrides whatever state was current, and the delay
  // handler runs in this same call. A suspended machine stays suspended, because PowerOnDelay does
  // nothing then.
  if (host_ && host_->JustPoweredOn()) {
    TraceLog(env_, 3, TRACE_AGENT, "TovPaldStateMachine::JustPoweredOn");
    PowerOnDelay();
  }
  switch (state_) {
    case TovPaldStIdle: return TovPaldStateIdle();
    case TovPaldStGettingIP: return TovPaldStateGettingIP();
    case TovPaldStConnecting: return TovPaldStateConnecting();
    case TovPaldStConnected: return TovPaldStateConnected();
    case TovPaldStWaitSendAck: return TovPaldStateWaitSendAck();
    case TovPaldStWaitSendComplete: return TovPaldStateWaitSendComplete();
    case TovPaldStClosingIP: return TovPaldStateClosingIP();
    case TovPaldStPowerOnDelay: return TovPaldStatePowerOnDelay();
    case TovPaldStSuspended: return TovPaldStateSuspended();
  }
  TraceLog(env_, 1, TRACE_AGENT, "TovPaldState - error unknown state reached");
  return 0;
}

// The calendar counts only while the host has its synchronisation enabled; without a host, inbox
// and outbox decide.
bool TovPaldState::IsSyncIncomplete() {
  if (!inbox_done_ || !outbox_done_) return true;
  return host_ && host_->IsCalendarSyncEnabled() && !calendar_done_;
}

// Suspension or a recorded error outweighs pending sends, receives and polls, so a dead link
// cannot keep the device on. Neither outweighs the stop flag, a hold timer still running, the
// connected state or calendar work.
bool TovPaldState::CanPowerOff() {
  const bool receiving = comms_ && TovComms_IsReceiving(comms_);
  const bool calendar_busy = store_ && (store_->IsCalendarSyncExpected() || store_->IsCalendarSyncRunning());
  bool ok = state_ == TovPaldStSuspended || last_error_ != TovPaldErrNone ||
            (!send_pending_ && !receive_pending_ && !poll_pending_ && !receiving);
  ok = ok && !stop_power_off_;
  ok = ok && (!power_off_timer_.set || Passed(power_off_timer_));
  ok = ok && state_ != TovPaldStConnected && !calendar_busy;
  if (!ok) {
    TraceLog(env_, 5, TRACE_AGENT,
             "Cannot power off immediately: sendev=%d, recvev=%d, pollev=%d, "
             "stopev=%d, recv=%d",
             send_pending_, receive_pending_, poll_pending_, stop_power_off_, receiving);
  }
  return ok;
}

// Looser than CanPowerOff: a pending poll, the stop flag, the hold timer and the calendar do not
// keep the device awake here.
bool TovPaldState::CanSleep() {
  const bool receiving = comms_ && TovComms_IsReceiving(comms_);
  bool ok = state_ == TovPaldStSuspended || last_error_ != TovPaldErrNone ||
            (!send_pending_ && !receive_pending_ && !receiving);
  if (!ok) {
    TraceLog(env_, 6, TRACE_AGENT, "Keeping device awake: sendev=%d, recvev=%d, recv=%d", send_pending_,
             receive_pending_, receiving);
  }
  return ok;
}

// Returns 1 when the power went off at once and 0 when the request is kept for ProcessState. A
// kept request also overrides always-connect and the cradle, so the connected state closes the
// link once its work is done and the idle state does not reopen it for those reasons.
int TovPaldState::PowerOffSoon() {
  TraceLog(env_, 3, TRACE_AGENT, "Power off soon");
  if (CanPowerOff()) {
    if (host_) host_->PowerOffNow();
    return 1;
  }
  power_off_requested_ = true;
  return 0;
}

void TovPaldState::CancelPowerOffSoon() {
  TraceLog(env_, 3, TRACE_AGENT, "Cancel power off soon");
  power_off_requested_ = false;
}

// Entered from events, ProcessState and several steps that find the device just powered on.
// Suspension wins over it. The counter restarts each time, so another power-on during the delay
// begins the wait again.
void TovPaldState::PowerOnDelay() {
  if (state_ == TovPaldStSuspended) return;
  StatusLine(IDS_POWER_ON_WAIT);
  power_on_counter_ = 0;
  TraceLog(env_, 3, TRACE_AGENT, "TovPaldStateMachine::PowerOnDelay - delaying activity");
  state_ = TovPaldStPowerOnDelay;
}

// Moves the hold only later, never earlier. With the timer at tick 5000, a call at tick 1000 for
// 2000 ms gives 3000 and changes nothing.
void TovPaldState::ExtendPowerOffTimer(uint32_t ms) {
  const uint32_t until = Now() + ms;
  if (!power_off_timer_.set || TickBefore(power_off_timer_.tick, until)) {
    power_off_timer_.set = true;
    power_off_timer_.tick = until;
  }
}

// An interval of zero or below, or no settings, turns keepalives off by disarming the deadline.
void TovPaldState::ResetKeepaliveTimer() {
  if (!settings_ || settings_->KeepaliveInterval <= 0) {
    keepalive_due_.set = false;
    return;
  }
  // At most 2^31-1 ms ahead, so a large interval still lies in the future.
  int64_t ms = static_cast<int64_t>(settings_->KeepaliveInterval) * 1000;
  // The product is 64 bits wide because 3000000 seconds is 3000000000 ms, more than an int32
  // holds; it is cut to 2147483647 ms, about 24.8 days.
  if (ms > INT32_MAX) ms = INT32_MAX;
  SetDeadline(&keepalive_due_, static_cast<uint32_t>(ms));
}

// Sends one when it is due and arms the next. A docked connection gets none.
void TovPaldState::TovPaldSendKeepalive() {
  if (docked_connection_ || !keepalive_due_.set || !comms_ || !Passed(keepalive_due_)) return;
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldSendKeepalive - sending keepalive message");
  TovComms_SendKeepalive(comms_);
  ResetKeepaliveTimer();
}

// A non-empty enterprise address is the whole test.
bool TovPaldState::IsProvisioned() const { return settings_ && settings_->EnterpriseAddress[0] != 0; }

// From Windows major version 4 on, a link is taken as possible without a dial-up entry; below
// that, or when the version query fails, the settings must name one.
bool TovPaldState::HasLinkSettings() const {
  OSVERSIONINFOW info;
  std::memset(&info, 0, sizeof info);
  // GetVersionExW fails unless the structure's size is filled in first.
  info.dwOSVersionInfoSize = sizeof info;
  if (GetVersionExW(&info) && info.dwMajorVersion >= 4) return true;
  return settings_ && settings_->RasEntryName[0] != 0;
}

// Hands the host the provisioning code only while unprovisioned, and null otherwise. The code sits
// in a local buffer that is gone when this returns.
void TovPaldState::UpdateProvisioningState() {
  if (!host_ || !settings_) return;
  const bool provisioned = IsProvisioned();
  WCHAR code[kProvisioningCodeChars];
  WStrFromAscii(code, settings_->ProvisioningCode, kProvisioningCodeChars);
  host_->ShowProvisioningState(provisioned ? nullptr : code, !HasLinkSettings(), DockedNow() && !provisioned);
}

// Clears server_connected_ together with the session, so that no handler takes the next session as
// registered before it is. Does nothing without a session.
void TovPaldState::DeleteComms() {
  if (!comms_) return;
  TovComms_DisconnectTransport(comms_);
  TovComms_Delete(comms_);
  comms_ = nullptr;
  server_connected_ = false;
  acks_to_write_ = 0;
}

// Creates the session for the cradle or the remote address and returns 0 or the failing step's
// code. The new object stays in a local until each step has succeeded, so after a failure comms_
// is null and the half-built object is deleted.
int TovPaldState::OpenComms(bool docked) {
  DeleteComms();
  const char *host = docked ? settings_->DockingAddress : settings_->ServerIpAddress;
  const int32_t port = docked ? settings_->DockingPort : settings_->ServerPort;
  StatusLine(docked ? IDS_OPENING_CRADLE_LINK : IDS_OPENING_REMOTE_LINK);
  TraceLog(env_, 3, TRACE_AGENT, "TovPaldState - opening %s comms object to %s:%d", docked ? "local" : "remote", host,
           port);
  TovComms *comms = nullptr;
  int rc = TovComms_new(env_, &comms);
  if (rc != 0) return rc;
  TovComms_SetCallback(comms, &TovPaldState::CommsRecordCallback);
  rc = TovComms_SetTcpTargetParameters(comms, settings_->LocalAddress, settings_->EnterpriseAddress,
                                       settings_->DesktopAddress, host, port, kTovListenPort, this);
  if (rc == 0) rc = TovComms_Initialise(comms);
  if (rc == 0) {
    TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - Setting encryption key");
    // The key bytes never reach the log.
    TraceLog(env_, 5, TRACE_AGENT,
             docked ? "TovPaldState - Using docked encryption key" : "TovPaldState - Using wireless encryption key");
    // Cradle and remote links have separate keys, so the choice must match the address chosen
    // above.
    rc = TovComms_SetAesKey(comms, docked ? settings_->DockedEncryptionKey : settings_->EncryptionKey);
    if (rc != 0) {
      TraceLog(env_, 1, TRACE_AGENT,
               docked ? "TovPaldState - failed to set docked encryption key"
                      : "TovPaldState - failed to set encryption key");
    }
  }
  if (rc != 0) {
    TovComms_Delete(comms);
    return rc;
  }
  // Continues the numbering from the settings block, as a new session object knows nothing of the
  // one before.
  TovComms_SetSequenceNumber(comms, settings_->SequenceNumber);
  comms_ = comms;
  acks_to_write_ = 0;
  // A new session starts a new synchronisation round, so results from the last one must not count
  // towards completion.
  inbox_done_ = outbox_done_ = calendar_done_ = false;
  if (host_) host_->CancelCalendarSync();
  // A one-time request: it is consumed by this session and not repeated for the next.
  if (start_calendar_sync_) {
    if (host_) host_->StartCalendarSync();
    start_calendar_sync_ = false;
  }
  return 0;
}

// Registers with the server over the existing session. Returns 0 when the attempt was started or a
// power-on delay took over, so 0 does not mean connected; on failure it has already closed the
// link and returns 2002.
int TovPaldState::ConnectToServer() {
  if (host_ && host_->JustPoweredOn()) {
    PowerOnDelay();
    return 0;
  }
  receive_pending_ = true;
  SetDeadline(&connect_deadline_, kTovConnectMs);
  // Cleared before the attempt so that an earlier disconnect is not taken for a failure of this
  // one.
  server_disconnected_ = false;
  acks_to_write_ = 0;
  StatusLineTitle(IDS_CONNECTING_TO_SERVER);
  // The flag stays until a registration made under it is acknowledged, so a
  // no-resend register that never got through is made again.
  connect_used_no_resend_ = no_resend_;
  int rc = comms_ ? (no_resend_ ? TovComms_ConnectNoResend(comms_) : TovComms_ConnectTransport(comms_)) : 2002;
  if (rc == 0) {
    state_ = TovPaldStConnecting;
    return 0;
  }
  StatusLineNumber(IDS_SERVER_CONNECT_FAILED, rc);
  TraceLog(env_, 1, TRACE_AGENT, "TovPaldState - failed to connect to server err (%d) state (%s)", rc,
           StateName(state_));
  last_error_ = TovPaldErrNoLink;
  CloseIP();
  return 2002;
}

// Closes session and link and picks the next state: idle at once in the cradle, otherwise the
// closing state with its waiting time. Just after a power-on it closes nothing and leaves that to
// the end of the delay, so callers cannot assume comms_ is gone.
void TovPaldState::CloseIP() {
  TraceLog(env_, 3, TRACE_AGENT, "CloseIP - Entered");
  if (host_ && host_->JustPoweredOn()) {
    PowerOnDelay();
    return;
  }
  StatusLine(IDS_CLOSING_CONNECTION);
  if (host_) host_->HideProgress();
  if (comms_) {
    TraceLog(env_, 3, TRACE_AGENT, "CloseIP - Disconnecting comms");
    DeleteComms();
  }
  TraceLog(env_, 3, TRACE_AGENT, "CloseIP - Closing transport");
  if (connection_) connection_->Disconnect();
  if (IsDocked()) {
    state_ = TovPaldStIdle;
  } else {
    SetDeadline(&closing_deadline_, kTovClosingMs);
    state_ = TovPaldStClosingIP;
  }
  UpdateProvisioningState();
  // Keeps the device on for a while after the link closes.
  ExtendPowerOffTimer(kTovPowerOffHoldMs);
}

// True when link and server session both hold. False means the state may already have changed and
// a close or reconnect has been started, so a caller must not go on sending.
bool TovPaldState::CheckConnection() {
  if (host_ && host_->JustPoweredOn()) {
    PowerOnDelay();
    return false;
  }
  // Kept because CloseIP and ConnectToServer change state_, and the test for an interrupted
  // synchronisation below needs the state before that.
  const TovPaldStateId at_entry = state_;
  const ConnectionManagerState link = LinkState();
  const bool docked = DockedNow();
  if (link != CONNECTION_MANAGER_CONNECTED) {
    CloseIP();
  } else if (!server_connected_) {
    TraceLog(env_, 3, TRACE_AGENT, "no longer connected to the server - reconnecting");
    // The link is still up, so only the registration is made again, over the same session object.
    ConnectToServer();
  } else if (!docked && comms_ && TovComms_HasTimedOut(env_, comms_)) {
    TraceLog(env_, 3, TRACE_AGENT, "server timeout - reconnecting");
    CloseIP();
  } else {
    return true;
  }
  const bool calendar = host_ && host_->IsCalendarSyncEnabled();
  TraceLog(env_, 3, TRACE_AGENT,
           "State at disconnect: bLocal=%d, state=%d, inboxSync=%d, "
           "outboxSync=%d, calendarSync=%d, calendarEnabled=%d",
           docked_connection_, at_entry, inbox_done_, outbox_done_, calendar_done_, calendar);
  const bool was_connected =
      at_entry == TovPaldStConnected || at_entry == TovPaldStWaitSendAck || at_entry == TovPaldStWaitSendComplete;
  const bool complete = inbox_done_ && outbox_done_ && (!calendar || calendar_done_);
  // The box is for a device taken out of the cradle mid-synchronisation: the session was opened
  // docked, the device is no longer docked and some part is unfinished.
  if (docked_connection_ && was_connected && !complete && !docked) Box(IDS_CRADLE_ENDED_EARLY, 0x40);
  return false;
}

// Alternates between two addresses on successive failures. The first call looks up ServerName and
// puts the result in ServerIpAddress, which the next remote OpenComms uses; if that fails too, the
// next call restores the stored address. A failed lookup leaves the address unchanged.
void TovPaldState::ServerAddressFallback() {
  if (!settings_) return;
  if (settings_->RelayAddressInUse) {
    if (host_) host_->RestoreServerAddress();
    settings_->RelayAddressInUse = 0;
    return;
  }
  if (!settings_->ServerName[0]) return;
  winsock::WSADATA data;
  if (winsock::WSAStartup(winsock::MakeWord(1, 1), &data) != 0) return;
  // Blocks the controller's thread for the lookup.
  if (winsock::hostent *h = winsock::gethostbyname(settings_->ServerName)) {
    if (h->h_addr_list && h->h_addr_list[0]) {
      winsock::in_addr a;
      std::memcpy(&a.s_addr, h->h_addr_list[0], 4);
      const char *dotted = winsock::inet_ntoa(a);
      TraceLog(env_, 3, TRACE_AGENT, "Retrieved new address %s for relay server name %s", dotted,
               settings_->ServerName);
      // Copied straight away, since inet_ntoa returns a buffer that Winsock owns and reuses.
      std::snprintf(settings_->ServerIpAddress, sizeof settings_->ServerIpAddress, "%s", dotted);
      settings_->RelayAddressInUse = 1;
    }
  }
  // Balances the successful WSAStartup whether or not the lookup found an address.
  winsock::WSACleanup();
}

// Opens the data link when there is a reason to, but only within the attempt window. Once the
// window has run out it stays set and blocks attempts until a poll, an enable, a power-on or a
// successful connection clears it.
int TovPaldState::TovPaldStateIdle() {
  if (!attempt_window_.set) {
    SetDeadline(&attempt_window_, kTovAttemptWindowMs);
    TraceLog(env_, 3, TRACE_AGENT, "Resetting time limit for connection attempt");
  }
  const bool docked = DockedNow();
  const bool exists = connection_ && connection_->TransportExists();
  const bool stay = (always_connect_ || docked) && !power_off_requested_;
  if (!send_pending_ && !poll_pending_ && !stay && !exists) return 0;
  UpdateProvisioningState();
  // A docked device that is not provisioned waits here too; the host has just been told to show
  // its provisioning state.
  if (!TickBefore(Now(), attempt_window_.tick) || !HasLinkSettings() || (docked && !IsProvisioned())) return 0;
  if (host_ && host_->JustPoweredOn()) {
    PowerOnDelay();
    return 0;
  }
  TraceLog(env_, 3, TRACE_AGENT,
           "TovPaldState - opening transport due to active event sEv:%d pEv:%d "
           "cA:%d t:%d",
           send_pending_, poll_pending_, always_connect_ && !power_off_requested_, exists);
  StatusLine(IDS_OPENING_DATA_LINK);
  if (connection_ && connection_->Connect()) {
    state_ = TovPaldStGettingIP;
    SetDeadline(&get_ip_deadline_, settings_->AlwaysConnect ? kTovGetIpAlwaysMs : kTovGetIpMs);
  } else {
    TraceLog(env_, 2, TRACE_AGENT, "TovPaldState - failed to open transport - trying again");
    StatusLineNumber(IDS_DATA_LINK_FAILED, 127);
    CloseIP();
  }
  return 0;
}

// Waits for the link, then opens the session and registers. last_error_ is cleared first because
// it carries the result of this step to the test at the end.
int TovPaldState::TovPaldStateGettingIP() {
  const ConnectionManagerState link = LinkState();
  const bool docked = DockedNow();
  TraceLog(env_, 3, TRACE_AGENT, "TovPaldState - Transport state (%s)", LinkStateName(link));
  last_error_ = TovPaldErrNone;
  if (link == CONNECTION_MANAGER_CONNECTED) {
    StatusLine(IDS_DATA_LINK_UP);
    if (OpenComms(docked) == 0) {
      // Remembers how this session was opened; DockedNow may answer differently later, and
      // CheckConnection compares the two.
      docked_connection_ = docked;
      ConnectToServer();
    } else {
      TraceLog(env_, 1, TRACE_AGENT, "TovPaldState - Initializing Comms failed");
      last_error_ = TovPaldErrTransportFailed;
    }
  } else if (Passed(get_ip_deadline_)) {
    TraceLog(env_, 2, TRACE_AGENT, "TovPaldState - Timed out (%dms) getting IP - retrying",
             static_cast<int>(settings_->AlwaysConnect ? kTovGetIpAlwaysMs : kTovGetIpMs));
    last_error_ = TovPaldErrLinkTimeout;
  } else if (link == CONNECTION_MANAGER_NOT_CONNECTED) {
    TraceLog(env_, 2, TRACE_AGENT, "TovPaldState - Failed trying to get IP");
    last_error_ = TovPaldErrNoLink;
  }
  if (last_error_ != TovPaldErrNone) {
    StatusLineNumber(IDS_DATA_LINK_FAILED, 124);
    // ConnectToServer's failure has closed already.
    if (state_ != TovPaldStClosingIP && state_ != TovPaldStIdle && state_ != TovPaldStPowerOnDelay) CloseIP();
  }
  return 0;
}

// Ends a series of reconnects. The count restarts at zero, so the next link gets its full number
// of retries, possibly at the other address.
void TovPaldState::GiveUpConnecting() {
  TraceLog(env_, 2, TRACE_AGENT, "TovPaldState - Tried reconnecting %d times (max %d) - closing down IP",
           reconnect_count_, kTovMaxReconnects);
  reconnect_count_ = 0;
  ServerAddressFallback();
  CloseIP();
}

// Success is tested before the deadline, so a registration that arrives just in time is not thrown
// away. After the first attempt up to kTovMaxReconnects more are made before giving up.
int TovPaldState::TovPaldStateConnecting() {
  const ConnectionManagerState link = LinkState();
  TraceLog(env_, 3, TRACE_AGENT, "TovPaldState - Transport state (%s)", LinkStateName(link));
  if (link != CONNECTION_MANAGER_CONNECTED) {
    StatusLineNumber(IDS_SERVER_CONNECT_FAILED, 124);
    TraceLog(env_, 2, TRACE_AGENT, "no longer connected to the network - reconnecting");
    CloseIP();
    return 0;
  }
  if (server_connected_) {
    last_error_ = TovPaldErrNone;
    reconnect_count_ = 0;
    server_disconnected_ = false;
    attempt_window_.set = false;
    state_ = TovPaldStConnected;
    ResetKeepaliveTimer();
    StatusLineTitle(IDS_CONNECTED_TO_SERVER);
    // The looked-up address has now proved itself, so the host stores it; clearing the flag stops
    // a later failure from restoring the old one.
    if (settings_ && settings_->RelayAddressInUse) {
      if (host_) host_->StoreServerAddress();
      settings_->RelayAddressInUse = 0;
    }
    return 0;
  }
  if (Passed(connect_deadline_)) {
    StatusLineNumber(IDS_SERVER_CONNECT_FAILED, 124);
    if (reconnect_count_ < kTovMaxReconnects) {
      TraceLog(env_, 2, TRACE_AGENT, "TovPaldState - Timed out (%dms) connecting to server - reconnecting",
               static_cast<int>(kTovConnectMs));
      // Drops the transport but keeps the session object, so its settings and the synchronisation
      // flags carry over to the retry.
      if (comms_) TovComms_DisconnectTransport(comms_);
      ConnectToServer();
      // Set after ConnectToServer, which may write its own error, so that the timeout is what
      // remains recorded.
      last_error_ = TovPaldErrNoRegistration;
      ++reconnect_count_;
      return TovPaldErrNoRegistration;
    }
    GiveUpConnecting();
    return 0;
  }
  if (server_disconnected_) {
    StatusLineNumber(IDS_SERVER_CONNECT_FAILED, 124);
    if (reconnect_count_ < kTovMaxReconnects) {
      TraceLog(env_, 2, TRACE_AGENT, "TovPaldState - Disconnected from server - reconnecting");
      ConnectToServer();
      last_error_ = TovPaldErrServerLost;
      ++reconnect_count_;
      return TovPaldErrServerLost;
    }
    GiveUpConnecting();
  }
  return 0;
}

// Sends the next message, or closes the link when nothing is left to do. A pending receive,
// calendar work, always-connect or the cradle keeps it open, though a requested power-off cancels
// the last two.
int TovPaldState::TovPaldStateConnected() {
  if (!CheckConnection()) return 0;
  // A message kept from a closed connection is sent whatever the queue says.
  if (!TovController_CountSendMessages(&queue_, host_, store_, false) && !sending_) {
    send_pending_ = false;
    poll_pending_ = false;
    const bool docked = DockedNow();
    TraceLog(env_, 5, TRACE_AGENT, "flags are %d %d %d %d", always_connect_, send_pending_, receive_pending_, docked);
    const bool calendar_busy = store_ && (store_->IsCalendarSyncExpected() || store_->IsCalendarSyncRunning());
    if (!receive_pending_ && (power_off_requested_ || !(always_connect_ || docked)) && !calendar_busy) {
      TraceLog(env_, 3, TRACE_AGENT, "closing down communications - no activity");
      CloseIP();
    }
  } else {
    send_pending_ = true;
    TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - sending message due to active send event");
    const int rc = SendNextMessage();
    if (rc == 0) {
      state_ = TovPaldStWaitSendAck;
    } else if (rc != 2002) {
      TraceLog(env_, 1, TRACE_AGENT, "TovPaldState - error sending LUM message - err (%d)", rc);
      return rc;
    }
  }
  TovPaldSendKeepalive();
  return 0;
}

int TovPaldState::TovPaldStateWaitSendAck() {
  TraceLog(env_, 6, TRACE_AGENT, "TovPaldState - TovPaldStateWaitSendAck Clock %d", static_cast<int>(Now()));
  CheckConnection();
  // The state is tested again because CheckConnection may have closed or reconnected, and the old
  // acknowledgement deadline then no longer applies.
  if (state_ == TovPaldStWaitSendAck && Passed(ack_deadline_)) {
    StatusLine(IDS_NO_ACK_CLOSING);
    TraceLog(env_, 2, TRACE_AGENT, "TovPaldState - Timed out trying to send data closing communications.");
    CloseIP();
  }
  return 0;
}

int TovPaldState::TovPaldStateWaitSendComplete() {
  // While connecting, server_connected_ can still be false, and CheckConnection would take that
  // for a lost server and register again.
  if (saved_state_ != TovPaldStConnecting) CheckConnection();
  return 0;
}

int TovPaldState::TovPaldStateClosingIP() {
  const ConnectionManagerState link = LinkState();
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - Transport state (%s)", LinkStateName(link));
  // Both are needed: the link must report itself down and the waiting time must be over, so a link
  // that goes down at once still waits.
  if (link == CONNECTION_MANAGER_NOT_CONNECTED && Passed(closing_deadline_)) state_ = TovPaldStIdle;
  return 0;
}

int TovPaldState::TovPaldStatePowerOnDelay() {
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldStatePowerOnDelay %d", power_on_counter_);
  // The delay counts calls, not time. With PowerOnDelay at 3 the calls see 0, 1, 2 and 3, and the
  // fourth ends it.
  const int32_t before = power_on_counter_++;
  if (settings_ && before >= settings_->PowerOnDelay) {
    TraceLog(env_, 3, TRACE_AGENT, "TovPaldStatePowerOnDelay - re-activating");
    power_on_counter_ = 0;
    if (LinkState() == CONNECTION_MANAGER_NOT_CONNECTED && !comms_) {
      state_ = TovPaldStIdle;
    } else {
      // Called here as well because CloseIP returns before its own Disconnect if the host reports
      // another power-on.
      if (connection_) connection_->Disconnect();
      CloseIP();
    }
  }
  return 0;
}

// Left only when an enable event has cleared suspended_; from idle, the normal rules decide
// whether to connect.
int TovPaldState::TovPaldStateSuspended() {
  if (!suspended_) {
    TraceLog(env_, 3, TRACE_AGENT, "TovPaldState - enabled..");
    state_ = TovPaldStIdle;
  }
  return 0;
}
