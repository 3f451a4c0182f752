/*
 * Filters trace lines by level and sends them to the console and to a log file or memory buffer,
 * with the state kept in the hub. TraceSetDefaults comes first, because it drops any file name and
 * buffer; TraceOpenFile, TraceSetOptions and TraceSetLevel then configure the log. A line passes
 * the level test in TraceLogV under trace_lock, and WriteLine rotates the file if due, formats the
 * text once and hands it to the enabled outputs. TraceClose flushes the buffer before freeing it
 * and letting the file name go.
 */
#include "foundation/trace.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/hub.h"
#include "foundation/system.h"
#include "foundation/time_util.h"
#include "platform/clock.h"
#include "platform/device_fs.h"
#include "platform/format.h"

const char kTovBuildVersion[] = "26.5(4201)";

namespace {

// Indexed by category number and also matched as the words before '=' in ParseOption, so order and
// spelling both matter.
const char* const kCategoryNames[kTraceCategoryCount] = {
    "Unknown",    "Agent", "SMSvc", "SMSCentre",   "KivProto",   "Store",      "Tic", "Jorv_Sock", "SMSvp", "RAS",
    "Jorv_Sched", "TBroker", "Serial", "Phone", "Split_Agent", "EmailProto", "Ut",  "TicSms",    "LUM",   "NewDelete",
};

constexpr int32_t kDefaultBufferCapacity = 1000000;
// Room kept free at the end of the buffer before a line is added.
constexpr int32_t kBufferMargin = 1024;
const char kTruncatedMarker[] = "... initial trace output truncated ...\n";
const char kBackupSuffix[] = ".old";

int ValidCategory(int category) { return category >= 0 && category < kTraceCategoryCount ? category : -1; }

// Release callback for names that TraceOpenFile allocated with array new. ReleaseFileName drops a
// name that has no callback without deleting it.
void TraceFreeFileName(TheHub* hub) {
  delete[] hub->log_file_name;
  hub->log_file_name = nullptr;
}

// The file stays open from one line to the next; it is closed before a
// rotation renames it and whenever the name goes.
void CloseLogFile(TheHub* hub) {
  if (!hub->log_file) return;
  std::fclose(hub->log_file);
  hub->log_file = nullptr;
}

// Opens on first use, in append mode so that earlier lines stay. A failed open leaves log_file
// null, and the next line tries again.
FILE* LogFile(TheHub* hub) {
  if (!hub->log_file) hub->log_file = DeviceFopen(hub->log_file_name, "a");
  return hub->log_file;
}

void ReleaseFileName(TheHub* hub) {
  CloseLogFile(hub);
  if (hub->log_file_name && hub->log_file_name_release) hub->log_file_name_release(hub);
  hub->log_file_name = nullptr;
  hub->log_file_name_release = nullptr;
}

void FreeBuffer(TheHub* hub) {
  delete[] hub->buffer;
  hub->buffer = nullptr;
  hub->buffer_used = 0;
}

// The formatted text of one line: on the stack when it fits, else on the
// heap; when that allocation fails the line is kept cut short.
class LineText {
 public:
  // The first formatting pass consumes args, so the second needs its own copy. A result of 1023
  // characters still fits the stack with its NUL; 1024 takes a heap block of 1025. A negative
  // result counts as length 0.
  LineText(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = DeviceVsnprintf(stack_, sizeof stack_, format, args);
    size_t need = n > 0 ? static_cast<size_t>(n) : 0;
    if (need < sizeof stack_) {
      length_ = need;
    } else if ((heap_ = new (std::nothrow) char[need + 1]) != nullptr) {
      DeviceVsnprintf(heap_, need + 1, format, again);
      length_ = need;
    } else {
      OutOfMemoryHook();
      length_ = sizeof stack_ - 1;
    }
    va_end(again);
  }
  ~LineText() { delete[] heap_; }
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  const char* data() const { return heap_ ? heap_ : stack_; }
  size_t length() const { return length_; }

 private:
  char stack_[1024];
  char* heap_ = nullptr;
  size_t length_ = 0;
};

// "[<timestamp>] <level>: <category>: tid <id>: ", the timestamp and the
// category only when wanted and present.
size_t FormatPrefix(char* out, size_t size, const char* timestamp, int level, int category, int tid) {
  // Without a timestamp, level 3 in category 13 from thread 42 gives "3: Phone: tid 42: "; with
  // category -1 it is "3: tid 42: ".
  const bool named = category >= 0;
  int n = DeviceSnprintf(out, size, "%s%s%s%d: %s%stid %d: ", timestamp ? "[" : "", timestamp ? timestamp : "",
                         timestamp ? "] " : "", level, named ? kCategoryNames[category] : "", named ? ": " : "",
                         tid);
  return n < static_cast<int>(size) ? static_cast<size_t>(n) : size - 1;
}

bool RotationDue(const TheHub* hub, FILETIME now) {
  // A limit of -1 is off. Age is an unsigned difference in 100 ns: a limit of 1 day is passed
  // above 864000000000, and a clock set back behind start_time wraps to a huge age, which makes
  // rotation due as well.
  if (hub->size_limit != -1 && hub->bytes_written >= hub->size_limit) return true;
  if (hub->age_limit_days == -1) return false;
  FILETIME age = TimeSubtract(now, hub->start_time);
  return TimeCompare(age, TimeFromSeconds(static_cast<int64_t>(hub->age_limit_days) * 86400)) > 0;
}

// Appends what fits, always leaving the NUL inside the buffer.
void BufferAppend(TheHub* hub, const char* text, size_t length) {
  size_t used = hub->buffer_used > 0 ? static_cast<size_t>(hub->buffer_used) : 0;
  size_t capacity = static_cast<size_t>(hub->buffer_capacity);
  // One byte is reserved for the NUL: with capacity 1000000 and 999990 used, room is 9, so a
  // longer text loses its tail and the NUL lands on the last byte. The capacity must be above 0,
  // which EnableBuffer checks before it allocates.
  if (used >= capacity) used = capacity - 1;
  size_t room = capacity - 1 - used;
  if (length > room) length = room;
  std::memcpy(hub->buffer + used, text, length);
  used += length;
  hub->buffer[used] = '\0';
  hub->buffer_used = static_cast<int32_t>(used);
}

void WriteToBuffer(TheHub* hub, const char* prefix, size_t prefix_length, const LineText& text) {
  // With the default capacity the buffer starts over once more than 998976 bytes are used: the
  // older lines are dropped and the marker takes their place at the front.
  if (hub->buffer_used > hub->buffer_capacity - kBufferMargin) {
    hub->buffer_used = 0;
    BufferAppend(hub, kTruncatedMarker, sizeof kTruncatedMarker - 1);
  }
  BufferAppend(hub, prefix, prefix_length);
  BufferAppend(hub, text.data(), text.length());
}

void WriteToFile(TheHub* hub, const char* header, const char* prefix, size_t prefix_length, const LineText& text) {
  FILE* f = LogFile(hub);
  if (!f) {
    // Reported once; the flag stays set until TraceSetDefaults clears it, so a file that cannot be
    // opened does not fill the console.
    if (!hub->open_failure_reported) {
      hub->open_failure_reported = 1;
      std::fprintf(stdout, "Failed to open log file \"%s\"\n", hub->log_file_name);
      std::fflush(stdout);
    }
    return;
  }
  size_t written = std::fwrite(header, 1, std::strlen(header), f);
  written += std::fwrite(prefix, 1, prefix_length, f);
  written += std::fwrite(text.data(), 1, text.length(), f);
  // Each line reaches the file before the call returns, as it did when the
  // file was opened for it: a process that dies loses none. A file that
  // cannot take it is opened afresh for the next line.
  if (std::fflush(f) != 0) CloseLogFile(hub);
  hub->bytes_written += static_cast<int64_t>(written);
}

void WriteLine(const void* context, TheHub* hub, int level, int category, const char* format, va_list args) {
  // With no echo and no file every line would be formatted for nothing.
  if (!hub->console_echo && !hub->log_file_name) return;
  const int tid = static_cast<int>(GetCurrentThreadId());
  const FILETIME now = TimeNow();

  char header[96] = "";
  // Rotation comes before the output, so the line that finds a limit reached goes to the new file,
  // not the old one. Without a buffer, the header precedes it there.
  if (hub->log_file_name && RotationDue(hub, now)) {
    CloseLogFile(hub);
    RenameToBackup(context, hub->log_file_name, kBackupSuffix);
    hub->bytes_written = 0;
    hub->start_time = now;
    DeviceSnprintf(header, sizeof header, "Logfile continuing - Build no: [%s]\n\n", kTovBuildVersion);
  }

  char timestamp[80] = "";
  if ((hub->console_echo && hub->console_timestamps) || (hub->log_file_name && hub->file_timestamps))
    FormatTimestamp(timestamp, sizeof timestamp, now);
  LineText text(format, args);
  char prefix[192];

  if (hub->console_echo) {
    size_t n = FormatPrefix(prefix, sizeof prefix, hub->console_timestamps ? timestamp : nullptr, level, category, tid);
    std::fwrite(prefix, 1, n, stdout);
    std::fwrite(text.data(), 1, text.length(), stdout);
    std::fflush(stdout);
  }
  if (!hub->log_file_name) return;

  size_t n = FormatPrefix(prefix, sizeof prefix, hub->file_timestamps ? timestamp : nullptr, level, category, tid);
  if (hub->buffer_mode && hub->buffer)
    WriteToBuffer(hub, prefix, n, text);
  else
    WriteToFile(hub, header, prefix, n, text);
}

// Reads the decimal number at p as atoi would, saturating; p moves past the
// characters in accept.
long ReadNumber(const char** p, const char* accept) {
  // Reading the value and skipping are separate walks: with '-' in accept, "3-4" reads as 3 while
  // p passes all three characters. The skipping loop tests for the NUL because strchr also finds
  // the terminator, which would carry p past the end.
  const char* q = *p;
  bool negative = *q == '-';
  if (negative) ++q;
  long v = 0;
  for (; *q >= '0' && *q <= '9'; ++q)
    if (v < 1000000) v = v * 10 + (*q - '0');
  while (**p && std::strchr(accept, **p)) ++*p;
  return negative ? -v : v;
}

bool StartsWith(const char* p, const char* word) { return std::strncmp(p, word, std::strlen(word)) == 0; }

void EnableBuffer(TheHub* hub) {
  // A second "b" keeps what is already collected.
  if (hub->buffer) {
    hub->buffer_mode = 1;
    return;
  }
  char* buffer = hub->buffer_capacity > 0 ? new (std::nothrow) char[hub->buffer_capacity] : nullptr;
  if (!buffer) {
    OutOfMemoryHook();
    return;
  }
  buffer[0] = '\0';
  hub->buffer = buffer;
  hub->buffer_used = 0;
  hub->buffer_mode = 1;
}

// One item of a "TraceOptions" text at *p; false when it is malformed.
bool ParseOption(TheHub* hub, const char** p) {
  const char* s = *p;
  if (*s >= '0' && *s <= '9') {
    long level = ReadNumber(p, "0123456789");
    if (level < 1 || level > 9) return false;
    hub->default_level = static_cast<int32_t>(level);
    return true;
  }
  struct Switch {
    const char* word;
    int32_t TheHub::*field;
  };
  static const Switch kSwitches[] = {
      {"s0", &TheHub::console_echo},         {"s1", &TheHub::console_echo},
      {"ts0", &TheHub::console_timestamps},  {"ts1", &TheHub::console_timestamps},
      {"tsf0", &TheHub::file_timestamps},    {"tsf1", &TheHub::file_timestamps},
  };
  for (const Switch& sw : kSwitches) {
    if (StartsWith(s, sw.word)) {
      size_t n = std::strlen(sw.word);
      // The last character of the word is the new value, so "s0" and "s1" share one field.
      hub->*sw.field = s[n - 1] == '1';
      *p = s + n;
      return true;
    }
  }
  if (s[0] == 'b' && (s[1] == ',' || s[1] == '\0')) {
    EnableBuffer(hub);
    *p = s + 1;
    return true;
  }
  for (int c = 0; c < kTraceCategoryCount; ++c) {
    size_t n = std::strlen(kCategoryNames[c]);
    // The '=' must follow the name directly, which keeps "Tic" from matching "TicSms=5".
    if (std::strncmp(s, kCategoryNames[c], n) != 0 || s[n] != '=') continue;
    *p = s + n + 1;
    long level = ReadNumber(p, "-0123456789");
    // A level of -1 returns the category to the default level; 0 is refused.
    if (level != -1 && (level < 1 || level > 9)) return false;
    hub->category_levels[c] = static_cast<int32_t>(level);
    return true;
  }
  return false;
}

}  // namespace

void TraceLog(const void* context, int level, int category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogV(context, level, category, format, args);
  va_end(args);
}

void TraceLogV(const void* context, int level, int category, const char* format, va_list args) {
  TheHub* hub = GetHub(context);
  category = ValidCategory(category);
  // The lock is held through formatting and output, so lines from different threads do not mix and
  // the rotation counters change together with the file.
  EnterCriticalSection(&hub->trace_lock);
  // A category at -1 follows default_level, and so does a line without a valid category. With a
  // threshold of 5, level 5 is written and level 6 is dropped before any formatting.
  int threshold = category >= 0 ? hub->category_levels[category] : -1;
  if (threshold == -1) threshold = hub->default_level;
  if (level <= threshold) WriteLine(context, hub, level, category, format, args);
  LeaveCriticalSection(&hub->trace_lock);
}

// Reads the old name, file and buffer pointers in order to release them, so on the first call they
// must already be null or valid.
void TraceSetDefaults(const void* context) {
  TheHub* hub = GetHub(context);
  // Whatever an earlier run of the log still holds is released, not leaked.
  ReleaseFileName(hub);
  FreeBuffer(hub);
  hub->console_echo = 0;
  hub->reserved = 0;
  hub->open_failure_reported = 0;
  hub->size_limit = -1;
  hub->age_limit_days = -1;
  hub->start_time = TimeNow();
  hub->bytes_written = 0;
  hub->buffer_mode = 0;
  hub->buffer_capacity = kDefaultBufferCapacity;
  hub->default_level = 9;
  for (int32_t& level : hub->category_levels) level = -1;
  hub->console_timestamps = 1;
  hub->file_timestamps = 1;
}

// Category -1 means the default level, which cannot itself be set to -1. Values out of range are
// ignored without an error.
void TraceSetLevel(const void* context, int category, int level) {
  TheHub* hub = GetHub(context);
  if (category >= 0 && category < kTraceCategoryCount && (level == -1 || (level >= 1 && level <= 9)))
    hub->category_levels[category] = level;
  else if (category == -1 && level >= 1 && level <= 9)
    hub->default_level = level;
}

void TraceOpenFile(const void* context, const char* file_name, int size_limit, int age_limit_days) {
  TheHub* hub = GetHub(context);
  // The copy is made before the old name goes, in case both are one text.
  char* copy = nullptr;
  if (file_name) {
    size_t n = std::strlen(file_name) + 1;
    copy = new (std::nothrow) char[n];
    if (copy)
      std::memcpy(copy, file_name, n);
    else
      OutOfMemoryHook();
    // The file may be the one now open, so it is closed before the rename. Opening with "w" then
    // leaves an empty file, to which LogFile later appends.
    CloseLogFile(hub);
    RenameToBackup(context, file_name, kBackupSuffix);
    if (FILE* f = DeviceFopen(file_name, "w")) std::fclose(f);
  }
  ReleaseFileName(hub);
  if (copy) {
    hub->log_file_name = copy;
    hub->log_file_name_release = TraceFreeFileName;
  }
  hub->size_limit = size_limit;
  hub->age_limit_days = age_limit_days;
}

int TraceSetOptions(const void* context, const char* options) {
  TheHub* hub = GetHub(context);
  const char* p = options ? options : "";
  // Items take effect as they are read, so those before a syntax error stay in force.
  // "3,s1,Phone=5" sets the default level to 3, turns the console on and gives Phone level 5.
  while (*p) {
    if (!ParseOption(hub, &p)) return ReportError(KIV_E_SYNTAX);
    if (*p == ',') {
      ++p;
      while (*p == ' ') ++p;
    } else if (*p) {
      return ReportError(KIV_E_SYNTAX);
    }
  }
  return 0;
}

void TraceFlushBuffer(const void* context) {
  TheHub* hub = GetHub(context);
  if (!hub->log_file_name || !hub->buffer_mode || !hub->buffer) return;
  if (FILE* f = LogFile(hub)) {
    std::fputs(hub->buffer, f);
    if (std::fflush(f) != 0) CloseLogFile(hub);
  }
  hub->buffer[0] = '\0';
  hub->buffer_used = 0;
}

void TraceClose(const void* context) {
  TheHub* hub = GetHub(context);
  // Flushing needs both the buffer and the file name, so it comes before either is released.
  TraceFlushBuffer(context);
  FreeBuffer(hub);
  ReleaseFileName(hub);
}

const char* TraceCategoryName(const void*, int category) {
  category = ValidCategory(category);
  return category >= 0 ? kCategoryNames[category] : "";
}
