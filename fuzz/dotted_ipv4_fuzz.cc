// Dotted IPv4 text from settings and from the server: parsed or refused,
// never read past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/tcpip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (!text) return 0;
  std::memcpy(text, data, size);
  text[size] = '\0';
  uint32_t value = 0;
  if (ParseDottedIPv4(text, &value) == 0) {
    KivTicAddress* address = nullptr;
    if (KivTicIpCreateAddress(nullptr, &address, text, 80) != 0 || !address) std::abort();
    KivTicDestroyAddress(nullptr, &address);
  }
  std::free(text);
  return 0;
}
