// The transport object against a raw socket that writes crafted bytes and
// reads exactly what the object writes. Packets and payloads come from the
// reference packet writer (the layout, zlib and OpenSSL's AES-128-CBC
// directly), never from the code under test.
#include "transport/tov_comms.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "comms_fixture.h"
#include "support/packet_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Besides sealing and opening payloads, this is the text TearDown looks for in the log after every
// test.
const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const char kDevice[] = "dev@x";
const char kServer[] = "srv@x";
// Four different bytes, so a swapped byte order would show. It also differs from the 9 that Header
// uses by default, which keeps the device's packets apart from the peer's.
constexpr uint32_t kSequence = 0x01020304;

// A version-5 header (or older) from the reference writer.
Bytes Header(uint8_t opcode, uint32_t payload, const std::string& to, const std::string& from,
             const std::string& user = "", uint32_t sequence = 9, uint8_t version = 5) {
  // The payload argument is just the length the header announces. Nothing is appended, so a test
  // can announce a payload and never send it.
  packet_ref::HeaderFields h;
  h.version = version;
  h.opcode = opcode;
  h.payload = payload;
  h.sequence = sequence;
  h.to = to;
  h.from = from;
  h.user = user;
  return packet_ref::Header(h);
}

// Empty texts make this the shortest header, 15 bytes. The device's own header with two
// five-letter addresses and the user "u" is 15 + 5 + 5 + 1 = 26, the length several tests read.
Bytes HeaderOnly(uint8_t opcode) { return Header(opcode, 0, "", ""); }

Bytes Container(const Bytes& plain) { return packet_ref::Container(plain, true); }

// IV 40 41 .. 4f, L's high nibble A.
Bytes Seal(const Bytes& plain, const uint8_t* key = kKey) {
  // With a fixed IV the same plain bytes seal to the same cipher bytes on every run.
  uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0x40 + i);
  return packet_ref::Seal(plain, key, iv, 0xA0);
}

// The reverse, for what the device sends: plain container bytes.
Bytes Open(const Bytes& cipher) { return packet_ref::Open(cipher, kKey); }

Bytes Expand(const Bytes& container) {
  Bytes out = packet_ref::Expand(container);
  // The mark and size take 8 bytes. An empty result from anything longer means that the expansion
  // failed, whereas a container of just those 8 may properly be empty.
  EXPECT_FALSE(out.empty() && container.size() > 8);
  return out;
}

using packet_ref::Cat;

// By default the packet travels from the server to the device, the direction the raw socket plays
// in most tests.
Bytes Packet(uint8_t opcode, const Bytes& payload, const std::string& to = kDevice,
             const std::string& from = kServer) {
  return Cat(Header(opcode, static_cast<uint32_t>(payload.size()), to, from), payload);
}

// A copy of what an event record carried, since OnEvent frees the record itself.
struct Event {
  uint32_t code;
  uint32_t status;
  uintptr_t extra;
  Bytes data;
};

// Puts one transport object, comms_, against a plain socket, raw_, in the same thread and event
// loop. Register brings both to a registered link; after that a test writes crafted bytes, reads
// the object's answer and looks at the events that OnEvent collected. Whatever waits for the
// object has to run the loop, or the object never gets its turn.
class TovCommsTest : public CommsFixture {
 protected:
  void TearDown() override {
    // The object goes before the sockets and the environment it works with. A test that deletes it
    // early sets comms_ to null, so this does not delete it twice.
    TovComms_Delete(comms_);
    comms_ = nullptr;
    CloseRaw();
    if (listener_ >= 0) ::close(listener_);
    // The key must never reach the log, in any form.
    std::string trace = TraceText();
    static const char kHex[] = "0123456789abcdef";
    std::string lower, upper;
    for (uint8_t b : kKey) {
      // High half first, so 0x21 becomes "21", the usual way a byte is printed.
      lower += kHex[b >> 4];
      lower += kHex[b & 15];
    }
    for (char c : lower) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string::npos, trace.find(lower));
    EXPECT_EQ(std::string::npos, trace.find(upper));
    // Six raw bytes are enough to find a key that was logged only in part.
    EXPECT_EQ(std::string::npos, trace.find(std::string(reinterpret_cast<const char*>(kKey), 6)));
    CommsFixture::TearDown();
  }

  static int OnEvent(KivEnvironment* env, KivRecord* record) {
    // The context is the this pointer that NewObject hands to the object. A static function is
    // needed because the callback is a plain pointer.
    auto* self = static_cast<TovCommsTest*>(record->user_context);
    Event e{record->code, record->status, record->extra, {}};
    // Events without a payload have no data. Otherwise the bytes between the two offsets count,
    // and they are copied before the record is freed below.
    if (record->data) e.data.assign(record->data + record->read_offset, record->data + record->end_offset);
    self->events_.push_back(e);
    KivRecordFree(env, record);
    return 0;
  }

  int ListenRaw() {
    // The port is left at zero, so the system picks a free one, and getsockname tells which.
    // Non-blocking mode lets AcceptRaw poll without stopping the loop.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::listen(listener_, 4));
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    ::fcntl(listener_, F_SETFL, O_NONBLOCK);
    return ntohs(a.sin_port);
  }

  bool AcceptRaw() {
    return RunUntil([&] {
      // A failed accept leaves -1 and the loop runs on, which the device needs to get its
      // connection going. The accepted socket is made non-blocking in turn, for Read, Write and
      // Quiet.
      raw_ = ::accept(listener_, nullptr, nullptr);
      return raw_ >= 0;
    }) && ::fcntl(raw_, F_SETFL, O_NONBLOCK) == 0;
  }

  void CloseRaw() {
    if (raw_ >= 0) ::close(raw_);
    // Resetting the number makes a second call harmless. Without it TearDown could close a
    // descriptor that had been given to something else.
    raw_ = -1;
  }

  void Write(const Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
      // MSG_NOSIGNAL turns a write to a closed link into an error here; otherwise SIGPIPE would
      // end the whole test program.
      ssize_t n = ::send(raw_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else {
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
        // The socket's buffer is full. The reader is in this same thread, so the loop must run to
        // empty it, or the write would never finish.
        KivBlock(&env_, 10, nullptr);
      }
    }
  }

  // Exactly n bytes from the raw socket, pumping the loop meanwhile.
  Bytes Read(size_t n) {
    Bytes out;
    RunUntil([&] {
      uint8_t buf[4096];
      // Asks for no more than is missing: with 20 of 26 bytes read, the next call takes at most 6.
      // Bytes of a following packet stay in the socket for the next Read or Quiet. On a timeout
      // the result is shorter than n and the caller's comparison fails.
      ssize_t got = ::recv(raw_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got > 0) out.insert(out.end(), buf, buf + got);
      return out.size() >= n;
    });
    return out;
  }

  // Nothing more arrives within ms.
  bool Quiet(int ms) {
    RunFor(ms);
    uint8_t b;
    // An empty non-blocking socket gives -1. A closed link gives 0 and so does not count as quiet.
    return ::recv(raw_, &b, 1, 0) < 0;
  }

  // The object's own address is kDevice and its peer is kServer. A host and port make it the
  // connecting end; the passive tests give "p" or "passive" with a local port, and it listens.
  TovComms* NewObject(const char* host, int port, int local_port) {
    TovComms* c = nullptr;
    EXPECT_EQ(0, TovComms_new(&env_, &c));
    TovComms_SetCallback(c, &TovCommsTest::OnEvent);
    TovComms_SetTcpTargetParameters(c, kDevice, kServer, "u", host, port, local_port, this);
    EXPECT_EQ(0, TovComms_Initialise(c));
    EXPECT_EQ(0, TovComms_SetAesKey(c, kKey));
    TovComms_SetSequenceNumber(c, kSequence);
    return c;
  }

  Bytes RegisterBytes(uint8_t opcode) { return Header(opcode, 0, kServer, kDevice, "u", kSequence); }

  // Device connected to the raw peer and registered.
  void Register(bool no_resend = false) {
    // An object made beforehand is kept, so a test can set one up in its own way and still
    // register through here.
    if (!comms_) comms_ = NewObject("127.0.0.1", ListenRaw(), 0);
    ASSERT_EQ(0, no_resend ? TovComms_ConnectNoResend(comms_) : TovComms_ConnectTransport(comms_));
    ASSERT_TRUE(AcceptRaw());
    Bytes reg = RegisterBytes(no_resend ? 6 : 1);
    ASSERT_EQ(reg, Read(reg.size()));
    // Events of an earlier connection are still in the list. Searching from this point on means
    // that the connected event must answer the opcode 4 written next, which is the acknowledgement
    // of the registration.
    size_t before = events_.size();
    Write(HeaderOnly(4));
    ASSERT_TRUE(WaitFor(TRANSPORT_CONNECTED, before));
  }

  bool WaitFor(uint32_t code, size_t from = 0, int timeout_ms = 5000) {
    return RunUntil(
        [&] {
          // Looks through the list again on every turn, so an event that came before the wait
          // began is found too, as long as it lies at or after from.
          for (size_t i = from; i < events_.size(); ++i)
            if (events_[i].code == code) return true;
          return false;
        },
        timeout_ms);
  }
  int Count(uint32_t code) const {
    int n = 0;
    for (const Event& e : events_) n += e.code == code;
    return n;
  }
  const Event* Last(uint32_t code) const {
    // Counts down from the end; the test before the decrement stops an unsigned index at zero. The
    // returned pointer leads into events_, so it is good only until the next event is added.
    for (size_t i = events_.size(); i-- > 0;)
      if (events_[i].code == code) return &events_[i];
    return nullptr;
  }

  TovComms* comms_ = nullptr;
  std::vector<Event> events_;
  int listener_ = -1;
  int raw_ = -1;
};

TEST_F(TovCommsTest, RegistersWithOwnAddressesAndSequenceNumber) {
  Register();
  EXPECT_EQ(1, Count(TRANSPORT_CONNECTED));
  EXPECT_TRUE(comms_->connected);
  EXPECT_NE(std::string::npos, TraceText().find("register(t"));
}

TEST_F(TovCommsTest, HeaderOnlyPacketsRaiseTheirEvents) {
  Register();
  // Three headers in a single write, so the object has to find where one ends and the next begins.
  Write(Cat(Cat(HeaderOnly(3), HeaderOnly(2)), HeaderOnly(7)));
  ASSERT_TRUE(WaitFor(TRANSPORT_NO_MORE_DATA));
  // The keepalive raises no event: wait for its trace line, not for a time.
  ASSERT_TRUE(RunUntil([&] { return TraceText().find("opcode keepalive") != std::string::npos; }));
  EXPECT_EQ(1, Count(TRANSPORT_ACK_RECEIVED));
  EXPECT_EQ(1, Count(TRANSPORT_NO_MORE_DATA));
  EXPECT_EQ(0, Count(TRANSPORT_RECV_ERROR));  // the keepalive is only logged
  EXPECT_FALSE(TovComms_IsReceiving(comms_));
}

TEST_F(TovCommsTest, RegisterIsAnsweredWithAckThenNoMoreData) {
  Register();
  Write(Header(1, 0, kDevice, kServer));
  // The answers carry the device's addresses and its own sequence number, not the 9 of the
  // registration it received. The acknowledgement has to come first.
  Bytes expect = Cat(Header(4, 0, kServer, kDevice, "u", kSequence), Header(2, 0, kServer, kDevice, "u", kSequence));
  EXPECT_EQ(expect, Read(expect.size()));
}

TEST_F(TovCommsTest, ActiveEndRefusesRegisterNoResend) {
  Register();
  Write(HeaderOnly(6));
  ASSERT_TRUE(WaitFor(TRANSPORT_RECV_ERROR));
  EXPECT_EQ(static_cast<uint32_t>(KIV_E_PROTOCOL), Last(TRANSPORT_RECV_ERROR)->status);
  // The refusal stays local: an event for the owner and no answer on the wire. The passive end,
  // tested further down, does accept this opcode.
  EXPECT_TRUE(Quiet(50));
}

TEST_F(TovCommsTest, BadOpcodesAndHeadersGiveProtocolErrors) {
  Register();
  // Some rows announce 32 bytes that are never sent, so the refusal must rest on the header alone.
  // If the object waited for those bytes, it would swallow the header of the next row. The last
  // row is one byte above 0xA00000, the largest length accepted.
  struct Row {
    const char* why;
    Bytes bytes;
  } rows[] = {
      {"opcode 0 without payload", HeaderOnly(0)},
      {"opcode 5 without payload", HeaderOnly(5)},
      {"opcode 8", HeaderOnly(8)},
      {"opcode 255", HeaderOnly(255)},
      {"version 1", Header(3, 0, "", "", "", 0, 1)},
      {"version 6", Header(3, 0, "", "", "", 0, 6)},
      {"to not addressed to us", Header(0, 32, "someone@else", kServer)},
      {"sender not the peer", Header(0, 32, kDevice, "intruder@x")},
      {"payload above the limit", Header(0, 0xA00001, kDevice, kServer)},
  };
  for (const Row& r : rows) {
    size_t before = events_.size();
    Write(r.bytes);
    ASSERT_TRUE(WaitFor(TRANSPORT_RECV_ERROR, before)) << r.why;
    EXPECT_EQ(static_cast<uint32_t>(KIV_E_PROTOCOL), events_.back().status) << r.why;
    EXPECT_EQ(0u, events_.back().extra) << r.why;
  }
  // After each refusal the next bytes start a new header.
  size_t before = events_.size();
  Write(HeaderOnly(3));
  EXPECT_TRUE(WaitFor(TRANSPORT_ACK_RECEIVED, before));
}

TEST_F(TovCommsTest, RegressionHeaderLengthBelowTenIsRefusedWithoutOverrun) {
  Register();
  for (uint8_t length : {0, 3, 5, 9}) {
    Bytes bad = HeaderOnly(3);
    bad.resize(10);
    // Bytes 2 and 3 are the header's length, high byte first. The values used are all below the
    // ten bytes sent here, so no rest of a header can follow.
    bad[2] = 0;
    bad[3] = length;
    size_t before = events_.size();
    Write(bad);
    ASSERT_TRUE(WaitFor(TRANSPORT_RECV_ERROR, before)) << int(length);
    EXPECT_EQ(static_cast<uint32_t>(KIV_E_PROTOCOL), events_.back().status);
  }
  size_t before = events_.size();
  Write(HeaderOnly(3));
  EXPECT_TRUE(WaitFor(TRANSPORT_ACK_RECEIVED, before));
}

TEST_F(TovCommsTest, OverlongHeaderIsCutAt520AndRefused) {
  Register();
  // Three texts of 200 characters on top of the 15 bytes of an empty header make 615, well past
  // 520.
  Bytes bad = Header(3, 0, std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c'));
  ASSERT_GT(bad.size(), 520u);
  Write(bad);
  ASSERT_TRUE(WaitFor(TRANSPORT_RECV_ERROR));
  EXPECT_EQ(static_cast<uint32_t>(KIV_E_PROTOCOL), events_.back().status);
  // The opcode in the cut header is that of an acknowledgement, and it must not be acted upon.
  EXPECT_EQ(0, Count(TRANSPORT_ACK_RECEIVED));
}

TEST_F(TovCommsTest, DataPacketIsDecryptedExpandedAndPosted) {
  Register();
  Bytes mail(3000);
  // The ten letters repeat without the closing zero of the literal, so the 3000 bytes shrink a lot
  // and the payload on the wire differs clearly from the mail in size.
  for (size_t i = 0; i < mail.size(); ++i) mail[i] = static_cast<uint8_t>("mail text "[i % 10]);
  Bytes cipher = Seal(Container(mail));
  Write(Packet(0, cipher));
  ASSERT_TRUE(WaitFor(TRANSPORT_DATA_RECEIVED));
  const Event* header = Last(TRANSPORT_HEADER_RECEIVED);
  ASSERT_NE(nullptr, header);
  // The header event comes before anything is decrypted, so it reports the size of the cipher
  // text, not the 3000 bytes of the mail.
  EXPECT_EQ(cipher.size(), header->extra);
  EXPECT_EQ(mail, Last(TRANSPORT_DATA_RECEIVED)->data);
  // Acknowledging is the owner's decision: nothing goes out by itself.
  EXPECT_TRUE(Quiet(50));
  ASSERT_EQ(0, TovComms_SendAck(comms_));
  EXPECT_EQ(HeaderOnly(3).size(), 15u);
  Bytes ack = Read(15);
  // An acknowledgement leaves out the addresses and the user, but still carries the device's
  // sequence number.
  EXPECT_EQ(Header(3, 0, "", "", "", kSequence), ack);
  ASSERT_TRUE(WaitFor(TRANSPORT_ACK_SENT));
  EXPECT_EQ(0u, Last(TRANSPORT_ACK_SENT)->status);
}

TEST_F(TovCommsTest, AddressesAreComparedIgnoringCaseAndAnEmptySenderIsTaken) {
  Register();
  Bytes cipher = Seal(Container(Bytes(100, 'x')));
  Write(Cat(Header(0, static_cast<uint32_t>(cipher.size()), "DEV@X", "SRV@X"), cipher));
  Write(Cat(Header(0, static_cast<uint32_t>(cipher.size()), kDevice, ""), cipher));
  ASSERT_TRUE(RunUntil([&] { return Count(TRANSPORT_DATA_RECEIVED) == 2; }));
  EXPECT_EQ(0, Count(TRANSPORT_RECV_ERROR));
}

TEST_F(TovCommsTest, NoAckOpcodeAndOlderVersions) {
  Register();
  Bytes plain = Container(Bytes(80, 'n'));
  // Opcode 5 delivers its data through a different event, which is how the owner learns that no
  // acknowledgement is expected.
  Write(Packet(5, Seal(plain)));
  ASSERT_TRUE(WaitFor(TRANSPORT_DATA_NOACK_RECEIVED));
  EXPECT_EQ(Bytes(80, 'n'), Last(TRANSPORT_DATA_NOACK_RECEIVED)->data);
  // Version 4: the decrypted bytes are the message, not a container.
  Bytes message(40, 'm');
  Bytes cipher = Seal(message);
  Write(Cat(Header(0, static_cast<uint32_t>(cipher.size()), kDevice, kServer, "", 0, 4), cipher));
  ASSERT_TRUE(WaitFor(TRANSPORT_DATA_RECEIVED));
  EXPECT_EQ(message, Last(TRANSPORT_DATA_RECEIVED)->data);
}

TEST_F(TovCommsTest, PayloadOfTheLimitIsAnnounced) {
  Register();
  // The header is sent without its payload. The limit itself is allowed, so the object announces
  // it and stays in the receiving state, waiting for the bytes.
  Write(Header(0, 0xA00000, kDevice, kServer));
  ASSERT_TRUE(WaitFor(TRANSPORT_HEADER_RECEIVED));
  EXPECT_EQ(0xA00000u, Last(TRANSPORT_HEADER_RECEIVED)->extra);
  EXPECT_TRUE(TovComms_IsReceiving(comms_));
  EXPECT_EQ(0, Count(TRANSPORT_RECV_ERROR));
}

TEST_F(TovCommsTest, UndecodablePayloadIsAcknowledgedAndDroppedForOpcodeZeroOnly) {
  Register();
  // The bytes not listed are zero, so this is a complete key of 16 bytes that differs from kKey.
  uint8_t other_key[16] = {1, 2, 3};
  struct Row {
    const char* why;
    Bytes cipher;
  } rows[] = {
      {"no container mark", Seal(Bytes(64, 'q'))},
      {"empty stored container", Seal(Bytes({'U', 't', 'C', 'm', 0, 0, 0, 0}))},
      {"wrong key", Seal(Container(Bytes(500, 'k')), other_key)},
  };
  for (const Row& r : rows) {
    Write(Packet(0, r.cipher));
    // The packet is dropped, yet the server gets its acknowledgement. With opcode 5 the same bytes
    // must bring no answer at all.
    EXPECT_EQ(Header(3, 0, "", "", "", kSequence), Read(15)) << r.why;
    Write(Packet(5, r.cipher));
    EXPECT_TRUE(Quiet(50)) << r.why;
  }
  // None of the counts can be negative, so a sum of zero means that each is zero: the owner hears
  // nothing of these packets.
  EXPECT_EQ(0, Count(TRANSPORT_DATA_RECEIVED) + Count(TRANSPORT_DATA_NOACK_RECEIVED) + Count(TRANSPORT_RECV_ERROR));
  EXPECT_NE(std::string::npos, TraceText().find("invalid compressed Payload - ignoring packet"));
}

TEST_F(TovCommsTest, MalformedCipherTextsAreReportedNotAcknowledged) {
  Register();
  Bytes corrupt_zlib = {'U', 't', 'C', 'm', 0, 0, 1, 0, 0x78, 0x9c, 0xff, 0xff, 0xff, 0xff};
  // It claims to expand to 0x7fffffff bytes while eight bytes follow the claim, and it has to be
  // refused on account of the size.
  Bytes bomb = {'U', 't', 'C', 'm', 0x7f, 0xff, 0xff, 0xff, 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Unlike the payloads of the test before, these give the owner an error event and the server no
  // acknowledgement. The first three fail by their length alone, the others after they have been
  // decrypted.
  struct Row {
    const char* why;
    Bytes cipher;
    uint32_t status;
  } rows[] = {
      {"16 bytes", Bytes(16, 1), KIV_E_PARAMETER},
      {"33 bytes", Bytes(33, 1), KIV_E_PARAMETER},
      {"1 byte", Bytes(1, 1), KIV_E_PARAMETER},
      {"corrupt zlib stream", Seal(corrupt_zlib), KIV_E_PARAMETER},
      {"expanded size beyond the limit", Seal(bomb), KIV_E_PARAMETER},
  };
  for (const Row& r : rows) {
    size_t before = events_.size();
    Write(Packet(0, r.cipher));
    ASSERT_TRUE(WaitFor(TRANSPORT_RECV_ERROR, before)) << r.why;
    EXPECT_EQ(r.status, events_.back().status) << r.why;
    EXPECT_TRUE(Quiet(30)) << r.why;
  }
  size_t before = events_.size();
  Write(HeaderOnly(3));
  EXPECT_TRUE(WaitFor(TRANSPORT_ACK_RECEIVED, before));
}

TEST_F(TovCommsTest, PacketsSplitIntoSingleBytesAndJoinedInOneWrite) {
  Register();
  Bytes plain(700, 's');
  Bytes packet = Packet(0, Seal(Container(plain)));
  // The loop runs after every byte, so the packet is cut at each possible place, within the header
  // as well as within the payload.
  for (uint8_t b : packet) {
    Write({b});
    KivBlock(&env_, 0, nullptr);
  }
  ASSERT_TRUE(WaitFor(TRANSPORT_DATA_RECEIVED));
  EXPECT_EQ(plain, Last(TRANSPORT_DATA_RECEIVED)->data);
  // Two data packets around a bare header in one write: together with the packet before that makes
  // three data events and one acknowledgement.
  Write(Cat(Cat(packet, HeaderOnly(3)), packet));
  ASSERT_TRUE(RunUntil([&] { return Count(TRANSPORT_DATA_RECEIVED) == 3; }));
  EXPECT_EQ(1, Count(TRANSPORT_ACK_RECEIVED));
}

TEST_F(TovCommsTest, RegressionPacketCutOffDoesNotContinueOnTheNextConnection) {
  Register();
  Bytes packet = Packet(0, Seal(Container(Bytes(400, 'c'))));
  Write(Bytes(packet.begin(), packet.begin() + packet.size() / 2));
  // A payload_count above zero shows that the cut falls inside the payload and not in the header,
  // so there is a half-filled buffer to be thrown away.
  ASSERT_TRUE(RunUntil([&] { return TovComms_IsReceiving(comms_) && comms_->payload_count > 0; }));
  CloseRaw();
  ASSERT_TRUE(WaitFor(TRANSPORT_DISCONNECTED));
  EXPECT_FALSE(TovComms_IsReceiving(comms_));

  // A connect after the disconnect registers again on the same object.
  ASSERT_EQ(0, TovComms_ConnectTransport(comms_));
  ASSERT_TRUE(AcceptRaw());
  Bytes reg = RegisterBytes(1);
  ASSERT_EQ(reg, Read(reg.size()));
  size_t before = events_.size();
  // If anything of the cut packet were kept, the first bytes here would be taken as the rest of
  // its payload. Instead the new link has to start with a fresh header.
  Write(Cat(HeaderOnly(4), packet));
  ASSERT_TRUE(WaitFor(TRANSPORT_DATA_RECEIVED, before));
  EXPECT_EQ(Bytes(400, 'c'), Last(TRANSPORT_DATA_RECEIVED)->data);
  EXPECT_EQ(0, Count(TRANSPORT_RECV_ERROR));
}

TEST_F(TovCommsTest, RegressionNoResendIsSpentByTheRegisterAck) {
  comms_ = NewObject("127.0.0.1", ListenRaw(), 0);
  // Reads a registration with opcode 6 and acknowledges it, which is the step that uses up the
  // no-resend request.
  Register(true);
  CloseRaw();
  ASSERT_TRUE(WaitFor(TRANSPORT_DISCONNECTED));
  // The server took the no-resend registration: the next one is plain.
  ASSERT_EQ(0, TovComms_ConnectTransport(comms_));
  ASSERT_TRUE(AcceptRaw());
  Bytes reg = RegisterBytes(1);
  EXPECT_EQ(reg, Read(reg.size()));
}

TEST_F(TovCommsTest, NoResendStaysUntilAcknowledged) {
  comms_ = NewObject("127.0.0.1", ListenRaw(), 0);
  ASSERT_EQ(0, TovComms_ConnectNoResend(comms_));
  ASSERT_TRUE(AcceptRaw());
  ASSERT_EQ(RegisterBytes(6), Read(RegisterBytes(6).size()));
  CloseRaw();  // gone before the register ack
  ASSERT_TRUE(WaitFor(TRANSPORT_DISCONNECTED));
  ASSERT_EQ(0, TovComms_ConnectTransport(comms_));
  ASSERT_TRUE(AcceptRaw());
  // A plain connect, yet opcode 6 again: the request was never acknowledged, so it lasts into the
  // next connection.
  EXPECT_EQ(RegisterBytes(6), Read(RegisterBytes(6).size()));
}

TEST_F(TovCommsTest, SentPayloadFollowsTheWireFormat) {
  Register();
  Bytes mail(5000);
  // Every thirteenth letter is moved up by one, so the text is no plain repetition and a misplaced
  // byte would be noticed.
  for (size_t i = 0; i < mail.size(); ++i) mail[i] = static_cast<uint8_t>("abcdefgh"[i % 8] + (i % 13 == 0));
  ASSERT_EQ(0, TovComms_SendData(comms_, mail.data(), static_cast<int32_t>(mail.size()), 0));
  Bytes head = Read(26);
  ASSERT_EQ(26u, head.size());
  // Bytes 4 to 7 hold the payload's length, high byte first. The test cannot know it beforehand,
  // since it depends on how the object compresses, so it is taken from the header and then used to
  // check the header as a whole.
  uint32_t length = (uint32_t(head[4]) << 24) | (uint32_t(head[5]) << 16) | (uint32_t(head[6]) << 8) | head[7];
  EXPECT_EQ(Header(0, length, kServer, kDevice, "u", kSequence), head);
  // AES-CBC works in blocks of 16 bytes.
  EXPECT_EQ(0u, length % 16);
  Bytes cipher = Read(length);
  // The cipher text is opened and expanded, not compared, because a correct sender is free in its
  // choice of IV and compression.
  EXPECT_EQ(mail, Expand(Open(cipher)));
  EXPECT_TRUE(Quiet(30));
}

// A data packet is queued as one record, header and payload together, so
// that it leaves in one send and the payload never waits behind its
// header's segment.
TEST_F(TovCommsTest, RegressionDataPacketIsQueuedAsOneRecord) {
  Register();
  // The registration has to leave the queue first, or it would be counted as a second record
  // below.
  ASSERT_TRUE(RunUntil([&] { return comms_->m_hTC->pending_sends == nullptr; }));
  uint32_t x = 12345;
  // An empty mail is sent as well; it must still form a packet with something behind the 26 bytes
  // of its header.
  for (size_t n : {0u, 1000u, 20000u}) {
    Bytes mail(n);
    // A fixed starting number gives the same bytes on every run. The top eight bits are taken, the
    // most random part of such a generator.
    for (uint8_t& b : mail) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);  // incompressible
    ASSERT_EQ(0, TovComms_SendData(comms_, mail.data(), static_cast<int32_t>(n), 0));
    const KivRecord* queued = comms_->m_hTC->pending_sends;
    ASSERT_NE(nullptr, queued);
    // The queue is a ring, so a record that points to itself is alone in it.
    EXPECT_EQ(queued, queued->next) << "more than one record for one packet";
    // Copied before the loop runs again, as sending may release the record. The copy is compared
    // later with what arrives on the wire.
    Bytes packet(queued->data + queued->read_offset, queued->data + queued->end_offset);
    ASSERT_GT(packet.size(), 26u);
    Bytes cipher(packet.begin() + 26, packet.end());
    EXPECT_EQ(Header(0, static_cast<uint32_t>(cipher.size()), kServer, kDevice, "u", kSequence),
              Bytes(packet.begin(), packet.begin() + 26));
    EXPECT_EQ(mail, Expand(Open(cipher))) << n;
    EXPECT_EQ(packet, Read(packet.size()));
  }
}

TEST_F(TovCommsTest, SendsWithoutAConnectionFail) {
  comms_ = NewObject("127.0.0.1", ListenRaw(), 0);
  uint8_t b[4] = {};
  EXPECT_EQ(UT_E_FAILED, TovComms_SendData(comms_, b, 4, 0));
  EXPECT_EQ(UT_E_FAILED, TovComms_SendAck(comms_));
  EXPECT_EQ(UT_E_FAILED, TovComms_SendKeepalive(comms_));
  // A null object fails in the same way as one without a connection, and has its own trace line.
  EXPECT_EQ(UT_E_FAILED, TovComms_SendData(nullptr, b, 4, 0));
  EXPECT_NE(std::string::npos, TraceText().find("Error in send: Not connected"));
  EXPECT_NE(std::string::npos, TraceText().find("Error: No comms object"));

  // Connecting is not connected: nothing may go out before the register.
  ASSERT_EQ(0, TovComms_ConnectTransport(comms_));
  // The connect has only begun and the loop has not run, so the registration has not gone out. A
  // keepalive now would become the first packet the server sees.
  EXPECT_EQ(UT_E_FAILED, TovComms_SendKeepalive(comms_));
}

TEST_F(TovCommsTest, RegressionHeaderOnlySendAfterTheLinkWentFails) {
  Register();
  CloseRaw();
  ASSERT_TRUE(WaitFor(TRANSPORT_DISCONNECTED));
  // The connection is gone from the object by the time the event has been handled, which is what
  // the sends below have to notice.
  EXPECT_EQ(nullptr, comms_->m_hTC);
  EXPECT_EQ(UT_E_FAILED, TovComms_SendAck(comms_));
  EXPECT_EQ(UT_E_FAILED, TovComms_SendKeepalive(comms_));
}

TEST_F(TovCommsTest, SecondConnectWhileConnectedIsIgnored) {
  Register();
  KivTicConnection* before = comms_->m_hTC;
  // Returns 0 although nothing was done; that the connection is unchanged and the trace line is
  // there show that the call was ignored.
  EXPECT_EQ(0, TovComms_ConnectTransport(comms_));
  EXPECT_EQ(before, comms_->m_hTC);
  EXPECT_NE(std::string::npos, TraceText().find("Error connect - connection already exists."));
}

TEST_F(TovCommsTest, KeepaliveGoesOutAsAHeaderOnlyPacket) {
  Register();
  ASSERT_EQ(0, TovComms_SendKeepalive(comms_));
  EXPECT_EQ(Header(7, 0, kServer, kDevice, "u", kSequence), Read(26));
}

TEST_F(TovCommsTest, RegressionAckSentCarriesTheWriteStatus) {
  Register();
  // A result of 0 means that the acknowledgement was queued. Whether it was written is told by the
  // event alone.
  ASSERT_EQ(0, TovComms_SendAck(comms_));
  // The link goes before the ack is written: the event says so.
  TovComms_DisconnectTransport(comms_);
  ASSERT_TRUE(WaitFor(TRANSPORT_ACK_SENT));
  EXPECT_EQ(static_cast<uint32_t>(KIV_TIC_E_RESET), Last(TRANSPORT_ACK_SENT)->status);
}

TEST_F(TovCommsTest, RegressionDeleteWithQueuedRecordsFreesEverything) {
  Register();
  Bytes big(200000, 'z');
  ASSERT_EQ(0, TovComms_SendData(comms_, big.data(), static_cast<int32_t>(big.size()), 0));
  ASSERT_EQ(0, TovComms_SendAck(comms_));
  Write(HeaderOnly(3));
  ASSERT_TRUE(WaitFor(TRANSPORT_ACK_RECEIVED));
  Write(Cat(HeaderOnly(3), HeaderOnly(2)));
  // The result is not checked: the wait just gives the object a chance to be partway through its
  // input when it is deleted.
  RunUntil([&] { return comms_->receive_phase == 1; }, 200);
  // Events, sends and connection records all belong to the object.
  TovComms_Delete(comms_);
  comms_ = nullptr;
  // After the delete the loop runs on, and a record still queued for the object would add an event
  // here or touch freed memory.
  size_t before = events_.size();
  RunFor(50);
  EXPECT_EQ(before, events_.size());
}

TEST_F(TovCommsTest, RegressionPayloadThatCannotBeAllocatedIsSkipped) {
  Register();
  TovComms_SetPayloadAllocatorForTest([](size_t) -> void* { return nullptr; });
  Bytes cipher = Seal(Container(Bytes(300, 'o')));
  // The bare header behind the payload shows that exactly the payload's bytes were skipped: one
  // too many or too few and it could not be read.
  Write(Cat(Packet(0, cipher), HeaderOnly(3)));
  ASSERT_TRUE(WaitFor(TRANSPORT_ACK_RECEIVED));
  const Event* error = Last(TRANSPORT_RECV_ERROR);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(static_cast<uint32_t>(KIV_E_NO_MEMORY), error->status);
  // For this error the extra value is the number of payload bytes passed over; the protocol errors
  // above give 0.
  EXPECT_EQ(cipher.size(), error->extra);
  EXPECT_EQ(1, Count(TRANSPORT_HEADER_RECEIVED));
  EXPECT_EQ(0, Count(TRANSPORT_DATA_RECEIVED));
  EXPECT_TRUE(Quiet(30));  // no ack for what was never taken
}

TEST_F(TovCommsTest, SilenceIsMeasuredOnTheMonotonicClock) {
  // Set before the registration, so that the first moment of traffic is taken from the test clock
  // as well.
  TovComms_SetClockForTest(&ReadTestClock);
  Register();
  EXPECT_FALSE(TovComms_HasTimedOut(&env_, comms_));
  // A wall clock moved by an hour does not end the link.
  PlatformSetClockOffsetMs(3600 * 1000);
  EXPECT_FALSE(TovComms_HasTimedOut(&env_, comms_));
  // Our own keepalives do not keep it alive; the peer's traffic does.
  TestClockMs() += kTovCommsSilenceMs - 1000;
  ASSERT_EQ(0, TovComms_SendKeepalive(comms_));
  Read(26);
  // Since the peer was last heard, the limit minus 1000 and then 1001 ms have passed, one more
  // than allowed. The keepalive sent in between was the device's own and did not restart the
  // count.
  TestClockMs() += 1001;
  EXPECT_TRUE(TovComms_HasTimedOut(&env_, comms_));
  Write(HeaderOnly(7));
  ASSERT_TRUE(RunUntil([&] { return !TovComms_HasTimedOut(&env_, comms_); }));
  // Exactly the limit is still in time; the single millisecond added after the next check is what
  // ends it.
  TestClockMs() += kTovCommsSilenceMs;
  EXPECT_FALSE(TovComms_HasTimedOut(&env_, comms_));
  TestClockMs() += 1;
  EXPECT_TRUE(TovComms_HasTimedOut(&env_, comms_));
}

TEST_F(TovCommsTest, InitialiseFailsForAHostThatIsNoDottedAddress) {
  TovComms* c = nullptr;
  ASSERT_EQ(0, TovComms_new(&env_, &c));
  EXPECT_GT(c->tag, 100);
  TovComms_SetTcpTargetParameters(c, kDevice, kServer, "u", "mail.example.com", 80, 0, this);
  EXPECT_EQ(UT_E_FAILED, TovComms_Initialise(c));
  // A failed initialise leaves no half-built parts, but the object itself still belongs to the
  // caller and has to be deleted.
  EXPECT_EQ(nullptr, c->m_hTN);
  EXPECT_EQ(nullptr, c->m_hHeader_Recv);
  TovComms_Delete(c);
}

TEST_F(TovCommsTest, LongTextsAreCutAt255Characters) {
  TovComms* c = nullptr;
  ASSERT_EQ(0, TovComms_new(&env_, &c));
  std::string long_text(400, 'l');
  TovComms_SetTcpTargetParameters(c, long_text.c_str(), long_text.c_str(), long_text.c_str(), "127.0.0.1", 1, 0,
                                  this);
  // 400 characters go in and 255 are kept. That strlen finds this length also shows that the cut
  // text ends with a zero.
  EXPECT_EQ(255u, std::strlen(c->own_address));
  EXPECT_EQ(255u, std::strlen(c->user));
  TovComms_Delete(c);
}

// The passive end, with the raw socket as the connecting device.
class PassiveEndTest : public TovCommsTest {
 protected:
  void ConnectRaw(int port, const char* address = "127.0.0.1") {
    raw_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // The socket is still blocking at this point. The system completes the connection for a
    // listening port by itself, so the loop need not run. The result is stored and not asserted,
    // because one test expects a refusal.
    connect_result_ = ::connect(raw_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::fcntl(raw_, F_SETFL, O_NONBLOCK);
  }
  int FreePort() {
    // Takes a port from the system and gives it back at once. It was free a moment ago but is not
    // reserved, so it should be used without delay.
    int port = ListenRaw();
    ::close(listener_);
    listener_ = -1;
    return port;
  }
  int connect_result_ = -1;
};

TEST_F(PassiveEndTest, AcceptsAndAnswersBothRegisterKinds) {
  int port = FreePort();
  comms_ = NewObject("p", 0, port);
  ASSERT_EQ(1, comms_->passive);
  EXPECT_EQ(port, TovComms_ListenPort(comms_));
  EXPECT_EQ(0, TovComms_ConnectTransport(comms_));  // ignored
  for (uint8_t opcode : {1, 6}) {
    ConnectRaw(port);
    ASSERT_EQ(0, connect_result_);
    size_t before = events_.size();
    // The passive end is connected as soon as it accepts, before any registration is written. The
    // active end waits for its acknowledgement.
    ASSERT_TRUE(WaitFor(TRANSPORT_CONNECTED, before));
    Write(Header(opcode, 0, kDevice, kServer, "someone", 77));
    Bytes expect = Cat(Header(4, 0, kServer, kDevice, "u", kSequence), Header(2, 0, kServer, kDevice, "u", kSequence));
    EXPECT_EQ(expect, Read(expect.size())) << int(opcode);
    ASSERT_TRUE(WaitFor(TRANSPORT_REGISTER_RECEIVED, before));
    EXPECT_EQ(opcode, Last(TRANSPORT_REGISTER_RECEIVED)->extra);
    // The sequence number and user are those the device sent, kept from the last header; the
    // answers above carry the object's own.
    EXPECT_EQ(77u, TovComms_LastHeader(comms_)->nSequenceNumber);
    EXPECT_STREQ("someone", TovComms_LastHeader(comms_)->abzUser);
    // Each round ends with its link closed, so the listener has to take a new connection for the
    // second opcode.
    CloseRaw();
    ASSERT_TRUE(WaitFor(TRANSPORT_DISCONNECTED, before));
  }
}

TEST_F(PassiveEndTest, DeferredNoMoreDataAndKeepaliveEvents) {
  int port = FreePort();
  comms_ = NewObject("passive", 0, port);
  TovComms_SetPassiveOptions(comms_, TOV_COMMS_DEFER_NO_MORE_DATA);
  ConnectRaw(port);
  ASSERT_TRUE(WaitFor(TRANSPORT_CONNECTED));
  Write(Header(1, 0, kDevice, kServer));
  Bytes ack = Header(4, 0, kServer, kDevice, "u", kSequence);
  EXPECT_EQ(ack, Read(ack.size()));
  // Without the option the no-more-data header would follow the acknowledgement directly. With it
  // nothing comes until the owner sends it.
  EXPECT_TRUE(Quiet(30));
  ASSERT_EQ(0, TovComms_SendNoMoreData(comms_));
  EXPECT_EQ(Header(2, 0, kServer, kDevice, "u", kSequence), Read(ack.size()));
  Write(HeaderOnly(7));
  // The passive end reports a keepalive to its owner, whereas the active end merely writes it to
  // the trace.
  EXPECT_TRUE(WaitFor(TRANSPORT_KEEPALIVE_RECEIVED));
  TovComms_ClosePassive(comms_);
  uint8_t b;
  // Zero from recv means that the other side closed the link in an orderly way; -1 would just mean
  // that nothing has come yet.
  EXPECT_TRUE(RunUntil([&] { return ::recv(raw_, &b, 1, 0) == 0; }));
}

TEST_F(PassiveEndTest, ListenerBindsTheLoopbackAddressOnly) {
  int port = FreePort();
  comms_ = NewObject("p", 0, port);
  // On Linux this address also belongs to the local machine, so a listener open to every address
  // would take the connection. The refusal shows that it is bound to 127.0.0.1.
  ConnectRaw(port, "127.0.0.2");
  EXPECT_NE(0, connect_result_);
  CloseRaw();
  ConnectRaw(port, "127.0.0.1");
  EXPECT_EQ(0, connect_result_);
  EXPECT_TRUE(WaitFor(TRANSPORT_CONNECTED));
}

TEST_F(PassiveEndTest, RegressionListenPortIsTheBoundPortWhenZeroIsAsked) {
  comms_ = NewObject("p", 0, 0);
  // The system chose the port, so the number must come from the socket that was bound and not from
  // the 0 that was asked for.
  int port = TovComms_ListenPort(comms_);
  ASSERT_GT(port, 0);
  ConnectRaw(port);
  EXPECT_EQ(0, connect_result_);
  EXPECT_TRUE(WaitFor(TRANSPORT_CONNECTED));
}

TEST_F(PassiveEndTest, ActiveEndHasNoPassiveAdditions) {
  comms_ = NewObject("127.0.0.1", ListenRaw(), 0);
  // An object that connects outward has no listener, so its port is 0, and it cannot send the
  // passive end's closing header.
  EXPECT_EQ(UT_E_FAILED, TovComms_SendNoMoreData(comms_));
  EXPECT_EQ(0, TovComms_ListenPort(comms_));
}

}  // namespace
