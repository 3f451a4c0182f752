/*
 * Carries frames between the processes of a device over Unix-domain stream sockets, with separate
 * state for receiving and sending. Registering a handler binds the socket and starts the listener,
 * which accepts peers, feeds their bytes to a frame reader per connection and calls the handler of
 * each frame's kind. Sending needs no socket of its own: it connects to the target's path, keeps
 * that connection and writes whole frames to it. g_lock guards the handlers, the bound socket and
 * the accepted connections, and g_send_lock the outgoing ones. A change of device root shows as a
 * new generation number, checked at the next registration or send.
 */
#include "platform/process_link.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/crash_point.h"
#include "platform/device_fs.h"
#include "platform/frame_reader.h"
#include "platform/device_fs_control.h"
#include "platform/last_error.h"
#include "platform/process_link_control.h"

// The listener thread owns the bound socket and the accepted connections; it
// waits in poll() on them and on a control eventfd that tells it the socket
// changed (a new device root). Senders keep one connection per peer process,
// so that the frames of one sender reach a peer in the order they were sent.
namespace {

constexpr int kMaxConnections = 64;
constexpr int kMaxPeers = 16;
constexpr int kSendTimeoutMs = 5000;
constexpr size_t kSunPathMax = sizeof(sockaddr_un::sun_path);

// fn and context are replaced together under g_lock, so a frame never meets the function of one
// registration with the context of another.
struct Handler {
  PlatformFrameHandler fn;
  void* context;
};

// Owns fd and reader while it stands in g_connections. The listener works on copies that share the
// same reader, so a half-received frame carries over from one round to the next.
struct Connection {
  int fd;
  pid_t pid;
  PlatformFrameReader* reader;
};

// A kept outgoing connection, found by pid and root generation together. After a change of root
// the old entry no longer matches, so a frame cannot go to a process reached under the former
// root.
struct Peer {
  pid_t pid;
  unsigned generation;
  int fd;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
Handler g_handlers[kFrameKindCount];
int g_listen_fd = -1;
// The process that bound g_listen_fd. A forked child inherits these variables, and comparing this
// with getpid() keeps it from taking the parent's socket for its own.
pid_t g_bound_pid = 0;
unsigned g_bound_generation = 0;
char g_bound_path[kSunPathMax];
int g_control_fd = -1;
bool g_listener_running = false;
Connection g_connections[kMaxConnections];
int g_connection_count = 0;
std::atomic<int64_t> g_refused{0};
std::atomic<bool> g_peer_uid_set{false};
std::atomic<uid_t> g_peer_uid{0};

// Held for the whole write of a frame, so that two threads sending to one peer cannot mix their
// bytes on the shared connection.
pthread_mutex_t g_send_lock = PTHREAD_MUTEX_INITIALIZER;
Peer g_peers[kMaxPeers];
int g_peer_count = 0;

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }

 private:
  pthread_mutex_t* m_;
};

// Applies to accepted peers only; Connect compares the far end with geteuid() whatever a test has
// set.
uid_t ExpectedPeerUid() { return g_peer_uid_set ? g_peer_uid.load() : geteuid(); }

void CloseConnectionsLocked() {
  for (int i = 0; i < g_connection_count; ++i) {
    close(g_connections[i].fd);
    delete g_connections[i].reader;
  }
  g_connection_count = 0;
}

void ClosePeersLocked() {
  for (int i = 0; i < g_peer_count; ++i) close(g_peers[i].fd);
  g_peer_count = 0;
}

// A child has no listener and must not use the parent's socket or
// connections: it binds its own on first use.
void BeforeFork() {
  // Both locks are taken before the fork so that the child gets no table in the middle of a
  // change. A path that ever needs both must take them in this order, or it can deadlock with a
  // fork.
  pthread_mutex_lock(&g_send_lock);
  pthread_mutex_lock(&g_lock);
}
void AfterForkParent() {
  pthread_mutex_unlock(&g_lock);
  pthread_mutex_unlock(&g_send_lock);
}
void AfterForkChild() {
  // The child makes the mutexes anew instead of unlocking them. The listener thread does not exist
  // here, so everything it served is closed and the next registration starts from nothing.
  pthread_mutex_init(&g_lock, nullptr);
  pthread_mutex_init(&g_send_lock, nullptr);
  if (g_listen_fd >= 0) close(g_listen_fd);  // the file stays the parent's
  if (g_control_fd >= 0) close(g_control_fd);
  g_listen_fd = -1;
  g_control_fd = -1;
  g_bound_pid = 0;
  g_listener_running = false;
  CloseConnectionsLocked();
  ClosePeersLocked();
  // Handlers belong to the parent's objects and threads. The child has to register its own, which
  // is also what binds its socket.
  for (Handler& h : g_handlers) h = Handler{nullptr, nullptr};
}

void RemoveOwnSocket() {
  // The pid check matters at exit: a child inherits the atexit registration and must not remove
  // its parent's socket file.
  if (g_bound_pid == getpid() && g_bound_path[0]) unlink(g_bound_path);
}

void Setup() {
  // Runs once per process image; a forked child inherits both registrations along with the
  // finished pthread_once state.
  pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
  atexit(RemoveOwnSocket);
}

// <root>/run, made 0700 when missing; refused unless it is a folder of ours.
bool RunFolder(char* out, size_t out_size) {
  int n = snprintf(out, out_size, "%s/run", PlatformDeviceRoot());
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (mkdir(out, 0700) != 0 && errno != EEXIST) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link named run is refused even when it leads to a
  // folder of ours.
  if (lstat(out, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The umask can take bits away from the mode given to mkdir, and an existing folder can have any
  // mode, so the mode is set here in both cases.
  if ((st.st_mode & 0777) != 0700 && chmod(out, 0700) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

// Removes the sockets that processes which are gone left in run/ (a killed
// process removes nothing).
void SweepDeadSocket(void* run, pid_t pid, const char* name) {
  // Signal 0 only asks whether the pid exists. ESRCH is the one answer that means it is gone;
  // EPERM means a live process of another user, whose socket stays.
  if (kill(pid, 0) == 0 || errno != ESRCH) return;
  char path[kHostPathMax];
  if (snprintf(path, sizeof path, "%s/%s", static_cast<const char*>(run), name) < static_cast<int>(sizeof path)) unlink(path);
}

bool SocketAddress(pid_t pid, sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  return PlatformLinkSocketPath(pid, address->sun_path, sizeof address->sun_path);
}

void ReadFrame(void* context, PlatformFrameKind kind, const uint8_t* body, size_t size) {
  const Connection* c = static_cast<const Connection*>(context);
  Handler h;
  {
    // The lock covers only the copy, so a handler may itself send a frame or register a handler
    // without deadlock. A call already under way keeps the old pair after a replacement, so the
    // old context must outlive it.
    Locked lock(&g_lock);
    h = g_handlers[kind];
  }
  if (h.fn) h.fn(h.context, c->pid, body, size);
}

void AcceptLocked(int listen_fd) {
  // Takes one peer per round; others waiting keep the socket readable and are taken in later
  // rounds. Non-blocking mode is needed because Drain reads until nothing is left.
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred cred;
  socklen_t length = sizeof cred;
  // The kernel supplies these credentials, so the pid that handlers receive as sender does not
  // come from anything written in a frame.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ExpectedPeerUid()) {
    ++g_refused;
    close(fd);
    return;
  }
  PlatformFrameReader* reader = new (std::nothrow) PlatformFrameReader;
  if (!reader || g_connection_count == kMaxConnections) {
    delete reader;
    close(fd);
    return;
  }
  g_connections[g_connection_count++] = Connection{fd, cred.pid, reader};
}

// Reads what one connection has; false when it is to be closed.
bool Drain(Connection* c) {
  uint8_t buf[16 * 1024];
  for (;;) {
    ssize_t n = read(c->fd, buf, sizeof buf);
    if (n > 0) {
      // Frames need not line up with reads. A body of 65536 bytes plus its header takes at least
      // five reads of this 16384-byte buffer, and the reader keeps the parts between them. A false
      // result closes the connection.
      if (!c->reader->Feed(buf, static_cast<size_t>(n), ReadFrame, c)) return false;
      continue;
    }
    // EINTR can end the round too: poll reports the connection again while unread data remains.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // end of stream or failure
  }
}

// One round: poll the control fd, the socket and every connection; then
// drain the control fd, accept, and read each ready connection in turn.
void* Listen(void*) {
  for (;;) {
    pollfd fds[kMaxConnections + 2];
    Connection ready[kMaxConnections];
    int count;
    {
      // The arrays are filled under the lock and used without it, so poll can wait without holding
      // back threads that register handlers.
      Locked lock(&g_lock);
      fds[0] = pollfd{g_control_fd, POLLIN, 0};
      fds[1] = pollfd{g_listen_fd, POLLIN, 0};
      for (int i = 0; i < g_connection_count; ++i) {
        fds[2 + i] = pollfd{g_connections[i].fd, POLLIN, 0};
        ready[i] = g_connections[i];
      }
      count = g_connection_count;
    }
    if (poll(fds, static_cast<nfds_t>(count + 2), -1) < 0) continue;
    if (fds[0].revents) {
      uint64_t drained;
      // One read sets the eventfd counter back to zero, so several wake-ups make one round. The
      // next pass then picks up the current listening socket.
      if (read(fds[0].fd, &drained, sizeof drained) < 0) {
      }
    }
    for (int i = 0; i < count; ++i) {
      if (!fds[2 + i].revents || Drain(&ready[i])) continue;
      Locked lock(&g_lock);
      for (int k = 0; k < g_connection_count; ++k) {
        // The entry is looked up by descriptor because removals move entries about. New peers are
        // accepted only after this loop, so a descriptor closed here cannot yet belong to another
        // connection.
        if (g_connections[k].fd != ready[i].fd) continue;
        close(g_connections[k].fd);
        delete g_connections[k].reader;
        g_connections[k] = g_connections[--g_connection_count];
        break;
      }
    }
    if (fds[1].revents) {
      Locked lock(&g_lock);
      // The socket may have been replaced while poll waited. The new one is opened before the old
      // one is closed, so their numbers differ and an event of the old socket is dropped.
      if (g_listen_fd == fds[1].fd) AcceptLocked(g_listen_fd);
    }
  }
  return nullptr;
}

// Binds this process's socket under the current root (again after a change
// of root) and starts the listener on first use.
bool EnsureListeningLocked() {
  unsigned generation = PlatformDeviceRootGeneration();
  pid_t self = getpid();
  // Nothing is done while the socket is open, was bound by this very process and lies under the
  // current root; a change in any of the three binds again.
  if (g_listen_fd >= 0 && g_bound_pid == self && g_bound_generation == generation) return true;
  char run[kHostPathMax];
  if (!RunFolder(run, sizeof run)) return false;
  sockaddr_un address;
  if (!SocketAddress(self, &address)) {
    fprintf(stderr, "process link: the socket path %s/%d.sock does not fit a socket address (%zu bytes at most)\n",
            run, static_cast<int>(self), kSunPathMax - 1);
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  unlink(address.sun_path);  // a socket left by a dead process of this pid
  // bind fails on a path that already exists, hence the unlink before it. The new socket is
  // complete before the globals change, so a failure here leaves the earlier one in use.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    SetLastError(ErrorFromErrno(errno));
    close(fd);
    return false;
  }
  if (g_control_fd < 0) g_control_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_control_fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    close(fd);
    unlink(address.sun_path);
    return false;
  }
  RemoveOwnSocket();  // the socket of the root left behind
  PlatformForEachLinkedProcess(SweepDeadSocket, run);
  if (g_listen_fd >= 0) close(g_listen_fd);
  g_listen_fd = fd;
  g_bound_pid = self;
  g_bound_generation = generation;
  memcpy(g_bound_path, address.sun_path, sizeof g_bound_path);
  if (!g_listener_running) {
    // The listener takes no signals: they are the message loop's.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator. Blocking before pthread_create and restoring
    // afterwards leaves no moment in which the listener could take a signal.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, Listen, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
      SetLastError(ErrorFromErrno(rc));
      return false;
    }
    pthread_detach(thread);
    g_listener_running = true;
  } else {
    // The running listener waits without a timeout on the old descriptor; this write wakes it to
    // poll the new one.
    uint64_t one = 1;
    if (write(g_control_fd, &one, sizeof one) < 0) {
    }
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // A stream socket may take only part of the data, so the loop goes on from there. MSG_NOSIGNAL
    // turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A connection to pid's socket whose far end is of our uid; -1 with the
// last error set.
int Connect(pid_t pid) {
  sockaddr_un address;
  if (!SocketAddress(pid, &address)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  // Gives 5 seconds; the microsecond part is fixed at 0, so kSendTimeoutMs should stay a whole
  // number of seconds.
  timeval timeout{kSendTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED a file on which nobody listens. Both tell
    // the caller that the process is not there.
    SetLastError(errno == ENOENT || errno == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno));
    close(fd);
    return -1;
  }
  ucred cred;
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool PlatformLinkSocketPath(pid_t pid, char* out, size_t out_size) {
  int n = snprintf(out, out_size, "%s/run/%d.sock", PlatformDeviceRoot(), static_cast<int>(pid));
  // snprintf returns the length the full path needs, so a cut path is noticed and never used. For
  // root /tmp/dev and pid 1234 the path /tmp/dev/run/1234.sock needs 22 characters and the closing
  // zero.
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    if (out_size) out[0] = '\0';
    return false;
  }
  return true;
}

void PlatformForEachLinkedProcess(void (*fn)(void* context, pid_t pid, const char* name), void* context) {
  char run[kHostPathMax];
  if (snprintf(run, sizeof run, "%s/run", PlatformDeviceRoot()) >= static_cast<int>(sizeof run)) return;
  DIR* dir = opendir(run);
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // "1234.sock" parses to 1234 with ".sock" left over and is passed on; "12.sock.bak" and
    // "notes" are skipped. The name points into the directory entry, so fn must copy it to keep
    // it.
    if (pid <= 0 || end == e->d_name || strcmp(end, ".sock") != 0) continue;
    fn(context, static_cast<pid_t>(pid), e->d_name);
  }
  closedir(dir);
}

bool PlatformSetFrameHandler(PlatformFrameKind kind, PlatformFrameHandler handler, void* context) {
  if (kind == 0 || kind >= kFrameKindCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  pthread_once(&g_once, Setup);
  Locked lock(&g_lock);
  // Stored before the socket is bound, so even the first frame to arrive finds its handler. It
  // stays stored when binding fails.
  g_handlers[kind] = Handler{handler, context};
  return EnsureListeningLocked();
}

bool PlatformSendFrame(pid_t pid, PlatformFrameKind kind, const void* body, size_t size) {
  if (kind == 0 || kind >= kFrameKindCount || size > kFrameMaxBody || (size && !body) || pid <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  pthread_once(&g_once, Setup);
  // Header and body share one buffer, so a retry can start again from the first byte of the frame.
  uint8_t* frame = new (std::nothrow) uint8_t[kFrameHeaderSize + size];
  if (!frame) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  PlatformFrameHeader(kind, size, frame);
  if (size) memcpy(frame + kFrameHeaderSize, body, size);
  PlatformCrashStep("frame.send");
  Locked lock(&g_send_lock);
  unsigned generation = PlatformDeviceRootGeneration();
  bool sent = false;
  // A kept connection may have died with its process: one new one is tried.
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    int at = -1;
    for (int i = 0; i < g_peer_count; ++i)
      if (g_peers[i].pid == pid && g_peers[i].generation == generation) at = i;
    if (at < 0) {
      int fd = Connect(pid);
      if (fd < 0) break;
      // A full table gives up slot 0, whichever peer that is. With 16 peers the last one moves
      // from slot 15 to slot 0, and the new one takes slot 15.
      if (g_peer_count == kMaxPeers) {
        close(g_peers[0].fd);
        g_peers[0] = g_peers[--g_peer_count];
      }
      at = g_peer_count++;
      g_peers[at] = Peer{pid, generation, fd};
    }
    sent = WriteAll(g_peers[at].fd, frame, kFrameHeaderSize + size);
    // A failed write may have left part of a frame in the stream, after which the receiver could
    // not find the next frame's start. The connection is therefore dropped, never reused.
    if (!sent) {
      SetLastError(ErrorFromErrno(errno));
      close(g_peers[at].fd);
      g_peers[at] = g_peers[--g_peer_count];
    }
  }
  delete[] frame;
  return sent;
}

uint64_t PlatformProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const char* p = strrchr(text, ')');
  if (!p) return 0;
  // After ") " come field 3 (state) .. field 22 (start time).
  ++p;
  // field is the number of the token that p stands at. A text that ends before field 22 gives 0,
  // as a missing process does.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return 0;
    if (field == 22) return strtoull(p, nullptr, 10);
    if (field == 3 && (*p == 'Z' || *p == 'X')) return 0;  // a zombie is no longer there
    while (*p && *p != ' ') ++p;
  }
  return 0;
}

bool PlatformProcessAlive(pid_t pid, uint64_t start_time) {
  // A missing process also reads as 0, so without the first test a recorded 0 would match every
  // process that is gone.
  return start_time != 0 && PlatformProcessStartTime(pid) == start_time;
}

void PlatformSetLinkPeerUid(uid_t uid) {
  // The uid is stored before the flag, so when an override is first set the listener cannot see
  // the flag with the default still in g_peer_uid.
  g_peer_uid = uid;
  g_peer_uid_set = uid != static_cast<uid_t>(-1);
}
int64_t PlatformLinkRefusedPeers() { return g_refused; }
