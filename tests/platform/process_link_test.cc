// The process link: frames between the processes of one device over
// <root>/run/<pid>.sock, the uid check, fork safety and process identity.
#include "platform/device_fs_control.h"
#include "platform/process_link.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "forked_child.h"
#include "platform/device_fs.h"
#include "platform/last_error.h"
#include "platform/process_link_control.h"
#include "support/device_root.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The two
// conditions are nested because a compiler without __has_feature could not parse them in one #if.
#define TOV_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TOV_TEST_UNDER_ASAN)
// The leak checker's exit pass can hang in a forked child of a threaded
// process: there the child ends without its exit handlers.
constexpr bool kExitHandlersRun = false;
#else
constexpr bool kExitHandlersRun = true;
#endif

// A frame as the handler saw it, with the body copied so that it outlives the callback.
struct Received {
  pid_t from;
  std::string body;
};

// Guards g_received, which Collect fills while a test may be looking at it.
std::mutex g_mutex;
std::vector<Received> g_received;

// The frame handler that the tests register. The string is built with an explicit size, since a
// body has no terminator and may contain zero bytes.
void Collect(void*, pid_t from, const uint8_t* body, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_received.push_back({from, std::string(reinterpret_cast<const char*>(body), size)});
}

size_t ReceivedCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_received.size();
}

// Polls once a millisecond and gives false when the time is up. Frames arrive some time after the
// sender returned, so the tests wait here and don't check at once.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(timeout_ms);
  while (!done()) {
    if (PlatformMonotonicMs() > end) return false;
    usleep(1000);
  }
  return true;
}

// A raw connection to pid's socket that writes bytes as they stand.
bool WriteRaw(pid_t pid, const std::vector<uint8_t>& bytes) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!PlatformLinkSocketPath(pid, address.sun_path, sizeof address.sun_path)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // A partial write counts as failure, so a test never goes on with half a frame on the wire.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // Closing at once loses nothing: bytes already written to a local stream socket can still be
  // read by the other side.
  close(fd);
  return ok;
}

class ProcessLinkTest : public ::testing::Test {
 protected:
  // Setting a handler is what binds this process's socket. root_ is built before SetUp runs, so
  // the socket lands in the root of this test.
  void SetUp() override {
    g_received.clear();
    ASSERT_TRUE(PlatformSetFrameHandler(kFrameStoreChanged, Collect, nullptr));
  }
  // Takes the handler away, so a late frame cannot land in the next test's list, and resets the
  // expected peer uid that one test changes.
  void TearDown() override {
    PlatformSetFrameHandler(kFrameStoreChanged, nullptr, nullptr);
    PlatformSetLinkPeerUid(static_cast<uid_t>(-1));
  }
  TempDeviceRoot root_;
};

TEST_F(ProcessLinkTest, SocketLivesInARunFolderOnlyItsOwnerReaches) {
  struct stat st;
  ASSERT_EQ(0, stat(root_.HostPath("run").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(root_.HostPath("run/" + std::to_string(getpid()) + ".sock").c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(ProcessLinkTest, FramesOfAChildArriveInOrderWithItsPid) {
  // Taken before the fork, because getpid() in the child would name the child.
  const pid_t parent = getpid();
  ForkedChild child([parent](int) {
    for (int i = 0; i < 200; ++i) {
      std::string body = "frame " + std::to_string(i);
      if (!PlatformSendFrame(parent, kFrameStoreChanged, body.data(), body.size())) return 1;
    }
    return 0;
  });
  EXPECT_EQ(0, child.Wait());
  // The child's exit does not mean that its last frames have been handled yet.
  ASSERT_TRUE(WaitUntil([] { return ReceivedCount() == 200; }));
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < 200; ++i) {
    // The index is the order of arrival, so a swapped or lost frame shows up as a wrong body.
    EXPECT_EQ(child.pid(), g_received[i].from);
    EXPECT_EQ("frame " + std::to_string(i), g_received[i].body);
  }
}

// A frame is one byte of kind, four bytes of length with the lowest first, then the body. The
// length 01 00 01 00 below is therefore 65537. Each WriteRaw call makes its own connection, so a
// refused one must not affect the next.
TEST_F(ProcessLinkTest, GoldenBytesOnTheSocketBecomeAFrameAndAMalformedOneEndsItsConnection) {
  // kind 4, length 2, "hi"
  ASSERT_TRUE(WriteRaw(getpid(), {0x04, 0x02, 0x00, 0x00, 0x00, 'h', 'i'}));
  ASSERT_TRUE(WaitUntil([] { return ReceivedCount() == 1; }));
  EXPECT_EQ("hi", g_received[0].body);
  EXPECT_EQ(getpid(), g_received[0].from);
  // A kind past the table: the good frame behind it on the same connection is dropped.
  ASSERT_TRUE(WriteRaw(getpid(), {0x11, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 'x'}));
  // A length over the limit likewise.
  ASSERT_TRUE(WriteRaw(getpid(), {0x04, 0x01, 0x00, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 'y'}));
  ASSERT_TRUE(WriteRaw(getpid(), {0x04, 0x01, 0x00, 0x00, 0x00, 'z'}));
  ASSERT_TRUE(WaitUntil([] { return ReceivedCount() == 2; }));
  // A wrongly accepted 'x' or 'y' frame gets time to arrive before the count is checked again.
  usleep(50 * 1000);
  ASSERT_EQ(2u, ReceivedCount());
  EXPECT_EQ("z", g_received[1].body);
}

TEST_F(ProcessLinkTest, SendingToAProcessWithoutASocketOrTooMuchFails) {
  // A child that has exited and been reaped leaves a pid with no process and no socket behind it.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EXPECT_FALSE(PlatformSendFrame(gone, kFrameStoreChanged, "x", 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // One byte over the largest body; the size is refused although the receiver, this process, is
  // there.
  std::string big(kFrameMaxBody + 1, 'b');
  EXPECT_FALSE(PlatformSendFrame(getpid(), kFrameStoreChanged, big.data(), big.size()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(PlatformSetFrameHandler(kFrameKindCount, Collect, nullptr));
}

TEST_F(ProcessLinkTest, APeerOfAnotherUidIsRefused) {
  const pid_t parent = getpid();
  const bool as_root = geteuid() == 0;
  // The refusals are counted from here on, as earlier ones in this process may be in the total
  // already.
  const int64_t refused = PlatformLinkRefusedPeers();
  if (as_root) {
    // The child takes another uid; the folder and socket are opened up for
    // it so that only the peer check stands in its way.
    struct stat root_mode;
    ASSERT_EQ(0, stat(root_.path().c_str(), &root_mode));
    // 0711 lets others pass through a folder without listing it. The socket itself needs write
    // permission for a connect.
    ASSERT_EQ(0, chmod(root_.path().c_str(), 0711));
    ASSERT_EQ(0, chmod(root_.HostPath("run").c_str(), 0711));
    ASSERT_EQ(0, chmod(root_.HostPath("run/" + std::to_string(parent) + ".sock").c_str(), 0777));
    ForkedChild child([parent](int) {
      // The group has to change first: once the uid is given up, the process may no longer change
      // its gid.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
      return WriteRaw(parent, {0x04, 0x01, 0x00, 0x00, 0x00, 'u'}) ? 0 : 1;
    });
    EXPECT_EQ(0, child.Wait());
    chmod(root_.HostPath("run").c_str(), 0700);
    chmod(root_.path().c_str(), root_mode.st_mode & 07777);
    RecordProperty("peer", "a child that changed uid to 65534");
  } else {
    // Without root the child cannot change its uid, so the expectation is moved instead: the link
    // now wants a uid that this user's own child does not have.
    PlatformSetLinkPeerUid(geteuid() + 1);
    ForkedChild child([parent](int) { return PlatformSendFrame(parent, kFrameStoreChanged, "u", 1) ? 0 : 1; });
    EXPECT_EQ(0, child.Wait());
    RecordProperty("peer", "the test hook's other uid");
  }
  printf("peer of another uid: %s\n", as_root ? "a child that changed uid" : "the test hook");
  // The child's write succeeded in both branches, so the refusal shows only on the receiving side,
  // in this counter.
  ASSERT_TRUE(WaitUntil([refused] { return PlatformLinkRefusedPeers() == refused + 1; }));
  usleep(50 * 1000);
  EXPECT_EQ(0u, ReceivedCount());
}

TEST_F(ProcessLinkTest, AForkedChildBindsItsOwnSocketAndLeavesTheParentsAlone) {
  const pid_t parent = getpid();
  ForkedChild child([parent](int out) {
    // The child has inherited the parent's handler setting, but it needs a socket under its own
    // pid, which this call binds.
    if (!PlatformSetFrameHandler(kFrameStoreChanged, Collect, nullptr)) return 1;
    char path[kHostPathMax];
    PlatformLinkSocketPath(getpid(), path, sizeof path);
    Say(out, "%s", access(path, F_OK) == 0 ? "bound" : "missing");
    if (!PlatformSendFrame(parent, kFrameStoreChanged, "c", 1)) return 2;
    if (kExitHandlersRun) exit(0);  // the exit handlers remove only the child's socket
    return 0;
  });
  EXPECT_TRUE(child.Expect("bound")) << child.seen();
  EXPECT_EQ(0, child.Wait());
  if (kExitHandlersRun) {
    EXPECT_NE(0, access(root_.HostPath("run/" + std::to_string(child.pid()) + ".sock").c_str(), F_OK));
  }
  ASSERT_TRUE(WaitUntil([] { return ReceivedCount() == 1; }));
  // The parent sends to itself to show that its socket still works after the child has come and
  // gone.
  ASSERT_TRUE(PlatformSendFrame(getpid(), kFrameStoreChanged, "p", 1));
  ASSERT_TRUE(WaitUntil([] { return ReceivedCount() == 2; }));
}

TEST_F(ProcessLinkTest, SocketsLeftByKilledProcessesAreSweptWhenAProcessBinds) {
  ForkedChild killed([](int out) {
    if (!PlatformSetFrameHandler(kFrameStoreChanged, Collect, nullptr)) return 1;
    Say(out, "bound");
    for (;;) pause();
  });
  // The kill must wait for this line, or the child might die before there is a socket to leave
  // behind.
  ASSERT_TRUE(killed.Expect("bound"));
  const std::string left = root_.HostPath("run/" + std::to_string(killed.pid()) + ".sock");
  kill(killed.pid(), SIGKILL);
  killed.Wait();
  // SIGKILL gives a process no chance to clean up, so its socket file must still be there;
  // otherwise the sweep below would have nothing to show.
  ASSERT_EQ(0, access(left.c_str(), F_OK));
  ForkedChild binder([](int) { return PlatformSetFrameHandler(kFrameStoreChanged, Collect, nullptr) ? 0 : 1; });
  EXPECT_EQ(0, binder.Wait());
  EXPECT_NE(0, access(left.c_str(), F_OK));
  // The sweep must spare the socket of a process that is still alive.
  EXPECT_EQ(0, access(root_.HostPath("run/" + std::to_string(getpid()) + ".sock").c_str(), F_OK));
}

TEST_F(ProcessLinkTest, ARootWhoseSocketPathDoesNotFitFailsClearly) {
  // A Linux socket address holds 108 bytes of path. The added folder with its slash takes 101, and
  // "/run/", a one-digit pid and ".sock" take 11 more, so it is too long whatever the root is.
  std::string deep = root_.path() + "/" + std::string(100, 'd');
  ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
  PlatformSetDeviceRoot(deep.c_str());
  EXPECT_FALSE(PlatformSetFrameHandler(kFrameStoreChanged, Collect, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), GetLastError());
  PlatformSetDeviceRoot(root_.path().c_str());
  // Back under the short root the same call works, so the failed bind has not blocked later ones.
  EXPECT_TRUE(PlatformSetFrameHandler(kFrameStoreChanged, Collect, nullptr));
}

TEST(ProcessIdentity, APidNamesAProcessOnlyWithItsStartTime) {
  uint64_t own = PlatformProcessStartTime(getpid());
  EXPECT_NE(0u, own);
  EXPECT_TRUE(PlatformProcessAlive(getpid(), own));
  // The same pid with another start time stands for a different process, which is how a reused pid
  // is told apart.
  EXPECT_FALSE(PlatformProcessAlive(getpid(), own + 1));  // an earlier process of the same pid
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // 0 means that no process was found, so a real start time must not be 0, as checked above for
  // this one.
  EXPECT_EQ(0u, PlatformProcessStartTime(gone));
  EXPECT_EQ(0u, PlatformProcessStartTime(0));
}

}  // namespace
