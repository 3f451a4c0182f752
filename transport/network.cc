/*
 * Turns calls on handles into calls on their provider: a listener or connection is allocated
 * zeroed here, then filled in through the operations of the address or listener it comes from.
 * Events travel the other way as records: KivTicNotify posts one, the event loop runs it, and
 * KivTicNotifyDispatch calls the notifier's callback. Listeners and outgoing connections cannot be
 * created while env->network is null, so KivTicInit goes first.
 */
#include "transport/network.h"

#include <cstdlib>

#include "foundation/hub.h"
#include "foundation/trace.h"
#include "transport/tcpip.h"

// The module word is only a marker: a filled slot makes a repeated call return 0 without building
// a second network.
int KivTicInit(KivEnvironment* env) {
  if (KivGetModule(env, kKivTicModuleSlot)) return 0;
  uint32_t* module = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
  if (!module) return ReportError(KIV_E_NO_MEMORY);
  *module = 0;
  KivSetModule(env, kKivTicModuleSlot, module);
  if (KivTicIpCreateNetwork(env) != 0) {
    // Leave no half-made module behind, or the next init would take it as done.
    KivSetModule(env, kKivTicModuleSlot, nullptr);
    std::free(module);
    return ReportError(KIV_E_NO_MEMORY);
  }
  // An environment linked to siblings skips the socket start-up, and KivTicDeinit stops the
  // sockets only for an environment that stands alone by then.
  if (KivEnvironmentIsStandalone(env)) return KivTicIpStartSockets(env);
  return 0;
}

void KivTicDeinit(KivEnvironment* env) {
  if (void* module = KivGetModule(env, kKivTicModuleSlot)) {
    KivTicIpDestroyNetwork(env);
    if (KivEnvironmentIsStandalone(env)) KivTicIpStopSockets(env);
    KivSetModule(env, kKivTicModuleSlot, nullptr);
    std::free(module);
  }
  KivMailCloseSession(env);
}

int KivTicCreateNotifier(KivEnvironment*, KivTicNotifier** out, KivTicNotifyCallback callback, void* context) {
  *out = static_cast<KivTicNotifier*>(std::malloc(sizeof(KivTicNotifier)));
  if (!*out) return ReportError(KIV_E_NO_MEMORY);
  (*out)->callback = callback;
  (*out)->context = context;
  return 0;
}

// Handles and queued records keep the bare notifier pointer and are not told, so destroy the
// handles first, which also cancels their records.
void KivTicDestroyNotifier(KivEnvironment*, KivTicNotifier** notifier) {
  std::free(*notifier);
  *notifier = nullptr;
}

void KivTicDestroyAddress(KivEnvironment* env, KivTicAddress** address) {
  if (!*address) return;
  (*address)->ops->destroy(env, *address);
  std::free(*address);
  *address = nullptr;
}

int KivTicCreateListener(KivEnvironment* env, KivTicListener** out, const KivTicAddress* address,
                         KivTicNotifier* notifier) {
  *out = nullptr;
  if (!env->network) return ReportError(KIV_TIC_E_NO_RESOURCES);
  KivTicListener* listener = static_cast<KivTicListener*>(std::calloc(1, sizeof(KivTicListener)));
  if (!listener) return ReportError(KIV_E_NO_MEMORY);
  listener->kind = address->kind;
  listener->notifier = notifier;
  int rc = address->ops->create_listener(env, listener, address);
  if (rc != 0) {
    // Only the block is freed and ops->destroy is not called, so a create_listener that fails has
    // to undo its own partial work. The same holds for create_connection and accept below.
    std::free(listener);
    return rc;
  }
  *out = listener;
  return 0;
}

void KivTicDestroyListener(KivEnvironment* env, KivTicListener** listener) {
  if (!*listener) return;
  // Queued records owned by the listener would otherwise still reach the callback after the
  // listener is gone.
  KivCancelOwner(env, *listener);
  (*listener)->ops->destroy(env, *listener);
  std::free(*listener);
  *listener = nullptr;
}

namespace {

// Zeroed memory already reads as connect in progress (state 0), nothing notified and no pending
// sends. The socket is the exception: there, none is ~0, not 0.
KivTicConnection* NewConnection(uint32_t kind, KivTicNotifier* notifier) {
  KivTicConnection* connection = static_cast<KivTicConnection*>(std::calloc(1, sizeof(KivTicConnection)));
  if (connection) {
    connection->kind = kind;
    connection->notifier = notifier;
  }
  return connection;
}

}  // namespace

int KivTicCreateConnection(KivEnvironment* env, KivTicConnection** out, const KivTicAddress* local,
                           const KivTicAddress* remote, KivTicNotifier* notifier) {
  *out = nullptr;
  if (!env->network) return ReportError(KIV_TIC_E_NO_RESOURCES);
  KivTicConnection* connection = NewConnection(remote->kind, notifier);
  if (!connection) return ReportError(KIV_E_NO_MEMORY);
  int rc = remote->ops->create_connection(env, connection, local, remote);
  if (rc != 0) {
    std::free(connection);
    return rc;
  }
  *out = connection;
  return 0;
}

int KivTicAcceptConnection(KivEnvironment* env, KivTicListener* listener, KivTicConnection** out,
                           KivTicNotifier* notifier) {
  *out = nullptr;
  KivTicConnection* connection = NewConnection(listener->kind, notifier);
  if (!connection) return ReportError(KIV_E_NO_MEMORY);
  int rc = listener->ops->accept(env, listener, connection);
  if (rc != 0) {
    std::free(connection);
    return rc;
  }
  *out = connection;
  return 0;
}

int KivTicRecv(KivEnvironment* env, KivTicConnection* connection, uint8_t** buffer, int32_t* length) {
  return connection->ops->receive(env, connection, buffer, length);
}

int KivTicSend(KivEnvironment* env, KivTicConnection* connection, KivRecord* record) {
  return connection->ops->queue_send(env, connection, record);
}

void KivTicDestroyConnection(KivEnvironment* env, KivTicConnection** connection) {
  TraceLog(env, 9, TRACE_TIC, "KivTicDestroyConnection - Enter\n");
  if (KivTicConnection* c = *connection) {
    // Its notifications still queued name it; they must not run.
    KivCancelOwner(env, c);
    // Runs after the cancel because it posts pending send records back with status 60008;
    // cancelling later could free those that name this connection as owner.
    c->ops->destroy(env, c);
    std::free(c);
    *connection = nullptr;
  }
  TraceLog(env, 9, TRACE_TIC, "KivTicDestroyConnection - Exit\n");
}

int KivTicNotify(KivEnvironment* env, KivTicNotifier* notifier, uint32_t code, void* owner) {
  if (!notifier) return 0;
  KivRecord* record = KivRecordNew(env);
  if (!record) return ReportError(KIV_E_NO_MEMORY);
  record->code = code;
  record->owner = owner;
  record->user_context = notifier;
  // Replaces the default callback set by KivRecordNew, which would free the record without telling
  // the notifier.
  record->callback = KivTicNotifyDispatch;
  KivPost(env, record);
  return 0;
}

// KivDispatchOne unlinks the record before this call, so a callback that destroys the owning
// connection does not free it through KivCancelOwner, and it is still there to be freed
// afterwards.
int KivTicNotifyDispatch(KivEnvironment* env, KivRecord* record) {
  KivTicNotifier* notifier = static_cast<KivTicNotifier*>(record->user_context);
  notifier->callback(env, notifier->context, record->code);
  KivRecordFree(env, record);
  return 0;
}

const char* KivTicNotificationName(uint32_t code) {
  switch (code) {
#define KIV_TIC_NOTIFICATION_CASE(value, name, text) \
  case value:                                        \
    return text;
    KIV_TIC_NOTIFICATION_TABLE(KIV_TIC_NOTIFICATION_CASE)
#undef KIV_TIC_NOTIFICATION_CASE
    default:
      return "not a known Tic notification type";
  }
}
