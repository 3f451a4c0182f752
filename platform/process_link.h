// Frames between the processes of one device. Each process that uses the
// link binds the Unix-domain socket <root>/run/<pid>.sock (folder 0700; a
// peer of another uid is refused) and reads it on one listener thread of
// its own, started on first use. A frame carries a kind byte and a body; the
// listener hands each frame to the handler registered for its kind. Window
// messages, replies to sent messages, "store changed" notices of the message
// store, power notices to drivers and UI model changes all travel this way.
//
// Threads: any thread may send; handlers run on the listener thread and must
// not block (queue the work and wake its owner instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/types.h"

enum PlatformFrameKind : uint8_t {
  kFrameWindowPost = 1,    // a posted window message
  kFrameWindowSend = 2,    // a sent window message, waiting for its reply
  kFrameWindowReply = 3,   // the reply to a sent message
  kFrameStoreChanged = 4,  // the message store has new journal rows
  kFramePower = 5,         // suspend or resume, for the drivers of a process
  kFrameUiModel = 6,       // a UI model (dialog, menu, notification) was changed from outside
  kFrameKindCount = 16,
};

// Largest body of one frame.
constexpr size_t kFrameMaxBody = 64 * 1024;

typedef void (*PlatformFrameHandler)(void* context, pid_t from, const uint8_t* body, size_t size);

// Installs the handler of a kind (null removes it) and makes sure this
// process's socket is bound and its listener runs. False with the last error
// set when the socket cannot be bound (a root whose socket path does not fit
// is refused with a clear log line).
bool PlatformSetFrameHandler(PlatformFrameKind kind, PlatformFrameHandler handler, void* context);
// Sends one frame to the process pid (which may be this one). False with the
// last error set when the process has no socket, is not alive or the body is
// too large. Passes the "frame.send" crash step.
bool PlatformSendFrame(pid_t pid, PlatformFrameKind kind, const void* body, size_t size);

// Calls fn for each <pid>.sock in <root>/run (this process's own too, and
// those dead processes left behind), with the pid and the socket's file name.
void PlatformForEachLinkedProcess(void (*fn)(void* context, pid_t pid, const char* name), void* context);

// Process identity: a pid alone can be reused, so the platform names a
// process by its pid and its start time (clock ticks since boot, from
// /proc/<pid>/stat). 0 when the process is not there.
uint64_t PlatformProcessStartTime(pid_t pid);
// True while pid still names the process that started at start_time.
bool PlatformProcessAlive(pid_t pid, uint64_t start_time);
