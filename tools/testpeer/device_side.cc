/*
 * Plays the device in an exchange with the test peer: it drives one transport object, keeps a
 * queue of outgoing payloads and turns transport events into JSON lines. Send and the event
 * handler both end in SendNext, which lets one payload out at a time, and an ack removes that
 * payload and starts the next. Transport events come in through OnEvent, which finds the object by
 * the context pointer given in Connect. A payload stays at the front of the queue until its ack,
 * so a lost link costs a resend and not the data.
 */
#include "tools/testpeer/device_side.h"

#include "tools/testpeer/test_peer.h"

DeviceSide::DeviceSide(KivEnvironment* env, const DeviceSideOptions& options) : env_(env), options_(options) {}

DeviceSide::~DeviceSide() { TovComms_Delete(comms_); }

// The transport object is built on the first call and kept for later ones, so a reconnect does not
// set the sequence number back to options_.sequence.
int DeviceSide::Connect(bool no_resend) {
  if (!comms_) {
    int e = TovComms_new(env_, &comms_);
    if (e) return e;
    TovComms_SetCallback(comms_, &DeviceSide::OnEvent);
    TovComms_SetTcpTargetParameters(comms_, options_.own_address.c_str(), options_.peer_address.c_str(),
                                    options_.user.c_str(), options_.host.c_str(), options_.port, 0, this);
    e = TovComms_Initialise(comms_);
    if (e == 0) e = TovComms_SetAesKey(comms_, options_.key);
    if (e) {
      // Clearing comms_ after a failed setup makes the next Connect start from the beginning.
      TovComms_Delete(comms_);
      comms_ = nullptr;
      return e;
    }
    TovComms_SetSequenceNumber(comms_, options_.sequence);
  }
  Emit(std::string("{\"event\":\"connecting\",\"noresend\":") + (no_resend ? "true" : "false") + "}");
  return no_resend ? TovComms_ConnectNoResend(comms_) : TovComms_ConnectTransport(comms_);
}

void DeviceSide::Disconnect() {
  if (!comms_) return;
  TovComms_DisconnectTransport(comms_);
  registered_ = link_up_ = false;
  in_flight_ = false;
  Emit("{\"event\":\"disconnected\"}");
}

// Queues before trying to send, so it may be called before Connect; the payload then waits for
// registration.
void DeviceSide::Send(const std::vector<uint8_t>& payload) {
  outgoing_.push_back(payload);
  SendNext();
}

int DeviceSide::SendKeepalive() {
  int e = TovComms_SendKeepalive(comms_);
  if (e == 0) Emit("{\"event\":\"keepalive_sent\"}");
  return e;
}

int DeviceSide::Count(uint32_t code) const {
  auto it = event_counts_.find(code);
  return it == event_counts_.end() ? 0 : it->second;
}

// Expects an object with at least one member: the opening brace is cut off and replaced, so
// {"event":"x"} becomes {"side":"device","event":"x"}.
void DeviceSide::Emit(const std::string& json) {
  std::string line = "{\"side\":\"device\"," + json.substr(1);
  if (sink_) sink_(line);
  if (options_.keep_history) lines_.push_back(std::move(line));
}

int DeviceSide::OnEvent(KivEnvironment* env, KivRecord* record) {
  static_cast<DeviceSide*>(record->user_context)->Handle(record);
  // The record is freed here, so Handle must copy whatever has to outlive the event.
  KivRecordFree(env, record);
  return 0;
}

void DeviceSide::SendNext() {
  if (!registered_ || in_flight_ || outgoing_.empty()) return;
  const std::vector<uint8_t>& p = outgoing_.front();
  // If the transport refuses the payload, in_flight_ stays false and the payload stays queued; a
  // later Send or registration tries it again.
  if (TovComms_SendData(comms_, p.data(), static_cast<int32_t>(p.size()), UT_OPCODE_DATA) == 0) {
    in_flight_ = true;
    Emit("{\"event\":\"data_sent\"" + PayloadFields(p.data(), p.size()) + "}");
  }
}

void DeviceSide::Handle(KivRecord* record) {
  ++event_counts_[record->code];
  switch (record->code) {
    case TRANSPORT_CONNECTED:
      registered_ = link_up_ = true;
      Emit("{\"event\":\"registered\"}");
      SendNext();
      break;
    case TRANSPORT_DISCONNECTED:
      // What was in flight stays queued and leaves again after a reconnect.
      registered_ = link_up_ = false;
      in_flight_ = false;
      Emit("{\"event\":\"closed\",\"by\":\"peer\"}");
      break;
    case TRANSPORT_ACK_RECEIVED:
      Emit("{\"event\":\"ack_received\"}");
      if (in_flight_) {
        in_flight_ = false;
        // The acknowledged payload must go before SendNext runs, or the same front would be sent
        // twice.
        outgoing_.pop_front();
        ++sends_acked_;
        SendNext();
      }
      break;
    case TRANSPORT_DATA_RECEIVED:
    case TRANSPORT_DATA_NOACK_RECEIVED: {
      size_t length;
      const uint8_t* data = RecordBytes(record, &length);
      ++received_count_;
      if (options_.keep_history) received_.push_back(RecordPayload(record));
      Emit("{\"event\":\"data_received\"" + PayloadFields(data, length) + "}");
      if (record->code == TRANSPORT_DATA_RECEIVED && options_.auto_ack) TovComms_SendAck(comms_);
      break;
    }
    case TRANSPORT_ACK_SENT:
      Emit("{\"event\":\"ack_sent\",\"status\":" + std::to_string(record->status) + "}");
      break;
    case TRANSPORT_NO_MORE_DATA:
      Emit("{\"event\":\"no_more_data\"}");
      break;
    case TRANSPORT_RECV_ERROR:
      recv_errors_.push_back(record->status);
      Emit("{\"event\":\"recv_error\",\"status\":" + std::to_string(record->status) +
           ",\"extra\":" + std::to_string(record->extra) + "}");
      break;
    default:
      break;
  }
}
