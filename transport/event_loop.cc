/*
 * Alternates dispatch of posted records and due timers with network waits until the slice is over.
 * KivBlock and KivBlockEx lead into KivBlockRun, which calls KivDispatchAll, then asks KivNextDue
 * how long the wait function may take. The shared control is block_state: KivBlockEx sets it
 * before the loop and returns it to idle afterwards, and KivUnblock changes it from a callback in
 * between. Time is a cached tick, so the loop refreshes it after dispatching and after waiting,
 * before it compares anything with the deadline.
 */
#include "transport/event_loop.h"

#include "foundation/hub.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"

int KivBlock(KivEnvironment* env, uint32_t timeout_ms, bool* did_anything) {
  TraceLog(env, 6, TRACE_JORV_SCHED, "Block: begin   (%dms)\n", static_cast<int>(timeout_ms));
  return KivBlockEx(env, timeout_ms, false, KIV_BLOCK_RUNNING, 1, did_anything);
}

int KivBlockEx(KivEnvironment* env, uint32_t timeout_ms, bool forever, uint32_t mode, uint32_t flags,
               bool* did_anything) {
  if (did_anything) *did_anything = false;
  // Values from 0x80000000 up are refused before block_state is touched, so a bad call leaves the
  // environment's state as it was.
  if (static_cast<int32_t>(timeout_ms) < 0) {
    TraceLog(env, 1, TRACE_JORV_SCHED,
             "KivBlock called with a 'negative' timeout (0x%08x); this is a parameter error.\n", timeout_ms);
    return ReportError(KIV_E_PARAMETER);
  }
  env->block_state = mode;
  bool any = KivBlockRun(env, timeout_ms, forever, flags);
  if (did_anything) *did_anything = any;
  env->block_state = KIV_BLOCK_IDLE;
  for (uint32_t& output : env->block_outputs) output = 0;
  return 0;
}

int KivUnblock(KivEnvironment* env) {
  if (env->block_state != KIV_BLOCK_IDLE) env->block_state = KIV_BLOCK_RETURN;
  return 0;
}

bool KivDispatchAll(KivEnvironment* env, bool* did_something) {
  *did_something = false;
  bool return_requested = false;
  bool pass_did_something;
  // The whole ring is walked again after a pass that ran something, because a record run for a
  // later sibling may have posted work to an earlier one.
  do {
    pass_did_something = false;
    KivEnvironment* current = env;
    do {
      bool ran;
      do {
        return_requested = KivDispatchOne(current, &ran);
        if (ran) pass_did_something = true;
      } while (ran && !return_requested);
      current = current->next_sibling;
    } while (!return_requested && current && current != env);
    if (pass_did_something) *did_something = true;
  } while (pass_did_something && !return_requested);
  return return_requested;
}

uint32_t KivNextDue(const KivEnvironment* env) {
  uint32_t next = KivNow(env) + kKivBlockHorizonMs;
  const KivEnvironment* current = env;
  do {
    uint32_t due;
    if (KivEnvironmentNextDue(current, &due) && TickBefore(due, next)) next = due;
    current = current->next_sibling;
  } while (current && current != env);
  return next;
}

bool KivBlockRun(KivEnvironment* env, uint32_t timeout_ms, bool forever, uint32_t flags) {
  TheHub* hub = GetHub(env);
  HubUpdateTick(hub);
  const uint32_t start = KivNow(env);
  const uint32_t deadline = start + timeout_ms;
  bool this_cycle = false;
  bool previous_cycle = false;
  bool did_anything = false;
  bool first_cycle_done = false;
  for (;;) {
    previous_cycle = this_cycle;
    KivDispatchAll(env, &this_cycle);
    did_anything |= this_cycle;
    HubUpdateTick(hub);
    uint32_t now = KivNow(env);
    if (env->block_state == KIV_BLOCK_RETURN) {
      TraceLog(env, 6, TRACE_JORV_SCHED, "Block: unblock (took:%dms)\n", static_cast<int>(now - start));
      return did_anything;
    }
    bool time_left = TickBefore(now, deadline);
    // With a time-out of 0 and flags 1, the first cycle cannot stop here, so the network is polled
    // once and the second cycle dispatches what that raised before returning.
    if (first_cycle_done && !forever && !time_left && ((!this_cycle && !previous_cycle) || (flags & 1))) {
      TraceLog(env, 6, TRACE_JORV_SCHED, "Block: timeout (%+dms)\n", static_cast<int>(now - deadline));
      return did_anything;
    }
    TraceLog(env, 9, TRACE_JORV_SCHED,
             "Block continuing because: fDidSomething (%d) fDidSomethingLastTime (%d) TimeLeft (%d)\n",
             this_cycle ? 1 : 0, previous_cycle ? 1 : 0, time_left ? 1 : 0);
    uint32_t next = KivNextDue(env);
    if (!forever && TickBefore(deadline, next)) next = deadline;
    uint32_t wait = next - now;
    // A timer already overdue gives a wrapped difference: next 990 and now 1000 make 0xFFFFFFF6,
    // negative when signed, so the wait becomes 0.
    if (static_cast<int32_t>(wait) < 0) wait = 0;
    first_cycle_done = true;
    if (env->wait_function) env->wait_function(env, (flags & 1) ? 0 : wait);
    HubUpdateTick(hub);
  }
}
