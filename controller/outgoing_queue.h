// The reader of the outgoing message queue and the housekeeping beside it.
// Messages the device originates outside the Outbox wait as files in "Kavro
// Mail\Messages" (written by WriteLUMMessageFile, messages/queue_file.h)
// until the server acknowledges them. The controller alone reads and
// deletes. The next message to send is, in order: Outbox mail; the oldest
// "tos*" file (user settings); the oldest "tov*" file. Oldest is by
// creation time; files of equal time go in name order. A file whose message
// is sent stays until its acknowledgement (SendComplete), so after a restart
// it is read and sent again; a file that cannot be read or yields nothing to
// send is deleted at once, so one bad file cannot block the queue.
//
// Every listing, read and delete runs between TovPaldHost::LockFileMutex and
// UnlockFileMutex ("Kavro Mail File Mutex", shared with the writers of other
// processes); the mutex is not held across a conversion.
// Threads: the controller's one thread; one TovQueueState per process.
#pragma once

#include <cstdint>

#include "interfaces/pald_host.h"
#include "interfaces/send_store.h"
#include "messages/message.h"
#include "messages/queue_file.h"  // ReadSaveSentSetting, beside the writer
#include "platform/types.h"

struct TovQueueState {
  const void* env = nullptr;
  WCHAR szCurrentMsgFile[MAX_PATH] = {};  // empty: Outbox mail or nothing is being sent
  int nCurrentMsgType = 0;
  int32_t nCurrentEmailId = 0;
};

// "Kavro Mail" and "Kavro Mail\Messages" under the data folder.
bool CreateDataFolders(const void* env);
// True when path is a directory afterwards.
bool EnsureDirectory(const WCHAR* path);

// Outbox mail, or (unless skip_files) any queued file.
bool TovController_CountSendMessages(TovQueueState* queue, TovPaldHost* host, TovPaldSendStore* store,
                                     bool skip_files);
// The oldest queued file matching pattern ("tos*", "tov*"); false, with path
// empty, when there is none.
bool TovController_GetControlFile(TovQueueState* queue, TovPaldHost* host, const WCHAR* pattern, WCHAR* path);
// The next message to send into *out (null with true: nothing to send).
bool TovController_GetControlMessage(TovQueueState* queue, TovPaldHost* host, TovPaldSendStore* store,
                                     NuvLUMMessage** out);
// One queued file's message into *out (the caller's); false when it cannot
// be opened, read whole or closed.
bool ReadLUMMessageFile(TovQueueState* queue, TovPaldHost* host, const WCHAR* path, NuvLUMMessage** out);
// The server acknowledged the message being sent: the mail store's result.
bool SendComplete(TovQueueState* queue, TovPaldHost* host, TovPaldSendStore* store);

// Deletes every file matching pattern; count and bytes grow by each match
// (also when its delete fails).
void DeleteFilesByPattern(const WCHAR* pattern, int32_t* count, uint32_t* bytes);
// Deletes the trace logs ("Tov*.old", "Tov*.txt" in the root) and says how
// many went (box 30312).
void CleanOldLogs(const void* env, TovPaldHost* host);
