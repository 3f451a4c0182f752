// "TraceOptions" texts of any bytes: the parser returns 0 or 2001, leaves the
// levels in range, and a line can be logged afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/hub.h"
#include "foundation/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = 0;

  TraceSetDefaults(nullptr);
  int code = TraceSetOptions(nullptr, text.get());
  if (code != 0 && code != 2001) abort();
  TheHub* hub = GetHub();
  if (hub->default_level < 1 || hub->default_level > 9) abort();
  for (int level : hub->category_levels)
    if (level != -1 && (level < 1 || level > 9)) abort();
  if (hub->buffer_mode && !hub->buffer) abort();

  hub->console_echo = 0;  // keep the run quiet
  TraceLog(nullptr, 1, TRACE_UT, "fuzz %d\n", code);
  TraceSetDefaults(nullptr);
  return 0;
}
