/*
 * Acts as the server end of a loopback exchange: it listens, sends scripted payloads one at a
 * time, acknowledges or withholds, and reports events as JSON lines. ParseTestPeerScript turns the
 * script into a list of payloads, with closes and key changes stored as positions in that list.
 * Transport events reach Handle, and registration, acks and received mail all lead to PushNext,
 * the one place that sends payloads. next_push_ is the shared cursor: it moves on when a push is
 * acknowledged or dropped, so an unacknowledged push goes out again after a reconnect. The Build
 * and Payload functions make and read the messages, and RunTestPeerLoop drives the event loop for
 * the whole exchange.
 */
#include "tools/testpeer/test_peer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <openssl/crypto.h>

#include "foundation/stream.h"
#include "messages/appointment_message.h"
#include "messages/message.h"
#include "messages/message_classes.h"
#include "platform/clock.h"
#include "platform/json_text.h"
#include "transport/event_loop.h"

namespace {

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Both overloads return a fragment that starts with a comma, so it must follow an earlier member
// of the object being built.
std::string Field(const char* name, long long value) { return std::string(",\"") + name + "\":" + std::to_string(value); }

std::string Field(const char* name, const std::string& text) {
  return std::string(",\"") + name + "\":" + JsonText(text);
}

// A whole decimal number that fits a mail id.
bool ParseId(const std::string& text, int32_t* id) {
  long long v;
  if (!ParseWholeNumber(text, INT32_MIN, INT32_MAX, &v)) return false;
  *id = static_cast<int32_t>(v);
  return true;
}

// A count from 1 (a packet's or a mail's number, 1-based over the run).
bool ParseOrdinal(const std::string& text, int* n) {
  long long v;
  if (!ParseWholeNumber(text, 1, INT_MAX, &v)) return false;
  *n = static_cast<int>(v);
  return true;
}

// A pushed file is read whole: a regular file of at most kMaxPushBytes.
constexpr long long kMaxPushBytes = 16 << 20;

bool ReadPushFile(const std::string& path, std::vector<uint8_t>* out) {
  struct stat st;
  // The type is checked before opening, since opening something like a named pipe could block the
  // run.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPushBytes) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // Checked again after reading, because the file may have grown since stat.
  return out->size() <= static_cast<size_t>(kMaxPushBytes);
}

// A body of exactly size bytes, readable text.
std::string BodyOfSize(size_t size) {
  // The line is 25 characters long, so a size of 30 takes two copies, 50 characters, cut back to
  // 30; a size of 0 gives an empty body.
  static const char kLine[] = "Pushed by the test peer. ";
  std::string body;
  body.reserve(size);
  while (body.size() < size) body += kLine;
  body.resize(size);
  return body;
}

// "push mail" in its older form (the subject alone, the given default id) and
// its newer one ([--size <bytes>] <id> <subject>).
bool ParseMailPush(const std::string& rest, int32_t default_id, std::vector<uint8_t>* out, std::string* why) {
  std::istringstream words(rest);
  std::string first, id_text, subject;
  std::string body = "Pushed by the test peer.";
  words >> first;
  const bool sized = first == "--size";
  if (sized) {
    std::string n;
    int32_t size;
    words >> n;
    // ParseId serves here as a plain 32-bit parser; it admits negative numbers, hence the separate
    // test. Zero bytes are accepted.
    if (!ParseId(n, &size) || size < 0 || size > kMaxPushBytes) return *why = "push mail --size needs bytes", false;
    body = BodyOfSize(static_cast<size_t>(size));
    words >> id_text;
  } else {
    id_text = first;
  }
  std::getline(words, subject);
  subject = Trim(subject);
  int32_t id = default_id;
  // "5 Lunch" gives id 5 and subject "Lunch", while "Lunch today" has no leading number and falls
  // back to the older form.
  if (!ParseId(id_text, &id) || subject.empty()) {
    if (sized) return *why = "push mail --size needs an id and a subject", false;
    // For a line such as "push mail 42" the id has already been overwritten with 42 before the
    // empty subject is noticed, so the default is put back and "42" becomes the subject.
    id = default_id;
    subject = rest;  // the older form
  }
  *out = BuildMailMessage(NewMail, id, subject, body);
  if (out->empty()) return *why = "cannot build the mail", false;
  return true;
}

// The wire form of a version-6 message; empty when it cannot be written.
std::vector<uint8_t> WireForm(NuvLUMMessage& m) {
  uint32_t size = m.GetMessageSize(kNuvLUMCurrentVersion);
  std::vector<uint8_t> wire(size);
  NuvBufferStream stream(static_cast<void*>(wire.data()), static_cast<int32_t>(size));
  // A size of 0 is tested first, so Serialize is not called on an empty buffer.
  if (size == 0 || m.Serialize(stream, kNuvLUMCurrentVersion) != 0) return {};
  return wire;
}

// A received or pushed payload read by the factory, or null (the caller
// deletes it).
NuvLUMMessage* ReadPayload(const uint8_t* data, size_t length) {
  // Bytes without the message mark, such as those of "push text", are turned away before the
  // factory sees them.
  if (PayloadMessageType(data, length) < 0) return nullptr;
  NuvBufferStream stream(static_cast<const void*>(data), static_cast<int32_t>(length));
  int error = 0;
  NuvLUMMessage* message = NuvLUMMessage::Deserialize(stream, &error);
  // The factory can return an object and an error together; such a message is deleted, so callers
  // get either a message read without error or null.
  if (message && error != 0) {
    delete message;
    return nullptr;
  }
  return message;
}

// Stops at the first NUL or at the end of the vector, so it works with and without a terminator,
// and on a vector whose data is null.
std::string Text(const NuvCharVector& v) {
  size_t n = 0;
  while (n < v.size() && v.data()[n]) ++n;
  return std::string(v.data() ? v.data() : "", n);
}

// What identifies a message in an event line.
std::string MessageDetail(NuvLUMMessage* m) {
  // The casts below rely on the type number deciding the class, so a type may be added to a group
  // only if its messages have that group's class.
  switch (m->type) {
    case NewMail:
    case SendMail:
    case AttRequest:
    case AttResponse: {
      NuvLUMEmailMessage* e = static_cast<NuvLUMEmailMessage*>(m);
      return Field("mail_id", e->mailId) + Field("subject", Text(e->email.subject));
    }
    case DeleteMail:
    case MarkReadMail:
    case MarkUnreadMail:
    case SendAck:
      return Field("id", static_cast<NuvLUMModifyMessage*>(m)->id);
    case UserSetting:
    case Provisioning:
    case ProvisioningAck: {
      NuvLUMPropertiesMessage* p = static_cast<NuvLUMPropertiesMessage*>(m);
      std::string names = ",\"names\":[";
      // The names alone go into the event line; the property values are left out.
      for (int32_t i = 0; i < p->properties.Count(); ++i)
        names += (i ? "," : "") + JsonText(Text(p->properties[i].name));
      return names + "]";
    }
    case SetEncryptionKey:
      return Field("sequence", static_cast<NuvLUMEncryptionMessage*>(m)->sequence);
    default:
      return "";
  }
}

}  // namespace

// Whitespace may stand anywhere, even inside a pair: "0a FF" and "0 aFF" both give two bytes. On
// failure out may hold the bytes read before the fault.
bool ParseHexBytes(const std::string& hex, std::vector<uint8_t>* out) {
  out->clear();
  std::string digits;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Both characters are checked before stoi, which would accept a sign or throw on text that is
    // not a number.
    if (!std::isxdigit(static_cast<unsigned char>(digits[i])) || !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
      return false;
    out->push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Stricter than strtoll: the first character must be a digit, or a minus when min is negative, so
// leading blanks and "+5" are refused. A lone "-" fails because strtoll stops in front of it. On
// failure *out is unchanged.
bool ParseWholeNumber(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || (text[0] == '-' && min < 0))) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end || errno || v < min || v > max) return false;
  *out = v;
  return true;
}

// key is written only after the whole text has been checked, so a failed call leaves the old key
// in place.
bool ParseHexKey(const std::string& hex, uint8_t key[16]) {
  std::vector<uint8_t> bytes;
  if (!ParseHexBytes(hex, &bytes) || bytes.size() != 16) return false;
  std::memcpy(key, bytes.data(), 16);
  return true;
}

// Order in the script matters, because closes and key changes are tied to the number of pushes
// read so far. A repeated ack, keepalive, sendack or noresend line replaces the earlier one.
// Parsing stops at the first fault, and out then holds the lines before it.
bool ParseTestPeerScript(const std::string& text, const std::string& base_dir, TestPeerScript* out,
                         std::string* error) {
  *out = TestPeerScript();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank lines and comments count too, so the number in an error matches the line in the file.
    ++number;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::istringstream words(t);
    std::string verb, what;
    words >> verb >> what;
    std::string rest;
    std::getline(words, rest);
    rest = Trim(rest);
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (verb == "push" && what == "text") {
      out->pushes.emplace_back(rest.begin(), rest.end());
    } else if (verb == "push" && what == "hex") {
      std::vector<uint8_t> bytes;
      if (!ParseHexBytes(rest, &bytes)) return fail("bad hex");
      out->pushes.push_back(bytes);
    } else if (verb == "push" && what == "mail") {
      std::vector<uint8_t> bytes;
      std::string why;
      // The default id is the push's place counted from 1, so a mail that is the third push gets
      // id 3.
      if (!ParseMailPush(rest, static_cast<int32_t>(out->pushes.size()) + 1, &bytes, &why)) return fail(why);
      out->pushes.push_back(bytes);
    } else if (verb == "push" && (what == "delete" || what == "read")) {
      int32_t id;
      if (!ParseId(rest, &id)) return fail("push " + what + " needs a mail id");
      out->pushes.push_back(BuildModifyMessage(what == "delete" ? DeleteMail : MarkReadMail, id));
    } else if (verb == "push" && what == "setting") {
      std::istringstream nv(rest);
      std::string name, value;
      nv >> name;
      std::getline(nv, value);
      value = Trim(value);
      if (name.empty() || value.empty()) return fail("push setting needs a name and a value");
      out->pushes.push_back(BuildSettingMessage(name, value));
    } else if (verb == "push" && what == "key") {
      std::istringstream kv(rest);
      std::string hex, sequence, extra;
      kv >> hex >> sequence >> extra;
      TestPeerScript::KeyChange change;
      // Must be taken before the push_back below: the current size is the index this key message
      // is about to get, which OnPushAcked later compares with next_push_.
      change.push = out->pushes.size();
      long long n;
      // The sequence stops at INT32_MAX because the message carries it as a signed 32-bit number.
      // A further word on the line fills extra and is refused.
      if (!ParseHexKey(hex, change.key) || !ParseWholeNumber(sequence, 0, INT32_MAX, &n) || !extra.empty())
        return fail("push key needs 32 hex digits and a sequence number");
      change.sequence = static_cast<uint32_t>(n);
      out->pushes.push_back(BuildKeyMessage(change.key, static_cast<int32_t>(change.sequence)));
      out->key_changes.push_back(change);
    } else if (verb == "close" && what.empty()) {
      // Stores the index of the push that would come next: after two pushes this is 2, so the link
      // closes before the third one. A close after the last push still takes effect, ahead of
      // no-more-data.
      out->close_before.push_back(out->pushes.size());
    } else if (verb == "push" && what == "file") {
      // An absolute path is used as written; a relative one is joined to base_dir.
      std::string path = (!rest.empty() && rest[0] != '/' && !base_dir.empty()) ? base_dir + "/" + rest : rest;
      std::vector<uint8_t> bytes;
      if (!ReadPushFile(path, &bytes)) return fail("cannot read " + path + " (a regular file of at most 16 MiB)");
      out->pushes.push_back(std::move(bytes));
    } else if (verb == "ack" && what == "all" && rest.empty()) {
      out->ack = TestPeerAckPolicy::kAll;
    } else if (verb == "ack" && (what == "withhold" || what == "close-after")) {
      int n;
      if (!ParseOrdinal(rest, &n)) return fail("ack needs a packet number from 1");
      out->ack = what == "withhold" ? TestPeerAckPolicy::kWithhold : TestPeerAckPolicy::kCloseAfter;
      out->ack_n = n;
    } else if (verb == "keepalive") {
      long long ms;
      // 0 is accepted and turns keepalives off, as StartKeepalives ignores an interval that is not
      // positive.
      if (!ParseWholeNumber(what, 0, INT_MAX, &ms) || !rest.empty()) return fail("keepalive needs milliseconds");
      out->keepalive_ms = static_cast<int>(ms);
    } else if (verb == "sendack" && what == "withhold") {
      int n;
      if (!ParseOrdinal(rest, &n)) return fail("sendack needs a mail number from 1");
      out->sendack_withhold = n;
    } else if (verb == "noresend" && (what == "honour" || what == "ignore") && rest.empty()) {
      out->honour_no_resend = what == "honour";
    } else {
      // The first two words only: the rest of a mistyped line may be a key.
      return fail("unknown directive '" + verb + (what.empty() ? "" : " " + what) + "'");
    }
  }
  return true;
}

// Quotes in two passes: the first call has no buffer and gives the length, the second writes the
// text. The extra character leaves room for a terminator and is cut off at the end.
std::string JsonText(const std::string& text) {
  size_t need = JsonQuote(text.data(), text.size(), nullptr, 0);
  std::string out(need + 1, '\0');
  JsonQuote(text.data(), text.size(), &out[0], out.size());
  out.resize(need);
  return out;
}

// A message has its type in byte 0 and the four mark bytes after it, so fewer than 5 bytes cannot
// be one. The result is -1 for other data, since 0 would be a possible type byte.
int PayloadMessageType(const uint8_t* data, size_t length) {
  static const uint8_t kMark[4] = {'L', 'U', 'M', 'm'};
  if (length < 5 || std::memcmp(data + 1, kMark, 4) != 0) return -1;
  return data[0];
}

std::string PayloadMessageName(const uint8_t* data, size_t length) {
  NuvLUMMessage* message = ReadPayload(data, length);
  std::string name = message ? message->GetTypeName() : "";
  delete message;
  return name;
}

// Lengths passed to Assign include the terminator: a subject of "Hi" is stored as 3 characters,
// and bodySize counts it as well. The result is empty when the message cannot be serialized.
std::vector<uint8_t> BuildMailMessage(int type, int32_t mail_id, const std::string& subject,
                                      const std::string& body) {
  NuvLUMEmailMessage m(type, kNuvLUMCurrentVersion);
  m.mailId = mail_id;
  m.email.subject.Assign(subject.c_str(), static_cast<uint32_t>(subject.size() + 1));
  m.email.body.Assign(body.c_str(), static_cast<uint32_t>(body.size() + 1));
  m.email.bodySize = static_cast<uint32_t>(body.size() + 1);
  // The 30 is the 29 characters of the text plus its terminator; both must change together.
  m.email.dateTime.Assign("Tue, 07 Jun 2005 14:03:09.250", 30);
  m.email.from.SetSize(1);
  m.email.from[0].Set("Test Peer", "SMTP", "peer@example.org");
  return WireForm(m);
}

std::vector<uint8_t> BuildModifyMessage(int type, int32_t id) {
  NuvLUMModifyMessage m(type, kNuvLUMCurrentVersion);
  m.id = id;
  return WireForm(m);
}

std::vector<uint8_t> BuildSettingMessage(const std::string& name, const std::string& value) {
  NuvLUMPropertiesMessage m(UserSetting, kNuvLUMCurrentVersion);
  if (!m.properties.SetSize(1) || !m.properties[0].Set(name.c_str(), value.c_str())) return {};
  return WireForm(m);
}

std::vector<uint8_t> BuildKeyMessage(const uint8_t key[16], int32_t sequence) {
  NuvLUMEncryptionMessage m(SetEncryptionKey, kNuvLUMCurrentVersion);
  if (!m.key.Assign(key, 16)) return {};
  m.sequence = sequence;
  std::vector<uint8_t> wire = WireForm(m);
  // Wipes the key held by the local message before it is destroyed. OPENSSL_cleanse is used
  // because a compiler may drop a plain memset on an object about to go away.
  OPENSSL_cleanse(m.key.data(), m.key.size());
  return wire;
}

// Tells whether a payload is something the device sends out, a mail or one of three meeting
// messages, and fetches its id. The type is tested first, which spares other payloads a full read
// and decides the cast below.
bool PayloadSendId(const uint8_t* data, size_t length, int32_t* send_id) {
  const int type = PayloadMessageType(data, length);
  if (type != SendMail && type != NewMeetingRequest && type != MeetingResponse && type != MeetingCancel) return false;
  NuvLUMMessage* message = ReadPayload(data, length);
  // Kept in a variable because the message is deleted before the result is returned.
  const bool ok = message != nullptr;
  if (ok) {
    *send_id = type == SendMail ? static_cast<NuvLUMEmailMessage*>(message)->mailId
                                : static_cast<NuvLUMMeetingMessage*>(message)->mailId;
  }
  delete message;
  return ok;
}

std::vector<uint8_t> BuildSendAck(int32_t send_id) { return BuildModifyMessage(SendAck, send_id); }

// Works for any bytes: a pushed text "hello" gives ,"type":-1,"message":null,"bytes":5 and no
// further details. The leading comma means the result must follow another member.
std::string PayloadFields(const uint8_t* data, size_t length) {
  NuvLUMMessage* message = ReadPayload(data, length);
  std::string fields = Field("type", PayloadMessageType(data, length)) +
                       (message ? Field("message", message->GetTypeName()) : std::string(",\"message\":null")) +
                       Field("bytes", static_cast<long long>(length)) + (message ? MessageDetail(message) : "");
  delete message;
  return fields;
}

// The result points into the record, so it is valid only until the record is freed. With a read
// offset of 12 and an end offset of 20 the length is 8; an end at or before the read offset gives
// 0.
const uint8_t* RecordBytes(const KivRecord* record, size_t* length) {
  *length = 0;
  if (!record->data) return nullptr;
  if (record->end_offset > record->read_offset) *length = static_cast<size_t>(record->end_offset - record->read_offset);
  return record->data + record->read_offset;
}

std::vector<uint8_t> RecordPayload(const KivRecord* record) {
  size_t length;
  const uint8_t* data = RecordBytes(record, &length);
  return data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

// stop is asked before each wait, so a condition already met returns without blocking. Events are
// delivered while KivBlockEx runs, so stop sees their effects on its next turn.
void RunTestPeerLoop(KivEnvironment* env, uint64_t end_ms, const std::function<bool()>& stop) {
  while (!stop()) {
    uint64_t now = PlatformMonotonicMs();
    if (end_ms != 0 && now >= end_ms) return;
    // The last wait is cut to the time left. The subtraction cannot wrap, because now has just
    // been found to be below end_ms.
    uint64_t slice = end_ms == 0 ? kTestPeerSliceMs : std::min<uint64_t>(kTestPeerSliceMs, end_ms - now);
    // Flags 0: the network wait sleeps until the next timer or the slice's end.
    KivBlockEx(env, static_cast<uint32_t>(slice), false, 1, 0, nullptr);
  }
}

TestPeer::TestPeer(KivEnvironment* env, const TestPeerOptions& options, const TestPeerScript& script)
    : env_(env), options_(options), script_(script) {}

// The keepalive timer has this object as its owner and its callback uses comms_, so the cancel
// comes before the transport is deleted.
TestPeer::~TestPeer() {
  OPENSSL_cleanse(pending_key_, sizeof pending_key_);
  KivCancelOwner(env_, this);
  TovComms_Delete(comms_);
}

// Sets up the transport in passive mode and listens; returns 0 or the transport's code. The order
// counts: callback and options go in before Initialise, and the port is read after it. A failed
// setup leaves comms_ null.
int TestPeer::Start() {
  // Port 0 lets the system choose; the listener reports what it got.
  int e = TovComms_new(env_, &comms_);
  if (e) return e;
  TovComms_SetCallback(comms_, &TestPeer::OnEvent);
  TovComms_SetTcpTargetParameters(comms_, options_.own_address.c_str(), options_.peer_address.c_str(),
                                  options_.user.c_str(), "p", 0, options_.port, this);
  TovComms_SetPassiveOptions(comms_, TOV_COMMS_DEFER_NO_MORE_DATA);
  e = TovComms_Initialise(comms_);
  if (e == 0) e = TovComms_SetAesKey(comms_, options_.key);
  if (e) {
    TovComms_Delete(comms_);
    comms_ = nullptr;
    return e;
  }
  TovComms_SetSequenceNumber(comms_, options_.sequence);
  port_ = TovComms_ListenPort(comms_);
  Emit("{\"event\":\"listening\"" + Field("port", port_) + "}");
  return 0;
}

// Like the device's Emit, it replaces the opening brace, so json must be an object with at least
// one member. The sink runs first because the history takes the string over.
void TestPeer::Emit(const std::string& json) {
  std::string line = "{\"side\":\"peer\"," + json.substr(1);
  if (sink_) sink_(line);
  if (options_.keep_history) lines_.push_back(std::move(line));
}

// The record is freed as soon as Handle returns, so data from RecordBytes must not be kept beyond
// that.
int TestPeer::OnEvent(KivEnvironment* env, KivRecord* record) {
  static_cast<TestPeer*>(record->user_context)->Handle(record);
  KivRecordFree(env, record);
  return 0;
}

void TestPeer::Handle(KivRecord* record) {
  switch (record->code) {
    case TRANSPORT_CONNECTED:
      connected_ = true;
      ++connections_;
      // If the transport refuses the key, it stays pending and the next connection tries again.
      // The current connection keeps its old key even after the key message is acknowledged.
      if (key_pending_ && TovComms_SetAesKey(comms_, pending_key_) == 0) {
        // A new connection: the device's next transport object uses the key it acknowledged.
        TovComms_SetSequenceNumber(comms_, pending_sequence_);
        // The transport has been given the key by now, so the waiting copy is wiped.
        OPENSSL_cleanse(pending_key_, sizeof pending_key_);
        key_pending_ = false;
        ++keys_taken_up_;
        Emit("{\"event\":\"key_taken_up\"" + Field("sequence", pending_sequence_) + "}");
      }
      Emit("{\"event\":\"connected\"}");
      StartKeepalives();
      break;
    case TRANSPORT_REGISTER_RECEIVED:
      // For this event the record's extra field carries the opcode of the registration.
      OnRegister(static_cast<uint32_t>(record->extra));
      break;
    case TRANSPORT_DATA_RECEIVED:
      OnData(record, true);
      break;
    case TRANSPORT_DATA_NOACK_RECEIVED:
      OnData(record, false);
      break;
    case TRANSPORT_ACK_RECEIVED:
      Emit("{\"event\":\"ack_received\"}");
      // An ack with nothing in flight is reported but does not move next_push_.
      if (in_flight_) OnPushAcked();
      break;
    case TRANSPORT_ACK_SENT:
      ++acks_sent_;
      Emit("{\"event\":\"ack_sent\"" + Field("status", record->status) + "}");
      break;
    case TRANSPORT_KEEPALIVE_RECEIVED:
      ++keepalives_received_;
      Emit("{\"event\":\"keepalive_received\"}");
      break;
    case TRANSPORT_NO_MORE_DATA:
      Emit("{\"event\":\"no_more_data_received\"}");
      break;
    case TRANSPORT_DISCONNECTED:
      connected_ = false;
      ++closes_;
      Emit("{\"event\":\"closed\",\"by\":\"device\"}");
      break;
    case TRANSPORT_RECV_ERROR:
      recv_errors_.push_back(record->status);
      Emit("{\"event\":\"recv_error\"" + Field("status", record->status) +
           Field("extra", static_cast<long long>(record->extra)) + "}");
      break;
    default:
      break;
  }
}

// Pushing starts here and not at the connect event. A push left in flight by the last connection
// is settled first: with push 2 unanswered, a plain registration sends 2 again, while a no-resend
// one, when honoured, drops it and goes on with 3.
void TestPeer::OnRegister(uint32_t opcode) {
  const UtHeader* h = TovComms_LastHeader(comms_);
  registrations_.push_back({opcode, h->nSequenceNumber, h->abzFrom, h->abzUser});
  Emit("{\"event\":\"registered\"" + Field("opcode", opcode) + Field("sequence", h->nSequenceNumber) +
       Field("from", h->abzFrom) + Field("user", h->abzUser) + "}");
  if (in_flight_) {
    // The device never acknowledged the last push.
    in_flight_ = false;
    if (opcode == UT_OPCODE_REGISTER_NORESEND && script_.honour_no_resend) {
      Emit("{\"event\":\"dropped\"" + Field("push", static_cast<long long>(next_push_)) + "}");
      // A dropped push skips OnPushAcked, so a key change tied to it does not become pending.
      ++next_push_;
      ++pushes_dropped_;
    }
  }
  PushNext();
}

void TestPeer::OnData(KivRecord* record, bool acknowledged) {
  // The payload is read in place; a copy is kept only for a test's checks.
  size_t length;
  const uint8_t* data = RecordBytes(record, &length);
  ++received_count_;
  received_bytes_ += length;
  if (options_.keep_history) received_.push_back(RecordPayload(record));
  // Counts over all connections and includes packets that want no ack. With "ack close-after 2"
  // the second packet is withheld, and its resend after the reconnect arrives as number 3 and is
  // acknowledged.
  ++data_count_;
  Emit("{\"event\":\"data_received\"" + Field("opcode", acknowledged ? 0 : 5) + PayloadFields(data, length) + "}");
  if (!acknowledged) return;
  bool hit = data_count_ == script_.ack_n;
  if (hit && script_.ack != TestPeerAckPolicy::kAll) {
    Emit("{\"event\":\"ack_withheld\"" + Field("packet", data_count_) + "}");
    if (script_.ack == TestPeerAckPolicy::kCloseAfter) {
      TovComms_ClosePassive(comms_);
      // Cleared by hand along with the close, so that PushNext and the keepalive timer leave the
      // link alone until the next connect event.
      connected_ = false;
      ++closes_;
      Emit("{\"event\":\"closed\",\"by\":\"peer\"}");
    }
    return;
  }
  // The answer goes ahead of the acknowledgement: a device with nothing
  // more to send closes the link as soon as its send is acknowledged.
  AnswerSentMail(data, length);
  TovComms_SendAck(comms_);
}

// Queues a SendAck message for a received mail or meeting message; other payloads are ignored.
void TestPeer::AnswerSentMail(const uint8_t* data, size_t length) {
  int32_t send_id = 0;
  if (!PayloadSendId(data, length, &send_id)) return;
  // Counts arrivals, so a mail sent again after a lost ack gets a new number, and the one withheld
  // is the arrival that matches the script's number.
  ++mails_received_;
  if (mails_received_ == script_.sendack_withhold) {
    ++sendacks_withheld_;
    Emit("{\"event\":\"sendack_withheld\"" + Field("id", send_id) + "}");
    return;
  }
  std::vector<uint8_t> ack = BuildSendAck(send_id);
  if (ack.empty()) return;
  // The answer joins the end of the push list, behind scripted pushes still waiting, and from then
  // on is sent, acknowledged and resent like them.
  script_.pushes.push_back(std::move(ack));
  ++sendacks_queued_;
  Emit("{\"event\":\"sendack_queued\"" + Field("id", send_id) + "}");
  // Sends the answer at once when the queue was idle; with a push in flight it returns and the
  // answer waits its turn.
  PushNext();
}

// Key changes are matched before next_push_ moves on, because until then it still names the push
// just acknowledged. The new key is only set aside here; the next connect event applies it. A
// second change acknowledged before that replaces the first.
void TestPeer::OnPushAcked() {
  in_flight_ = false;
  for (const TestPeerScript::KeyChange& change : script_.key_changes) {
    if (change.push != next_push_) continue;
    std::memcpy(pending_key_, change.key, sizeof pending_key_);
    pending_sequence_ = change.sequence;
    key_pending_ = true;
  }
  ++next_push_;
  ++pushes_acked_;
  PushNext();
}

// A scripted close at this point of the pushes, once.
bool TestPeer::CloseBeforeNext() {
  // next_push_ does not move here, so the push that was held back goes out after the device
  // registers again.
  const std::vector<size_t>& at = script_.close_before;
  if (std::find(at.begin(), at.end(), next_push_) == at.end() ||
      std::find(closed_before_.begin(), closed_before_.end(), next_push_) != closed_before_.end())
    return false;
  // Remembered so that the next registration gets past this point; without it the link would close
  // at the same push again and again. Two close lines at one position therefore close once.
  closed_before_.push_back(next_push_);
  TovComms_ClosePassive(comms_);
  connected_ = false;
  ++closes_;
  Emit("{\"event\":\"closed\",\"by\":\"peer\"" + Field("before_push", static_cast<long long>(next_push_)) + "}");
  return true;
}

// May be called at any time: it does nothing while the link is down or a push awaits its ack. A
// scripted close comes before the next push, and no-more-data goes out once the list is used up.
void TestPeer::PushNext() {
  if (!connected_ || in_flight_) return;
  if (CloseBeforeNext()) return;
  if (next_push_ < script_.pushes.size()) {
    const std::vector<uint8_t>& p = script_.pushes[next_push_];
    // After a refusal neither next_push_ nor in_flight_ changes, so a later call tries the same
    // push again.
    if (TovComms_SendData(comms_, p.data(), static_cast<int32_t>(p.size()), UT_OPCODE_DATA) == 0) {
      in_flight_ = true;
      Emit("{\"event\":\"data_sent\"" + Field("push", static_cast<long long>(next_push_)) +
           PayloadFields(p.data(), p.size()) + "}");
    }
    // Returns even when the send failed, so no-more-data is not sent while pushes remain.
    return;
  }
  // Sent whenever the list is found empty, so a run can have several: one when the script ends and
  // another after a SendAck queued later has been acknowledged.
  if (TovComms_SendNoMoreData(comms_) == 0) {
    ++no_more_data_sent_;
    Emit("{\"event\":\"no_more_data_sent\"}");
  }
}

// Called at each connect, but the timer is created once and then serves later connections too. If
// no record can be had, the peer runs without keepalives.
void TestPeer::StartKeepalives() {
  if (script_.keepalive_ms <= 0 || keepalive_timer_) return;
  keepalive_timer_ = KivRecordNew(env_);
  if (!keepalive_timer_) return;
  keepalive_timer_->owner = this;
  keepalive_timer_->user_context = this;
  keepalive_timer_->callback = &TestPeer::OnKeepaliveTimer;
  KivScheduleTimer(env_, keepalive_timer_, static_cast<uint32_t>(script_.keepalive_ms));
}

// Uses the same record for each round, so unlike OnEvent it must not free it.
int TestPeer::OnKeepaliveTimer(KivEnvironment* env, KivRecord* record) {
  TestPeer* self = static_cast<TestPeer*>(record->user_context);
  if (self->connected_ && TovComms_SendKeepalive(self->comms_) == 0) self->Emit("{\"event\":\"keepalive_sent\"}");
  // Rescheduled even while the link is down, so keepalives resume by themselves after a reconnect.
  KivScheduleTimer(env, record, static_cast<uint32_t>(self->script_.keepalive_ms));
  return 0;
}
