// Placeholder until the full trace log lands: keeps the library linkable.
#include "foundation/trace.h"

#include <cstdio>

const char kTovBuildVersion[] = "26.5(4201)";

void TraceLog(const void* context, int level, int category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogV(context, level, category, format, args);
  va_end(args);
}
void TraceLogV(const void*, int, int, const char*, va_list) {}
void TraceSetDefaults(const void*) {}
void TraceSetLevel(const void*, int, int) {}
void TraceOpenFile(const void*, const char*, int, int) {}
int TraceSetOptions(const void*, const char*) { return 0; }
void TraceFlushBuffer(const void*) {}
void TraceClose(const void*) {}
const char* TraceCategoryName(const void*, int) { return ""; }
