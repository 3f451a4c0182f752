/*
 * Gives the process windows, message queues and timers whose window handles work across processes.
 * CreateWindowExW, for a class already registered, adds a row to a shared database, derives the
 * handle from its id and ties a local Window to the calling thread's Queue. Posts and sends go
 * into a queue of this process, or as frames to the process named in the row, whose handlers queue
 * them there. GetMessageW and PeekMessageW draw on the queue through Take, and SendMessageW waits
 * for other threads in AwaitReply. One lock guards the in-memory lists; window procedures run with
 * it released.
 */
#include "platform/window.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/clock.h"
#include "platform/clock_wait.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "platform/last_error.h"
#include "platform/shell_dialog.h"
#include "platform/process_link.h"
#include "platform/ras.h"
#include "platform/wide_text.h"
#include "platform/window_control.h"

// Frame bodies of the process link, little-endian:
//   post   (24 bytes): handle u32, message u32, wParam u64, lParam i64
//   send   (32 bytes): request u64, then a post's 24 bytes
//   reply  (16 bytes): request u64, result i64
namespace {

constexpr size_t kPostBody = 24;
constexpr size_t kSendBody = 32;
constexpr size_t kReplyBody = 16;
// Window handles start here and step by two, so row 1 has 0x10002 and row 5 has 0x1000A. RowId
// relies on both properties to turn away numbers that cannot be handles.
constexpr uint32_t kHandleBase = 0x10000;
constexpr UINT kFirstRegistered = 0xC000;
constexpr UINT kLastRegistered = 0xFFFF;
// Numbers in the registered range that the platform already gives a meaning.
constexpr UINT kFixedNumbers[] = {WM_RASDIALEVENT};
// Longest single poll in AwaitReply, so the end of a target process is noticed within about this
// time even when nothing wakes the thread.
constexpr DWORD kPeerCheckMs = 200;
constexpr DWORD kGoneGraceMs = 500;
const WCHAR kAppClass[] = u"TOVARINAPP";
const WCHAR kCloseMessage[] = u"WM_NUV_CLOSE_MSG";

// The id column is AUTOINCREMENT, so SQLite does not give a deleted row's number again and an old
// handle does not come to mean a new window of the same database. pid goes together with
// start_time because the system reuses pids. class_fold is the ASCII-lowered class name, so an
// equality test on it ignores case and can use the index.
const DeviceDbSchema kWindowSchema = {
    "window",
    "CREATE TABLE IF NOT EXISTS win_windows(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " pid INTEGER NOT NULL, start_time INTEGER NOT NULL, thread INTEGER NOT NULL,"
    " class BLOB NOT NULL, class_fold BLOB NOT NULL, title BLOB NOT NULL, top_level INTEGER NOT NULL,"
    " module TEXT NOT NULL, visible INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL,"
    " width INTEGER NOT NULL, height INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS win_windows_class ON win_windows(class_fold);"
    "CREATE TABLE IF NOT EXISTS win_messages(number INTEGER PRIMARY KEY, name BLOB NOT NULL,"
    " fold BLOB NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS win_state(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"};

struct WindowClass {
  WNDCLASSW info;
  WCHAR* name;  // owned copy
  ATOM atom;
  WindowClass* next;
};

struct Message {
  MSG msg;
  Message* next;
};

// A message sent to a window of this thread by another thread or process,
// waiting to be served; the answer goes back to from (this process: to the
// pending send with the request's id).
struct Sent {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  pid_t from;
  uint64_t request;
  Sent* next;
};

struct Queue;

struct Timer {
  HWND window;
  UINT_PTR id;
  UINT elapse;
  DWORD due;
  uint64_t armed;  // order of arming, for timers due at the same tick
  TIMERPROC fn;
  Timer* next;
};

struct Queue {
  pid_t thread;
  int event_fd;
  Message* posted;  // oldest first
  Sent* sent;       // oldest first
  Timer* timers;
  // A flag rather than a queued message, so Take can hand out WM_QUIT after the posted messages
  // however early it was asked for.
  bool quit;
  int quit_code;
  HWND active;
  Queue* next;
};

struct Window {
  HWND handle;
  Queue* queue;  // null once its thread ended
  DWORD thread;
  WNDPROC proc;
  WCHAR* class_name;
  LONG user_data;
  BYTE* extra;
  int extra_size;
  // Set before WM_DESTROY goes out, so a handler that calls DestroyWindow again gets an error
  // instead of recursing.
  bool destroying;
  unsigned generation;  // of the device root whose directory holds it
  Window* next;
};

// A send of this process waiting for its answer.
struct Pending {
  uint64_t request;
  pid_t target;
  Queue* waiter;
  bool done;
  LRESULT result;
  Pending* next;
};

// Guards the lists below and what hangs from them. It is not recursive: code holding it must not
// call a window procedure or a function that takes it itself, such as PostLocal, ProcOf or
// CompletePending. The Locked suffix marks helpers that leave the locking to their caller.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
WindowClass* g_classes = nullptr;
Window* g_windows = nullptr;
Queue* g_queues = nullptr;
Pending* g_pending = nullptr;
ATOM g_next_atom = 0xC000;
UINT_PTR g_next_timer_id = 1;
uint64_t g_timer_order = 0;
std::atomic<uint64_t> g_next_request{1};
int g_signal_fd = -1;

class Lock {
 public:
  Lock() { pthread_mutex_lock(&g_lock); }
  ~Lock() { pthread_mutex_unlock(&g_lock); }
};

uint32_t HandleNumber(HWND window) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)); }
HWND HandleFromNumber(uint64_t n) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(n)); }
// Reverses HandleOfRow: 0x1000A gives (0x1000A - 0x10000) / 2 = 5. A number below the base or an
// odd one gives -1, which LookUp takes as no window.
int64_t RowId(HWND window) {
  uint32_t n = HandleNumber(window);
  return n >= kHandleBase && (n & 1) == 0 ? (n - kHandleBase) / 2 : -1;
}
HWND HandleOfRow(int64_t id) { return HandleFromNumber(kHandleBase + 2 * static_cast<uint64_t>(id)); }

// Shifts bytes out one by one, low first, so 0x12345678 becomes 78 56 34 12 on a host of either
// byte order and p needs no alignment.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The counter stays raised until it is read, so a wake sent between a thread's look at its queue
// and its poll is not lost: the poll then returns at once. A null q is ignored.
void Wake(Queue* q) {
  uint64_t one = 1;
  if (q && write(q->event_fd, &one, sizeof one) < 0) {
    // A full counter is a wake as well.
  }
}

// Leaves q->sent alone: the caller must take that list off first, since its senders may still be
// waiting for an answer. Posted messages and timers have nobody waiting and are dropped.
void FreeQueueLocked(Queue* q) {
  while (q->posted) {
    Message* m = q->posted;
    q->posted = m->next;
    delete m;
  }
  while (q->timers) {
    Timer* t = q->timers;
    q->timers = t->next;
    delete t;
  }
  close(q->event_fd);
  delete q;
}

// Threads take their queue on first use; it goes when the thread ends, and
// its windows can then no longer be reached.
void DropQueue(Queue* q);
struct QueueHolder {
  Queue* queue = nullptr;
  ~QueueHolder() {
    if (queue) DropQueue(queue);
  }
};
thread_local QueueHolder t_queue;

void ReplyTo(pid_t from, uint64_t request, LRESULT result);

// Runs as the thread ends. Its windows stay in the list with a null queue, so posts and sends to
// them fail with an invalid handle instead of reaching freed memory.
void DropQueue(Queue* q) {
  Sent* unserved;
  {
    Lock lock;
    for (Queue** p = &g_queues; *p; p = &(*p)->next) {
      if (*p == q) {
        *p = q->next;
        break;
      }
    }
    for (Window* w = g_windows; w; w = w->next)
      if (w->queue == q) w->queue = nullptr;
    for (Pending* p = g_pending; p; p = p->next)
      if (p->waiter == q) p->waiter = nullptr;
    unserved = q->sent;
    q->sent = nullptr;
    FreeQueueLocked(q);
  }
  // Answers 0 to senders left unserved, so they need not wait for their time limit. It happens
  // after the lock is released because ReplyTo takes it for a sender in this process.
  while (unserved) {
    Sent* s = unserved;
    unserved = s->next;
    ReplyTo(s->from, s->request, 0);
    delete s;
  }
}

// A child has only the thread that forked, and none of the windows: they
// stay the parent's (its directory rows name the parent).
void BeforeFork() { pthread_mutex_lock(&g_lock); }
void AfterForkParent() { pthread_mutex_unlock(&g_lock); }
// Registered classes are kept, so the child can create windows of its own from them. Closing the
// copied eventfds leaves the parent's descriptors open.
void AfterForkChild() {
  pthread_mutex_init(&g_lock, nullptr);
  while (g_windows) {
    Window* w = g_windows;
    g_windows = w->next;
    delete[] w->class_name;
    delete[] w->extra;
    delete w;
  }
  while (g_queues) {
    Queue* q = g_queues;
    g_queues = q->next;
    while (q->sent) {
      Sent* s = q->sent;
      q->sent = s->next;
      delete s;
    }
    FreeQueueLocked(q);
  }
  while (g_pending) {
    Pending* p = g_pending;
    g_pending = p->next;
    delete p;
  }
  // Without this, OwnQueue would return the queue just freed above, and the thread's end would
  // free it again.
  t_queue.queue = nullptr;
}

void Setup() { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); }

// The calling thread's queue, made on first use; null (last error set) when
// no eventfd is left.
Queue* OwnQueue() {
  pthread_once(&g_once, Setup);
  if (t_queue.queue) return t_queue.queue;
  Queue* q = new (std::nothrow) Queue{};
  if (!q) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  q->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q->event_fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    delete q;
    return nullptr;
  }
  q->thread = static_cast<pid_t>(GetCurrentThreadId());
  Lock lock;
  q->next = g_queues;
  g_queues = q;
  t_queue.queue = q;
  return q;
}

WindowClass* FindClassLocked(LPCWSTR name) {
  for (WindowClass* c = g_classes; c; c = c->next)
    if (WStrICmp(c->name, name) == 0) return c;
  return nullptr;
}

// Windows made under another device root (a test's earlier one) are of
// another device: their handles may be given again here.
Window* FindWindowLocked(HWND window) {
  unsigned generation = PlatformDeviceRootGeneration();
  for (Window* w = g_windows; w; w = w->next)
    if (w->handle == window && w->generation == generation) return w;
  return nullptr;
}

// The procedure of a live window of this process, or null (last error set).
WNDPROC ProcOf(HWND window) {
  Lock lock;
  Window* w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w->proc;
}

// An extra offset is valid only if a whole LONG fits from it: with 8 extra bytes and a four-byte
// LONG, 0 to 4 pass and 5 does not. Negative indexes other than GWL_USERDATA give null.
LONG* SlotLocked(Window* w, int index) {
  if (index == GWL_USERDATA) return &w->user_data;
  if (index >= 0 && index + static_cast<int>(sizeof(LONG)) <= w->extra_size)
    return reinterpret_cast<LONG*>(w->extra + index);
  return nullptr;
}

WCHAR* CopyText(LPCWSTR text) {
  if (!text) text = u"";
  size_t n = WStrLen(text) + 1;
  WCHAR* copy = new (std::nothrow) WCHAR[n];
  if (copy) memcpy(copy, text, n * sizeof(WCHAR));
  return copy;
}

void Append(Message** list, Message* m) {
  while (*list) list = &(*list)->next;
  *list = m;
}

// Queues a message for a window of this process (or, window null, for
// queue itself). False when the window is not here.
bool PostLocal(HWND window, Queue* queue, UINT message, WPARAM wparam, LPARAM lparam) {
  Message* m = new (std::nothrow) Message;
  if (!m) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The lookup and the append share one hold of the lock, so the queue cannot go away in between.
  // For a window the queue argument is overwritten, so callers pass null there.
  Lock lock;
  if (window) {
    Window* w = FindWindowLocked(window);
    queue = w ? w->queue : nullptr;
  }
  if (!queue) {
    delete m;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  m->msg = {window, message, wparam, lparam, GetTickCount(), {0, 0}};
  m->next = nullptr;
  Append(&queue->posted, m);
  Wake(queue);
  return true;
}

bool IsLocal(HWND window) {
  Lock lock;
  return FindWindowLocked(window) != nullptr;
}

// ---- The window directory ----

struct Row {
  HWND handle;
  pid_t pid;
  uint64_t start_time;
  DWORD thread;
};

// The statement must select id, pid, start_time and thread first, in this order; extra columns may
// follow. The row is filled in either way, and the result tells whether its process still runs.
bool ReadRow(DeviceDbStatement& st, Row* row) {
  row->handle = HandleOfRow(st.ColumnInt(0));
  row->pid = static_cast<pid_t>(st.ColumnInt(1));
  row->start_time = static_cast<uint64_t>(st.ColumnInt(2));
  row->thread = static_cast<DWORD>(st.ColumnInt(3));
  return PlatformProcessAlive(row->pid, row->start_time);
}

// The live directory row of a window (of any process).
bool LookUp(HWND window, Row* row) {
  int64_t id = RowId(window);
  if (id < 0) return false;
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) return false;
  DeviceDbStatement st(txn, "SELECT id, pid, start_time, thread FROM win_windows WHERE id = ?1");
  st.BindInt(1, id);
  return st.Step() && ReadRow(st, row);
}

// Removes the rows of processes that are gone. Within a write transaction.
void SweepDeadRows(DeviceDbTransaction& txn) {
  DeviceDbStatement list(txn, "SELECT DISTINCT pid, start_time FROM win_windows");
  // Up to 64 dead processes are collected first and deleted after; further ones stay for a later
  // sweep, and ReadRow lets callers skip their rows until then.
  struct Dead {
    int64_t pid, start;
  } dead[64];
  int count = 0;
  while (count < 64 && list.Step()) {
    pid_t pid = static_cast<pid_t>(list.ColumnInt(0));
    uint64_t start = static_cast<uint64_t>(list.ColumnInt(1));
    if (!PlatformProcessAlive(pid, start)) dead[count++] = {pid, static_cast<int64_t>(start)};
  }
  DeviceDbStatement drop(txn, "DELETE FROM win_windows WHERE pid = ?1 AND start_time = ?2");
  for (int i = 0; i < count; ++i) {
    drop.BindInt(1, dead[i].pid).BindInt(2, dead[i].start);
    drop.Run();
    drop.Reset();
  }
}

bool DeleteRow(HWND window) {
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return false;
  DeviceDbStatement st(txn, "DELETE FROM win_windows WHERE id = ?1");
  st.BindInt(1, RowId(window));
  return st.Run() && txn.Commit() == ERROR_SUCCESS;
}

// Live top-level windows, newest first, into out (at most max).
int TopLevelWindows(Row* out, int max) {
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) return 0;
  DeviceDbStatement st(txn,
                       "SELECT id, pid, start_time, thread FROM win_windows WHERE top_level = 1 ORDER BY id DESC");
  int n = 0;
  while (n < max && st.Step())
    if (ReadRow(st, &out[n])) ++n;
  return n;
}

struct Fold {
  WCHAR units[256];
  size_t count;
};

// Fails above 256 units. Exactly 256 fit, because the count is kept and no terminator is stored.
bool MakeFold(LPCWSTR text, Fold* f) {
  f->count = WStrLen(text);
  if (f->count > sizeof f->units / sizeof f->units[0]) return false;
  for (size_t i = 0; i < f->count; ++i) f->units[i] = WCharFoldAscii(text[i]);
  return true;
}

const char* ModuleOf(WNDPROC proc) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(proc), &info) && info.dli_fname) return info.dli_fname;
  return "";
}

// Adds the row of a new window; its handle, or null with the last error set.
HWND AddRow(LPCWSTR class_name, LPCWSTR title, bool top_level, WNDPROC proc, int x, int y, int w, int h,
            bool visible) {
  Fold fold;
  if (!MakeFold(class_name, &fold)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!title) title = u"";
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) {
    SetLastError(txn.error());
    return nullptr;
  }
  SweepDeadRows(txn);
  DeviceDbStatement st(txn,
                       "INSERT INTO win_windows(pid, start_time, thread, class, class_fold, title, top_level, module,"
                       " visible, x, y, width, height) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  st.BindInt(1, getpid())
      .BindInt(2, static_cast<int64_t>(PlatformProcessStartTime(getpid())))
      .BindInt(3, GetCurrentThreadId())
      .BindBlob(4, class_name, WStrLen(class_name) * sizeof(WCHAR))
      .BindBlob(5, fold.units, fold.count * sizeof(WCHAR))
      .BindBlob(6, title, WStrLen(title) * sizeof(WCHAR))
      .BindInt(7, top_level ? 1 : 0)
      .BindText(8, ModuleOf(proc))
      .BindInt(9, visible ? 1 : 0)
      .BindInt(10, x)
      .BindInt(11, y)
      .BindInt(12, w)
      .BindInt(13, h);
  if (!st.Run()) {
    SetLastError(st.error());
    return nullptr;
  }
  int64_t id = st.LastInsertId();
  // The largest id that still fits a 32-bit handle is 2147450879, which gives 0xFFFFFFFE. A larger
  // one would be cut in HandleNumber and name another window, so the function returns before
  // Commit.
  if (id <= 0 || id > (0xFFFFFFFFll - kHandleBase) / 2) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD rc = txn.Commit();
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return nullptr;
  }
  return HandleOfRow(id);
}

// ---- Messages across processes ----

void EncodePost(uint8_t* p, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  PutU32(p, HandleNumber(window));
  PutU32(p + 4, message);
  PutU64(p + 8, wparam);
  PutU64(p + 16, static_cast<uint64_t>(lparam));
}

// Messages whose parameters are addresses in the sender's process: they
// never cross processes (the receiver would follow them).
bool CarriesAddress(UINT message) { return message == WM_CREATE || message == WM_TIMER; }

void OnPostFrame(void*, pid_t, const uint8_t* body, size_t size) {
  if (size != kPostBody || CarriesAddress(GetU32(body + 4))) return;
  PostLocal(HandleFromNumber(GetU32(body)), nullptr, GetU32(body + 4), static_cast<WPARAM>(GetU64(body + 8)),
            static_cast<LPARAM>(GetU64(body + 16)));
}

// Hands a sent message to its window's thread; false when the window is
// not here (the sender gets 0 at once).
bool QueueSent(HWND window, UINT message, WPARAM wparam, LPARAM lparam, pid_t from, uint64_t request) {
  Sent* s = new (std::nothrow) Sent{window, message, wparam, lparam, from, request, nullptr};
  if (!s) return false;
  Lock lock;
  Window* w = FindWindowLocked(window);
  if (!w || !w->queue) {
    delete s;
    return false;
  }
  Sent** tail = &w->queue->sent;
  while (*tail) tail = &(*tail)->next;
  *tail = s;
  Wake(w->queue);
  return true;
}

// A send that cannot be queued is answered with 0 at once, so the sender does not wait out its
// time limit.
void OnSendFrame(void*, pid_t from, const uint8_t* body, size_t size) {
  if (size != kSendBody) return;
  uint64_t request = GetU64(body);
  const uint8_t* p = body + 8;
  if (CarriesAddress(GetU32(p + 4)) || !QueueSent(HandleFromNumber(GetU32(p)), GetU32(p + 4), static_cast<WPARAM>(GetU64(p + 8)),
                 static_cast<LPARAM>(GetU64(p + 16)), from, request))
    ReplyTo(from, request, 0);
}

// Looks for a pending send by request and answering process. A late answer, after AwaitReply gave
// up and removed the entry, finds nothing and is dropped.
void CompletePending(pid_t from, uint64_t request, LRESULT result) {
  Lock lock;
  for (Pending* p = g_pending; p; p = p->next) {
    // Only the process the message went to may answer it.
    if (p->request != request || p->target != from) continue;
    p->done = true;
    p->result = result;
    Wake(p->waiter);
    return;
  }
}

void OnReplyFrame(void*, pid_t from, const uint8_t* body, size_t size) {
  if (size != kReplyBody) return;
  CompletePending(from, GetU64(body), static_cast<LRESULT>(GetU64(body + 8)));
}

// A sender in this process gets the result straight into its pending entry; another one gets a
// reply frame, which ends in that process's CompletePending through OnReplyFrame.
void ReplyTo(pid_t from, uint64_t request, LRESULT result) {
  if (from == getpid()) {
    CompletePending(from, request, result);
    return;
  }
  uint8_t body[kReplyBody];
  PutU64(body, request);
  PutU64(body + 8, static_cast<uint64_t>(result));
  PlatformSendFrame(from, kFrameWindowReply, body, sizeof body);
}

// This process takes window frames (binds its socket on first use).
bool Listening() {
  return PlatformSetFrameHandler(kFrameWindowPost, OnPostFrame, nullptr) &&
         PlatformSetFrameHandler(kFrameWindowSend, OnSendFrame, nullptr) &&
         PlatformSetFrameHandler(kFrameWindowReply, OnReplyFrame, nullptr);
}

bool PostRemote(const Row& row, UINT message, WPARAM wparam, LPARAM lparam) {
  if (CarriesAddress(message)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint8_t body[kPostBody];
  EncodePost(body, row.handle, message, wparam, lparam);
  return PlatformSendFrame(row.pid, kFrameWindowPost, body, sizeof body);
}

// Serves the oldest message sent to this thread; false when none waits.
bool ServeOneSent(Queue* q) {
  Sent* s;
  {
    Lock lock;
    s = q->sent;
    if (!s) return false;
    // Taken off the list before the procedure runs, so a nested wait inside that procedure goes on
    // with the next message instead of serving this one twice.
    q->sent = s->next;
  }
  // A window destroyed since the message was queued has no procedure any more; its sender gets 0.
  WNDPROC proc = ProcOf(s->window);
  LRESULT result = proc ? proc(s->window, s->message, s->wparam, s->lparam) : 0;
  ReplyTo(s->from, s->request, result);
  delete s;
  return true;
}

void ServeSent(Queue* q) {
  while (ServeOneSent(q)) {
  }
}

// A read returns the whole count and sets it to 0; the next one fails with EAGAIN and ends the
// loop, which needs the non-blocking descriptor.
void DrainEventFd(int fd) {
  uint64_t n;
  while (read(fd, &n, sizeof n) > 0) {
  }
}

// Waits for the answer of a send to another thread (target: this process)
// or process, serving what is sent to this thread meanwhile. The bound is
// real time: it guards against a peer that hangs, not a timer of the loop.
LRESULT AwaitReply(Queue* q, Pending* pending, pid_t target, uint64_t target_start) {
  uint64_t end = PlatformMonotonicMs() + kSendMessageBoundMs;
  bool target_gone = false;
  for (;;) {
    // Serving comes first: the target may itself be sending to this thread and waiting, and two
    // such threads would otherwise block each other until the time limit.
    ServeSent(q);
    {
      Lock lock;
      if (pending->done) break;
    }
    uint64_t now = PlatformMonotonicMs();
    if (now >= end) break;
    // An answer sent just before the target ended may still be on its way
    // through the listener: it gets a short grace.
    if (!target_gone && target != getpid() && !PlatformProcessAlive(target, target_start)) {
      target_gone = true;
      // Shortens the wait and does not extend it: with 3000 ms left it becomes 500, with 200 left
      // it stays 200. target_gone spares later rounds the check.
      if (end > now + kGoneGraceMs) end = now + kGoneGraceMs;
    }
    uint64_t left = end - now;
    pollfd fd{q->event_fd, POLLIN, 0};
    int rc = poll(&fd, 1, static_cast<int>(left < kPeerCheckMs ? left : kPeerCheckMs));
    // This may swallow a wake meant for a posted message. Nothing is missed, because GetMessageW
    // looks at the queue through Take before it polls.
    if (rc > 0) DrainEventFd(q->event_fd);
  }
  Lock lock;
  // The entry is unlinked, read and deleted under one hold of the lock, so CompletePending cannot
  // touch it once it is gone.
  for (Pending** p = &g_pending; *p; p = &(*p)->next) {
    if (*p == pending) {
      *p = pending->next;
      break;
    }
  }
  bool done = pending->done;
  LRESULT result = pending->result;
  delete pending;
  if (!done) SetLastError(ERROR_TIMEOUT);
  return done ? result : 0;
}

// ---- Timers and retrieval ----

bool Matches(const MSG& m, HWND window, UINT first, UINT last) {
  if (window && m.hwnd != window) return false;
  return !(first || last) || (m.message >= first && m.message <= last);
}

// The earliest due timer of q that matches, as WM_TIMER; re-armed when removed.
bool TakeTimerLocked(Queue* q, MSG* msg, HWND window, UINT first, UINT last, bool remove) {
  const DWORD now = GetTickCount();
  Timer* best = nullptr;
  for (Timer* t = q->timers; t; t = t->next) {
    // The signed difference handles the wrap of the tick count: due 5 and now 0xFFFFFFFE give -7,
    // so not yet due, though now is the larger number. It holds for distances below 2^31 ms.
    if (static_cast<int32_t>(now - t->due) < 0) continue;
    MSG m = {t->window, WM_TIMER, t->id, 0, now, {0, 0}};
    if (!Matches(m, window, first, last)) continue;
    // The earliest due wins, and among equal dues the one armed longest ago. As taking a timer
    // gives it a new armed number, timers due at the same tick take turns.
    if (!best || static_cast<int32_t>(t->due - best->due) < 0 || (t->due == best->due && t->armed < best->armed))
      best = t;
  }
  if (!best) return false;
  if (msg) *msg = {best->window, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->fn), now, {0, 0}};
  if (remove) {
    // Counted from now, not from the old due time, so missed periods are not made up: a 100 ms
    // timer due at 1000 and taken at 1250 is next due at 1350.
    best->due = now + best->elapse;
    best->armed = ++g_timer_order;
  }
  return true;
}

// Looks at the thread's existing queue without making one, since a thread without a queue has no
// timers. A timer killed after its WM_TIMER was taken no longer matches, so its procedure is not
// called.
bool IsArmedTimerProc(HWND window, UINT_PTR id, LPARAM fn) {
  Queue* q = t_queue.queue;
  if (!q) return false;
  Lock lock;
  for (Timer* t = q->timers; t; t = t->next)
    if (t->window == window && t->id == id && reinterpret_cast<LPARAM>(t->fn) == fn) return true;
  return false;
}

// Milliseconds until q's next timer (-1: none).
int NextTimerWaitLocked(Queue* q) {
  if (!q->timers) return -1;
  const DWORD now = GetTickCount();
  int32_t best = INT32_MAX;
  for (Timer* t = q->timers; t; t = t->next) {
    int32_t left = static_cast<int32_t>(t->due - now);
    if (left < best) best = left;
  }
  return best < 0 ? 0 : best;
}

enum Found { kNone, kMessage, kQuit };

// Serves sent messages first, then tries posted ones, the quit flag and timers in that order.
// Timers come last, so one with a zero interval cannot crowd out matching posted messages. With
// remove false the find stays where it is, for a later call to see again.
Found Take(Queue* q, MSG* msg, HWND window, UINT first, UINT last, bool remove) {
  ServeSent(q);
  Lock lock;
  for (Message** p = &q->posted; *p; p = &(*p)->next) {
    Message* m = *p;
    if (!Matches(m->msg, window, first, last)) continue;
    if (msg) *msg = m->msg;
    if (remove) {
      *p = m->next;
      delete m;
    }
    return kMessage;
  }
  // The window and number filter is not applied here. Removing clears the flag, so later calls can
  // go on to timers again.
  if (q->quit) {
    if (msg) *msg = {nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, GetTickCount(), {0, 0}};
    if (remove) q->quit = false;
    return kQuit;
  }
  return TakeTimerLocked(q, msg, window, first, last, remove) ? kMessage : kNone;
}

// The process's signalfd for SIGTERM and SIGINT. Every thread that waits in
// GetMessageW blocks them, so that they reach a loop rather than end the
// process (threads started later by such a thread inherit the block).
thread_local bool t_signals_blocked = false;
int SignalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The block is per thread and the descriptor per process, so each is set up on its own
  // condition. The block is needed for the descriptor to work: a signal left unblocked takes its
  // usual action instead of waiting to be read.
  if (!t_signals_blocked) {
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    t_signals_blocked = true;
  }
  Lock lock;
  if (g_signal_fd < 0) g_signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return g_signal_fd;
}

// Windows are linked at the head, so the newest suitable one is found. One being destroyed or
// without a thread is passed over, as its loop would not handle a close message.
HWND AppWindow() {
  Lock lock;
  for (Window* w = g_windows; w; w = w->next)
    if (w->queue && !w->destroying && w->generation == PlatformDeviceRootGeneration() &&
        WStrICmp(w->class_name, kAppClass) == 0)
      return w->handle;
  return nullptr;
}

// A termination request: the close message to the process's application
// window, else WM_QUIT to the waiting thread.
void OnSignals(int fd, Queue* q) {
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    HWND app = AppWindow();
    UINT close_message = app ? RegisterWindowMessageW(kCloseMessage) : 0;
    // PostLocal looks the window up again, so one that vanished after AppWindow falls through to
    // the quit flag.
    if (app && close_message && PostLocal(app, nullptr, close_message, 0, 0)) continue;
    Lock lock;
    // q belongs to the calling thread, whose loop goes back to Take next, so no wake is needed.
    q->quit = true;
    q->quit_code = 0;
  }
}

}  // namespace

ATOM RegisterClassW(const WNDCLASSW* window_class) {
  if (!window_class || !window_class->lpszClassName || !window_class->lpfnWndProc ||
      window_class->cbWndExtra < 0 || window_class->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The fork handlers must be in place even if no queue is made yet: a fork by another thread
  // during the change to the class list would leave the child a locked mutex.
  pthread_once(&g_once, Setup);
  Lock lock;
  if (FindClassLocked(window_class->lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  WindowClass* c = new (std::nothrow) WindowClass;
  WCHAR* name = CopyText(window_class->lpszClassName);
  if (!c || !name) {
    delete c;
    delete[] name;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The caller's strings may go after the call, so the name is replaced by the owned copy and the
  // menu name dropped.
  c->info = *window_class;
  c->info.lpszClassName = name;
  c->info.lpszMenuName = nullptr;
  c->name = name;
  c->atom = g_next_atom++;
  c->next = g_classes;
  g_classes = c;
  return c->atom;
}

// The name pointer in out belongs to the class and lasts until UnregisterClassW. A null out only
// asks whether the class exists.
BOOL GetClassInfoW(HINSTANCE, LPCWSTR class_name, WNDCLASSW* out) {
  Lock lock;
  WindowClass* c = class_name ? FindClassLocked(class_name) : nullptr;
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (out) *out = c->info;
  return TRUE;
}

// Does not look for windows of the class: those already made go on working, each with its own copy
// of the name and procedure.
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
  Lock lock;
  for (WindowClass** p = &g_classes; *p; p = &(*p)->next) {
    if (WStrICmp((*p)->name, class_name) != 0) continue;
    WindowClass* c = *p;
    *p = c->next;
    delete[] c->name;
    delete c;
    return TRUE;
  }
  SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  return FALSE;
}

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  Queue* q = OwnQueue();
  if (!q) return nullptr;
  WNDCLASSW info;
  if (!class_name || !GetClassInfoW(instance, class_name, &info)) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return nullptr;
  }
  // The frame handlers come before the row: once the row is committed, other processes can find
  // the window and send to it.
  if (!Listening()) return nullptr;
  Window* w = new (std::nothrow) Window{};
  if (w) w->class_name = CopyText(info.lpszClassName);
  if (w && info.cbWndExtra > 0) w->extra = new (std::nothrow) BYTE[info.cbWndExtra]();
  if (!w || !w->class_name || (info.cbWndExtra > 0 && !w->extra)) {
    if (w) {
      delete[] w->class_name;
      delete w;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The memory is taken before this, so running out of it leaves no row behind. A window without
  // WS_CHILD counts as top-level, which is what FindWindowW, EnumWindows and broadcasts go by.
  HWND handle = AddRow(info.lpszClassName, title, (style & WS_CHILD) == 0, info.lpfnWndProc, x, y, width, height,
                       (style & WS_VISIBLE) != 0);
  if (!handle) {
    delete[] w->class_name;
    delete[] w->extra;
    delete w;
    return nullptr;
  }
  w->handle = handle;
  w->queue = q;
  w->thread = GetCurrentThreadId();
  w->proc = info.lpfnWndProc;
  w->extra_size = info.cbWndExtra;
  w->generation = PlatformDeviceRootGeneration();
  {
    Lock lock;
    w->next = g_windows;
    g_windows = w;
  }
  CREATESTRUCTW create = {param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                          title, class_name, ex_style};
  // The handle already works in WM_CREATE, since the window was listed above, so the handler can
  // call SetTimer or SetWindowLongW on it. On -1, DestroyWindow sends WM_DESTROY and cleans up;
  // the error is set after it, so that it is the one the caller sees.
  if (w->proc(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(handle);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return handle;
}

HWND CreateWindowW(LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                   HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  return CreateWindowExW(0, class_name, title, style, x, y, width, height, parent, menu, instance, param);
}

BOOL DestroyWindow(HWND window) {
  WNDPROC proc;
  {
    Lock lock;
    Window* w = FindWindowLocked(window);
    if (!w || w->destroying) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    w->destroying = true;
    proc = w->proc;
  }
  // The handler still finds its window and data, because the entry is removed only afterwards.
  proc(window, WM_DESTROY, 0, 0);
  DeleteRow(window);
  Lock lock;
  for (Window** p = &g_windows; *p; p = &(*p)->next) {
    if ((*p)->handle != window) continue;
    Window* w = *p;
    *p = w->next;
    if (Queue* q = w->queue) {
      // Messages and timers of the window go with it. The pointer moves on only past an entry that
      // stays; after a removal it already refers to the next one.
      for (Message** m = &q->posted; *m;) {
        if ((*m)->msg.hwnd == window) {
          Message* gone = *m;
          *m = gone->next;
          delete gone;
        } else {
          m = &(*m)->next;
        }
      }
      for (Timer** t = &q->timers; *t;) {
        if ((*t)->window == window) {
          Timer* gone = *t;
          *t = gone->next;
          delete gone;
        } else {
          t = &(*t)->next;
        }
      }
      if (q->active == window) q->active = nullptr;
    }
    delete[] w->class_name;
    delete[] w->extra;
    delete w;
    break;
  }
  return TRUE;
}

BOOL IsWindow(HWND window) {
  {
    Lock lock;
    if (FindWindowLocked(window)) return TRUE;
  }
  Row row;
  // A row that names this process but has no entry in g_windows is a leftover, not a window.
  return LookUp(window, &row) && row.pid != getpid() ? TRUE : FALSE;
}

namespace {
// The slot of a window's long at index, or null with the last error set.
// The caller holds the lock.
LONG* FindSlotLocked(HWND window, int index) {
  Window* w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  LONG* slot = SlotLocked(w, index);
  if (!slot) SetLastError(ERROR_INVALID_INDEX);
  return slot;
}

// A window of this process or of a live one; false with the last error set.
bool LiveRow(HWND window, Row* row) {
  if (LookUp(window, row)) {
    if (row->pid != getpid()) return true;
    Lock lock;
    if (FindWindowLocked(window)) return true;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}
}  // namespace

// 0 may be the old value as well as a failure; a caller can tell them apart by clearing the last
// error first, since success leaves it alone. It reaches windows of this process only, unlike
// MoveWindow and ShowWindow, which go by the shared row.
LONG SetWindowLongW(HWND window, int index, LONG value) {
  Lock lock;
  LONG* slot = FindSlotLocked(window, index);
  if (!slot) return 0;
  LONG old = *slot;
  *slot = value;
  return old;
}

LONG GetWindowLongW(HWND window, int index) {
  Lock lock;
  LONG* slot = FindSlotLocked(window, index);
  return slot ? *slot : 0;
}

// A WM_CLOSE passed on to here leads to WM_DESTROY through DestroyWindow. The answer is 0 for all
// messages, which also lets WM_CREATE succeed.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

// The class is compared without regard to ASCII case, the title exactly; null for either means
// any.
HWND FindWindowW(LPCWSTR class_name, LPCWSTR title) {
  Fold fold;
  if (class_name && !MakeFold(class_name, &fold)) return nullptr;
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) {
    SetLastError(txn.error());
    return nullptr;
  }
  DeviceDbStatement st(txn,
                       "SELECT id, pid, start_time, thread, title FROM win_windows WHERE top_level = 1"
                       " AND (?1 IS NULL OR class_fold = ?1) ORDER BY id DESC");
  if (class_name) st.BindBlob(1, fold.units, fold.count * sizeof(WCHAR));
  else st.BindNull(1);
  size_t title_bytes = title ? WStrLen(title) * sizeof(WCHAR) : 0;
  while (st.Step()) {
    // The length is compared first, so a title that only begins with the wanted text does not
    // match and memcmp stays within the stored bytes.
    if (title && (st.ColumnBytes(4) != title_bytes || memcmp(st.ColumnBlob(4), title, title_bytes) != 0))
      continue;
    Row row;
    if (ReadRow(st, &row)) return row.handle;
  }
  return nullptr;
}

BOOL EnumWindows(WNDENUMPROC fn, LPARAM lparam) {
  if (!fn) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Works from a snapshot: fn runs with no transaction of this function open and no lock held, so
  // it may create or destroy windows. Beyond 256 live windows the oldest are left out.
  Row rows[256];
  int n = TopLevelWindows(rows, 256);
  for (int i = 0; i < n; ++i)
    if (!fn(rows[i].handle, lparam)) break;
  return TRUE;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* pid) {
  Row row;
  if (!LiveRow(window, &row)) return 0;
  if (pid) *pid = static_cast<DWORD>(row.pid);
  return row.thread;
}

namespace {
// Reads or changes one field set of a window's row; false for a window
// that is not there.
// sql binds the row id as ?1 and values as ?2 onwards.
bool UpdateRow(HWND window, const char* sql, const int64_t* values, int count) {
  Row row;
  if (!LiveRow(window, &row)) return false;
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, sql);
  st.BindInt(1, RowId(window));
  // values[0] goes to ?2: for MoveWindow x, y, width and height are ?2 to ?5.
  for (int i = 0; i < count; ++i) st.BindInt(2 + i, values[i]);
  if (!st.Run() || txn.Commit() != ERROR_SUCCESS) {
    SetLastError(st.error() != ERROR_SUCCESS ? st.error() : ERROR_CANTWRITE);
    return false;
  }
  return true;
}

bool ReadRect(HWND window, RECT* rect, bool* visible) {
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT x, y, width, height, visible FROM win_windows WHERE id = ?1");
  st.BindInt(1, RowId(window));
  if (!st.Step()) return false;
  LONG x = static_cast<LONG>(st.ColumnInt(0)), y = static_cast<LONG>(st.ColumnInt(1));
  // Stored as position and size, returned as edges: 10, 20, 100, 50 becomes left 10, top 20, right
  // 110, bottom 70.
  if (rect) *rect = {x, y, x + static_cast<LONG>(st.ColumnInt(2)), y + static_cast<LONG>(st.ColumnInt(3))};
  if (visible) *visible = st.ColumnInt(4) != 0;
  return true;
}

HWND StateWindow(const char* name) {
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT value FROM win_state WHERE name = ?1");
  st.BindText(1, name);
  if (!st.Step()) return nullptr;
  HWND window = HandleFromNumber(static_cast<uint64_t>(st.ColumnInt(0)));
  Row row;
  // The stored handle may outlive its window, so it counts only while a live row backs it.
  return LookUp(window, &row) ? window : nullptr;
}
}  // namespace

BOOL ShowWindow(HWND window, int command) {
  // A dialog or one of its controls keeps its own model too, which decides
  // the answer.
  BOOL dialog_result = FALSE;
  const bool dialog = ShellDialogShowWindow(window, command, &dialog_result);
  bool was = false;
  Row row;
  // The old state is read before the update, because it is the result. A dialog's own answer
  // stands even without a row.
  if (!LiveRow(window, &row) || !ReadRect(window, nullptr, &was)) return dialog ? dialog_result : FALSE;
  const int64_t visible = command == SW_HIDE ? 0 : 1;
  UpdateRow(window, "UPDATE win_windows SET visible = ?2 WHERE id = ?1", &visible, 1);
  if (dialog) return dialog_result;
  return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  bool visible = false;
  Row row;
  return LiveRow(window, &row) && ReadRect(window, nullptr, &visible) && visible ? TRUE : FALSE;
}

BOOL SetForegroundWindow(HWND window) {
  // The platform also takes the handle with its low bit set.
  window = HandleFromNumber(HandleNumber(window) & ~1u);
  Row row;
  if (!LiveRow(window, &row)) return FALSE;
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kWrite);
  // name is the primary key, so the new handle takes the place of the old one for all processes
  // that share the database.
  DeviceDbStatement st(txn, "INSERT OR REPLACE INTO win_state(name, value) VALUES('foreground', ?1)");
  st.BindInt(1, HandleNumber(window));
  return st.Run() && txn.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

HWND GetForegroundWindow() { return StateWindow("foreground"); }

// The active window is kept per thread, so a window of another thread is refused. Null is also the
// answer when none was active before.
HWND SetActiveWindow(HWND window) {
  Queue* q = OwnQueue();
  if (!q) return nullptr;
  Lock lock;
  Window* w = FindWindowLocked(window);
  if (!w || w->queue != q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  HWND previous = q->active;
  q->active = window;
  return previous;
}

HWND GetActiveWindow() {
  Queue* q = OwnQueue();
  if (!q) return nullptr;
  Lock lock;
  return q->active;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  Row row;
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return LiveRow(window, &row) && ReadRect(window, rect, nullptr) ? TRUE : FALSE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
  const int64_t values[] = {x, y, width, height};
  return UpdateRow(window, "UPDATE win_windows SET x = ?2, y = ?3, width = ?4, height = ?5 WHERE id = ?1", values,
                   4)
             ? TRUE
             : FALSE;
}

// Names that differ only in ASCII case get one number, and processes sharing the database get the
// same one.
UINT RegisterWindowMessageW(LPCWSTR name) {
  Fold fold;
  if (!name || !*name || !MakeFold(name, &fold)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) {
    SetLastError(txn.error());
    return 0;
  }
  DeviceDbStatement find(txn, "SELECT number FROM win_messages WHERE fold = ?1");
  find.BindBlob(1, fold.units, fold.count * sizeof(WCHAR));
  if (find.Step()) return static_cast<UINT>(find.ColumnInt(0));
  DeviceDbStatement top(txn, "SELECT MAX(number) FROM win_messages");
  UINT number = kFirstRegistered;
  // MAX over an empty table still gives one row, holding NULL; the first number tried is then
  // 0xC000.
  if (top.Step() && !top.ColumnIsNull(0)) number = static_cast<UINT>(top.ColumnInt(0)) + 1;
  // Passes repeat until one changes nothing: stepping over one fixed number can land on another
  // listed before it. With N + 1 listed ahead of N, a start at N needs a second pass to reach N +
  // 2.
  for (bool moved = true; moved;) {
    moved = false;
    for (UINT fixed : kFixedNumbers) {
      if (number == fixed) {
        ++number;
        moved = true;
      }
    }
  }
  if (number > kLastRegistered) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  DeviceDbStatement add(txn, "INSERT INTO win_messages(number, name, fold) VALUES(?1, ?2, ?3)");
  add.BindInt(1, number).BindBlob(2, name, fold.count * sizeof(WCHAR)).BindBlob(3, fold.units,
                                                                               fold.count * sizeof(WCHAR));
  if (!add.Run()) {
    SetLastError(add.error());
    return 0;
  }
  DWORD rc = txn.Commit();
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  return number;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // A null window posts to the calling thread itself; such a message reaches GetMessageW with a
  // null hwnd.
  if (!window) {
    Queue* q = OwnQueue();
    return q && PostLocal(nullptr, q, message, wparam, lparam) ? TRUE : FALSE;
  }
  if (window == HWND_BROADCAST) {
    Row rows[256];
    int n = TopLevelWindows(rows, 256);
    for (int i = 0; i < n; ++i) {
      if (rows[i].pid == getpid()) PostLocal(rows[i].handle, nullptr, message, wparam, lparam);
      else PostRemote(rows[i], message, wparam, lparam);
    }
    return TRUE;
  }
  if (IsLocal(window)) return PostLocal(window, nullptr, message, wparam, lparam) ? TRUE : FALSE;
  Row row;
  // No local entry, yet the row names this process: the window is gone, and a frame to ourselves
  // would not find it either.
  if (!LookUp(window, &row) || row.pid == getpid()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostRemote(row, message, wparam, lparam) ? TRUE : FALSE;
}

// A window of this thread is called directly, another thread's gets the message in its queue,
// another process's gets a frame. The last two share a Pending entry and AwaitReply.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Queue* q = OwnQueue();
  if (!q) return 0;
  if (window == HWND_BROADCAST) {
    Row rows[256];
    int n = TopLevelWindows(rows, 256);
    for (int i = 0; i < n; ++i) SendMessageW(rows[i].handle, message, wparam, lparam);
    return 0;
  }
  WNDPROC proc = nullptr;
  bool local = false;
  {
    Lock lock;
    Window* w = FindWindowLocked(window);
    if (w) {
      local = true;
      if (w->queue == q) proc = w->proc;
    }
  }
  if (proc) return proc(window, message, wparam, lparam);
  Row row = {};
  if (!local) {
    if (!LookUp(window, &row) || row.pid == getpid()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (CarriesAddress(message)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (!Listening()) return 0;  // the answer comes to this process's socket
  }
  pid_t target = local ? getpid() : row.pid;
  Pending* pending = new (std::nothrow) Pending{g_next_request++, target, q, false, 0, nullptr};
  if (!pending) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  {
    Lock lock;
    // Listed before the message goes out: the answer can come before the sending call returns, and
    // CompletePending has to find the entry.
    pending->next = g_pending;
    g_pending = pending;
  }
  bool queued;
  if (local) {
    queued = QueueSent(window, message, wparam, lparam, getpid(), pending->request);
  } else {
    uint8_t body[kSendBody];
    PutU64(body, pending->request);
    EncodePost(body + 8, window, message, wparam, lparam);
    queued = PlatformSendFrame(row.pid, kFrameWindowSend, body, sizeof body);
  }
  if (!queued) {
    Lock lock;
    pending->done = true;  // answered 0 at once
  }
  LRESULT result = AwaitReply(q, pending, target, row.start_time);
  // Set last, as the procedures served in AwaitReply may have changed the last error.
  if (!queued) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return result;
}

// Does not wait: FALSE when nothing matches. WM_QUIT counts as a message here and gives TRUE,
// unlike in GetMessageW.
BOOL PeekMessageW(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
  Queue* q = OwnQueue();
  if (!q) return FALSE;
  return Take(q, msg, window, first, last, (remove & PM_REMOVE) != 0) != kNone ? TRUE : FALSE;
}

BOOL GetMessageW(MSG* msg, HWND window, UINT first, UINT last) {
  Queue* q = OwnQueue();
  if (!q || !msg) {
    if (!msg) SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  int signal_fd = SignalFd();
  for (;;) {
    // Looked at before each poll: what was queued while the thread was busy is found even if its
    // wake was already drained.
    Found found = Take(q, msg, window, first, last, true);
    if (found == kMessage) return TRUE;
    if (found == kQuit) return FALSE;
    int wait;
    {
      Lock lock;
      wait = NextTimerWaitLocked(q);
    }
    pollfd fds[2] = {{q->event_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    int n = PlatformPollWait(fds, signal_fd >= 0 ? 2 : 1, wait);
    if (n < 0) {
      SetLastError(ErrorFromErrno(errno));
      return -1;
    }
    // Drained before the next Take, not after: PostLocal and QueueSent add the item before the
    // wake, so the item of a wake drained here is found in the next round.
    if (fds[0].revents) DrainEventFd(q->event_fd);
    if (signal_fd >= 0 && fds[1].revents) OnSignals(signal_fd, q);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  // Only a timer armed in this thread names the procedure to call: an
  // lParam that anyone posted is never called as code.
  if (msg->message == WM_TIMER && msg->lParam && IsArmedTimerProc(msg->hwnd, msg->wParam, msg->lParam)) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  // A message posted to the thread has no window; ProcOf finds none and the result is 0.
  WNDPROC proc = ProcOf(msg->hwnd);
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// Ends the calling thread's loop, not the process. That thread is running this, so it needs no
// wake; Take reports the code once no posted message matches.
void PostQuitMessage(int code) {
  Queue* q = OwnQueue();
  if (!q) return;
  Lock lock;
  q->quit = true;
  q->quit_code = code;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC fn) {
  Queue* own = OwnQueue();
  if (!own) return 0;
  Timer* fresh = new (std::nothrow) Timer{};
  if (!fresh) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  Lock lock;
  Queue* q = own;
  if (window) {
    Window* w = FindWindowLocked(window);
    if (!w || !w->queue) {
      delete fresh;
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // A window's timer belongs to the thread of the window, not to the caller; that thread's loop
    // delivers WM_TIMER.
    q = w->queue;
  } else {
    // Without a window the id passed in is ignored and a fresh one returned, which KillTimer
    // needs.
    id = g_next_timer_id++;
  }
  Timer* t = nullptr;
  for (Timer* each = q->timers; each; each = each->next)
    if (each->window == window && each->id == id) t = each;
  if (t) {
    delete fresh;  // re-arming replaces the timer
  } else {
    t = fresh;
    t->next = q->timers;
    q->timers = t;
  }
  t->window = window;
  t->id = id;
  t->elapse = elapse_ms;
  t->due = GetTickCount() + elapse_ms;
  t->armed = ++g_timer_order;
  t->fn = fn;
  // The thread may be polling with a timeout worked out before this timer existed; the wake makes
  // it work out a new one. With 10000 ms to go, a 50 ms timer would otherwise be late.
  Wake(q);
  return id;
}

// Leaves no tick behind in the queue, because Take makes WM_TIMER on the spot instead of storing
// it. With a null window only the caller's own queue is searched, so another thread cannot kill a
// timer that has no window.
BOOL KillTimer(HWND window, UINT_PTR id) {
  Queue* own = OwnQueue();
  Lock lock;
  Queue* q = own;
  if (window) {
    Window* w = FindWindowLocked(window);
    q = w ? w->queue : nullptr;
  }
  for (Timer** p = q ? &q->timers : nullptr; p && *p; p = &(*p)->next) {
    if ((*p)->window != window || (*p)->id != id) continue;
    Timer* t = *p;
    *p = t->next;
    delete t;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// The same number gives the same address each time, so the results can be compared.
HGDIOBJ GetStockObject(int object) {
  // Stock objects are never freed; any distinct non-null value serves.
  static char stock[8];
  return object >= 0 && object < 8 ? &stock[object] : nullptr;
}

// The sweep of dead rows is why this walk needs a write transaction. fn returning false stops the
// walk, but the sweep is still committed.
DWORD PlatformForEachWindow(bool (*fn)(void* context, const PlatformWindowRow& row), void* context) {
  DeviceDbTransaction txn(kWindowSchema, DeviceDbTransaction::kWrite);
  if (!txn.ok()) return txn.error();
  SweepDeadRows(txn);
  DeviceDbStatement st(txn,
                       "SELECT id, pid, start_time, thread, class, title, top_level, module FROM win_windows"
                       " ORDER BY id");
  while (st.Step()) {
    Row row;
    if (!ReadRow(st, &row)) continue;
    // Stored texts have no terminator; the zeroed buffers supply it, and longer titles are cut at
    // 1024 units. Both buffers last for one round, so fn must copy what it wants to keep.
    WCHAR class_name[257] = {}, title[1025] = {};
    size_t class_units = st.ColumnBytes(4) / sizeof(WCHAR), title_units = st.ColumnBytes(5) / sizeof(WCHAR);
    if (class_units > 256) class_units = 256;
    if (title_units > 1024) title_units = 1024;
    if (class_units) memcpy(class_name, st.ColumnBlob(4), class_units * sizeof(WCHAR));
    if (title_units) memcpy(title, st.ColumnBlob(5), title_units * sizeof(WCHAR));
    PlatformWindowRow out = {row.handle, row.pid, row.start_time, row.thread, class_name, title,
                             st.ColumnInt(6) != 0, st.ColumnText(7)};
    if (!fn(context, out)) break;
  }
  return txn.Commit();
}
