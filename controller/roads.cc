// The receive and send roads of TovPaldState: every transport event, every
// received message (applied, then acknowledged), the message being sent, and
// the transport's receive errors.
#include <cstring>
#include <new>

#include "controller/resource_ids.h"
#include "controller/state_machine.h"
#include "foundation/stream.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "messages/message_classes.h"
#include "transport/event_loop.h"

namespace {

// Icon for boxes about memory failures and oversized messages; dropped or corrupt messages use the
// information icon.
constexpr uint32_t kBoxStop = 0x10;
constexpr uint32_t kBoxInformation = 0x40;
constexpr int64_t kLongestWaitMs = INT32_MAX;

// Bounds a wait on both sides. At 20 ms a byte, a length of 200,000,000 gives 4,000,000,000 ms,
// which is cut to 2,147,483,647.
int64_t Clamp(int64_t ms) {
  if (ms > kLongestWaitMs) return kLongestWaitMs;
  if (ms < -kLongestWaitMs) return -kLongestWaitMs;
  return ms;
}

}  // namespace

// The message goes in by pointer to pointer because ReceiveLUMMessage deletes whatever pointer is
// left after the call: a store that keeps the message must set it to null. new_mail is cleared
// first so that it is defined even without a store, a case that counts as a failure.
bool TovController_ProcessLUMMessage(NuvLUMMessage **message, TovPaldHost *host, TovPaldMailStore *store, bool docked,
                                     bool *new_mail) {
  (void)host;
  *new_mail = false;
  return store && store->ProcessLUMMessage(message, docked, new_mail);
}

// The transport's entry point. The record is freed here whether or not an object handled it, so
// nothing may hold on to record->data after Comms_Callback returns.
int TovPaldState::CommsRecordCallback(KivEnvironment *env, KivRecord *record) {
  if (TovPaldState *self = static_cast<TovPaldState *>(record->user_context)) self->Comms_Callback(record);
  KivRecordFree(env, record);
  return 0;
}

// Adds ms to what is left of the running deadline, or starts one from now. At tick 1000 with a
// deadline of 1500, adding 200 gives 1700; with a deadline of 900, already past, it gives 1100.
void TovPaldState::ExtendAckDeadline(int64_t ms) {
  // In 64 bits and at most 2^31-1 ms from now, so that a large rate or
  // length cannot wrap the deadline into the past.
  const uint32_t now = Now();
  // Unsigned subtraction read as signed survives the tick counter's wrap: a deadline of 10 at tick
  // 0xFFFFFFF6 leaves 20 ms, not a huge negative number.
  const int64_t left = ack_deadline_.set ? static_cast<int32_t>(ack_deadline_.tick - now) : 0;
  ack_deadline_.set = true;
  ack_deadline_.tick = now + static_cast<uint32_t>(Clamp(left + ms));
}

// Turns a transport event into changes of state_, the connection flags and the deadline. The
// record still belongs to CommsRecordCallback, so the cases below read it but do not free it.
void TovPaldState::Comms_Callback(KivRecord *record) {
  TraceLog(env_, 8, TRACE_AGENT, "Tov - comms callback called");
  KivUnblock(env_);
  TraceLog(env_, 8, TRACE_AGENT, "Tov - comms callback locked object");
  switch (record->code) {
    case TRANSPORT_HEADER_RECEIVED: {
      const int64_t length = static_cast<int64_t>(record->extra);
      TraceLog(env_, 6, TRACE_AGENT, "Tov - Header received size %d", static_cast<int>(length));
      const int64_t rate = settings_ ? settings_->SendDataRate : 0;
      // An announced message will occupy the line, so the wait for our own acknowledgement grows
      // by its expected time: 1500 bytes at 20 ms a byte add 30,000 ms. Without settings the rate
      // is 0 and nothing is added.
      ExtendAckDeadline(rate * length);
      TraceLog(env_, 6, TRACE_AGENT, "TovPaldState - updated timeout clock value to %u, Clock %u", ack_deadline_.tick,
               Now());
      break;
    }
    case TRANSPORT_DATA_RECEIVED:
    case TRANSPORT_DATA_NOACK_RECEIVED: {
      TraceLog(env_, 5, TRACE_AGENT, "Tov - RECEIVE new message (callback)");
      // The payload lies between read_offset and end_offset. A record without data gives null and
      // 0, which ReceiveLUMMessage turns into status 2002.
      const uint8_t *data = record->data ? record->data + record->read_offset : nullptr;
      const int32_t length = record->data ? record->end_offset - record->read_offset : 0;
      ReceiveLUMMessage(data, length, record->code);
      break;
    }
    case TRANSPORT_ACK_RECEIVED:
      TraceLog(env_, 5, TRACE_AGENT, "Tov - SEND complete (callback)");
      // An acknowledgement with nothing in flight (one repeated after a
      // reconnect) must not release the next Outbox mail or queued file.
      if (!sending_) {
        TraceLog(env_, 2, TRACE_AGENT, "Tov - acknowledgement without a message being sent, ignored");
        break;
      }
      SendComplete(&queue_, host_, store_);
      // The acknowledgement can arrive while one of ours is still being written. Then state_ is
      // TovPaldStWaitSendComplete and the wait for it sits in saved_state_, so that one is changed
      // instead; otherwise TRANSPORT_ACK_SENT would return to waiting for something that has
      // already come.
      if (state_ == TovPaldStWaitSendAck) {
        StatusLine(IDS_SEND_ACKNOWLEDGED);
        state_ = TovPaldStConnected;
      } else if (state_ == TovPaldStWaitSendComplete && saved_state_ == TovPaldStWaitSendAck) {
        StatusLine(IDS_SEND_ACKNOWLEDGED);
        saved_state_ = TovPaldStConnected;
      }
      TraceLog(env_, 5, TRACE_AGENT, "Comms_Callback: Deleting sent LUM Message");
      delete sending_;
      // A null sending_ lets SendNextMessage fetch the next message; until then it sends the same
      // one again.
      sending_ = nullptr;
      break;
    case TRANSPORT_CONNECTED:
      TraceLog(env_, 3, TRACE_AGENT, "Tov - CONNECT (callback)");
      server_connected_ = true;
      // The server has taken the no-resend registration.
      if (connect_used_no_resend_) no_resend_ = false;
      // Cleared on every connect, so the mark speaks for one connection attempt. A no_resend_ set
      // after that attempt began therefore stays for the next one.
      connect_used_no_resend_ = false;
      break;
    case TRANSPORT_DISCONNECTED:
      TraceLog(env_, 3, TRACE_AGENT, "Tov - DISCONNECT (callback)");
      StatusLineTitle(IDS_SERVER_DISCONNECTED);
      // sending_ is left alone: a message not yet acknowledged is sent again by SendNextMessage
      // later.
      server_disconnected_ = true;
      server_connected_ = false;
      break;
    case TRANSPORT_NO_MORE_DATA:
      TraceLog(env_, 3, TRACE_AGENT, "Tov - NO_MORE_DATA (callback)");
      receive_pending_ = false;
      break;
    case TRANSPORT_ACK_SENT:
      TraceLog(env_, 5, TRACE_AGENT, "Tov - SEND ack complete (callback)");
      // Pairs with the increment in ReceiveLUMMessage. With two packets received close together
      // the count is 2; the first event leaves 1 and the state waits on, the second reaches 0 and
      // restores saved_state_.
      if (acks_to_write_ > 0) --acks_to_write_;
      if (state_ == TovPaldStWaitSendComplete && acks_to_write_ == 0)
        state_ = static_cast<TovPaldStateId>(saved_state_);
      break;
    case TRANSPORT_RECV_ERROR:
      TraceLog(env_, 2, TRACE_AGENT, "Tov - Transport recv error (callback)");
      TovPaldProcessTransportError(record);
      break;
    default: break;
  }
}

// Works in a fixed order: parse and check, apply through DispatchLUMMessage, acknowledge or
// refuse, then take over a new key or new targets. Returns 0 or the status of the step that
// failed.
int TovPaldState::ReceiveLUMMessage(const uint8_t *data, int32_t length, uint32_t code) {
  int status = 0;
  NuvLUMMessage *message = nullptr;
  if (data && length > 0) {
    NuvBufferStream stream(static_cast<const void *>(data), length);
    message = NuvLUMMessage::Deserialize(stream, &status);
  } else {
    status = 2002;
  }
  // Key, sequence and retarget are noted before dispatch because the store may take the message
  // away. They take effect after the acknowledgement has been handed to the transport, and not at
  // all if dispatch fails.
  bool have_key = false;
  uint8_t key[kSettingsKeyBytes] = {};
  int32_t sequence = 0;
  bool retarget = false;
  if (message) {
    TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - Recieved LUM Message");
    message->Log(5);
    if (message->version != kNuvLUMCurrentVersion) {
      TraceLog(env_, 2, TRACE_AGENT, "Received unsupported LUM version. Expected %d, received %d",
               kNuvLUMCurrentVersion, message->version);
      // 2004 skips dispatch but is acknowledged below like a good message, without a box.
      status = 2004;
    } else if (message->type == SetEncryptionKey) {
      NuvLUMEncryptionMessage *m = static_cast<NuvLUMEncryptionMessage *>(message);
      // The exact size check also keeps the copy below within both buffers. A key is accepted
      // while docked and refused otherwise.
      if (m->key.size() != kSettingsKeyBytes) {
        TraceLog(env_, 1, TRACE_AGENT, "Invalid SetEncryptionKey message received");
        status = 2002;
      } else if (!IsDocked()) {
        TraceLog(env_, 1, TRACE_AGENT,
                 "TovPaldState: Error SetEncryptionKey message received when "
                 "not docked");
        status = 2002;
      } else {
        std::memcpy(key, m->key.data(), kSettingsKeyBytes);
        sequence = m->sequence;
        have_key = true;
      }
    } else if (message->type == Provisioning) {
      retarget = true;
    }
    // Accepted key and provisioning messages pass through the store too; one refused above does
    // not.
    if (status == 0) status = DispatchLUMMessage(&message);
    delete message;
  }

  if (status == 0 || status == 2004) {
    // Packets of the no-acknowledgement kind are applied without changing the state or the count.
    if (code == TRANSPORT_DATA_RECEIVED && comms_) {
      TovComms_SendAck(comms_);
      ResetKeepaliveTimer();
      // A second packet before the first acknowledgement is written keeps
      // the state to return to.
      if (state_ != TovPaldStWaitSendComplete) {
        saved_state_ = state_;
        state_ = TovPaldStWaitSendComplete;
      }
      ++acks_to_write_;
    }
  } else {
    Box(IDS_RECEIVED_NOT_PROCESSED, kBoxInformation);
    // No acknowledgement goes out for a message that could not be used. The connection is dropped
    // and no_resend_ asks the next connect to register without resending, or the same message
    // could come back and fail again.
    if (code == TRANSPORT_DATA_RECEIVED) {
      CloseIP();
      no_resend_ = true;
    }
  }

  // The settings block must hold the new key and number before the host is told, because
  // StoreKeyAndSequence writes them to the registry from there.
  if (status == 0 && have_key && settings_) {
    std::memcpy(settings_->EncryptionKey, key, kSettingsKeyBytes);
    settings_->SequenceNumber = static_cast<uint32_t>(sequence);
    if (host_) host_->StoreKeyAndSequence();
    TraceLog(env_, 3, TRACE_AGENT, "TovPaldState: Set encryption key");
    StatusLine(IDS_NEW_KEY_STORED);
  }
  std::memset(key, 0, sizeof key);
  // The transport was given its targets earlier and must be told of the ones now in the settings.
  // A failure here is returned although the message has already been acknowledged.
  if (status == 0 && retarget && comms_ && settings_) {
    status = TovComms_SetTcpTargetParameters(comms_, settings_->LocalAddress, settings_->EnterpriseAddress,
                                             settings_->DesktopAddress, settings_->ServerIpAddress,
                                             settings_->ServerPort, kTovListenPort, this);
  }
  return status;
}

// Applies one checked message and shows what arrived. The type is read first because the pointer
// may be null after the store has run. Types without a case of their own return early and raise no
// new-mail notice.
int TovPaldState::DispatchLUMMessage(NuvLUMMessage **message) {
  const int type = (*message)->type;
  const bool docked = IsDocked();
  bool new_mail = false;
  if (!TovController_ProcessLUMMessage(message, host_, store_, docked, &new_mail)) {
    TraceLog(env_, 1, TRACE_AGENT, "Error processing LUM Message");
    return 2002;
  }
  switch (type) {
    case NewMail:
    case NewMeetingRequest:
      if (new_mail) StatusLine(IDS_NEW_MAIL_RECEIVED);
      break;
    case NewAppointment: StatusLine(IDS_NEW_APPOINTMENT_RECEIVED); break;
    case UpdateAppointment: StatusLine(IDS_UPDATE_APPOINTMENT_RECEIVED); break;
    default: StatusLine(IDS_OTHER_RECEIVED); return 0;
  }
  if (new_mail && host_) host_->NotifyNewMail();
  return 0;
}

// Sends sending_, fetching a message first if there is none, and starts the wait for its
// acknowledgement. On failure sending_ is kept, so the next call tries the same message instead of
// taking another from the queue.
int TovPaldState::SendNextMessage() {
  if (!sending_) {
    NuvLUMMessage *next = nullptr;
    if (!TovController_GetControlMessage(&queue_, host_, store_, &next)) {
      TraceLog(env_, 2, TRACE_AGENT, "TovPaldState - failed to retrieve a message to send");
      return 2002;
    }
    if (!next) {
      TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - ignoring LUM message");
      return 2002;
    }
    sending_ = next;
  }
  const uint32_t size = sending_->GetMessageSize(kNuvLUMCurrentVersion);
  TraceLog(env_, 5, TRACE_AGENT, "Message size %u", size);
  if (size == 0) return 2002;
  if (static_cast<int64_t>(size) > buffer_capacity_ || !buffer_) {
    TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - allocating more memory for data buffer");
    delete[] buffer_;
    // Zeroed before the allocation, so a failure leaves a null buffer with capacity 0 and the next
    // call allocates afresh.
    buffer_capacity_ = 0;
    buffer_ = new (std::nothrow) uint8_t[size];
    if (!buffer_) {
      TraceLog(env_, 1, TRACE_AGENT, "TovPaldState - failed allocate data buffer");
      return 2006;
    }
    buffer_capacity_ = static_cast<int32_t>(size);
  }
  std::memset(buffer_, 0, 4);
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - Sending LUM Message");
  sending_->Log(5);
  NuvBufferStream stream(static_cast<void *>(buffer_), buffer_capacity_);
  int rc = sending_->Serialize(stream, kNuvLUMCurrentVersion);
  if (rc != 0) {
    TraceLog(env_, 1, TRACE_AGENT, "TovPaldState - failed to Serialize LUM message - err (%d)", rc);
    return rc;
  }
  // The written length, not the capacity, goes to the transport: the buffer is reused and may be
  // larger than this message.
  const int32_t length = stream.position();
  switch (sending_->type) {
    case SendMail: StatusLine(IDS_MAIL_SENT); break;
    case NewAppointment: StatusLine(IDS_NEW_APPOINTMENT_SENT); break;
    default: StatusLine(IDS_OTHER_SENT); break;
  }
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - sending message length %d", length);
  rc = comms_ ? TovComms_SendData(comms_, buffer_, length, 0) : 4007;
  if (rc != 0) {
    TraceLog(env_, 1, TRACE_AGENT, "TovPaldState - failed to send data - err (%d)", rc);
    return rc;
  }
  ResetKeepaliveTimer();
  // A fixed minimum plus time by length: with 60000 ms and 20 ms a byte, 1500 bytes give 90,000
  // ms.
  const int64_t wait =
      Clamp(static_cast<int64_t>(settings_->SendTimeoutMin) + static_cast<int64_t>(settings_->SendDataRate) * length);
  // Without this the new wait would be added to what remained of the previous message's deadline.
  ack_deadline_.set = false;
  ExtendAckDeadline(wait);
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - set send timeout to %lld ms", static_cast<long long>(wait));
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldState - set timeout clock value to %u, Clock %u", ack_deadline_.tick, Now());
  return 0;
}

// Chooses between keeping and giving up a message that failed to arrive. Memory short for a
// message of acceptable size shows a box and nothing more; a read error reconnects to try again;
// an oversized or corrupt message sets no_resend_, and the close at the end makes the next connect
// carry it.
void TovPaldState::TovPaldProcessTransportError(const KivRecord *record) {
  const uint32_t size = static_cast<uint32_t>(record->extra);
  switch (record->status) {
    case 2006:
      TraceLog(env_, 1, TRACE_AGENT, "TovPaldProcessTransportError: Failed to allocate mem - size %u", size);
      if (size <= kTovLargestKeptMessage) {
        Box(IDS_RECEIVED_NO_MEMORY, kBoxStop);
      } else {
        Box(IDS_RECEIVED_TOO_LARGE, kBoxStop);
        TraceLog(env_, 1, TRACE_AGENT,
                 "TovPaldProcessTransportError: Message is too large, wiping out "
                 "message");
        no_resend_ = true;
      }
      break;
    case UT_E_READ:
      TraceLog(env_, 1, TRACE_AGENT,
               "TovPaldProcessTransportError: Failed to read data - size %u, "
               "forcing reconnect and retrying",
               size);
      CloseIP();
      break;
    default:
      Box(IDS_RECEIVED_CORRUPT, kBoxInformation);
      TraceLog(env_, 1, TRACE_AGENT,
               "TovPaldProcessTransportError: Corrupt message received, wiping "
               "out message");
      no_resend_ = true;
      break;
  }
  if (no_resend_ && comms_) CloseIP();
}
