// Notifications of the message store, without polling.
//
// Every change is a row of mapi_notifications written in the changing
// call's own transaction. Who listens is in mapi_advises (store, pid and the
// process's start time, mask). After its commit a writer wakes this
// process's notifier and sends a one-byte "store changed" frame to every
// other live process with an advise on the store; a row of a process that
// is gone is removed. A woken notifier reads, per advise of its process, the
// journal after that advise's cursor and calls OnNotify in sequence order,
// outside any transaction.
//
// One notifier thread per process, started by the first Advise (none in
// manual dispatch mode, where PlatformMapiDispatchPending delivers on the
// caller's thread). Unadvise waits until a delivery to its sink on another
// thread is over, so that a sink may be freed once Unadvise returns.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "platform/mapi.h"
#include "platform/mapi_control.h"
#include "platform/mapi_internal.h"
#include "platform/process_link.h"

namespace {

// Rows delivered to one sink per OnNotify call at most.
constexpr int kBatchRows = 64;
// The journal is trimmed once every so many rows.
constexpr int64_t kTrimEvery = 256;

struct LocalAdvise {
  ULONG connection;
  int64_t store;
  MapiUid uid;
  ULONG mask;
  int64_t cursor;
  IMAPIAdviseSink* sink;
  LocalAdvise* next;
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
pthread_cond_t g_delivered = PTHREAD_COND_INITIALIZER;
LocalAdvise* g_advises = nullptr;
bool g_manual = false;
bool g_thread_started = false;
bool g_pending = false;
ULONG g_delivering = 0;  // connection of the sink being called on the notifier thread
pthread_t g_notifier;

void ResetAfterFork() {
  // The child has no notifier and none of the parent's advises.
  pthread_mutex_init(&g_mutex, nullptr);
  pthread_cond_init(&g_wake, nullptr);
  pthread_cond_init(&g_delivered, nullptr);
  g_advises = nullptr;
  g_thread_started = false;
  g_pending = false;
  g_delivering = 0;
}

pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;
void InstallAtFork() { pthread_atfork(nullptr, nullptr, ResetAfterFork); }

LocalAdvise* FindLocked(ULONG connection) {
  for (LocalAdvise* a = g_advises; a; a = a->next)
    if (a->connection == connection) return a;
  return nullptr;
}

// Builds the notifications of up to kBatchRows journal rows of one advise.
// *cursor moves past every row read (matching or not); *out is null when
// none matched.
HRESULT ReadBatch(const LocalAdvise& a, int64_t* cursor, ULONG* count, NOTIFICATION** out, bool* more) {
  *count = 0;
  *out = nullptr;
  *more = false;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) return MapiDbResult(txn.error());
  DeviceDbStatement st(txn,
                       "SELECT seq, event, type, object, parent, old_parent, tags FROM mapi_notifications"
                       " WHERE store = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
  st.BindInt(1, a.store).BindInt(2, *cursor).BindInt(3, kBatchRows);
  void* p = nullptr;
  SCODE sc = MAPIAllocateBuffer(kBatchRows * sizeof(NOTIFICATION), &p);
  if (sc != S_OK) return sc;
  NOTIFICATION* list = static_cast<NOTIFICATION*>(p);
  int rows = 0;
  while (st.Step()) {
    ++rows;
    *cursor = st.ColumnInt(0);
    ULONG event = static_cast<ULONG>(st.ColumnInt(1));
    if (!(event & a.mask)) continue;
    NOTIFICATION* n = &list[*count];
    memset(n, 0, sizeof *n);
    n->ulEventType = event;
    OBJECT_NOTIFICATION* o = &n->info.obj;
    o->ulObjType = static_cast<ULONG>(st.ColumnInt(2));
    int64_t ids[3] = {st.ColumnInt(3), st.ColumnInt(4), st.ColumnInt(5)};
    ENTRYID** slots[4] = {&o->lpEntryID, &o->lpParentID, &o->lpOldParentID, &o->lpOldID};
    ULONG* sizes[4] = {&o->cbEntryID, &o->cbParentID, &o->cbOldParentID, &o->cbOldID};
    for (int i = 0; i < 4; ++i) {
      // The old id of a moved object is its id: ids stay the same across moves.
      int64_t id = i == 3 ? (event == fnevObjectMoved ? ids[0] : 0) : ids[i];
      if (id <= 0) continue;
      void* e = nullptr;
      if (MAPIAllocateMore(kMapiObjectEntryIdSize, list, &e) != S_OK) {
        MAPIFreeBuffer(list);
        return E_OUTOFMEMORY;
      }
      *sizes[i] = static_cast<ULONG>(MapiWriteEntryId(a.uid, id, static_cast<uint8_t*>(e)));
      *slots[i] = static_cast<ENTRYID*>(e);
    }
    if (!st.ColumnIsNull(6)) {
      ULONG tags[kMapiMaxJournalTags];
      size_t tag_count = 0;
      // A row that does not parse is delivered without its tags.
      if (MapiParseTagBlob(st.ColumnBlob(6), st.ColumnBytes(6), tags, kMapiMaxJournalTags, &tag_count)) {
        void* t = nullptr;
        if (MAPIAllocateMore(static_cast<ULONG>(CbNewSPropTagArray(tag_count ? tag_count : 1)), list, &t) != S_OK) {
          MAPIFreeBuffer(list);
          return E_OUTOFMEMORY;
        }
        SPropTagArray* array = static_cast<SPropTagArray*>(t);
        array->cValues = static_cast<ULONG>(tag_count);
        memcpy(array->aulPropTag, tags, tag_count * sizeof(ULONG));
        o->lpPropTagArray = array;
      }
    }
    ++*count;
  }
  if (st.error() != ERROR_SUCCESS) {
    MAPIFreeBuffer(list);
    return MapiDbResult(st.error());
  }
  *more = rows == kBatchRows;
  if (*count == 0) {
    MAPIFreeBuffer(list);
    return S_OK;
  }
  *out = list;
  return S_OK;
}

// Delivers what one advise has not seen yet; returns the notifications delivered.
size_t DeliverTo(ULONG connection, bool on_notifier) {
  size_t delivered = 0;
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    LocalAdvise* a = FindLocked(connection);
    if (!a) {
      pthread_mutex_unlock(&g_mutex);
      return delivered;
    }
    LocalAdvise copy = *a;
    pthread_mutex_unlock(&g_mutex);

    int64_t cursor = copy.cursor;
    ULONG count = 0;
    NOTIFICATION* list = nullptr;
    bool more = false;
    if (ReadBatch(copy, &cursor, &count, &list, &more) != S_OK) return delivered;

    pthread_mutex_lock(&g_mutex);
    a = FindLocked(connection);
    bool live = a && a->cursor == copy.cursor;
    if (live) {
      a->cursor = cursor;
      a->sink->AddRef();
      if (on_notifier) g_delivering = connection;
    }
    pthread_mutex_unlock(&g_mutex);
    if (live && list) {
      copy.sink->OnNotify(count, list);
      delivered += count;
    }
    if (live) copy.sink->Release();
    if (list) MAPIFreeBuffer(list);
    if (on_notifier) {
      pthread_mutex_lock(&g_mutex);
      g_delivering = 0;
      pthread_cond_broadcast(&g_delivered);
      pthread_mutex_unlock(&g_mutex);
    }
    if (!live || !more) return delivered;
  }
}

size_t DeliverAll(bool on_notifier) {
  ULONG connections[256];
  size_t n = 0;
  pthread_mutex_lock(&g_mutex);
  for (LocalAdvise* a = g_advises; a && n < sizeof connections / sizeof connections[0]; a = a->next)
    connections[n++] = a->connection;
  pthread_mutex_unlock(&g_mutex);
  size_t delivered = 0;
  for (size_t i = 0; i < n; ++i) delivered += DeliverTo(connections[i], on_notifier);
  return delivered;
}

void* NotifierMain(void*) {
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    while (!g_pending) pthread_cond_wait(&g_wake, &g_mutex);
    g_pending = false;
    bool manual = g_manual;
    pthread_mutex_unlock(&g_mutex);
    if (!manual) DeliverAll(true);
  }
  return nullptr;
}

void WakeLocked() {
  g_pending = true;
  pthread_cond_signal(&g_wake);
}

void OnStoreChangedFrame(void*, pid_t, const uint8_t*, size_t) {
  pthread_mutex_lock(&g_mutex);
  WakeLocked();
  pthread_mutex_unlock(&g_mutex);
}

// Starts the notifier (called with g_mutex held).
void StartNotifierLocked() {
  if (!g_thread_started) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    g_thread_started = pthread_create(&g_notifier, &attr, NotifierMain, nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
}

// Listens for "store changed" frames; asked again on every advise, as the
// device root, and with it the socket, may have changed. Without the process
// link only this process's own changes reach its sinks.
void ListenForFrames() { PlatformSetFrameHandler(kFrameStoreChanged, OnStoreChangedFrame, nullptr); }

bool HasLocalAdvise(int64_t store) {
  for (LocalAdvise* a = g_advises; a; a = a->next)
    if (a->store == store) return true;
  return false;
}

}  // namespace

bool MapiJournalAppend(DeviceDbTransaction& txn, int64_t store, ULONG event, ULONG object_type, int64_t object,
                       int64_t parent, int64_t old_parent, const ULONG* tags, size_t tag_count) {
  if (tag_count > kMapiMaxJournalTags) return false;
  DeviceDbStatement st(txn,
                       "INSERT INTO mapi_notifications(store, event, type, object, parent, old_parent, tags)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  st.BindInt(1, store).BindInt(2, event).BindInt(3, object_type).BindInt(4, object).BindInt(5, parent);
  st.BindInt(6, old_parent);
  if (event == fnevObjectModified) {
    uint8_t blob[kMapiMaxJournalTags * 4];
    MapiWriteTagBlob(tags, tag_count, blob);
    st.BindBlob(7, blob, tag_count * 4);
  } else {
    st.BindNull(7);
  }
  if (!st.Run()) return false;
  int64_t seq = st.LastInsertId();
  if (seq % kTrimEvery != 0) return true;
  DeviceDbStatement trim(txn,
                         "DELETE FROM mapi_notifications WHERE store = ?1 AND seq <= (SELECT seq FROM mapi_notifications"
                         " WHERE store = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)");
  trim.BindInt(1, store).BindInt(2, static_cast<int64_t>(kMapiJournalRows));
  return trim.Run();
}

HRESULT MapiCommitChange(DeviceDbTransaction& txn, int64_t store) {
  struct Listener {
    pid_t pid;
    int64_t start_time;
  };
  Listener listeners[64];
  size_t n = 0;
  {
    DeviceDbStatement st(txn, "SELECT DISTINCT pid, start_time FROM mapi_advises WHERE store = ?1 AND pid != ?2");
    st.BindInt(1, store).BindInt(2, getpid());
    while (n < sizeof listeners / sizeof listeners[0] && st.Step())
      listeners[n++] = {static_cast<pid_t>(st.ColumnInt(0)), st.ColumnInt(1)};
  }
  HRESULT hr = MapiCommit(txn);
  if (hr != S_OK) return hr;

  pthread_mutex_lock(&g_mutex);
  if (!g_manual && HasLocalAdvise(store)) WakeLocked();
  pthread_mutex_unlock(&g_mutex);
  static const uint8_t kChanged = 1;
  for (size_t i = 0; i < n; ++i) {
    const Listener& l = listeners[i];
    bool gone = l.start_time != 0 && !PlatformProcessAlive(l.pid, static_cast<uint64_t>(l.start_time));
    if (!gone) {
      PlatformSendFrame(l.pid, kFrameStoreChanged, &kChanged, sizeof kChanged);
      continue;
    }
    DeviceDbTransaction drop(kMapiSchema, DeviceDbTransaction::kWrite);
    DeviceDbStatement del(drop, "DELETE FROM mapi_advises WHERE pid = ?1 AND start_time = ?2");
    del.BindInt(1, l.pid).BindInt(2, l.start_time);
    if (del.Run()) MapiCommit(drop);
  }
  return S_OK;
}

HRESULT MapiAdvise(int64_t store, const MapiUid& uid, ULONG mask, IMAPIAdviseSink* sink, ULONG* connection) {
  pthread_once(&g_atfork_once, InstallAtFork);
  LocalAdvise* a = new (std::nothrow) LocalAdvise();
  if (!a) return E_OUTOFMEMORY;
  pid_t pid = getpid();
  int64_t start_time = static_cast<int64_t>(PlatformProcessStartTime(pid));
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
  // A row of an earlier process that had this pid is stale.
  DeviceDbStatement stale(txn, "DELETE FROM mapi_advises WHERE pid = ?1 AND start_time != ?2");
  stale.BindInt(1, pid).BindInt(2, start_time);
  stale.Run();
  DeviceDbStatement ins(txn, "INSERT INTO mapi_advises(store, pid, start_time, mask) VALUES(?1, ?2, ?3, ?4)");
  ins.BindInt(1, store).BindInt(2, pid).BindInt(3, start_time).BindInt(4, mask);
  ins.Run();
  int64_t id = ins.LastInsertId();
  DeviceDbStatement last(txn, "SELECT COALESCE(MAX(seq), 0) FROM mapi_notifications");
  int64_t cursor = last.Step() ? last.ColumnInt(0) : 0;
  HRESULT hr = MapiCommit(txn);
  if (hr != S_OK) {
    delete a;
    return hr;
  }
  a->connection = static_cast<ULONG>(id);
  a->store = store;
  a->uid = uid;
  a->mask = mask;
  a->cursor = cursor;
  a->sink = sink;
  sink->AddRef();
  pthread_mutex_lock(&g_mutex);
  a->next = g_advises;
  g_advises = a;
  bool manual = g_manual;
  if (!manual) StartNotifierLocked();
  *connection = a->connection;
  pthread_mutex_unlock(&g_mutex);
  if (!manual) ListenForFrames();
  return S_OK;
}

HRESULT MapiUnadvise(int64_t store, ULONG connection) {
  pthread_mutex_lock(&g_mutex);
  bool self = g_thread_started && pthread_equal(pthread_self(), g_notifier);
  while (!self && g_delivering == connection) pthread_cond_wait(&g_delivered, &g_mutex);
  LocalAdvise* found = nullptr;
  for (LocalAdvise** p = &g_advises; *p; p = &(*p)->next) {
    if ((*p)->connection == connection && (*p)->store == store) {
      found = *p;
      *p = found->next;
      break;
    }
  }
  pthread_mutex_unlock(&g_mutex);
  if (!found) return MAPI_E_NOT_FOUND;
  found->sink->Release();
  delete found;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement del(txn, "DELETE FROM mapi_advises WHERE id = ?1");
  del.BindInt(1, connection);
  if (!del.Run()) return MapiDbResult(del.error());
  return MapiCommit(txn);
}

void PlatformMapiSetManualDispatch(bool manual) {
  pthread_mutex_lock(&g_mutex);
  g_manual = manual;
  bool listen = !manual && g_advises;
  if (listen) StartNotifierLocked();
  pthread_mutex_unlock(&g_mutex);
  if (listen) ListenForFrames();
}

size_t PlatformMapiDispatchPending() { return DeliverAll(false); }
