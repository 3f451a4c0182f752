// The writer of the outgoing message queue: one file per wire message in the
// folder "Kavro Mail\Messages" under the data folder, in its version-6 file
// form (NuvLUMMessage::Serialize through a NuvFileStream). Every process that
// queues a message (the controller, the mail store, the calendar
// synchroniser, the Inbox transport library) writes through here; only the
// controller reads and deletes (controller/outgoing_queue.h).
//
// File names: "tos" for a UserSetting (7), "tov" for every other type, then
// hexadecimal digits and ".tmp", reserved with GetTempFileNameW. A file
// appears whole or not at all: the message goes to "~" + that name (outside
// the readers' "to*" patterns), which is committed and renamed over the
// reserved empty file, and the folder is synced. A writer that dies midway
// leaves a "~" file and an empty reserved name behind; RemoveQueueLeftovers
// removes both (at the controller's start-up, and under the mutex before
// the reader picks a file: a writer holds the mutex from its name to its
// rename, so a "~" file seen under the mutex is a dead writer's).
//
// Every folder operation runs under the named mutex "Kavro Mail File Mutex",
// recursive for the thread that holds it, so a caller already inside it
// (the controller through TovPaldHost::LockFileMutex) may write.
// Threads: any thread; the last write time is process-wide.
#pragma once

#include "messages/message.h"
#include "platform/types.h"

extern const WCHAR kQueueFolderName[];  // "Kavro Mail\Messages"
extern const WCHAR kMailDataFolderName[];  // "Kavro Mail"
extern const WCHAR kFileMutexName[];    // "Kavro Mail File Mutex"

// The queue folder's device path (MAX_PATH units); false when it does not fit.
bool GetQueueFolderPath(WCHAR* path);

// Queues message. With wait_for_new_second, the write does not start within
// the same second of the UTC clock (the whole time, to the second) as the
// previous successful write of this process, so that files queued in an
// order keep that order by creation time. False (with a log line) when the
// name cannot be made or the file cannot be written; nothing is then left
// that a reader would take.
bool WriteLUMMessageFile(const void* env, NuvLUMMessage* message, bool wait_for_new_second);

// Removes what writers that died midway left in the queue folder: every
// "~*" file and, for each, its reserved name when that is still empty.
// Returns the number of "~" files removed.
int RemoveQueueLeftovers(const void* env);

// HKCU "\Software\Microsoft\Inbox\Settings" "SaveSent": true only for a
// 4-byte REG_DWORD other than 0. The mail store reads it when the server
// acknowledges a sent mail (moved to Sent Items, or deleted); it sits here,
// beside the queue, so that both the store and the controller reach it.
bool ReadSaveSentSetting(const void* env);

// The whole UTC second of the last successful write of this process (0:
// none yet). For tests of the wait.
int64_t QueueLastWriteSecond();
