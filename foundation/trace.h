// The trace log: one call, TraceLog, with a level (1 most important .. 9 most
// detailed) and a category (-1 for none, or 0..19). State lives in TheHub.
// Formats follow the device's printf rules (see platform/format.h): "l" is
// 32 bits, "%ls" and "%S" take 16-bit text, "%lld"/"%I64d" take 64 bits.
// TraceLog holds the trace lock for a whole line; the setting calls do not
// lock and are made while the program is still single-threaded.
#pragma once

#include <cstdarg>
#include <cstdint>

enum TraceCategory {
  TRACE_NONE = -1,
  TRACE_UNKNOWN = 0,
  TRACE_AGENT = 1,
  TRACE_SMSVC = 2,
  TRACE_SMSCENTRE = 3,
  TRACE_KIVPROTO = 4,
  TRACE_STORE = 5,
  TRACE_TIC = 6,
  TRACE_JORV_SOCK = 7,
  TRACE_SMSVP = 8,
  TRACE_RAS = 9,
  TRACE_JORV_SCHED = 10,
  TRACE_TBROKER = 11,
  TRACE_SERIAL = 12,
  TRACE_PHONE = 13,
  TRACE_SPLIT_AGENT = 14,
  TRACE_EMAILPROTO = 15,
  TRACE_UT = 16,
  TRACE_TICSMS = 17,
  TRACE_LUM = 18,
  TRACE_NEWDELETE = 19,
};

// Version text of the programs, used in the rotation header.
extern const char kTovBuildVersion[];  // "26.5(4201)"

void TraceLog(const void* context, int level, int category, const char* format, ...);
void TraceLogV(const void* context, int level, int category, const char* format, va_list args);
void TraceSetDefaults(const void* context);
void TraceSetLevel(const void* context, int category, int level);
void TraceOpenFile(const void* context, const char* file_name, int size_limit, int age_limit_days);
int TraceSetOptions(const void* context, const char* options);
void TraceFlushBuffer(const void* context);
void TraceClose(const void* context);
const char* TraceCategoryName(const void* context, int category);
