// The test peer's script: every line parsed or refused with its line, never
// read past its end. "push file" reads the file system and a sized mail
// allocates its body, so inputs that would make a run slow or depend on the
// machine are passed over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/testpeer/test_peer.h"

namespace {

size_t Occurrences(const std::string& text, const char* what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (Occurrences(text, "file") > 0 || Occurrences(text, "--size") > 2) return 0;
  TestPeerScript script;
  std::string error;
  if (ParseTestPeerScript(text, "", &script, &error)) {
    if (!error.empty()) std::abort();
    for (const TestPeerScript::KeyChange& change : script.key_changes)
      if (change.push >= script.pushes.size() || change.sequence > 0x7FFFFFFFu) std::abort();
    for (size_t at : script.close_before)
      if (at > script.pushes.size()) std::abort();
    if (script.keepalive_ms < 0 || script.ack_n < 0 || script.sendack_withhold < 0) std::abort();
  } else if (error.compare(0, 5, "line ") != 0) {
    std::abort();
  }
  return 0;
}
