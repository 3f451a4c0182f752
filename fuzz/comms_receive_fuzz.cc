// The transport object's receive state machine fed by a raw loopback peer:
// crafted bytes, whole packets (sealed under the object's key, so that the
// payload paths are reached) cut into pieces of any size, sends of our own,
// and the link closed or dropped by either end and made again, all in the
// order the input gives. Nothing may crash, read out of bounds or leak, and
// every event must be one the object can post. Tracing is on at the most
// detailed level, into a file, so that every trace line's formatting runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/trace.h"
#include "fuzz/fuzz_root.h"
#include "transport/event_loop.h"
#include "transport/network.h"
#include "transport/platform_context.h"
#include "transport/tov_comms.h"
#include "transport/ut_payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const char kDevice[] = "dev@fuzz";
const char kServer[] = "srv@fuzz";

KivEnvironment g_env;
UtAesContext* g_key = nullptr;
int g_listener = -1;
int g_port = 0;
int g_raw = -1;
int g_disconnects = 0;

// The input, read front to back; what runs out reads as zero.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  Bytes Take(size_t n) {
    if (n > size - at) n = size - at;
    Bytes out(data + at, data + at + n);
    at += n;
    return out;
  }
};

int OnEvent(KivEnvironment* env, KivRecord* record) {
  switch (record->code) {
    case TRANSPORT_DATA_RECEIVED:
    case TRANSPORT_DATA_NOACK_RECEIVED:
      if (!record->data || record->end_offset < 0 || record->end_offset > kUtPayloadLimit) abort();
      break;
    case TRANSPORT_RECV_ERROR:
      if (record->status != 2006 && record->status != 2007 && record->status != 2009 && record->status != UT_E_READ)
        abort();
      break;
    case TRANSPORT_DISCONNECTED:
      ++g_disconnects;
      break;
    case TRANSPORT_HEADER_RECEIVED:
    case TRANSPORT_ACK_RECEIVED:
    case TRANSPORT_CONNECTED:
    case TRANSPORT_NO_MORE_DATA:
    case TRANSPORT_ACK_SENT:
      break;
    default:
      abort();  // passive-end events, or nothing the object posts
  }
  KivRecordFree(env, record);
  return 0;
}

void Drain() {
  if (g_raw < 0) return;
  uint8_t buf[4096];
  while (::recv(g_raw, buf, sizeof buf, 0) > 0) {
  }
}

void Pump(int slices) {
  for (int i = 0; i < slices; ++i) {
    KivBlock(&g_env, 0, nullptr);
    Drain();
  }
}

// Runs the loop until a few slices in a row do nothing.
void Settle() {
  int idle = 0;
  for (int i = 0; i < 20000 && idle < 3; ++i) {
    bool did = false;
    KivBlock(&g_env, 0, &did);
    Drain();
    idle = did ? 0 : idle + 1;
  }
}

void Write(const uint8_t* p, size_t n) {
  if (g_raw < 0) return;
  for (int spins = 0; n > 0 && spins < 100000; ++spins) {
    ssize_t k = ::send(g_raw, p, n, MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Pump(1);
    } else {
      return;  // the device end has gone
    }
  }
}

// Bytes in pieces of the given size, the loop running between them.
void WriteInPieces(const Bytes& b, size_t piece) {
  if (piece == 0) {
    Write(b.data(), b.size());
    return;
  }
  for (size_t at = 0; at < b.size(); at += piece) {
    Write(b.data() + at, std::min(piece, b.size() - at));
    Pump(1);
  }
}

void PutU32(Bytes* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

Bytes Header(uint8_t version, uint8_t opcode, uint32_t payload, const char* to, const char* from) {
  Bytes b = {version, opcode, 0, 0};
  PutU32(&b, payload);
  if (version >= 5) PutU32(&b, 7);
  b.insert(b.end(), to, to + std::strlen(to) + 1);
  b.insert(b.end(), from, from + std::strlen(from) + 1);
  if (version >= 4) b.push_back(0);
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  return b;
}

Bytes Seal(const Bytes& plain, uint8_t random_byte) {
  static const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  Bytes out(CipherBufferSize(static_cast<int>(plain.size())));
  if (EncryptWithIv(nullptr, plain.data(), static_cast<int>(plain.size()), kIv, random_byte, out.data(),
                    static_cast<int>(out.size()), g_key) != 0)
    abort();
  return out;
}

Bytes Container(const Bytes& plain, bool compressed) {
  Bytes out = {'U', 't', 'C', 'm'};
  if (!compressed) {
    PutU32(&out, 0);
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  PutU32(&out, static_cast<uint32_t>(plain.size()));
  uLongf n = compressBound(plain.size());
  Bytes z(n);
  if (compress(z.data(), &n, plain.data(), plain.size()) != Z_OK) abort();
  out.insert(out.end(), z.begin(), z.begin() + n);
  return out;
}

void CloseRaw(bool reset) {
  if (g_raw < 0) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(g_raw, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(g_raw);
  g_raw = -1;
}

// Connects the object and takes the connection on the raw side.
bool Connect(TovComms* comms, bool no_resend) {
  if ((no_resend ? TovComms_ConnectNoResend(comms) : TovComms_ConnectTransport(comms)) != 0) return false;
  for (int i = 0; i < 20000 && g_raw < 0; ++i) {
    KivBlock(&g_env, 0, nullptr);
    g_raw = ::accept(g_listener, nullptr, nullptr);
  }
  if (g_raw < 0) return false;
  ::fcntl(g_raw, F_SETFL, O_NONBLOCK);
  Pump(2);
  return true;
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  FuzzDeviceRoot();
  if (KivEnvironmentInit(&g_env, nullptr, 0) != 0 || KivTicInit(&g_env) != 0) abort();
  // Every trace line is formatted and written to a file, which rotates at
  // 1 MiB so that a long run stays small.
  TraceOpenFile(&g_env, "trace.txt", 1 << 20, -1);
  TraceSetLevel(&g_env, -1, 9);
  if (!NewAesContext(nullptr, kKey, &g_key)) abort();
  g_listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(g_listener, 16) != 0 ||
      ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    abort();
  ::fcntl(g_listener, F_SETFL, O_NONBLOCK);
  g_port = ntohs(a.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  Init();
  Input in{data, size};
  const uint8_t flags = in.Byte();

  TovComms* comms = nullptr;
  if (TovComms_new(&g_env, &comms) != 0) abort();
  TovComms_SetCallback(comms, OnEvent);
  TovComms_SetTcpTargetParameters(comms, kDevice, kServer, "user", "127.0.0.1", g_port, 0, nullptr);
  if (TovComms_Initialise(comms) != 0 || TovComms_SetAesKey(comms, kKey) != 0) abort();
  TovComms_SetSequenceNumber(comms, 42);
  if (!Connect(comms, flags & 2)) abort();

  while (in.More()) {
    const uint8_t op = in.Byte();
    switch (op % 8) {
      case 0: {  // raw bytes
        Bytes b = in.Take(in.Byte());
        WriteInPieces(b, op >> 4);
        break;
      }
      case 1:    // a packet with a well-formed container
      case 2: {  // a packet whose plaintext is the input's bytes
        size_t length = in.Byte();
        length |= static_cast<size_t>(in.Byte() & 0x0F) << 8;
        Bytes body = in.Take(length);
        Bytes plain = op % 8 == 1 ? Container(body, body.size() >= 60) : body;
        uint8_t version = (op & 0x40) ? 4 : 5;
        uint8_t opcode = (op & 0x08) ? 5 : 0;
        Bytes cipher = Seal(plain, in.Byte());
        Bytes packet = Header(version, opcode, static_cast<uint32_t>(cipher.size()), kDevice,
                              (op & 0x10) ? "" : kServer);
        packet.insert(packet.end(), cipher.begin(), cipher.end());
        if (op & 0x20) packet.resize(packet.size() - in.Byte() % packet.size());  // cut short
        WriteInPieces(packet, in.Byte() % 64);
        break;
      }
      case 3: {  // a header-only packet of any opcode, any payload length field
        uint8_t opcode = in.Byte();
        uint32_t payload = (op & 0x08) ? in.Byte() : 0;
        Bytes h = Header(5, opcode, payload, (op & 0x10) ? kDevice : "", "");
        WriteInPieces(h, op >> 5);
        break;
      }
      case 4:
        Pump(1 + (op >> 3));
        break;
      case 5: {  // our own sends, with or without a link
        uint8_t what = (op >> 3) % 3;
        if (what == 0) {
          Bytes b = in.Take(in.Byte());
          TovComms_SendData(comms, b.data(), static_cast<int32_t>(b.size()), (op & 0x80) ? 5 : 0);
        } else if (what == 1) {
          TovComms_SendAck(comms);
        } else {
          TovComms_SendKeepalive(comms);
        }
        break;
      }
      case 6: {  // the peer closes or drops the link; the device connects again
        int before = g_disconnects;
        CloseRaw(op & 0x08);
        for (int i = 0; i < 20000 && g_disconnects == before; ++i) KivBlock(&g_env, 0, nullptr);
        if (op & 0x10) Settle();
        if (!Connect(comms, op & 0x20)) abort();
        break;
      }
      default:  // the device ends the link and connects again at once
        TovComms_DisconnectTransport(comms);
        CloseRaw(true);
        if (!Connect(comms, op & 0x20)) abort();
        break;
    }
  }
  // Deleting with records in flight, or after everything has run.
  if (!(flags & 1)) Settle();
  TovComms_Delete(comms);
  CloseRaw(true);
  Settle();
  return 0;
}
