// Load: pushed NewMail messages of 2 KiB bodies through the test peer, the
// transport, the controller and the mail store into the Inbox, against the
// transport alone in the same run (the test peer pushing the same mails to
// a device-side transport that only acknowledges them, in one process).
// Reported: mails/s of both, their ratio, and the controller's peak
// resident memory (VmHWM). Not run by CI (10,000 mails take about half an
// hour: every received mail rewrites the whole e-mail map file):
//
//   [TOV_LOAD_MAILS=<mails, 10000 by default>] build/release/bench/e2e_load_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "messages/message.h"
#include "platform/clock.h"
#include "tools/testpeer/device_side.h"
#include "tools/testpeer/test_peer.h"
#include "transport/event_loop.h"
#include "transport/network.h"

namespace {

// Sends one script of pushed mails along two roads and compares the rates. TransportAlone keeps
// the test peer and a DeviceSide on one KivEnvironment in this process. ThroughTheController
// starts the peer and the controller as child processes, sets the device up with shell commands
// and follows the peer's output through a pipe. Both take their load from Script with the same
// mail count, so the ratio compares equal work. A road that falls short returns 0, which the
// benchmark reports as an error.
const char kKeyHex[] = "00112233445566778899aabbccddeeff";
// The same sixteen bytes as kKeyHex, and as the EncryptionKey value written to the registry below;
// change the three together, since both ends of a connection are given this key.
const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr int kBodyBytes = 2048;

// An unset, non-numeric, zero or negative setting falls back to 10000.
int MailCount() {
  const char* n = getenv("TOV_LOAD_MAILS");
  return n && atoi(n) > 0 ? atoi(n) : 10000;
}

// Ids run from 1, one command a line: for i = 7 the line is "push mail --size 2048 7 Load 7".
std::string Script(int mails) {
  std::string s;
  for (int i = 1; i <= mails; ++i)
    s += "push mail --size " + std::to_string(kBodyBytes) + " " + std::to_string(i) + " Load " + std::to_string(i) + "\n";
  return s;
}

// The transport alone: mails/s, or 0 when the exchange did not finish.
double TransportAlone(int mails) {
  KivEnvironment env;
  if (KivEnvironmentInit(&env, nullptr, 0) != 0 || KivTicInit(&env) != 0) return 0;
  TestPeerScript script;
  std::string error;
  double rate = 0;
  if (ParseTestPeerScript(Script(mails), "", &script, &error)) {
    // The two option sets mirror each other: what is own_address here is peer_address on the
    // device side.
    TestPeerOptions po;
    po.own_address = "server@testpeer";
    po.peer_address = "device@handheld";
    std::memcpy(po.key, kKey, 16);
    TestPeer peer(&env, po, script);
    if (peer.Start() == 0) {
      DeviceSideOptions d;
      // The port is known only after Start has succeeded, so the device side is set up second.
      d.port = peer.port();
      d.own_address = "device@handheld";
      d.peer_address = "server@testpeer";
      d.user = "load";
      std::memcpy(d.key, kKey, 16);
      DeviceSide device(&env, d);
      const uint64_t start = PlatformMonotonicMs();
      device.Connect();
      // The wait ends when pushing is done or after 600000 ms, ten minutes; the acks are therefore
      // counted afterwards, and a shortfall leaves the rate at 0.
      RunTestPeerLoop(&env, start + 600000, [&] { return peer.done_pushing(); });
      const uint64_t ms = PlatformMonotonicMs() - start;
      if (peer.pushes_acked() == mails) rate = mails * 1000.0 / static_cast<double>(ms ? ms : 1);
    }
  }
  // The peer and the device side point to env; their scope has closed by here, so they are gone
  // before it is torn down.
  KivTicDeinit(&env);
  KivEnvironmentDeinit(&env);
  return rate;
}

#ifdef TOVCONTROLLER_PATH

int Run(const std::string& command) { return system(command.c_str()); }

// Keeps spaces and backslashes from the shell; s must hold no single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A child with its stdout on a pipe (read_fd), or -1.
pid_t Spawn(const std::vector<std::string>& args, int* read_fd) {
  // With a null read_fd no pipe is made and the child's output goes to /dev/null.
  int fds[2] = {-1, -1};
  if (read_fd && pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (read_fd) dup2(fds[1], 1);
    else dup2(open("/dev/null", O_WRONLY), 1);
    // The pointers lead into args, which outlives the execv call; execv needs the null at the end.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit leaves the parent's exit handlers and copied stdio
    // buffers alone.
    _exit(127);
  }
  if (read_fd) {
    // The parent must drop its write end, or reading would never see the end of the output after
    // the child exits.
    close(fds[1]);
    *read_fd = fds[0];
  }
  return pid;
}

// Reads lines until one holds what (that line to line_out), or the deadline.
bool ReadUntil(int fd, std::string* pending, const std::string& what, uint64_t end_ms, std::string* line_out) {
  for (;;) {
    size_t nl;
    // Lines before the match are dropped, while text after it stays in pending for the next call,
    // so callers must wait for events in the order they are printed. A half line also stays until
    // its rest arrives.
    while ((nl = pending->find('\n')) != std::string::npos) {
      std::string line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      if (line.find(what) != std::string::npos) {
        if (line_out) *line_out = line;
        return true;
      }
    }
    const uint64_t now = PlatformMonotonicMs();
    if (now >= end_ms) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end_ms - now)) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
  }
}

// The process must still be running: the line is gone from its status once it has exited. Returns
// -1 when it is not found.
long PeakKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

int CountLines(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  int n = 0;
  for (int c; (c = fgetc(p)) != EOF;) n += c == '\n';
  pclose(p);
  return n;
}

// The controller's road: mails/s from the first push to the last ack, and
// the controller's peak memory; 0 when it did not finish.
double ThroughTheController(int mails, long* peak_kib, std::string* why) {
  BenchRoot root;
  setenv("TOV_DEVICE_ROOT", root.path().c_str(), 1);
  const std::string dev = Quote(TOVDEVICE_PATH) + " ";
  // Single quotes make the shell pass the backslashes on unchanged.
  const std::string key = "'HKLM\\SOFTWARE\\Pellimar\\Quorlin' ";
  if (Run(dev + "install >/dev/null") != 0 || Run(dev + "mail init >/dev/null") != 0) return *why = "no device", 0;
  const std::string script = root.path() + "/load-script.txt";
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before the peer is started.
  std::ofstream(script) << Script(mails);
  int peer_out = -1;
  pid_t peer = Spawn({TESTPEER_PATH, "--peer", "device@handheld", "--own", "server@testpeer", "--key", kKeyHex,
                      "--script", script, "--seconds", "3600"},
                     &peer_out);
  std::string pending, line;
  double rate = 0;
  if (!ReadUntil(peer_out, &pending, "\"listening\"", PlatformMonotonicMs() + 5000, &line)) {
    *why = "the peer did not start";
  } else {
    // The 7 skips the characters of "port": with its quotes and colon, and atoi stops at the first
    // non-digit.
    const std::string port = std::to_string(atoi(line.c_str() + line.find("\"port\":") + 7));
    const char* values[] = {"LocalAddress sz device@handheld", "EnterpriseAddress sz server@testpeer",
                            "ServerIpAddress sz 127.0.0.1", "EncryptionKey binary 00112233445566778899aabbccddeeff",
                            "AlwaysConnect dword 1", "StartupDelay dword 1", "SyncCalendar dword 0",
                            "SyncFolders dword 0", "StatusAtStartup dword 0"};
    // The peer has to be listening before this step, as its port goes into the registry the
    // controller starts with.
    bool ok = Run(dev + "reg set " + key + "ServerPort dword " + port + " >/dev/null") == 0;
    for (const char* v : values) ok = ok && Run(dev + "reg set " + key + v + " >/dev/null") == 0;
    pid_t controller = ok ? Spawn({TOVCONTROLLER_PATH, "/BACKGROUND"}, nullptr) : -1;
    if (controller <= 0) {
      *why = "the controller did not start";
    } else {
      // One deadline, an hour away, covers both waits.
      const uint64_t end = PlatformMonotonicMs() + 3600000;
      if (ReadUntil(peer_out, &pending, "\"data_sent\"", end, nullptr)) {
        // Starting the clock at the first data_sent line keeps the controller's start-up out of
        // the rate.
        const uint64_t start = PlatformMonotonicMs();
        if (ReadUntil(peer_out, &pending, "\"no_more_data_sent\"", end, nullptr)) {
          const uint64_t ms = PlatformMonotonicMs() - start;
          *peak_kib = PeakKib(controller);
          // Acks alone do not count as success: the Inbox must list exactly as many mails as were
          // pushed.
          const int inbox = CountLines(dev + "mail ls Inbox");
          if (inbox == mails) rate = mails * 1000.0 / static_cast<double>(ms ? ms : 1);
          else *why = "the Inbox holds " + std::to_string(inbox) + " mails";
        } else {
          *why = "the pushes did not finish";
        }
      } else {
        *why = "nothing was pushed";
      }
      Run(dev + "post WM_NUV_CLOSE_MSG 0 0 >/dev/null");
      int status = 0;
      // Gives the controller up to 200 × 50 ms, ten seconds, to close by itself.
      for (int i = 0; i < 200 && waitpid(controller, &status, WNOHANG) == 0; ++i) usleep(50000);
      kill(controller, SIGKILL);
      waitpid(controller, &status, 0);
    }
  }
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  close(peer_out);
  unsetenv("TOV_DEVICE_ROOT");
  return rate;
}

#endif

void BM_PushedMailsIntoTheInbox(benchmark::State& state) {
  const int mails = MailCount();
  for (auto _ : state) {
    const double transport = TransportAlone(mails);
    if (transport <= 0) {
      state.SkipWithError("the transport alone did not finish");
      return;
    }
    state.counters["transport_mails_per_s"] = transport;
#ifdef TOVCONTROLLER_PATH
    long peak = -1;
    std::string why;
    const double controller = ThroughTheController(mails, &peak, &why);
    if (controller <= 0) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.counters["controller_mails_per_s"] = controller;
    state.counters["ratio_to_transport"] = controller / transport;
    state.counters["controller_peak_kib"] = static_cast<double>(peak);
#else
    state.SkipWithError("the controller program is not built");
#endif
    // A nominal second, because manual timing needs a value; the results are in the counters.
    state.SetIterationTime(1);
  }
  state.counters["mails"] = mails;
}
BENCHMARK(BM_PushedMailsIntoTheInbox)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
