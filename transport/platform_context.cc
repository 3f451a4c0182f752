/*
 * Keeps the records, timers and sibling links of an environment and runs one record at a time.
 * KivPost and KivScheduleTimer put a record in the posted or the timer ring; KivDispatchOne takes
 * it out and calls its callback, posted records before due timers. A record's state decides which
 * ring Unlink removes it from, so state and ring membership have to change together. The hub is
 * set up by an environment without a sibling and ended by the last one left in the ring.
 */
#include "transport/platform_context.h"

#include <cstdlib>
#include <cstring>

#include "foundation/hub.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "transport/ring.h"

int KivEnvironmentInit(KivEnvironment* env, KivEnvironment* sibling, uint32_t id) {
  std::memset(env, 0, sizeof *env);
  env->id = id;
  KivSiblingLink(env, sibling);
  if (!sibling) {
    int rc = HubInit(ResolveHub(env));
    if (rc != 0) {
      KivSiblingUnlink(env);
      return rc;
    }
    TraceSetDefaults(env);
  }
  env->wait_function = nullptr;
  env->network = nullptr;
  env->block_state = KIV_BLOCK_IDLE;
  env->use_count++;
  return 0;
}

void KivEnvironmentDeinit(KivEnvironment* env) {
  // Read before the unlink, which clears the links and would make any environment look standalone;
  // the hub would then end while siblings remain.
  bool standalone = KivEnvironmentIsStandalone(env);
  KivSiblingUnlink(env);
  if (standalone) {
    TraceClose(env);
    HubTerm(ResolveHub(env));
  }
  env->use_count--;
}

bool KivEnvironmentIsStandalone(const KivEnvironment* env) { return env->next_sibling == nullptr; }

void KivSiblingLink(KivEnvironment* env, KivEnvironment* sibling) {
  if (!sibling) {
    env->next_sibling = env->prev_sibling = nullptr;
    return;
  }
  // A standalone sibling has null links, so it first becomes a ring of one and the insertion below
  // needs no special case. With S alone, S points to itself; afterwards S and env are each other's
  // next and previous.
  if (!sibling->next_sibling) sibling->next_sibling = sibling->prev_sibling = sibling;
  env->next_sibling = sibling;
  env->prev_sibling = sibling->prev_sibling;
  sibling->prev_sibling->next_sibling = env;
  sibling->prev_sibling = env;
}

void KivSiblingUnlink(KivEnvironment* env) {
  KivEnvironment* next = env->next_sibling;
  if (!next) return;
  KivEnvironment* prev = env->prev_sibling;
  prev->next_sibling = next;
  next->prev_sibling = prev;
  // A ring of one is a standalone environment.
  if (next->next_sibling == next) next->next_sibling = next->prev_sibling = nullptr;
  env->next_sibling = env->prev_sibling = nullptr;
}

void KivSetModule(KivEnvironment* env, int index, void* module) {
  if (index >= 0 && index < kKivModuleSlots) env->modules[index] = module;
}

void* KivGetModule(const KivEnvironment* env, int index) {
  return index >= 0 && index < kKivModuleSlots ? env->modules[index] : nullptr;
}

void KivMailCloseSession(KivEnvironment* env) {
  TraceLog(env, 5, TRACE_EMAILPROTO, "KivMailCloseSession: Unsupported platform\n");
}

KivRecord* KivRecordNew(KivEnvironment* env) {
  KivRecord* record = static_cast<KivRecord*>(std::malloc(sizeof(KivRecord)));
  if (record) KivRecordInit(env, record);
  return record;
}

void KivRecordInit(KivEnvironment*, KivRecord* record) {
  std::memset(record, 0, sizeof *record);
  // Needed after the memset: zero is KIV_RECORD_SCHEDULED, with which Unlink would try to take the
  // record out of the timer ring and KivPost would refuse it.
  record->state = KIV_RECORD_IDLE;
  record->callback = KivRecordDefaultCallback;
}

int KivRecordDefaultCallback(KivEnvironment* env, KivRecord* record) {
  KivRecordFree(env, record);
  return 0;
}

namespace {

// Takes a record out of whichever list of the environment its state names
// and makes it idle.
void Unlink(KivEnvironment* env, KivRecord* record) {
  if (record->state == KIV_RECORD_QUEUED)
    RingRemove(&env->posted, record);
  else if (record->state == KIV_RECORD_SCHEDULED)
    RingRemove(&env->timers, record);
  record->state = KIV_RECORD_IDLE;
}

// Frees every record of one list whose owner matches.
void FreeOwned(KivEnvironment* env, KivRecord** head, const void* owner) {
  KivRecord* r = *head;
  while (r) {
    KivRecord* next = r->next;
    // Worked out before the free, because freeing the head moves *head on to next. With A and B
    // queued and A freed, a later test would find next == *head and stop before B.
    bool last = next == *head;
    if (r->owner == owner) {
      KivRecordFree(env, r);
      if (!*head) return;
    }
    if (last) return;
    r = next;
  }
}

int RunRecord(KivEnvironment* env, KivRecord* record) {
  int rc = record->callback ? record->callback(env, record) : KivRecordDefaultCallback(env, record);
  LogErrorText(env, rc);
  return rc;
}

}  // namespace

void KivRecordFree(KivEnvironment* env, KivRecord* record) {
  if (!record) return;
  Unlink(env, record);
  std::free(record->data);
  std::free(record);
}

int KivRecordReserve(KivEnvironment*, KivRecord* record, int32_t size) {
  // Room counts from base_offset: capacity 100 with base_offset 40 leaves 60, so size 64 needs a
  // new buffer, which starts again at base_offset 0.
  if (record->data && record->capacity - record->base_offset >= size) return 0;
  // A size of 0 still asks for one byte, so that null means failure; a negative size takes the
  // out-of-memory path. No field has changed by then.
  uint8_t* data = size < 0 ? nullptr : static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (!data) return ReportError(KIV_E_NO_MEMORY);
  if (record->data) {
    // The unread bytes keep their offsets; a smaller buffer keeps what fits.
    if (record->end_offset > size) record->end_offset = size;
    if (record->read_offset > record->end_offset) record->read_offset = record->end_offset;
    if (record->read_offset < 0) record->read_offset = 0;
    if (record->end_offset > record->read_offset)
      std::memcpy(data + record->read_offset, record->data + record->read_offset,
                  static_cast<size_t>(record->end_offset - record->read_offset));
    std::free(record->data);
  } else {
    record->read_offset = 0;
    record->end_offset = 0;
  }
  record->data = data;
  record->base_offset = 0;
  record->capacity = size;
  return 0;
}

void KivPost(KivEnvironment* env, KivRecord* record) {
  if (record->state != KIV_RECORD_IDLE) {
    TraceLog(env, 2, TRACE_JORV_SCHED, "KivPost: record is already %s; not posted again\n",
             record->state == KIV_RECORD_QUEUED ? "queued" : "scheduled");
    return;
  }
  RingAppend(&env->posted, record);
  record->state = KIV_RECORD_QUEUED;
}

void KivScheduleTimer(KivEnvironment* env, KivRecord* record, uint32_t ms) {
  if (record->state == KIV_RECORD_QUEUED) {
    TraceLog(env, 2, TRACE_JORV_SCHED, "KivScheduleTimer: record is queued; not scheduled\n");
    return;
  }
  // Taken out before due_tick changes, since the ring is ordered by it.
  if (record->state == KIV_RECORD_SCHEDULED) Unlink(env, record);
  // Counts from the cached tick, not the clock: with 5000 cached, 200 ms gives 5200 however long
  // the running callback has taken.
  record->due_tick = KivNow(env) + ms;
  // Finds the first timer due strictly later, so equal ticks are passed over. With 100, 200 and
  // 200 waiting, a new 200 goes behind both and a 150 goes before the first 200.
  KivRecord* at =
      RingFind(env->timers, [record](const KivRecord* r) { return TickAfter(r->due_tick, record->due_tick); });
  RingInsertBefore(&env->timers, at, record);
  record->state = KIV_RECORD_SCHEDULED;
}

// Only unlinks: the record stays allocated, and the caller has to free or reuse it. A queued
// record stays queued.
void KivCancelTimer(KivEnvironment* env, KivRecord* record) {
  if (record->state == KIV_RECORD_SCHEDULED) Unlink(env, record);
}

void KivCancelOwner(KivEnvironment* env, const void* owner) {
  if (!owner) return;
  FreeOwned(env, &env->posted, owner);
  FreeOwned(env, &env->timers, owner);
}

// The ring is ordered, so the first timer is enough. Posted records are not considered.
bool KivEnvironmentNextDue(const KivEnvironment* env, uint32_t* due_tick) {
  if (!env->timers) return false;
  *due_tick = env->timers->due_tick;
  return true;
}

uint32_t KivNow(const KivEnvironment* env) { return GetHub(env)->cached_tick; }

bool KivDispatchOne(KivEnvironment* env, bool* did_something) {
  *did_something = false;
  if (KivRecord* record = env->posted) {
    // Unlinked first, so the callback gets an idle record that it can free, post or schedule
    // again.
    Unlink(env, record);
    RunRecord(env, record);
    *did_something = true;
  } else if (KivRecord* timer = env->timers; timer && !TickBefore(KivNow(env), timer->due_tick)) {
    Unlink(env, timer);
    RunRecord(env, timer);
    *did_something = true;
  }
  // Read after the callback, so a return requested during this step already shows in the result.
  return env->block_state == KIV_BLOCK_RETURN;
}
