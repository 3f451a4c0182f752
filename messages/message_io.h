// Small steps shared by the message serialisers: each returns 0 or 2006 (a
// stream failure, passed through ReportError), so a body reads as a chain of
// "if (err == 0) err = ...".
#pragma once

#include <cstdint>

#include "foundation/char_vector.h"
#include "foundation/stream.h"

// A level-9 trace line without a category.
void LumTrace(const char* format, ...);

int LumWriteI32(NuvStream& s, int32_t v);
int LumWriteU32(NuvStream& s, uint32_t v);
int LumWriteBool32(NuvStream& s, bool v);
int LumReadI32(NuvStream& s, int32_t* v);
int LumReadU32(NuvStream& s, uint32_t* v);
// A u32 flag: nonzero is true.
int LumReadBool32(NuvStream& s, bool* v);
// n zero bytes; reading skips n bytes whatever they hold.
int LumWriteZeros(NuvStream& s, int32_t n);
int LumSkip(NuvStream& s, int32_t n);
// A byte string in its version-v form with every byte written as zero: the
// same length and layout, none of the content.
int LumWriteRedacted(NuvStream& s, const NuvCharVector& v, int version);
