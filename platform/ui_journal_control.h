// Reading the UI journal, for tests and tools/device (`tovdevice ui journal`
// and `ui follow`). Rows come in the order they were written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

struct UiJournalRow {
  int64_t id;
  const char* kind;
  int64_t pid;
  uint64_t time;      // FILETIME of the act, UTC
  const char* title;  // UTF-8, masked; never null (empty when the act had none)
  const char* text;   // UTF-8, masked; never null
  uint32_t style;
  int32_t answer;
};

// Calls fn for each row with an id above after, oldest first, until fn
// returns false. The texts live until fn returns. ERROR_SUCCESS or the
// store's code.
DWORD PlatformUiJournalForEach(int64_t after, bool (*fn)(void* context, const UiJournalRow& row), void* context);
// The row as one JSON object (no line end) into out; returns the length it
// needs, as JsonQuote does.
size_t PlatformUiJournalJson(const UiJournalRow& row, char* out, size_t out_size);
// The masking that UiJournalAppend applies, on its own (n units, in place;
// the length never changes): the value of an "ac" query parameter ("?ac=" or
// "&ac=", up to the next '&', '#', blank or quote) and every run of four or
// more dash-joined groups of five base32 letters (a provisioning code, or
// either half of one as the status window shows it) become '*'.
void PlatformUiJournalMask(WCHAR* text, size_t n);
// A UTF-8 copy of text (null: empty) in a new[] buffer, masked as above when
// mask is set, cut to 8192 units; null without memory.
char* PlatformUiUtf8Copy(const WCHAR* text, bool mask);
