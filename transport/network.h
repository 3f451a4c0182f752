// The "Tic" network: a provider-neutral interface of handles (addresses,
// listeners, connections, notifiers), each carrying its provider's
// operations. Outcomes reach the owner as notifications: records posted on
// the platform context whose dispatch calls the notifier's callback, never
// calls from inside the network code. The one provider is TCP/IP
// (transport/tcpip.h); its sockets are polled in the event loop's network
// wait.
//
// Ownership: the creator of a handle destroys it. Destroying a listener or a
// connection frees its outstanding notification records; destroying a
// connection posts every pending send record back with status 60008. A
// notifier must outlive the handles that use it.
//
// Threads: all on the event loop's thread.
#pragma once

#include <cstdint>

#include "transport/platform_context.h"

// Network codes (KivTicError).
#define KIV_TIC_ERROR_TABLE(X)         \
  X(60002, KIV_TIC_E_ADDR_IN_USE)      \
  X(60003, KIV_TIC_E_BAD_ADDRESS)      \
  X(60004, KIV_TIC_E_NO_RESOURCES)     \
  X(60005, KIV_TIC_E_WOULD_BLOCK)      \
  X(60006, KIV_TIC_E_MSG_SIZE)         \
  X(60007, KIV_TIC_E_NOT_SUPPORTED)    \
  X(60008, KIV_TIC_E_RESET)            \
  X(60010, KIV_TIC_E_NOT_CONNECTED)    \
  X(60011, KIV_TIC_E_UNREACHABLE)      \
  X(60012, KIV_TIC_E_OTHER)

enum KivTicError {
#define KIV_TIC_ERROR_ENUM(code, name) name = code,
  KIV_TIC_ERROR_TABLE(KIV_TIC_ERROR_ENUM)
#undef KIV_TIC_ERROR_ENUM
};

// Notification codes (KivTicNotification), with the names
// KivTicNotificationName gives.
#define KIV_TIC_NOTIFICATION_TABLE(X)                            \
  X(61001, KIV_TIC_N_CONN_RECEIVED, "KIV_TIC_N_CONN_RECEIVED")       \
  X(61002, KIV_TIC_N_CONN_ESTABLISHED, "KIV_TIC_N_CONN_ESTABLISHED") \
  X(61003, KIV_TIC_N_HOST_UNAVAIL, "KIV_TIC_N_HOST_UNAVAIL")         \
  X(61004, KIV_TIC_N_HOST_NOT_FOUND, "KIV_TIC_N_HOST_NOT_FOUND")     \
  X(61005, KIV_TIC_N_CONN_ERROR, "KIV_TIC_N_CONN_ERROR")             \
  X(61006, KIV_TIC_N_CONN_REFUSED, "KIV_TIC_N_CONN_REFUSED")         \
  X(61007, KIV_TIC_N_CONN_CLOSED, "KIV_TIC_N_CONN_CLOSED")           \
  X(61008, KIV_TIC_N_CONN_DROPPED, "KIV_TIC_N_CONN_DROPPED")         \
  X(61009, KIV_TIC_N_DATA_RECEIVED, "KIV_TIC_N_DATA_RECEIVED")       \
  X(61010, KIV_TIC_N_DATA_SENT, "KIV_TIC_N_DATA_SENT")               \
  X(61011, KIV_TIC_N_DATA_DELIVERED, "KIV_TIC_N_DATA_DELIVERED")     \
  X(61012, KIV_TIC_N_DATA_SEND_ERROR, "KIV_TIC_N_DATA_SEND_ERROR")   \
  X(61013, KIV_TIC_N_NO_RESOURCES, "KIV_TIC_N_NO_RESOURCES")         \
  X(61014, KIV_TIC_N_TIMEOUT, "KIV_TIC_N_TIMEOUT")

enum KivTicNotification {
#define KIV_TIC_NOTIFICATION_ENUM(code, name, text) name = code,
  KIV_TIC_NOTIFICATION_TABLE(KIV_TIC_NOTIFICATION_ENUM)
#undef KIV_TIC_NOTIFICATION_ENUM
};

// Connection states.
enum KivTicConnectionState : uint32_t {
  KIV_TIC_NO_CONNECT = 0,  // connect in progress
  KIV_TIC_CONNECTED = 1,
  KIV_TIC_DROPPED = 2,
  KIV_TIC_ERROR = 3,
  KIV_TIC_REFUSED = 4,
  KIV_TIC_CLOSED = 5,
};

constexpr uint32_t kKivTicKindIp = 4;
constexpr int kKivTicModuleSlot = 6;  // TRACE_TIC

struct KivTicAddress;
struct KivTicListener;
struct KivTicConnection;
struct KivTicNetwork;

typedef void (*KivTicNotifyCallback)(KivEnvironment* env, void* context, uint32_t code);

struct KivTicNotifier {
  KivTicNotifyCallback callback;
  void* context;
};

struct KivTicAddressOps {
  void (*copy)(KivTicAddress* to, const KivTicAddress* from);
  bool (*compare)(const KivTicAddress* a, const KivTicAddress* b);
  void (*destroy)(KivEnvironment* env, KivTicAddress* address);
  int (*create_connection)(KivEnvironment* env, KivTicConnection* connection, const KivTicAddress* local,
                           const KivTicAddress* remote);
  int (*create_listener)(KivEnvironment* env, KivTicListener* listener, const KivTicAddress* address);
  void* unused;
};

// An IPv4 address: the 16-byte socket address (family 2, port and address in
// network order, eight zero bytes).
struct KivTicAddress {
  uint32_t kind;
  uint8_t socket_address[16];
  const KivTicAddressOps* ops;
};

struct KivTicListenerOps {
  int (*accept)(KivEnvironment* env, KivTicListener* listener, KivTicConnection* connection);
  void (*destroy)(KivEnvironment* env, KivTicListener* listener);
};

struct KivTicListener {
  uint32_t kind;
  uintptr_t socket;  // ~0: none
  uint32_t notified;  // a 61001 is outstanding
  KivTicNotifier* notifier;
  KivTicNetwork* network;
  KivTicListener* next;
  KivTicListener* prev;
  const KivTicListenerOps* ops;
  uint32_t accept_failures;  // accepts failed in a row for want of descriptors or buffers
  uint32_t resume_tick;      // while they fail: the wait leaves the listener out until then
};

struct KivTicConnectionOps {
  int (*receive)(KivEnvironment* env, KivTicConnection* connection, uint8_t** buffer, int32_t* length);
  int (*send)(KivEnvironment* env, KivTicConnection* connection, const uint8_t* data, int32_t length,
              int32_t* sent);
  int (*queue_send)(KivEnvironment* env, KivTicConnection* connection, KivRecord* record);
  void (*destroy)(KivEnvironment* env, KivTicConnection* connection);
};

struct KivTicConnection {
  uint32_t kind;
  uint32_t notified;  // a notification is outstanding until the owner reads
  uint32_t state;     // KivTicConnectionState
  KivRecord* pending_sends;  // ring, oldest first
  uintptr_t socket;          // ~0: none
  KivTicNetwork* network;
  KivTicConnection* next;
  KivTicConnection* prev;
  KivTicNotifier* notifier;
  const KivTicConnectionOps* ops;
};

// One per environment: the handles its wait polls.
struct KivTicNetwork {
  KivTicListener* listeners;
  KivTicConnection* connections;
  void* endpoints;  // datagram endpoints; the system creates none
};

// Module. KivTicInit: 0, 2006, or the socket start-up's code.
int KivTicInit(KivEnvironment* env);
void KivTicDeinit(KivEnvironment* env);

// Handles. Every call returns 0 or a code; a failed creation leaves *out null.
int KivTicCreateNotifier(KivEnvironment* env, KivTicNotifier** out, KivTicNotifyCallback callback, void* context);
void KivTicDestroyNotifier(KivEnvironment* env, KivTicNotifier** notifier);
void KivTicDestroyAddress(KivEnvironment* env, KivTicAddress** address);
int KivTicCreateListener(KivEnvironment* env, KivTicListener** out, const KivTicAddress* address,
                         KivTicNotifier* notifier);
void KivTicDestroyListener(KivEnvironment* env, KivTicListener** listener);
// Starts a non-blocking connect; its outcome arrives as a notification.
int KivTicCreateConnection(KivEnvironment* env, KivTicConnection** out, const KivTicAddress* local,
                           const KivTicAddress* remote, KivTicNotifier* notifier);
int KivTicAcceptConnection(KivEnvironment* env, KivTicListener* listener, KivTicConnection** out,
                           KivTicNotifier* notifier);
// Reads once, up to *length bytes (below 1: 1,024) into a new malloc'ed
// *buffer that the caller frees; *length becomes the count read. A count of 0
// means the peer closed (61007 follows). Clears the data notification, so
// the next bytes raise 61009 again.
int KivTicRecv(KivEnvironment* env, KivTicConnection* connection, uint8_t** buffer, int32_t* length);
// Queues the record's bytes from its read offset to its end offset. The
// record comes back through KivPost with status 0 when written, the failure
// code when writing failed, or 60008 when the connection is destroyed first.
int KivTicSend(KivEnvironment* env, KivTicConnection* connection, KivRecord* record);
void KivTicDestroyConnection(KivEnvironment* env, KivTicConnection** connection);

// Posts a notification record (owner = owner) whose dispatch calls the
// notifier. A null notifier does nothing. 0 or 2006.
int KivTicNotify(KivEnvironment* env, KivTicNotifier* notifier, uint32_t code, void* owner);
int KivTicNotifyDispatch(KivEnvironment* env, KivRecord* record);
const char* KivTicNotificationName(uint32_t code);
