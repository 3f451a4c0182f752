// The event loop: KivBlock runs the platform context for a bounded slice.
//
// One run, in order:
//  1. Refresh the cached tick (KivNow); deadline = start + time-out.
//  2. Dispatch cycle: over the environment and its siblings, run posted
//     records (oldest first) and then timers that are due by the cached tick,
//     one record per step, until a pass over the ring runs nothing. A posted
//     record always runs before a due timer.
//  3. Refresh the tick. KivUnblock from a callback ends the run here.
//  4. From the second cycle on, once the deadline has passed: stop when this
//     cycle and the one before ran nothing, or at once with flags bit 0
//     (KivBlock's mode).
//  5. Network wait: the network module polls its sockets, for 0 ms with flags
//     bit 0, else up to the next timer or the deadline. Notifications it
//     raises are posted records that the next cycle runs. Refresh the tick
//     and go to 2.
// So KivBlock dispatches what is ready, polls without waiting, dispatches
// what the poll produced, and so on until the time-out has passed; a slice
// lasts the time-out plus one cycle and never sleeps in the network wait.
//
// Threads: the loop, the callbacks it runs and the network wait all run on
// the caller's thread; nothing is thread-safe. KivUnblock is meant for a
// callback that the loop runs; outside a running loop it does nothing.
//
// Memory: a record taken off the queue or the timer ring is idle and belongs
// to the callback that receives it: the callback may free it, post it or
// schedule it again, and its memory may be reused as soon as KivRecordFree
// returns. A record that is queued or scheduled must not be freed other than
// through KivRecordFree or KivCancelOwner; a record handed to a connection
// (KivTicSend) belongs to the connection until it is posted back.
#pragma once

#include <cstdint>

#include "transport/platform_context.h"

// A slice of timeout_ms: KivBlockEx with mode 1 and flags 1. 0, or 2007 for
// a time-out that is negative as a signed 32-bit number.
int KivBlock(KivEnvironment* env, uint32_t timeout_ms, bool* did_anything);
// forever: run until KivUnblock. flags bit 0: poll the network without
// waiting and stop as soon as the deadline has passed.
int KivBlockEx(KivEnvironment* env, uint32_t timeout_ms, bool forever, uint32_t mode, uint32_t flags,
               bool* did_anything);
// Asks a running loop to return after the current record. Returns 0.
int KivUnblock(KivEnvironment* env);
// The loop itself; returns whether any record ran.
bool KivBlockRun(KivEnvironment* env, uint32_t timeout_ms, bool forever, uint32_t flags);
// One dispatch cycle over the sibling ring; returns whether a return was
// requested. did_something tells whether any record ran.
bool KivDispatchAll(KivEnvironment* env, bool* did_something);
// The earliest due tick over the environment and its siblings, or the
// horizon (cached tick + 2,147,000 ms) when no timer is earlier.
uint32_t KivNextDue(const KivEnvironment* env);

constexpr uint32_t kKivBlockHorizonMs = 2147000;
