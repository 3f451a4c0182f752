// The text of a message box the mail store shows: a language-library
// template with its placeholders filled in. A template is outside text, so
// only the conversions the store hands a value for are filled; every other
// conversion is copied as written and can never read an argument that was
// not given.
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// text into out (units wide, always terminated, cut to units - 1): the first
// "%s" or "%ls" becomes name, the first "%d" or "%u" (also with an "l")
// becomes *number when number is given, and "%%" becomes "%". A null text
// is empty.
void FormatBoxText(const WCHAR* text, const WCHAR* name, const int64_t* number, WCHAR* out, size_t units);
