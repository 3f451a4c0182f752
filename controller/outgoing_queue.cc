/*
 * Chooses the next thing to send and clears it away once it has gone.
 * TovController_GetControlMessage asks the store first and then the queue folder, where it picks a
 * file, reads it and has the store convert it. TovQueueState carries the file's name, type and
 * email id over to SendComplete, which must follow the send: an empty szCurrentMsgFile there means
 * the item came from the store. Queue files are listed, read and deleted under the host's file
 * mutex. Folder creation at start-up and the clearing of old logs are here too.
 */
#include "controller/outgoing_queue.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "controller/resource_ids.h"
#include "controller/settings.h"
#include "foundation/system.h"
#include "foundation/text_convert.h"
#include "foundation/trace.h"
#include "messages/queue_file.h"
#include "platform/device_fs.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

namespace {

constexpr uint32_t kInformationIcon = 0x40;
constexpr int kBoxChars = 512;

// folder + "\" + name into out (MAX_PATH units).
bool JoinPath(WCHAR* out, const WCHAR* folder, const WCHAR* name) {
  // A path that does not fit is emptied and reported, so a shortened path that names some other
  // file is not used.
  if (WStrCopyN(out, folder, MAX_PATH) && WStrAppendN(out, u"\\", MAX_PATH) && WStrAppendN(out, name, MAX_PATH))
    return true;
  out[0] = 0;
  return false;
}

// The folder part of a search pattern (up to its last separator), or empty.
void PatternFolder(const WCHAR* pattern, WCHAR* folder) {
  // For "a\b*" the scan stops at length 2, just after the separator, and the step below drops the
  // separator, leaving "a". "Tov*.old" has none and gives an empty folder, for which FoundPath
  // returns the bare name.
  size_t n = WStrLen(pattern);
  while (n > 0 && pattern[n - 1] != u'\\' && pattern[n - 1] != u'/') --n;
  if (n > 0) --n;
  for (size_t i = 0; i < n && i < MAX_PATH - 1; ++i) folder[i] = pattern[i];
  folder[n < MAX_PATH ? n : MAX_PATH - 1] = 0;
}

// A found entry's device path.
bool FoundPath(const WCHAR* folder, const WIN32_FIND_DATAW& data, WCHAR* out) {
  if (folder[0]) return JoinPath(out, folder, data.cFileName);
  return WStrCopyN(out, data.cFileName, MAX_PATH);
}

// Joins the two halves so that times compare as single numbers, the high half deciding first.
uint64_t FileTimeValue(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// Deletes a queued file under the mutex.
void DeleteQueued(TovPaldHost* host, const WCHAR* path) {
  host->LockFileMutex();
  DeleteFileW(path);
  host->UnlockFileMutex();
}

}  // namespace

bool EnsureDirectory(const WCHAR* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  // Also reached when a plain file has this name; the call then fails and so does the function. It
  // creates the last folder of the path only, so the parents must exist already.
  return CreateDirectoryW(path, nullptr) != FALSE;
}

bool CreateDataFolders(const void* env) {
  WCHAR path[MAX_PATH];
  bool ok = GetDataFilePath(path, kMailDataFolderName) && EnsureDirectory(path) && GetQueueFolderPath(path) &&
            EnsureDirectory(path);
  // The sweep waits until both folders are known to exist.
  if (ok) RemoveQueueLeftovers(env);
  return ok;
}

bool TovController_CountSendMessages(TovQueueState* queue, TovPaldHost* host, TovPaldSendStore* store,
                                     bool skip_files) {
  // Mail in the store settles the question, so the folder is then not searched and the mutex not
  // taken.
  bool found = store && store->CountSendMail() >= 1;
  if (!found && !skip_files) {
    WCHAR folder[MAX_PATH];
    WCHAR pattern[MAX_PATH];
    // This pattern covers both "tos*" and "tov*", the two kinds TovController_GetControlMessage
    // looks for.
    if (GetQueueFolderPath(folder) && JoinPath(pattern, folder, u"to*")) {
      TraceLog(queue->env, 8, TRACE_AGENT, "TovController_CountSendMessages: Entering file mutex");
      host->LockFileMutex();
      WIN32_FIND_DATAW data;
      HANDLE find = FindFirstFileW(pattern, &data);
      if (find != INVALID_HANDLE_VALUE) {
        do {
          // One plain file is enough, as the answer is yes or no and not a number; the loop stops
          // there to keep the mutex briefly.
          if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) found = true;
        } while (!found && FindNextFileW(find, &data));
        FindClose(find);
      }
      host->UnlockFileMutex();
      TraceLog(queue->env, 8, TRACE_AGENT, "TovController_CountSendMessages: Left file mutex");
    }
  }
  if (found) TraceLog(queue->env, 8, TRACE_AGENT, "Tov - There are messages to send");
  return found;
}

bool TovController_GetControlFile(TovQueueState* queue, TovPaldHost* host, const WCHAR* pattern, WCHAR* path) {
  path[0] = 0;
  // Starts at the largest value so that the first file with a readable time becomes the pick.
  uint64_t oldest = UINT64_MAX;
  WCHAR folder[MAX_PATH];
  PatternFolder(pattern, folder);
  TraceLog(queue->env, 8, TRACE_AGENT, "TovController_GetControlFile: Entering file mutex");
  host->LockFileMutex();
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern, &data);
  if (find != INVALID_HANDLE_VALUE) {
    // The listing is in name order and only an earlier time replaces the
    // pick, so of equal times the first name wins.
    do {
      // In a do-while loop continue goes to the condition, so FindNextFileW still moves on to the
      // next entry.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      WCHAR candidate[MAX_PATH];
      if (!FoundPath(folder, data, candidate)) continue;
      // A file that cannot be opened is passed over for this round and stays in the queue.
      HANDLE file = CreateFileW(candidate, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) continue;
      FILETIME created;
      if (GetFileTime(file, &created, nullptr, nullptr) && FileTimeValue(created) < oldest) {
        oldest = FileTimeValue(created);
        WStrCopyN(path, candidate, MAX_PATH);
      }
      CloseHandle(file);
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  host->UnlockFileMutex();
  TraceLog(queue->env, 8, TRACE_AGENT, "TovController_GetControlFile: Left file mutex");
  if (!path[0]) return false;
  TraceLog(queue->env, 8, TRACE_AGENT, "TovPaldFile - found control file %ls", path);
  return true;
}

bool ReadLUMMessageFile(TovQueueState* queue, TovPaldHost* host, const WCHAR* path, NuvLUMMessage** out) {
  TraceLog(queue->env, 8, TRACE_AGENT, "Reading User Setting message file");
  *out = nullptr;
  // TovController_GetControlMessage already holds the mutex when it calls this, so the lock nests
  // and must be released on the single way out below.
  host->LockFileMutex();
  bool ok = false;
  FILE* file = _wfopen(path, u"rb");
  if (!file) {
    TraceLog(queue->env, 2, TRACE_AGENT, "Error - ReadLUMMessageFile: (Could not open message file %ls for reading, 0x%lx)",
             path, static_cast<unsigned long>(GetLastError()));
  } else {
    int error = 0;
    NuvFileStream stream(file);
    NuvLUMMessage* message = NuvLUMMessage::Deserialize(stream, &error);
    // A message can come back together with an error; it is then deleted as well, so a partly read
    // message is not passed on.
    if (!message || error != 0) {
      TraceLog(queue->env, 2, TRACE_AGENT, "Error - ReadLUMMessageFile: Failed to deserialize message");
      delete message;
      message = nullptr;
    }
    // The file is closed whatever happened before; a failed close also discards the message.
    if (fclose(file) != 0 && message) {
      TraceLog(queue->env, 2, TRACE_AGENT, "Error - ReadLUMMessageFile: (Cannot close message file)");
      delete message;
      message = nullptr;
    }
    if (message) {
      // Kept for SendComplete, which runs when the message object is no longer at hand.
      queue->nCurrentMsgType = message->type;
      *out = message;
      ok = true;
    }
  }
  host->UnlockFileMutex();
  return ok;
}

bool TovController_GetControlMessage(TovQueueState* queue, TovPaldHost* host, TovPaldSendStore* store,
                                     NuvLUMMessage** out) {
  *out = nullptr;
  // Store mail goes ahead of every queued file.
  if (store && store->CountSendMail() >= 1) return store->GetSendMailMessage(out);

  WCHAR folder[MAX_PATH];
  WCHAR pattern[MAX_PATH];
  WCHAR path[MAX_PATH];
  // True with a null message means there is nothing to send; false is kept for a failure.
  if (!GetQueueFolderPath(folder)) return true;
  // Under the mutex no writer is midway, so a "~" file is a dead writer's:
  // its empty reserved name must not reach the reader as a bad file.
  host->LockFileMutex();
  RemoveQueueLeftovers(queue->env);
  host->UnlockFileMutex();
  // The "tos*" files come first whatever their age: a "tov*" file waits even if it is older than
  // all of them. Within one kind the oldest goes first.
  bool found = JoinPath(pattern, folder, u"tos*") && TovController_GetControlFile(queue, host, pattern, path);
  if (!found) found = JoinPath(pattern, folder, u"tov*") && TovController_GetControlFile(queue, host, pattern, path);
  if (!found) return true;

  TraceLog(queue->env, 8, TRACE_AGENT, "TovPaldFile - setting szCurrentMsgFile to %ls", path);
  WStrCopyN(queue->szCurrentMsgFile, path, MAX_PATH);
  TraceLog(queue->env, 8, TRACE_AGENT, "TovController_GetControlMessage: Entering file mutex");
  host->LockFileMutex();
  NuvLUMMessage* queued = nullptr;
  bool ok = ReadLUMMessageFile(queue, host, path, &queued);
  host->UnlockFileMutex();
  TraceLog(queue->env, 8, TRACE_AGENT, "TovController_GetControlMessage: Left file mutex");

  if (ok) {
    // Copied now because ProcessMAPIEvent takes the message over, and the trace after it still
    // needs the type. Only without a store is the message deleted here.
    const int type = queued->type;
    queue->nCurrentEmailId = 0;
    ok = store && store->ProcessMAPIEvent(queued, &queue->nCurrentEmailId, out);
    if (!store) delete queued;
    if (!ok) {
      TraceLog(queue->env, 1, TRACE_AGENT, "TovController_GetControlMessage: conversion of %ls (type %d) failed", path,
               type);
    }
  }
  // A file that cannot be read or converted, or that yields no message, is deleted; otherwise the
  // next call could pick it again and hold up those behind it. In the last case the result is
  // still true.
  if (!ok || !*out) {
    TraceLog(queue->env, 3, TRACE_AGENT, "TovController_GetControlMessage: Deleting message %ls", path);
    queue->szCurrentMsgFile[0] = 0;
    DeleteQueued(host, path);
  }
  return ok;
}

bool SendComplete(TovQueueState* queue, TovPaldHost* host, TovPaldSendStore* store) {
  bool result;
  // No file name means the item was mail from the store, which finishes it itself.
  if (!queue->szCurrentMsgFile[0]) {
    result = store && store->HandleSentMessage();
  } else {
    TraceLog(queue->env, 8, TRACE_AGENT, "Tov - deleting file %ls", queue->szCurrentMsgFile);
    host->LockFileMutex();
    DeleteFileW(queue->szCurrentMsgFile);
    // Cleared along with the file, so that the next SendComplete does not take a store mail for
    // this file.
    queue->szCurrentMsgFile[0] = 0;
    host->UnlockFileMutex();
    // The result is the store's answer alone; without a store it is false although the file has
    // been dealt with.
    result = store && store->HandleSendComplete(queue->nCurrentEmailId, queue->nCurrentMsgType);
  }
  TraceLog(queue->env, 8, TRACE_AGENT, "Leaving SendComplete");
  return result;
}

void DeleteFilesByPattern(const WCHAR* pattern, int32_t* count, uint32_t* bytes) {
  WCHAR folder[MAX_PATH];
  PatternFolder(pattern, folder);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern, &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // Both totals are added to, not reset, so CleanOldLogs can sum its two patterns; the caller
    // must set them to zero first.
    ++*count;
    *bytes += data.nFileSizeLow;
    WCHAR path[MAX_PATH];
    if (FoundPath(folder, data, path)) DeleteFileW(path);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

namespace {

// The box text: the template with its one whole number and one
// floating-point conversion filled in; any other conversion is copied as
// written, so the template can never take an argument it was not given.
void FormatCleared(const WCHAR* format, int32_t count, double kilobytes, WCHAR* out, size_t out_chars) {
  // A UTF-16 unit needs at most three bytes in UTF-8, so a language text of 511 units takes at
  // most 1533 bytes and its terminator.
  char narrow[kBoxChars * 3];
  char text[kBoxChars * 3];
  if (!format || WideToUtf8(format, -1, nullptr) > static_cast<int>(sizeof(narrow))) format = u"";
  WideToUtf8(format, -1, narrow);
  size_t o = 0;
  for (const char* p = narrow; *p && o + 1 < sizeof(text);) {
    if (*p != '%') {
      text[o++] = *p++;
      continue;
    }
    const char* start = p++;
    while (*p && strchr("-+ 0#", *p)) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    char spec[16];
    // For "%.1f" the scan stops at the f with three characters behind it, so the length is 4 and
    // the copied piece is a complete format; 1536 bytes, passed as 1.5, print as "1.5".
    size_t spec_len = static_cast<size_t>(p - start) + 1;
    int n = 0;
    if ((*p == 'd' || *p == 'f') && spec_len < sizeof(spec)) {
      memcpy(spec, start, spec_len);
      spec[spec_len] = 0;
      n = *p == 'd' ? snprintf(text + o, sizeof(text) - o, spec, count)
                    : snprintf(text + o, sizeof(text) - o, spec, kilobytes);
      ++p;
    } else if (*p == '%') {
      n = snprintf(text + o, sizeof(text) - o, "%%");
      ++p;
    } else {
      // Copies from the percent sign up to the unknown letter, which the next pass adds as plain
      // text: "%5s" comes out unchanged. An overlong conversion and a lone percent sign at the end
      // also come here.
      n = snprintf(text + o, sizeof(text) - o, "%.*s", static_cast<int>(p - start), start);
    }
    // The function snprintf returns the length it wanted, not what fitted. At 1530 of 1536 bytes a
    // piece of 20 moves the position by 5 to 1535, which ends the loop with room for the
    // terminator.
    if (n > 0) o += static_cast<size_t>(n) < sizeof(text) - o ? static_cast<size_t>(n) : sizeof(text) - o - 1;
  }
  text[o] = 0;
  if (!Utf8ToWideBuffer(text, -1, out) || WStrLen(out) >= out_chars) out[0] = 0;
}

}  // namespace

void CleanOldLogs(const void* env, TovPaldHost* host) {
  int32_t count = 0;
  uint32_t bytes = 0;
  DeleteFilesByPattern(u"Tov*.old", &count, &bytes);
  DeleteFilesByPattern(u"Tov*.txt", &count, &bytes);
  WCHAR* format = host->LoadResourceString(IDS_LOG_FILES_CLEARED);
  // As large as the UTF-8 text inside FormatCleared, since conversion to UTF-16 never needs more
  // units than there were bytes. Without memory the logs are still deleted, just with no box.
  WCHAR* text = new (std::nothrow) WCHAR[kBoxChars * 3];
  if (text) {
    FormatCleared(format, count, bytes / 1024.0, text, kBoxChars * 3);
    host->ShowMessageBox(text, kInformationIcon);
  }
  delete[] text;
  delete[] format;
  TraceLog(env, 1, TRACE_AGENT, "PALD Version %s", kProductVersionText);
}
