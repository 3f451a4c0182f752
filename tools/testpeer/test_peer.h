// The test peer: a server stand-in on the project's own transport (its
// passive end). It listens on loopback only, registers the device, pushes
// payloads one at a time (stop and wait), acknowledges by a policy, sends
// keepalives on a period, honours no-resend or not, and reports every event
// as one JSON line.
//
// Script (one directive a line, '#' starts a comment):
//   push file <path>       the file's bytes (a wire message), relative to
//                          the script's folder
//   push text <text>       the rest of the line
//   push hex <hex>         bytes in hex
//   push mail <subject>    a NewMail wire message with that subject (its id:
//                          the push's number, from 1)
//   push mail [--size <bytes>] <id> <subject>
//                          a NewMail with the server mail id <id> (a whole
//                          decimal number) and a body of <bytes> bytes
//   push delete <id>       DeleteMail of the server mail id
//   push read <id>         MarkReadMail of the server mail id
//   push setting <name> <value>
//                          a UserSetting with one property
//   push key <32 hex> <sequence>
//                          SetEncryptionKey; once the device acknowledges it,
//                          the peer uses that key and sequence number from the
//                          next connection on (the link's own key stays)
//   close                  close the link once the pushes before it are
//                          acknowledged; the next push goes on the next
//                          connection
//   ack all                acknowledge every data packet (the default)
//   ack withhold <n>       leave the n-th data packet (1-based, counted over
//                          the whole run) unacknowledged
//   ack close-after <n>    leave the n-th unacknowledged and close the link
//   keepalive <ms>         send a keepalive every ms while connected (0: none)
//   noresend honour|ignore on a register no-resend, drop (honour) or resend
//                          (ignore) the push the device left unacknowledged
//   sendack withhold <n>   leave the n-th mail the device sends (SendMail,
//                          NewMeetingRequest, MeetingResponse, MeetingCancel;
//                          1-based over the whole run) without its SendAck
//
// Every such mail that the peer acknowledges is answered, by default, with a
// SendAck carrying the mail's send id, queued after the pushes queued so
// far; with nothing in flight it leaves just ahead of the mail's
// acknowledgement, since the device closes a link it has nothing more for.
//
// Not thread-safe: everything runs on the event loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/platform_context.h"
#include "transport/tov_comms.h"

enum class TestPeerAckPolicy { kAll, kWithhold, kCloseAfter };

struct TestPeerScript {
  std::vector<std::vector<uint8_t>> pushes;
  TestPeerAckPolicy ack = TestPeerAckPolicy::kAll;
  int ack_n = 0;
  int keepalive_ms = 0;
  bool honour_no_resend = true;
  // The push indexes before which the link is closed (each once).
  std::vector<size_t> close_before;
  // SetEncryptionKey pushes: the key and sequence the peer takes up once the
  // push at that index is acknowledged.
  struct KeyChange {
    size_t push;
    uint8_t key[16];
    uint32_t sequence;
  };
  std::vector<KeyChange> key_changes;
  int sendack_withhold = 0;  // 0: answer every sent mail
};

struct TestPeerOptions {
  int port = 0;              // 0: a free port of the loopback address
  std::string own_address;   // the server's: sent as abzFrom
  std::string peer_address;  // the device's: sent as abzTo, expected as abzFrom
  std::string user;
  uint8_t key[16] = {};
  uint32_t sequence = 0;
  // Keep every payload received (received()) and every event line (lines())
  // for a test's checks. Off, the peer keeps counts only and the lines go to
  // the sink alone, so a long run does not grow.
  bool keep_history = false;
};

// Runs the event loop in its blocking form, so an idle loop sleeps in the
// network wait, until stop() holds or the monotonic end_ms (0: none) passes.
// Each slice lasts at most kTestPeerSliceMs, so that a flag set by a signal
// handler is seen soon; a callback that changes what stop() reads calls
// KivUnblock to have it read at once.
constexpr uint32_t kTestPeerSliceMs = 200;
void RunTestPeerLoop(KivEnvironment* env, uint64_t end_ms, const std::function<bool()>& stop);

// False with a reason for a line it does not understand or a file it cannot
// read.
bool ParseTestPeerScript(const std::string& text, const std::string& base_dir, TestPeerScript* out,
                         std::string* error);
bool ParseHexBytes(const std::string& hex, std::vector<uint8_t>* out);
// A whole decimal number from min to max: no sign it does not allow, no
// blanks, no trailing text, never wrapped.
bool ParseWholeNumber(const std::string& text, long long min, long long max, long long* out);
bool ParseHexKey(const std::string& hex, uint8_t key[16]);

// JSON helpers shared with the device side of the demo.
std::string JsonText(const std::string& text);
// The wire message type of a payload ("LUMm" after the type byte), or -1.
int PayloadMessageType(const uint8_t* data, size_t length);
// The type name of the wire message a payload holds, read by the message
// factory; empty when it holds none.
std::string PayloadMessageName(const uint8_t* data, size_t length);
// A version-6 mail message (NewMail, SendMail) in the wire form.
std::vector<uint8_t> BuildMailMessage(int type, int32_t mail_id, const std::string& subject,
                                      const std::string& body);
// The send id of a mail the device sends (SendMail or a meeting message);
// false for any other payload.
bool PayloadSendId(const uint8_t* data, size_t length, int32_t* send_id);
// A version-6 SendAck for that send id in the wire form.
std::vector<uint8_t> BuildSendAck(int32_t send_id);
// Version-6 messages the peer pushes, in the wire form (empty on failure).
std::vector<uint8_t> BuildModifyMessage(int type, int32_t id);
std::vector<uint8_t> BuildSettingMessage(const std::string& name, const std::string& value);
std::vector<uint8_t> BuildKeyMessage(const uint8_t key[16], int32_t sequence);
// The ",\"type\":..,\"message\":..,\"bytes\":.." fields of an event line,
// then what identifies the message: "mail_id" and "subject" of a mail,
// "id" of a modify or SendAck message, "names" of a settings message and
// "sequence" of a key message (never the key).
std::string PayloadFields(const uint8_t* data, size_t length);
// The unread bytes of an event record, in place (null and 0 when it carries
// no data), and as a copy.
const uint8_t* RecordBytes(const KivRecord* record, size_t* length);
std::vector<uint8_t> RecordPayload(const KivRecord* record);

class TestPeer {
 public:
  TestPeer(KivEnvironment* env, const TestPeerOptions& options, const TestPeerScript& script);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Creates the passive transport and its listener. 0 or the transport's code.
  int Start();
  int port() const { return port_; }

  // Every event line goes here (and into lines() with keep_history).
  void SetSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  const std::vector<std::string>& lines() const { return lines_; }

  // What the peer saw, for tests.
  struct Registration {
    uint32_t opcode;
    uint32_t sequence;
    std::string from;
    std::string user;
  };
  const std::vector<Registration>& registrations() const { return registrations_; }
  // The payloads, with keep_history; the count and size always.
  const std::vector<std::vector<uint8_t>>& received() const { return received_; }
  size_t received_count() const { return received_count_; }
  uint64_t received_bytes() const { return received_bytes_; }
  int pushes_acked() const { return pushes_acked_; }
  int pushes_dropped() const { return pushes_dropped_; }
  int keepalives_received() const { return keepalives_received_; }
  int no_more_data_sent() const { return no_more_data_sent_; }
  int connections() const { return connections_; }
  int closes() const { return closes_; }
  int acks_sent() const { return acks_sent_; }
  int keys_taken_up() const { return keys_taken_up_; }
  // Sent mails answered with a SendAck (queued), and left without one.
  int sendacks_queued() const { return sendacks_queued_; }
  int sendacks_withheld() const { return sendacks_withheld_; }
  const std::vector<uint32_t>& recv_errors() const { return recv_errors_; }
  bool connected() const { return connected_; }
  // Every push is acknowledged or dropped.
  bool done_pushing() const { return next_push_ >= script_.pushes.size() && !in_flight_; }
  TovComms* transport() { return comms_; }

 private:
  static int OnEvent(KivEnvironment* env, KivRecord* record);
  static int OnKeepaliveTimer(KivEnvironment* env, KivRecord* record);
  void Handle(KivRecord* record);
  void Emit(const std::string& json);
  void PushNext();
  void OnRegister(uint32_t opcode);
  void OnData(KivRecord* record, bool acknowledged);
  void StartKeepalives();
  void OnPushAcked();
  bool CloseBeforeNext();
  void AnswerSentMail(const uint8_t* data, size_t length);

  KivEnvironment* env_;
  TestPeerOptions options_;
  TestPeerScript script_;
  TovComms* comms_ = nullptr;
  KivRecord* keepalive_timer_ = nullptr;
  int port_ = 0;
  std::function<void(const std::string&)> sink_;
  std::vector<std::string> lines_;

  size_t next_push_ = 0;
  bool in_flight_ = false;
  bool connected_ = false;
  int data_count_ = 0;
  std::vector<Registration> registrations_;
  std::vector<std::vector<uint8_t>> received_;
  size_t received_count_ = 0;
  uint64_t received_bytes_ = 0;
  int pushes_acked_ = 0;
  int pushes_dropped_ = 0;
  int keepalives_received_ = 0;
  int no_more_data_sent_ = 0;
  int connections_ = 0;
  int closes_ = 0;
  int acks_sent_ = 0;
  int mails_received_ = 0;
  int sendacks_queued_ = 0;
  int sendacks_withheld_ = 0;
  std::vector<uint32_t> recv_errors_;
  // A key acknowledged by the device, for the next connection.
  bool key_pending_ = false;
  uint8_t pending_key_[16] = {};
  uint32_t pending_sequence_ = 0;
  int keys_taken_up_ = 0;
  std::vector<size_t> closed_before_;
};
