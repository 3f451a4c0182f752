// A provisioning code is typed in by a person and handed around as text:
// the decoder must refuse what is malformed without reading past the text,
// and what it accepts must encode back to the same code (up to case).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "controller/provisioning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  char text[257];
  memcpy(text, data, size);
  text[size] = '\0';
  ProvisioningRecord record;
  memset(&record, 0, sizeof(record));
  if (DecodeProvisioningCode(&record, text)) {
    char back[48];
    EncodeProvisioningCode(record, back, sizeof(back));
    if (strlen(text) != 47) abort();
    for (size_t i = 0; i < 47; ++i)
      if (toupper(static_cast<unsigned char>(text[i])) != back[i]) abort();
  }
  // Other lengths of the raw decoder.
  uint8_t out[40];
  size_t n = size ? data[0] % sizeof(out) : 0;
  Base32Decode(text, out, n);
  return 0;
}
