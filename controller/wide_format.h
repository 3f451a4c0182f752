// Wide texts of the language library that take text arguments ("%s" or
// "%ls", in order): the resource check makes sure a string holds only the
// conversions its entry lists, so text conversions are all there is to fill.
// Threads: any thread; no state.
#pragma once

#include <cstddef>

#include "interfaces/pald_host.h"
#include "platform/types.h"

// out (out_chars units, always terminated when out_chars > 0): format with
// each "%s" or "%ls" replaced by the next of args (a missing or null one
// gives nothing) and "%%" by "%"; any other "%" is copied as it stands. The
// result is cut to fit.
void FormatWideTexts(WCHAR* out, size_t out_chars, const WCHAR* format, const WCHAR* const* args, size_t count);

// Room for a language text (511 characters) with its arguments filled in.
constexpr size_t kFormattedTextChars = 640;
// The host's string string_id filled as above into out; empty without the
// host or the string.
void FormatHostText(TovPaldHost* host, uint32_t string_id, const WCHAR* const* args, size_t count, WCHAR* out,
                    size_t out_chars);
