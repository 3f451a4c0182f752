// TovPaldState: the connection state machine. It decides when the data link
// comes up, opens the server connection, registers, sends, waits, keeps the
// link alive, lets the device sleep or power off, and closes again; its
// second half (controller/roads.cc) applies every received message and
// sends every queued one.
//
// States (GetState): Idle 0, GettingIP 1, Connecting 2, Connected 3,
// WaitSendAck 4, WaitSendComplete 5, ClosingIP 6, PowerOnDelay 7,
// Suspended 8.
//
// Transitions:
//   Idle -> GettingIP        a trigger (send, poll, always connect, docked,
//                            an existing link), the 300 s attempt window
//                            open, link settings, provisioned when docked,
//                            and the connection object's Connect true
//   GettingIP -> Connecting  link up, transport object opened, connect sent
//   Connecting -> Connected  registration acknowledged
//   Connecting -> Connecting no acknowledgement in 20 s or server gone:
//                            at most 3 retries, then the server-address
//                            fallback and CloseIP
//   Connected -> WaitSendAck a message sent
//   WaitSendAck -> Connected its acknowledgement received
//   any -> WaitSendComplete  a data packet received, applied and our
//                            acknowledgement queued; back to the state
//                            before the first of them once every
//                            acknowledgement queued is written
//   ClosingIP -> Idle        link state 0 and 30 s after CloseIP
//   any but Suspended -> PowerOnDelay  a power-on; Idle again after
//                            PowerOnDelay + 1 steps
//   any -> Suspended -> Idle suspend; enable and the next step
// CloseIP leads from every state to ClosingIP, or to Idle when docked.
//
// One step (ProcessState), in order: log the state; power off when it was
// asked for and is allowed; keep the device awake unless it may sleep; enter
// PowerOnDelay on a reported power-on; run the current state's handler.
// Handlers never wait: every wait is a deadline checked on a later step.
// Deadlines and timers carry a "set" flag, so a deadline that falls on tick
// 0 at the 32-bit wrap is still a deadline.
//
// Ownership: the state machine owns the connection object (made by the
// constructor, or handed to it), the transport object (TovComms, made by
// each OpenComms, deleted by CloseIP, suspend and the destructor), the send
// buffer and the message being sent (kept until its acknowledgement, and
// sent again on the next connection when the link went first). Settings,
// host and mail store are not owned and outlive it.
//
// Events (PostEvent) change flags only and never run a handler. They come
// from the controller's window thread alone: timer 1 (SendMessage,
// PowerOn), the window's messages (SendMessage, Poll, PowerOn), the menu and
// the security lock (Enable, Suspend, Poll), the poll schedule
// (StopPowerOff, AllowPowerOff), the mail store (InboxSyncDone,
// OutboxSyncDone) and the controller (CalendarSyncDone). Transport events
// arrive through the record callback inside the event-loop slice on the same
// thread; nothing is locked.
#pragma once

#include <cstdint>

#include "controller/outgoing_queue.h"
#include "interfaces/pald_host.h"
#include "interfaces/store_port.h"
#include "interfaces/transport_settings.h"
#include "messages/message.h"
#include "transport/connection_manager.h"
#include "transport/platform_context.h"
#include "transport/tov_comms.h"

enum TovPaldStateId : int32_t {
  TovPaldStIdle = 0,
  TovPaldStGettingIP = 1,
  TovPaldStConnecting = 2,
  TovPaldStConnected = 3,
  TovPaldStWaitSendAck = 4,
  TovPaldStWaitSendComplete = 5,
  TovPaldStClosingIP = 6,
  TovPaldStPowerOnDelay = 7,
  TovPaldStSuspended = 8,
};

enum TovPaldEventId : int32_t {
  TovPaldEvSendMessage = 0,
  TovPaldEvPoll = 1,
  TovPaldEvEnable = 2,
  TovPaldEvStopPowerOff = 3,
  TovPaldEvAllowPowerOff = 4,
  TovPaldEvTimeout = 5,
  TovPaldEvInboxSyncDone = 6,
  TovPaldEvOutboxSyncDone = 7,
  TovPaldEvCalendarSyncDone = 8,
  TovPaldEvSuspend = 9,
  TovPaldEvPowerOn = 10,
};

enum TovPaldLastError : int32_t {
  TovPaldErrNone = 0,
  TovPaldErrNoLink = 121,           // link or server connection not started
  TovPaldErrServerLost = 122,       // server connection lost, retrying
  TovPaldErrNoRegistration = 123,   // no registration ack in 20 s, retrying
  TovPaldErrLinkTimeout = 124,      // the link did not come up in time
  TovPaldErrTransportFailed = 126,  // the transport object could not be set up
};

// Limits of the machine, in ms.
constexpr uint32_t kTovAttemptWindowMs = 300000;
constexpr uint32_t kTovGetIpAlwaysMs = 180000;
constexpr uint32_t kTovGetIpMs = 360000;
constexpr uint32_t kTovConnectMs = 20000;
constexpr uint32_t kTovClosingMs = 30000;
constexpr uint32_t kTovPowerOffHoldMs = 10000;
constexpr int kTovMaxReconnects = 3;
constexpr int32_t kTovListenPort = 7171;
constexpr int32_t kTovSendBufferStart = 1024;
// A received message this large or larger that could not be allocated is
// dropped; below it, the link stays and the server sends it again.
constexpr uint32_t kTovLargestKeptMessage = 20480;

// Hands a received message to the mail store (which may take *message over,
// clearing it); the store's result. host is the store's for its boxes.
bool TovController_ProcessLUMMessage(NuvLUMMessage **message, TovPaldHost *host, TovPaldMailStore *store, bool docked,
                                     bool *new_mail);

// A tick that may be unset; TovPaldState's deadlines and timers.
struct TovDeadline {
  bool set = false;
  uint32_t tick = 0;
};

class TovPaldState {
 public:
  // Makes the connection object the OS version calls for.
  explicit TovPaldState(KivEnvironment *env);
  // Takes over connection (may be null), for a caller that chose it.
  TovPaldState(KivEnvironment *env, ConnectionManager *connection);
  ~TovPaldState();
  TovPaldState(const TovPaldState &) = delete;
  TovPaldState &operator=(const TovPaldState &) = delete;

  int SetSettings(TovTransportSettings *settings);
  void SetMailStore(TovPaldMailStore *store) { store_ = store; }
  void SetHost(TovPaldHost *host) { host_ = host; }
  // 0 or 2006.
  int Init();
  void PostEvent(TovPaldEventId event);
  // One step; the handler's status.
  int ProcessState();

  TovPaldStateId GetState() const { return state_; }
  bool IsDocked();
  TovPaldLastError GetLastErrorCode() const { return last_error_; }
  void ClearLastErrorCode() { last_error_ = TovPaldErrNone; }
  bool IsSyncIncomplete();
  bool IsTransportActive() const { return state_ >= TovPaldStGettingIP && state_ <= TovPaldStWaitSendComplete; }
  // The 300 s window of connection attempts has begun and not yet passed.
  bool IsAttemptWindowOpen() const;
  bool CanPowerOff();
  bool CanSleep();
  // 1 when the device powered off at once.
  int PowerOffSoon();
  void CancelPowerOffSoon();
  // Set by the controller when the settings change with calendar sync on.
  void SetStartCalendarSync() { start_calendar_sync_ = true; }

  // The outgoing queue's state (the file being sent).
  TovQueueState *queue() { return &queue_; }

  static const char *StateName(int32_t state);
  static const char *EventName(int32_t event);
  static const char *LinkStateName(int32_t state);

  // What tests observe.
  TovComms *transport() const { return comms_; }
  bool no_resend() const { return no_resend_; }
  int32_t saved_state() const { return saved_state_; }
  int32_t send_buffer_capacity() const { return buffer_capacity_; }
  const NuvLUMMessage *message_being_sent() const { return sending_; }
  TovDeadline ack_deadline() const { return ack_deadline_; }
  int reconnect_count() const { return reconnect_count_; }
  bool receive_pending() const { return receive_pending_; }

  // The transport's record callback (its user context is the machine).
  static int CommsRecordCallback(KivEnvironment *env, KivRecord *record);

 private:
  uint32_t Now() const;
  bool Passed(const TovDeadline &d) const;
  void SetDeadline(TovDeadline *d, uint32_t ms);
  ConnectionManagerState LinkState();
  bool DockedNow();

  void StatusLine(uint32_t id);
  void StatusLineNumber(uint32_t id, int32_t number);
  void StatusLineTitle(uint32_t id);
  void Box(uint32_t id, uint32_t flags);
  void SyncComplete();

  int TovPaldStateIdle();
  int TovPaldStateGettingIP();
  int TovPaldStateConnecting();
  int TovPaldStateConnected();
  int TovPaldStateWaitSendAck();
  int TovPaldStateWaitSendComplete();
  int TovPaldStateClosingIP();
  int TovPaldStatePowerOnDelay();
  int TovPaldStateSuspended();

  void PowerOnDelay();
  void ExtendPowerOffTimer(uint32_t ms);
  void ResetKeepaliveTimer();
  void TovPaldSendKeepalive();
  bool IsProvisioned() const;
  bool HasLinkSettings() const;
  void UpdateProvisioningState();
  int OpenComms(bool docked);
  void DeleteComms();
  int ConnectToServer();
  void CloseIP();
  bool CheckConnection();
  void ServerAddressFallback();
  void GiveUpConnecting();

  // The roads (roads.cc).
  void Comms_Callback(KivRecord *record);
  int ReceiveLUMMessage(const uint8_t *data, int32_t length, uint32_t code);
  int DispatchLUMMessage(NuvLUMMessage **message);
  int SendNextMessage();
  void TovPaldProcessTransportError(const KivRecord *record);
  void ExtendAckDeadline(int64_t ms);

  KivEnvironment *env_;
  TovPaldStateId state_ = TovPaldStIdle;
  int32_t saved_state_ = TovPaldStIdle;
  int acks_to_write_ = 0;  // our acknowledgements queued and not yet written
  bool no_resend_ = false;
  bool connect_used_no_resend_ = false;
  bool send_pending_ = false;
  bool receive_pending_ = false;
  bool poll_pending_ = false;
  bool suspended_ = false;
  bool stop_power_off_ = false;
  bool server_connected_ = false;
  bool server_disconnected_ = false;
  bool inbox_done_ = false;
  bool outbox_done_ = false;
  bool calendar_done_ = false;
  bool docked_connection_ = false;
  TovDeadline connect_deadline_;
  TovDeadline ack_deadline_;
  TovDeadline get_ip_deadline_;
  TovDeadline closing_deadline_;
  TovDeadline power_off_timer_;
  int reconnect_count_ = 0;
  TovDeadline attempt_window_;
  int32_t power_on_counter_ = 0;
  TovDeadline keepalive_due_;
  bool always_connect_ = true;
  bool power_off_requested_ = false;
  bool start_calendar_sync_ = false;
  TovComms *comms_ = nullptr;
  uint8_t *buffer_ = nullptr;
  int32_t buffer_capacity_ = 0;
  NuvLUMMessage *sending_ = nullptr;
  TovTransportSettings *settings_ = nullptr;
  TovPaldHost *host_ = nullptr;
  TovPaldMailStore *store_ = nullptr;
  ConnectionManager *connection_ = nullptr;
  TovPaldLastError last_error_ = TovPaldErrNone;
  TovQueueState queue_;
};
