/*
 * Frames, encrypts and exchanges packets over TCP, and tells an endpoint's owner what happened by
 * posting records. A passive endpoint listens and holds one connection at a time; an active one
 * connects out and registers itself once the link is up. Network events enter through Ut_TNCb,
 * which feeds arriving data to a state machine gathering first a header, then its payload, over as
 * many reads as needed. Outgoing packets are built whole in one record and queued on the
 * connection. Target parameters must be set before TovComms_Initialise, and an active end connects
 * after it.
 */
#include "transport/tov_comms.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include <openssl/crypto.h>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "transport/tcpip.h"

namespace {

// Incremented before use, so the first endpoint is t101. The tag identifies an endpoint in the log
// lines.
std::atomic<int32_t> g_next_tag{100};
uint64_t (*g_clock)() = nullptr;
// Null means malloc. A replacement must return memory that std::free accepts, since
// Ut_ResetReceive and Ut_Recv_GotPayload release the payload that way.
void* (*g_payload_allocator)(size_t) = nullptr;

uint64_t NowMs() { return g_clock ? g_clock() : PlatformMonotonicMs(); }

uint8_t* AllocatePayload(size_t size) {
  return static_cast<uint8_t*>(g_payload_allocator ? g_payload_allocator(size) : std::malloc(size));
}

// The field must hold kUtHeaderTextSize bytes. Null gives an empty text, and a longer text is cut
// to leave room for the terminating zero.
void CopyText(char* field, const char* text) {
  size_t n = text ? strnlen(text, kUtHeaderTextSize - 1) : 0;
  if (n) std::memcpy(field, text, n);
  field[n] = 0;
}

void Log(const TovComms* comms, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Log(const TovComms* comms, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogV(comms->environment, level, TRACE_UT, format, args);
  va_end(args);
}

// Arriving data and a new connection push the deadline out; sending does not, so an endpoint that
// only talks still times out.
void Ut_RefreshDeadline(TovComms* comms) { comms->inactivity_deadline_ms = NowMs() + kTovCommsSilenceMs; }

// Forgets any packet partly read: bytes of the next connection must not
// continue it.
void Ut_ResetReceive(TovComms* comms) {
  std::free(comms->payload);
  comms->payload = nullptr;
  comms->payload_count = 0;
  comms->header_count = 0;
  comms->receive_phase = 0;
}

// Posts one event to the owner; the record (and the data with it) is the
// receiver's. A record that cannot be had loses the event and the data.
void Ut_Notify(TovComms* comms, uint8_t* data, int32_t length, uint32_t code, uint32_t extra, uint32_t status) {
  KivRecord* record = KivRecordNew(comms->environment);
  if (!record) {
    Log(comms, 2, "Out of memory sending notification\n");
    // The data belongs to this function from the call on, whether or not the event gets out, so
    // callers must not free or use it afterwards.
    std::free(data);
    ReportError(KIV_E_NO_MEMORY);
    return;
  }
  if (comms->callback) record->callback = comms->callback;
  record->user_context = comms->user_context;
  // Lets TovComms_Delete cancel events that are still waiting for this endpoint.
  record->owner = comms;
  record->code = code;
  record->extra = extra;
  record->status = status;
  if (data) {
    record->data = data;
    record->base_offset = 0;
    record->read_offset = 0;
    record->capacity = length;
    record->end_offset = length;
  }
  KivPost(comms->environment, record);
}

// The status field carries the error. The extra field gives a size where there is one: the bytes
// wanted by a failed read, or the payload length that could not be allocated.
void Ut_NotifyError(TovComms* comms, uint32_t status, uint32_t extra) {
  Ut_Notify(comms, nullptr, 0, TRANSPORT_RECV_ERROR, extra, status);
}

int Ut_DataSentCb(KivEnvironment* env, KivRecord* record) {
  TraceLog(env, 8, TRACE_UT, "Data sent\n");
  KivRecordFree(env, record);
  return 0;
}

// Runs when the ack's record comes back from the connection, and turns its outcome into an event
// for the owner. The endpoint pointer and the status have to be read before the record is freed.
int Ut_AckSentCb(KivEnvironment* env, KivRecord* record) {
  TraceLog(env, 8, TRACE_UT, "Ack sent\n");
  TovComms* comms = reinterpret_cast<TovComms*>(record->extra);
  uint32_t status = record->status;
  KivRecordFree(env, record);
  Ut_Notify(comms, nullptr, 0, TRANSPORT_ACK_SENT, 0, status);
  return 0;
}

// Both are needed: m_hTC is set as soon as a connect is started, while connected waits for
// KIV_TIC_N_CONN_ESTABLISHED, so a send in between is refused.
bool Sendable(const TovComms* comms) { return comms->connected && comms->m_hTC; }

// A new record holding the packet's header, with room for payload_room
// bytes behind it; null (logged, the error reported) when it cannot be had.
KivRecord* Ut_NewPacket(TovComms* comms, uint32_t opcode, uint32_t payload_length, int32_t payload_room) {
  KivEnvironment* env = comms->environment;
  KivRecord* record = KivRecordNew(env);
  if (!record) {
    Log(comms, 2, "Out of memory\n");
    ReportError(KIV_E_NO_MEMORY);
    return nullptr;
  }
  record->owner = comms;
  // One scratch header serves all outgoing packets. Its fields are filled in anew each time and
  // encoded into the record before returning, so nothing may rely on it afterwards.
  UtHeader* header = comms->m_hHeader_Send;
  if (opcode == UT_OPCODE_ACK) {
    record->callback = Ut_AckSentCb;
    record->extra = reinterpret_cast<uintptr_t>(comms);
    header->abzTo[0] = header->abzFrom[0] = header->abzUser[0] = 0;
  } else {
    record->callback = Ut_DataSentCb;
    CopyText(header->abzTo, comms->peer_address);
    CopyText(header->abzFrom, comms->own_address);
    CopyText(header->abzUser, comms->user);
  }
  header->nVersion = kUtHeaderVersion;
  header->nOpcode = opcode;
  header->cbPayload = payload_length;
  header->nSequenceNumber = comms->sequence_number;
  // Taken once the texts are in place, because they make up part of the header's length.
  int size = UtHeader_Size(header);
  if (KivRecordReserve(env, record, size + payload_room) != 0) {
    Log(comms, 2, "Out of memory\n");
    KivRecordFree(env, record);
    ReportError(KIV_E_NO_MEMORY);
    return nullptr;
  }
  UtHeader_Encode(record->data, size, header);
  record->read_offset = 0;
  // Covers the header alone; SendDataNonBlocking moves it on after copying the payload. With a
  // 90-byte header and 500 payload bytes, 590 are reserved, end_offset is 90 here and 590 when the
  // record is sent.
  record->end_offset = size;
  UtHeader_Dump(env, header, 5);
  return record;
}

// A header-only packet.
int Ut_SendHeader(TovComms* comms, uint32_t opcode) {
  if (!Sendable(comms)) {
    Log(comms, 2, "Error in send: Not connected\n");
    return ReportError(UT_E_FAILED);
  }
  KivEnvironment* env = comms->environment;
  KivRecord* record = Ut_NewPacket(comms, opcode, 0, 0);
  if (!record) return KIV_E_NO_MEMORY;
  // Read before the send, as the record is no longer ours once KivTicSend has taken it. When
  // KivTicSend fails, the record is still ours to free.
  int size = record->end_offset;
  if (KivTicSend(env, comms->m_hTC, record) != 0) {
    Log(comms, 2, "send(t%d): could not queue Header.\n", comms->tag);
    KivRecordFree(env, record);
    return ReportError(UT_E_FAILED);
  }
  Log(comms, 7, "send(t%d): sent Header (cb=%d).\n", comms->tag, size);
  return 0;
}

// Drops the connection and any half-read packet but posts no event; a caller that wants the owner
// told does so itself. Nothing here reconnects an active end: the owner has to call
// TovComms_ConnectTransport again.
void Ut_ConnectionGone(TovComms* comms) {
  Log(comms, 5, "(t%d): connection gone, destroy our end.\n", comms->tag);
  comms->connected = 0;
  if (comms->m_hTC) KivTicDestroyConnection(comms->environment, &comms->m_hTC);
  comms->m_hTC = nullptr;
  Ut_ResetReceive(comms);
  if (!comms->passive) Log(comms, 5, "active(t%d): connection gone, should re-establish...>>>.\n", comms->tag);
}

// The newest connection wins. An old one still held is destroyed first, and the owner sees only
// the TRANSPORT_CONNECTED of its successor, without a TRANSPORT_DISCONNECTED in between.
bool Ut_AcceptPassive(TovComms* comms) {
  if (comms->m_hTC) {
    Log(comms, 3, "passive(t%d): new Conn received, but old m_hTC lingering: destroy it.\n", comms->tag);
    Ut_ConnectionGone(comms);
  }
  Log(comms, 5, "passive(t%d): accept connection.\n", comms->tag);
  Ut_ResetReceive(comms);
  int e = KivTicAcceptConnection(comms->environment, comms->m_hTL, &comms->m_hTC, comms->m_hTN);
  if (e != 0 || !comms->m_hTC) {
    // A run of failures for want of descriptors is logged once.
    Log(comms, comms->m_hTL->accept_failures > 1 ? 7 : 2, "passive(t%d): accept failed (%d).\n", comms->tag, e);
    comms->m_hTC = nullptr;
    return false;
  }
  comms->connected = 1;
  return true;
}

// The no-resend form is accepted by a passive end only; at an active end it falls through to the
// bad opcode branch.
bool IsRegister(const TovComms* comms, uint32_t opcode) {
  return opcode == UT_OPCODE_REGISTER || (comms->passive && opcode == UT_OPCODE_REGISTER_NORESEND);
}

// Acts on a packet without payload. Ut_Recv_GotHeader has already put the receiver back to idle,
// so the replies sent from here do not disturb a packet being read.
void Ut_Recv_HeaderOnly(TovComms* comms, uint32_t opcode) {
  int tag = comms->tag;
  if (opcode == UT_OPCODE_KEEPALIVE) {
    Log(comms, 6, "recv(t%d): opcode keepalive\n", tag);
    // An active end lets a keepalive pass without an event; its deadline was already pushed out
    // when the bytes were read.
    if (comms->passive) Ut_Notify(comms, nullptr, 0, TRANSPORT_KEEPALIVE_RECEIVED, 0, 0);
  } else if (opcode == UT_OPCODE_NO_MORE_DATA) {
    Log(comms, 5, "recv(t%d): Notifying user of NO MORE DATA\n", tag);
    Ut_Notify(comms, nullptr, 0, TRANSPORT_NO_MORE_DATA, 0, 0);
  } else if (opcode == UT_OPCODE_ACK) {
    Log(comms, 5, "recv(t%d): opcode ack\n", tag);
    Ut_Notify(comms, nullptr, 0, TRANSPORT_ACK_RECEIVED, 0, 0);
  } else if (opcode == UT_OPCODE_REGISTER_ACK) {
    Log(comms, 5, "recv(t%d): opcode register ack\n", tag);
    // The server took the registration; a no-resend request is spent.
    comms->no_resend = 0;
    // For an active end this is the moment it counts as connected, not the earlier TCP connect, at
    // which it only sends its registration.
    Ut_Notify(comms, nullptr, 0, TRANSPORT_CONNECTED, 0, 0);
  } else if (IsRegister(comms, opcode)) {
    // The opcode goes along in extra so that the owner can tell a no-resend registration from a
    // plain one.
    if (comms->passive) Ut_Notify(comms, nullptr, 0, TRANSPORT_REGISTER_RECEIVED, opcode, 0);
    Log(comms, 5, "recv(t%d): opcode register - sending ack\n", tag);
    Ut_SendHeader(comms, UT_OPCODE_REGISTER_ACK);
    // With the option set, the owner of a passive end announces the end of the data itself through
    // TovComms_SendNoMoreData. An active end sends it straight away.
    if (!(comms->passive && (comms->passive_options & TOV_COMMS_DEFER_NO_MORE_DATA))) {
      Log(comms, 5, "recv(t%d): opcode register - sending NOMORE\n", tag);
      Ut_SendHeader(comms, UT_OPCODE_NO_MORE_DATA);
    }
  } else {
    Log(comms, 2, "recv(t%d): bad opcode %d - Notifying application\n", tag, static_cast<int>(opcode));
    Ut_NotifyError(comms, KIV_E_PROTOCOL, 0);
  }
}

// A payload packet must be addressed to us and, when it names its sender,
// come from the peer we expect.
bool PayloadHeaderValid(TovComms* comms, const UtHeader* h) {
  if (!UtHeader_CheckString(h->abzTo) || !UtHeader_CheckString(h->abzFrom)) return false;
  // Compared unsigned, before the length is used for an allocation or cast to a signed count:
  // 4294967295 would otherwise become -1 in Ut_Recv_ReadPayload.
  if (h->cbPayload > static_cast<uint32_t>(kUtPayloadLimit)) return false;
  if (strcasecmp(h->abzTo, comms->own_address) != 0) return false;
  if (h->abzFrom[0] == 0) {
    Log(comms, 3, "recv(t%d): payload packet without a sender address\n", comms->tag);
    return true;
  }
  if (strcasecmp(h->abzFrom, comms->peer_address) != 0) {
    Log(comms, 2, "recv(t%d): payload packet from an unexpected sender\n", comms->tag);
    return false;
  }
  return true;
}

void Ut_Recv_GotHeader(TovComms* comms) {
  int tag = comms->tag;
  UtHeader* h = comms->m_hHeader_Recv;
  int e = UtHeader_Decode(comms->header, comms->header_count, h);
  Log(comms, 7, "recv(t%d): got Header (size=%d, cb=%d).\n", tag, comms->header_count,
      static_cast<int>(h->cbPayload));
  if (e == 0) UtHeader_Dump(comms->environment, h, 5);
  // The raw bytes are decoded by now, so the buffer is free for the next header.
  comms->header_count = 0;
  // Packets without payload skip the address check, because acks are built with empty texts and
  // would fail it.
  bool valid = e == 0 && (h->cbPayload == 0 || PayloadHeaderValid(comms, h));
  if (!valid) {
    Log(comms, 2, "recv(t%d): Invalid header - Notifying application\n", tag);
    Ut_NotifyError(comms, KIV_E_PROTOCOL, 0);
    comms->receive_phase = 1;
    return;
  }
  if (h->cbPayload == 0) {
    // The packet is complete, so TovComms_IsReceiving turns false before the opcode is acted on.
    comms->receive_phase = 0;
    Ut_Recv_HeaderOnly(comms, h->nOpcode);
    return;
  }
  comms->receive_phase = 2;
  comms->payload_count = 0;
  comms->payload = AllocatePayload(h->cbPayload);
  if (!comms->payload) {
    // The bytes are still read (and dropped) so that the next header is
    // found where it starts; the packet is not acknowledged.
    Log(comms, 2, "recv(t%d): Out of memory to receive payload - Notifying application\n", tag);
    ReportError(KIV_E_NO_MEMORY);
    Ut_NotifyError(comms, KIV_E_NO_MEMORY, h->cbPayload);
  } else {
    Log(comms, 7, "recv(t%d): await Payload (cb=%d).\n", tag, static_cast<int>(h->cbPayload));
  }
  // Announces the payload's length before its bytes arrive. It is posted even when the allocation
  // failed, following the error event.
  Ut_Notify(comms, nullptr, 0, TRANSPORT_HEADER_RECEIVED, h->cbPayload, 0);
}

void Ut_Recv_GotPayload(TovComms* comms, uint32_t opcode, uint32_t version) {
  int tag = comms->tag;
  Log(comms, 7, "recv(t%d): got Payload (cb=%d).\n", tag, comms->payload_count);
  uint8_t* cipher = comms->payload;
  int32_t cipher_length = comms->payload_count;
  comms->payload = nullptr;  // ours now
  // The payload pointer was taken away just above, so this frees nothing and only clears the
  // counts and the phase. Done before decrypting, it leaves the receiver ready for the next header
  // whichever way the function returns.
  Ut_ResetReceive(comms);
  // Without encryption the received buffer itself goes to the owner; with it, Ut_Decrypt_Payload
  // supplies another and the received one is freed.
  uint8_t* plain = cipher;
  int32_t plain_length = cipher_length;
  if (comms->encrypt) {
    int e = Ut_Decrypt_Payload(comms->environment, cipher, cipher_length, &plain, &plain_length,
                               static_cast<int>(version), comms->m_pProcessedAesKey);
    std::free(cipher);
    if (e == KIV_E_PROTOCOL) {
      // Undecodable for good (a wrong key ends up here too): taking it again
      // would not help, so the server is told to drop it.
      Log(comms, 2, "recv(t%d): invalid compressed Payload - ignoring packet\n", tag);
      // Packets of other opcodes expect no ack and are dropped without a reply.
      if (opcode == UT_OPCODE_DATA) TovComms_SendAck(comms);
      return;
    }
    if (e) {
      Log(comms, 2, "recv(t%d): failed to decrypt Payload (e=%d) - Notifying Application\n", tag, e);
      Ut_NotifyError(comms, static_cast<uint32_t>(e), 0);
      return;
    }
  }
  Log(comms, 7, "recv(t%d): putting %d bytes of Plaintext into m_abBuffer, and notifying.\n", tag, plain_length);
  // No ack is sent for a packet that arrived well: the event type tells the owner whether one is
  // expected, and TovComms_SendAck sends it.
  Ut_Notify(comms, plain, plain_length, opcode == UT_OPCODE_DATA ? TRANSPORT_DATA_RECEIVED : TRANSPORT_DATA_NOACK_RECEIVED,
            0, 0);
}

// Reads once, at most want bytes; null and 0 on a failure or a closed peer.
uint8_t* ReadSome(TovComms* comms, int32_t want, int32_t* got, const char* failure) {
  uint8_t* bytes = nullptr;
  int32_t length = want;
  Log(comms, 9, "Ut_Recv_ReadMore: Reading %d bytes\n", want);
  int e = KivTicRecv(comms->environment, comms->m_hTC, &bytes, &length);
  Log(comms, 9, "Ut_Recv_ReadMore: Read %d bytes\n", e ? 0 : length);
  // More bytes than asked for count as a failure too, since the callers copy the result into space
  // measured for want.
  if (e != 0 || length <= 0 || length > want) {
    std::free(bytes);
    // The text is used as the format itself, so it has to take two ints, the tag and then the
    // error.
    Log(comms, 3, failure, comms->tag, e);
    Ut_NotifyError(comms, UT_E_READ, static_cast<uint32_t>(want));
    *got = 0;
    return nullptr;
  }
  *got = length;
  return bytes;
}

// Reads the fixed part first, since the full length is found in it, and then the rest. Were the
// fixed part 20 bytes and the length 90, the first read would want 20 and the next 70. The call
// returns between the two and goes on at the next data notification.
void Ut_Recv_ReadHeader(TovComms* comms) {
  int32_t held = comms->header_count;
  int32_t want;
  if (held < kUtHeaderFixedBytes)
    want = kUtHeaderFixedBytes - held;
  else
    want = UtHeader_PeekLength(comms->header) - held;
  int32_t got = 0;
  uint8_t* bytes = ReadSome(comms, want, &got, "recv(t%d): could not get hbMore e=%d.\n");
  if (!bytes) return;
  std::memcpy(comms->header + held, bytes, got);
  std::free(bytes);
  comms->header_count = held + got;
  // What has come so far stays in comms->header, and the next notification continues from
  // header_count.
  if (got < want) return;
  int32_t length = UtHeader_PeekLength(comms->header);
  if (length < kUtHeaderFixedBytes) {
    // No header is that short, and its end lies among bytes already read.
    Log(comms, 2, "recv(t%d): Invalid header - Notifying application\n", comms->tag);
    comms->header_count = 0;
    Ut_NotifyError(comms, KIV_E_PROTOCOL, 0);
    return;
  }
  // A header with nothing beyond its fixed part is complete after the first read; a longer one
  // comes through here again.
  if (comms->header_count == length) Ut_Recv_GotHeader(comms);
}

void Ut_Recv_ReadPayload(TovComms* comms) {
  uint32_t total = comms->m_hHeader_Recv->cbPayload;
  // Asks for no more than this packet still lacks, so the following header is left unread. Of a
  // 1000-byte payload with 600 bytes held, 400 are wanted.
  int32_t want = static_cast<int32_t>(total) - comms->payload_count;
  int32_t got = 0;
  uint8_t* bytes = ReadSome(comms, want, &got, "recv(t%d): could not get hbMore e=%d. - Notifying Application\n");
  if (!bytes) return;
  // A payload that could not be allocated is still counted below, which is how its end is found.
  if (comms->payload) std::memcpy(comms->payload + comms->payload_count, bytes, got);
  std::free(bytes);
  comms->payload_count += got;
  if (got < want) return;
  if (!comms->payload) {
    Log(comms, 3, "recv(t%d): dropped a payload of %d bytes\n", comms->tag, comms->payload_count);
    Ut_ResetReceive(comms);
    return;
  }
  Ut_Recv_GotPayload(comms, comms->m_hHeader_Recv->nOpcode, comms->m_hHeader_Recv->nVersion);
}

// Does one read per data notification. The phase is 0 between packets, 1 while a header is
// gathered and 2 while its payload is.
void Ut_Recv_ReadMore(TovComms* comms) {
  Ut_RefreshDeadline(comms);
  // A notification can still arrive after the connection has been destroyed.
  if (!comms->m_hTC) return;
  if (comms->receive_phase == 0) comms->receive_phase = 1;
  if (comms->receive_phase == 1)
    Ut_Recv_ReadHeader(comms);
  else if (comms->receive_phase == 2)
    Ut_Recv_ReadPayload(comms);
}

// The single entry point for network events: the listener and the connections are created with the
// same notifier, whose context is the endpoint.
void Ut_TNCb(KivEnvironment*, void* context, uint32_t code) {
  TovComms* comms = static_cast<TovComms*>(context);
  int tag = comms->tag;
  Log(comms, 9, "Ut_TNCb(t%d) enter\n", tag);
  Log(comms, 8, "Ut_TNCb: nType=%d, %s\n", static_cast<int>(code), KivTicNotificationName(code));
  switch (code) {
    case KIV_TIC_N_CONN_RECEIVED:
      if (comms->m_hTL && Ut_AcceptPassive(comms)) {
        Log(comms, 5, "Notifying user of TRANSPORT_CONNECTED\n");
        Ut_Notify(comms, nullptr, 0, TRANSPORT_CONNECTED, 0, 0);
        Ut_RefreshDeadline(comms);
      }
      break;
    case KIV_TIC_N_CONN_ESTABLISHED:
      if (!comms->m_hTC) break;
      // Set before the registration goes out, because Ut_SendHeader refuses to send while it is 0.
      comms->connected = 1;
      Ut_RefreshDeadline(comms);
      Log(comms, 5, "register(t%d): sending Register\n", tag);
      Ut_SendHeader(comms, comms->no_resend ? UT_OPCODE_REGISTER_NORESEND : UT_OPCODE_REGISTER);
      break;
    case KIV_TIC_N_CONN_REFUSED:
    case KIV_TIC_N_CONN_CLOSED:
    case KIV_TIC_N_CONN_DROPPED:
      if (!comms->m_hTC) break;  // already gone; nothing more to tell
      Ut_ConnectionGone(comms);
      Log(comms, 5, "Notifying user of TRANSPORT_DISCONNECTED\n");
      Ut_Notify(comms, nullptr, 0, TRANSPORT_DISCONNECTED, 0, 0);
      break;
    case KIV_TIC_N_DATA_RECEIVED:
      Ut_Recv_ReadMore(comms);
      break;
    default:
      Log(comms, 6, "Ut_TNCb(t%d): not handling the nType=%d, %s\n", tag, static_cast<int>(code),
          KivTicNotificationName(code));
      break;
  }
  Log(comms, 9, "Ut_TNCb(t%d) leave\n", tag);
}

// Also cleans up after an initialisation that stopped half way, which is why each handle is tested
// first. The listener and the connection go before the notifier they were created with.
void Ut_TovComms_Deinitialise(TovComms* comms) {
  KivEnvironment* env = comms->environment;
  Log(comms, 5, "Ut_TovComms_Deinitialise(t%d)\n", comms->tag);
  if (comms->m_hTA_Dest) KivTicDestroyAddress(env, &comms->m_hTA_Dest);
  if (comms->m_hTA_LocalAny) KivTicDestroyAddress(env, &comms->m_hTA_LocalAny);
  if (comms->m_hTL) KivTicDestroyListener(env, &comms->m_hTL);
  if (comms->m_hTC) {
    Log(comms, 5, "(t%d): destroy Connection.\n", comms->tag);
    KivTicDestroyConnection(env, &comms->m_hTC);
  }
  comms->connected = 0;
  if (comms->m_hTN) KivTicDestroyNotifier(env, &comms->m_hTN);
  if (comms->m_hHeader_Recv) UtHeader_Free(env, comms->m_hHeader_Recv);
  comms->m_hHeader_Recv = nullptr;
  Ut_ResetReceive(comms);
  if (comms->m_hHeader_Send) UtHeader_Free(env, comms->m_hHeader_Send);
  comms->m_hHeader_Send = nullptr;
  FreeAesContext(env, &comms->m_pProcessedAesKey);
  FreeDeflater(env, &comms->m_pDeflater);
}

// The cause is only logged; callers get UT_E_FAILED whatever it was. The key context and the
// deflater are released as well, while the endpoint itself remains the caller's to delete.
int InitFailure(TovComms* comms, const char* what, int e) {
  Log(comms, 2, "TovComms_TcpInitialise(t%d): Error %d creating %s.\n", comms->tag, e, what);
  Ut_TovComms_Deinitialise(comms);
  return ReportError(UT_E_FAILED);
}

int TovComms_TcpInitialise(TovComms* comms) {
  KivEnvironment* env = comms->environment;
  int tag = comms->tag;
  Log(comms, 5, "TovComms_TcpInitialise(t%d)\n", tag);
  Ut_RefreshDeadline(comms);
  // Comes first because the listener and later connections are created with it.
  int e = KivTicCreateNotifier(env, &comms->m_hTN, Ut_TNCb, comms);
  if (e) return InitFailure(comms, "m_hTN", e);
  comms->m_hHeader_Recv = UtHeader_New(env);
  if (!comms->m_hHeader_Recv) return InitFailure(comms, "m_hHeader_Recv", ReportError(KIV_E_NO_MEMORY));
  comms->m_hHeader_Send = UtHeader_New(env);
  if (!comms->m_hHeader_Send) return InitFailure(comms, "m_hHeader_Send", ReportError(KIV_E_NO_MEMORY));
  // The host text doubles as the mode switch: a first letter p makes this end listen on
  // nPortLocal, anything else is taken as the address to connect to.
  if (comms->host[0] == 'p') {
    Log(comms, 5, "Passive endpoint.\n");
    comms->passive = 1;
    Log(comms, 5, "Creating listener on port %d\n", comms->nPortLocal);
    // Checked before the cast to 16 bits, which would turn 65536 into 0. Port 0 is allowed and
    // leaves the choice to the system; TovComms_ListenPort then tells which port it became.
    if (comms->nPortLocal < 0 || comms->nPortLocal > 65535)
      return InitFailure(comms, "hTALocalListen", ReportError(KIV_E_PARAMETER));
    // Only the local host may reach a listener nobody asked to expose.
    const char* bind_to = comms->listen_address[0] ? comms->listen_address : "127.0.0.1";
    KivTicAddress* local = nullptr;
    e = KivTicIpCreateAddress(env, &local, bind_to, static_cast<uint16_t>(comms->nPortLocal));
    if (e) return InitFailure(comms, "hTALocalListen", e);
    e = KivTicCreateListener(env, &comms->m_hTL, local, comms->m_hTN);
    // The address is needed only to create the listener, so it is released before the result is
    // looked at.
    KivTicDestroyAddress(env, &local);
    if (e) return InitFailure(comms, "m_hTL", e);
    return 0;
  }
  Log(comms, 5, "Active endpoint.\n");
  comms->passive = 0;
  e = KivTicIpCreateAddress(env, &comms->m_hTA_LocalAny, nullptr, 0);
  if (e) return InitFailure(comms, "m_hTA_LocalAny", e);
  Log(comms, 5, "send(t%d): create remote address (active) %d %s.\n", tag, comms->port, comms->host);
  // Without the check, 70000 would be cast to port 4464.
  if (comms->port < 0 || comms->port > 65535) return InitFailure(comms, "m_hTA_Dest", ReportError(KIV_E_PARAMETER));
  e = KivTicIpCreateAddress(env, &comms->m_hTA_Dest, comms->host, static_cast<uint16_t>(comms->port));
  if (e) return InitFailure(comms, "m_hTA_Dest", e);
  return 0;
}

// A return of 0 does not mean connected: it also covers a passive end and an existing connection.
// For a new connection it means the attempt has started, and the outcome arrives through Ut_TNCb.
int TovComms_Connect(TovComms* comms) {
  int tag = comms->tag;
  Log(comms, 5, "TovComms_Connect(t%d)\n", tag);
  if (comms->passive) {
    Log(comms, 5, "(t%d): passive end ignoring connect.\n", tag);
    return 0;
  }
  if (comms->m_hTC) {
    Log(comms, 2, "(t%d): Error connect - connection already exists.\n", tag);
    return 0;
  }
  // Both are made by TovComms_TcpInitialise for an active end, so that has to have succeeded
  // first.
  if (!comms->m_hTN || !comms->m_hTA_Dest) return ReportError(UT_E_FAILED);
  Log(comms, 5, "Connecting to server.\n");
  Ut_ResetReceive(comms);
  int e = KivTicCreateConnection(comms->environment, &comms->m_hTC, comms->m_hTA_LocalAny, comms->m_hTA_Dest,
                                 comms->m_hTN);
  if (e) {
    Log(comms, 2, "(t%d): connect failed (%d).\n", tag, e);
    comms->m_hTC = nullptr;
    return ReportError(UT_E_FAILED);
  }
  return 0;
}

// Serves the active end; a passive one is closed with TovComms_ClosePassive. It posts no event,
// and a closing notification arriving later is ignored because m_hTC is already null.
void TovComms_Disconnect(TovComms* comms) {
  int tag = comms->tag;
  Log(comms, 5, "TovComms_Disconnect(t%d)\n", tag);
  if (comms->passive) {
    Log(comms, 5, "(t%d): passive end ignoring disconnect.\n", tag);
    return;
  }
  if (comms->m_hTC) {
    Log(comms, 5, "(t%d): destroy Connection.\n", tag);
    KivTicDestroyConnection(comms->environment, &comms->m_hTC);
    comms->m_hTC = nullptr;
  } else {
    Log(comms, 3, "(t%d): Error disconnect - no connection exists.\n", tag);
  }
  comms->connected = 0;
  Ut_ResetReceive(comms);
}

// The header and the payload go out as one record, so that they leave in
// one send and the payload never waits behind its header's segment.
int SendDataNonBlocking(TovComms* comms, const uint8_t* data, int32_t length, uint32_t opcode) {
  KivEnvironment* env = comms->environment;
  int tag = comms->tag;
  if (!Sendable(comms)) {
    Log(comms, 2, "Error in send: Not connected\n");
    return ReportError(UT_E_FAILED);
  }
  Log(comms, 8, "TovComms_SendDataNonBlocking(t%d) enter\n", tag);
  uint8_t* cipher = nullptr;
  int32_t cipher_length = 0;
  if (comms->encrypt) {
    int e = Ut_Encrypt_Payload(env, data, length, &cipher, &cipher_length, comms->m_pProcessedAesKey,
                               comms->m_pDeflater);
    if (e) {
      Log(comms, 2, "encrypt failed\n");
      return ReportError(UT_E_FAILED);
    }
  } else if (length < 0) {
    return ReportError(UT_E_FAILED);
  }
  const uint8_t* payload = comms->encrypt ? cipher : data;
  int32_t payload_length = comms->encrypt ? cipher_length : length;
  // Above any header's size (three texts of at most 255 characters).
  constexpr int32_t kHeaderRoom = 1024;
  // The largest payload let through is 2147483647 - 1024 = 2147482623 bytes, which keeps the sums
  // of header and payload size within 32 bits.
  if (payload_length > INT32_MAX - kHeaderRoom) {  // no record could hold the packet
    Log(comms, 2, "Error: payload of %d bytes too large to send\n", payload_length);
    std::free(cipher);
    return ReportError(UT_E_FAILED);
  }
  KivRecord* record = Ut_NewPacket(comms, opcode, static_cast<uint32_t>(payload_length), payload_length);
  if (!record) {
    Log(comms, 2, "Error: Couldn't send header\n");
    std::free(cipher);
    return ReportError(UT_E_FAILED);
  }
  int32_t header_size = record->end_offset;
  // With a length of 0 the data pointer may be null, which memcpy must not be given.
  if (payload_length > 0) std::memcpy(record->data + header_size, payload, static_cast<size_t>(payload_length));
  record->end_offset = header_size + payload_length;
  // The payload now lies in the record. Without encryption cipher is null and this does nothing.
  std::free(cipher);
  if (KivTicSend(env, comms->m_hTC, record) != 0) {
    Log(comms, 2, "send(t%d): could not queue Payload.\n", tag);
    KivRecordFree(env, record);
    return ReportError(UT_E_FAILED);
  }
  Log(comms, 7, "send(t%d): sent Header (cb=%d).\n", tag, header_size);
  Log(comms, 7, "send(t%d): sent Payload (cb=%d).\n", tag, payload_length);
  Log(comms, 8, "TovComms_SendDataNonBlocking(t%d) leave\n", tag);
  return 0;
}

}  // namespace

int TovComms_new(KivEnvironment* env, TovComms** out) {
  *out = nullptr;
  TovComms* comms = new (std::nothrow) TovComms;
  if (!comms) return ReportError(UT_E_NO_MEMORY);
  // Clears the whole object bytewise, so TovComms must stay a plain structure; a member with a
  // constructor, such as a std::string, would be overwritten.
  std::memset(comms, 0, sizeof *comms);
  comms->environment = env;
  comms->tag = ++g_next_tag;
  comms->encrypt = 1;
  // Provisional: TovComms_TcpInitialise decides it from the host text.
  comms->passive = 1;
  TraceLog(env, 5, TRACE_UT, "TovComms_new(given tag t%d)\n", comms->tag);
  Ut_RefreshDeadline(comms);
  *out = comms;
  return 0;
}

void TovComms_SetCallback(TovComms* comms, KivRecordCallback callback) {
  Log(comms, 7, "TovComms_SetCallback(t%d)\n", comms->tag);
  // Applies to events posted from now on; those already waiting keep the callback they were given.
  comms->callback = callback;
}

// Only stores the settings; nothing is opened before TovComms_Initialise. The texts are copied,
// whereas user_context is kept as a pointer and handed back with each event. Without this call the
// transport type is not set to TCP, and sending fails.
int TovComms_SetTcpTargetParameters(TovComms* comms, const char* own_address, const char* peer_address,
                                    const char* user, const char* host, int32_t port, int32_t local_port,
                                    void* user_context) {
  Log(comms, 5, "TovComms_SetTcpTargetParameters(t%d)\n", comms->tag);
  CopyText(comms->own_address, own_address);
  CopyText(comms->peer_address, peer_address);
  CopyText(comms->user, user);
  CopyText(comms->host, host);
  comms->port = port;
  comms->nPortLocal = local_port;
  comms->user_context = user_context;
  comms->transport_type = TOV_COMMS_TYPE_TCP;
  Log(comms, 7, "nPortLocal=%d\n", local_port);
  return 0;
}

int TovComms_SetAesKey(TovComms* comms, const uint8_t* key) {
  std::memcpy(comms->aes_key, key, kUtKeyBytes);
  // The old context is released before the new one is made. If that fails none is left, and
  // TovComms_Initialise tries again from the stored key.
  FreeAesContext(comms->environment, &comms->m_pProcessedAesKey);
  if (!NewAesContext(comms->environment, comms->aes_key, &comms->m_pProcessedAesKey)) {
    Log(comms, 2, "Out of memory error creating m_pProcessedAesKey\n");
    return ReportError(UT_E_NO_MEMORY);
  }
  return 0;
}

// The value goes into each later header, acks included. Nothing here advances it, so the owner
// sets it before a send.
void TovComms_SetSequenceNumber(TovComms* comms, uint32_t value) { comms->sequence_number = value; }

int TovComms_Initialise(TovComms* comms) {
  if (!comms->m_pProcessedAesKey && !NewAesContext(comms->environment, comms->aes_key, &comms->m_pProcessedAesKey)) {
    Log(comms, 2, "Out of memory error creating m_pProcessedAesKey\n");
    return ReportError(KIV_E_NO_MEMORY);
  }
  // Without a kept stream every payload still goes out, packed by compress().
  if (!comms->m_pDeflater && !NewDeflater(comms->environment, &comms->m_pDeflater))
    Log(comms, 3, "No kept deflate stream; compressing each payload afresh\n");
  if (comms->transport_type == TOV_COMMS_TYPE_TCP) return TovComms_TcpInitialise(comms);
  return 0;
}

int TovComms_ConnectTransport(TovComms* comms) {
  if (comms->transport_type == TOV_COMMS_TYPE_TCP) return TovComms_Connect(comms);
  return 0;
}

int TovComms_ConnectNoResend(TovComms* comms) {
  // Stays set until the peer acknowledges the registration, so a reconnect after an early drop
  // still asks for no resend.
  comms->no_resend = 1;
  return TovComms_ConnectTransport(comms);
}

void TovComms_DisconnectTransport(TovComms* comms) {
  if (comms->transport_type == TOV_COMMS_TYPE_TCP) TovComms_Disconnect(comms);
}

void TovComms_Delete(TovComms* comms) {
  if (!comms) return;
  KivEnvironment* env = comms->environment;
  // Destroying the connection posts its pending sends back to us, so the
  // records are cancelled only once the handles are gone.
  Ut_TovComms_Deinitialise(comms);
  KivCancelOwner(env, comms);
  // OPENSSL_cleanse is used because a plain memset just before the delete could be optimised away.
  OPENSSL_cleanse(comms->aes_key, sizeof comms->aes_key);
  delete comms;
}

// Returning 0 means queued, not delivered; the peer's ack arrives later as TRANSPORT_ACK_RECEIVED.
// The data stays the caller's and is not needed after the return.
int TovComms_SendData(TovComms* comms, const uint8_t* data, int32_t length, uint32_t opcode) {
  if (!comms) {
    TraceLog(nullptr, 2, TRACE_UT, "Error: No comms object\n");
    return ReportError(UT_E_FAILED);
  }
  if (comms->transport_type == TOV_COMMS_TYPE_TCP) return SendDataNonBlocking(comms, data, length, opcode);
  Log(comms, 2, "Sending data via comms object, type %d\n", comms->transport_type);
  return ReportError(UT_E_FAILED);
}

// The ack carries the sequence number last set. Once it has gone through the connection, the owner
// gets TRANSPORT_ACK_SENT with the outcome in status.
int TovComms_SendAck(TovComms* comms) {
  if (comms->transport_type != TOV_COMMS_TYPE_TCP) return ReportError(UT_E_FAILED);
  Log(comms, 5, "Ut_Recv_SendAck(t%d): sending Ack\n", comms->tag);
  return Ut_SendHeader(comms, UT_OPCODE_ACK);
}

int TovComms_SendKeepalive(TovComms* comms) {
  if (comms->transport_type != TOV_COMMS_TYPE_TCP) return ReportError(UT_E_FAILED);
  return Ut_SendHeader(comms, UT_OPCODE_KEEPALIVE);
}

// The deadline itself is still in time: with a deadline of 5000, the endpoint times out at 5001.
// Nothing is closed here; the owner has to ask and act.
bool TovComms_HasTimedOut(KivEnvironment*, const TovComms* comms) { return comms->inactivity_deadline_ms < NowMs(); }

bool TovComms_IsReceiving(const TovComms* comms) { return comms->receive_phase != 0; }

// Read when the listener is created, so it has to be set before TovComms_Initialise.
void TovComms_SetListenAddress(TovComms* comms, const char* dotted) { CopyText(comms->listen_address, dotted); }

// Looked at each time a registration arrives, so a change takes effect from the next one.
void TovComms_SetPassiveOptions(TovComms* comms, uint32_t options) { comms->passive_options = options; }

int TovComms_SendNoMoreData(TovComms* comms) {
  if (!comms->passive || comms->transport_type != TOV_COMMS_TYPE_TCP) return ReportError(UT_E_FAILED);
  Log(comms, 5, "(t%d): sending NOMORE\n", comms->tag);
  return Ut_SendHeader(comms, UT_OPCODE_NO_MORE_DATA);
}

// The listener stays open, so another peer can connect afterwards. No event is posted.
void TovComms_ClosePassive(TovComms* comms) {
  if (comms->passive && comms->m_hTC) Ut_ConnectionGone(comms);
}

int TovComms_ListenPort(const TovComms* comms) { return comms->m_hTL ? KivTicIpListenerPort(comms->m_hTL) : 0; }

// Points at the endpoint's own receive header, which the next packet overwrites. It is null before
// initialisation and after a failed one.
const UtHeader* TovComms_LastHeader(const TovComms* comms) { return comms->m_hHeader_Recv; }

// Replaces the clock for all endpoints in the process; null goes back to the platform's.
void TovComms_SetClockForTest(uint64_t (*now_ms)()) { g_clock = now_ms; }

void TovComms_SetPayloadAllocatorForTest(void* (*allocate)(size_t)) { g_payload_allocator = allocate; }
