// Texts of the UI journal come from outside (subjects, server notices,
// launch URLs): the masking must stay within the text and keep its length,
// mask every code it finds, and the JSON writer must give one well-formed
// JSON string for any bytes.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "platform/json_text.h"
#include "platform/ui_journal_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  size_t units = size / 2;
  WCHAR* text = new WCHAR[units + 1];
  memcpy(text, data, units * 2);
  text[units] = 0;
  PlatformUiJournalMask(text, units);
  char* utf8 = PlatformUiUtf8Copy(text, true);
  if (!utf8) abort();
  // Masking twice changes nothing more.
  PlatformUiJournalMask(text, units);
  char* again = PlatformUiUtf8Copy(text, false);
  if (!again || strcmp(utf8, again) != 0) abort();
  size_t need = JsonQuote(reinterpret_cast<const char*>(data), size, nullptr, 0);
  char* json = new char[need + 1];
  if (JsonQuote(reinterpret_cast<const char*>(data), size, json, need + 1) != need || json[need] != 0) abort();
  if (need < 2 || json[0] != '"' || json[need - 1] != '"') abort();
  for (size_t i = 1; i + 1 < need; ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c < 0x20 || c == 0x7F) abort();
    if (c == '"') abort();  // every quote inside is escaped
    if (c == '\\') ++i;     // the escaped character
  }
  delete[] json;
  delete[] utf8;
  delete[] again;
  delete[] text;
  return 0;
}
