// TovComms: the transport object of one server link.
//
// It owns the TCP connection (through the Tic network), frames every packet
// with a UtHeader, compresses and encrypts every payload, registers with the
// server, answers and sends acknowledgements and keepalives, watches for
// server silence, and reports to its owner through one record callback with
// TransportEvent codes. The device is the active end; a host text beginning
// with 'p' selects the passive end, which listens for the peer (the test
// peer is built on it).
//
// Calling order: TovComms_new, TovComms_SetCallback,
// TovComms_SetTcpTargetParameters, TovComms_Initialise, TovComms_SetAesKey,
// TovComms_SetSequenceNumber, TovComms_ConnectTransport (or
// TovComms_ConnectNoResend), sends, TovComms_DisconnectTransport,
// TovComms_Delete.
//
// Ownership: the object owns its handles, buffers, header records, expanded
// key and deflate stream. Every event record it posts (owner word = the object,
// callback and user context = the object's) belongs to the callback that
// receives it, data included: free it with KivRecordFree.
//
// Threads: all calls and callbacks on the thread that runs the event loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/network.h"
#include "transport/platform_context.h"
#include "transport/ut_header.h"
#include "transport/ut_payload.h"

enum TransportEvent : uint32_t {
  TRANSPORT_HEADER_RECEIVED = 20000040,      // extra = cbPayload
  TRANSPORT_DATA_RECEIVED = 20000060,        // data = plaintext of an opcode-0 packet
  TRANSPORT_DATA_NOACK_RECEIVED = 20000080,  // the same for any other opcode
  TRANSPORT_ACK_RECEIVED = 20000150,
  TRANSPORT_CONNECTED = 20000160,  // register ack, or the passive end accepted
  TRANSPORT_DISCONNECTED = 20000170,
  TRANSPORT_NO_MORE_DATA = 20000180,
  TRANSPORT_ACK_SENT = 20000190,  // status = the write's result
  TRANSPORT_RECV_ERROR = 20000270,  // status = code, extra = a byte count
  // Passive end only: a register (extra = its opcode, 1 or 6) arrived; the
  // header is TovComms_LastHeader.
  TRANSPORT_REGISTER_RECEIVED = 20000300,
  // Passive end only: a keepalive arrived.
  TRANSPORT_KEEPALIVE_RECEIVED = 20000310,
};

enum TovCommsType : int32_t {
  TOV_COMMS_TYPE_NONE = 0,
  TOV_COMMS_TYPE_TCP = 2,
};

enum UtError {
  UT_E_NO_MEMORY = 4003,
  UT_E_READ = 4004,
  UT_E_FAILED = 4007,
};

// Silence from the peer for this long makes TovComms_HasTimedOut true.
constexpr uint64_t kTovCommsSilenceMs = 1020 * 1000;

// Passive-end options (the test peer's); the active end ignores them.
enum TovCommsPassiveOption : uint32_t {
  // Answer a register with register ack only; the owner sends no-more-data
  // itself (TovComms_SendNoMoreData).
  TOV_COMMS_DEFER_NO_MORE_DATA = 1,
};

struct TovComms {
  KivEnvironment* environment;
  char own_address[kUtHeaderTextSize];
  char peer_address[kUtHeaderTextSize];
  char user[kUtHeaderTextSize];
  int32_t nPortLocal;
  char host[kUtHeaderTextSize];
  int32_t port;
  int32_t encrypt;
  uint8_t aes_key[kUtKeyBytes];
  KivRecordCallback callback;
  void* user_context;
  int32_t tag;
  uint64_t inactivity_deadline_ms;  // monotonic: a moved wall clock cannot end the link
  int32_t passive;
  KivTicNotifier* m_hTN;
  KivTicConnection* m_hTC;
  int32_t connected;
  int32_t no_resend;
  KivTicListener* m_hTL;
  KivTicAddress* m_hTA_LocalAny;
  KivTicAddress* m_hTA_Dest;
  uint8_t* payload;  // null while a payload that could not be allocated is skipped
  int32_t payload_count;
  uint8_t header[kUtHeaderMaxBytes];
  int32_t header_count;
  int32_t receive_phase;  // 0 idle, 1 reading a header, 2 reading a payload
  UtHeader* m_hHeader_Recv;
  UtHeader* m_hHeader_Send;
  UtAesContext* m_pProcessedAesKey;
  UtDeflater* m_pDeflater;  // null: each payload is packed by compress()
  uint32_t sequence_number;
  int32_t transport_type;  // TovCommsType
  // Passive end only.
  char listen_address[kUtHeaderTextSize];  // empty: 127.0.0.1
  uint32_t passive_options;                // TovCommsPassiveOption bits
};

// 0 or 4003.
int TovComms_new(KivEnvironment* env, TovComms** out);
void TovComms_SetCallback(TovComms* comms, KivRecordCallback callback);
// Texts are cut at 255 characters. May be called again on a running object
// to change the addresses of later headers. Returns 0.
int TovComms_SetTcpTargetParameters(TovComms* comms, const char* own_address, const char* peer_address,
                                    const char* user, const char* host, int32_t port, int32_t local_port,
                                    void* user_context);
// 0 or 4003.
int TovComms_SetAesKey(TovComms* comms, const uint8_t* key);
void TovComms_SetSequenceNumber(TovComms* comms, uint32_t value);
// 0, 2006 or 4007.
int TovComms_Initialise(TovComms* comms);
int TovComms_ConnectTransport(TovComms* comms);
int TovComms_ConnectNoResend(TovComms* comms);
void TovComms_DisconnectTransport(TovComms* comms);
// Deinitialises, then frees every record the object still owns, then it.
void TovComms_Delete(TovComms* comms);
// Compresses, encrypts and queues one payload packet. 0 or 4007.
int TovComms_SendData(TovComms* comms, const uint8_t* data, int32_t length, uint32_t opcode);
// Header-only packets. 0, 2006, or 4007 without a connection.
int TovComms_SendAck(TovComms* comms);
int TovComms_SendKeepalive(TovComms* comms);
bool TovComms_HasTimedOut(KivEnvironment* env, const TovComms* comms);
bool TovComms_IsReceiving(const TovComms* comms);

// Passive end (the test peer).
// The listener's address; empty or null: 127.0.0.1. Before initialising.
void TovComms_SetListenAddress(TovComms* comms, const char* dotted);
void TovComms_SetPassiveOptions(TovComms* comms, uint32_t options);
// Opcode 2 from the passive end; 4007 on the active end or without a
// connection.
int TovComms_SendNoMoreData(TovComms* comms);
// Passive end: drops the current connection (no event; the listener stays).
void TovComms_ClosePassive(TovComms* comms);
// The port the listener is bound to; 0 when there is no listener.
int TovComms_ListenPort(const TovComms* comms);

// The last header received (decoded), or null before any.
const UtHeader* TovComms_LastHeader(const TovComms* comms);

// Tests move the silence clock: null restores the monotonic clock.
void TovComms_SetClockForTest(uint64_t (*now_ms)());
// Tests make payload buffers fail: null restores malloc.
void TovComms_SetPayloadAllocatorForTest(void* (*allocate)(size_t));
