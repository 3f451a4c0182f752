// testpeer: the server stand-in as a program. Listens on loopback, follows a
// script (see test_peer.h) and prints one JSON line per event on stdout.
//
//   testpeer --peer <device address> (--key <32 hex> | --key-file <path>)
//            [--port N] [--own <server address>] [--user <name>] [--seq N]
//            [--script <file>] [--seconds N]
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "tools/testpeer/test_peer.h"
#include "transport/event_loop.h"
#include "transport/network.h"

namespace {

// The handler does no more than set this flag, since little else is allowed in a signal handler;
// the loop in main polls it through its stop function.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Returns 2 for a bad command line, so that callers can tell it from the 1 used when the network
// or the listener fails.
int Usage(const char* why) {
  std::fprintf(stderr, "testpeer: %s\n", why);
  std::fprintf(stderr,
               "usage: testpeer --peer ADDR (--key HEX | --key-file PATH) [--port N] [--own ADDR] [--user NAME]\n"
               "                [--seq N] [--script FILE] [--seconds N]\n");
  return 2;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TestPeerOptions options;
  options.own_address = "server@testpeer";
  std::string script_path, key_hex;
  long long seconds = 0, number = 0;
  bool have_key = false;
  // Options come in pairs, each with a value, so a last word standing alone is reported as missing
  // its value, even when the option itself is unknown.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + a).c_str());
    std::string v = argv[++i];
    if (a == "--port") {
      // Port 0 is allowed and lets the system pick; the "listening" event then reports the port.
      if (!ParseWholeNumber(v, 0, 65535, &number)) return Usage("bad port");
      options.port = static_cast<int>(number);
    } else if (a == "--own") options.own_address = v;
    else if (a == "--peer") options.peer_address = v;
    else if (a == "--user") options.user = v;
    else if (a == "--seq") {
      if (!ParseWholeNumber(v, 0, UINT32_MAX, &number)) return Usage("the sequence is a number of 32 bits");
      options.sequence = static_cast<uint32_t>(number);
    }
    else if (a == "--script") script_path = v;
    else if (a == "--seconds") {
      // A day at most, so that the end time cannot wrap.
      if (!ParseWholeNumber(v, 0, 86400, &seconds)) return Usage("--seconds takes a whole number of seconds");
    }
    else if (a == "--key") key_hex = v, have_key = true;
    else if (a == "--key-file") {
      // The file's text goes into the same variable as --key, so the later of the two options
      // wins.
      if (!ReadFile(v, &key_hex)) return Usage("cannot read the key file");
      while (!key_hex.empty() && (key_hex.back() == '\n' || key_hex.back() == '\r')) key_hex.pop_back();
      have_key = true;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (options.peer_address.empty()) return Usage("--peer is required");
  if (!have_key || !ParseHexKey(key_hex, options.key)) return Usage("the key must be 32 hex digits");

  TestPeerScript script;
  if (!script_path.empty()) {
    std::string text, error;
    if (!ReadFile(script_path, &text)) return Usage("cannot read the script");
    // Relative paths in "push file" lines are resolved against the script's own folder:
    // "runs/a.txt" gives "runs", and a bare "a.txt" gives ".".
    size_t slash = script_path.find_last_of('/');
    std::string base = slash == std::string::npos ? "." : script_path.substr(0, slash);
    if (!ParseTestPeerScript(text, base, &script, &error)) return Usage(error.c_str());
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  KivEnvironment env;
  if (KivEnvironmentInit(&env, nullptr, 0) != 0 || KivTicInit(&env) != 0) {
    std::fprintf(stderr, "testpeer: cannot start the network\n");
    return 1;
  }
  int status = 0;
  {
    // The surrounding block ends the peer's life before the environment is taken down, because its
    // destructor still uses env.
    TestPeer peer(&env, options, script);
    peer.SetSink([](const std::string& line) {
      std::printf("%s\n", line.c_str());
      // Flushing after each line lets a program reading through a pipe see events as they happen
      // and not when the buffer fills.
      std::fflush(stdout);
    });
    int e = peer.Start();
    if (e) {
      std::fprintf(stderr, "testpeer: cannot listen (%d)\n", e);
      status = 1;
    } else {
      // An end time of 0 means no limit, so without --seconds the peer runs until a signal sets
      // g_stop.
      uint64_t end = seconds > 0 ? PlatformMonotonicMs() + static_cast<uint64_t>(seconds) * 1000 : 0;
      // The flag is looked at between waits, so a signal may take up to one loop slice to end the
      // run.
      RunTestPeerLoop(&env, end, [] { return g_stop != 0; });
    }
  }
  KivTicDeinit(&env);
  KivEnvironmentDeinit(&env);
  return status;
}
