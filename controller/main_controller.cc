// TovController: the background program that keeps the device's Inbox and
// calendar in step with the server.
#include <signal.h>
#include <string.h>

#include "controller/controller.h"
#include "platform/wide_text.h"

namespace {
constexpr size_t kCommandLineChars = 1024;
}

int main(int argc, char** argv) {
  InstallFaultHandler();
  // A termination request that comes while start-up runs waits for the
  // loop, which turns it into the close message: the shutdown then
  // withdraws what start-up registered.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // The command line as the device hands it over: the arguments after the
  // program's name, separated by blanks (cut to fit).
  char line[kCommandLineChars] = "";
  size_t used = 0;
  for (int i = 1; i < argc; ++i) {
    const size_t n = strlen(argv[i]);
    if (used + n + 1 >= sizeof(line)) break;
    if (i > 1) line[used++] = ' ';
    memcpy(line + used, argv[i], n);
    used += n;
  }
  line[used] = '\0';
  static WCHAR wide[kCommandLineChars];
  if (!WStrFromUtf8(line, wide, kCommandLineChars)) wide[0] = 0;
  return TovControllerMain(nullptr, nullptr, wide, SW_SHOW);
}
