// The platform context under the transport: a single-threaded reactor.
//
// A KivEnvironment holds a queue of posted records, a ring of timers ordered
// by due tick, the network module's wait function and object, and twenty
// module slots. Everything the layer schedules is a KivRecord, a small fixed
// record with a callback; the event loop (transport/event_loop.h, which
// carries the note on one iteration and on reuse of a record's memory) runs
// posted records and due timers by calling their callbacks.
//
// Ownership: whoever's callback receives a record owns it from then on and
// frees it (KivRecordFree) or posts or schedules it again. A record is in at
// most one list, and its state says which. Records and their data buffers
// come from malloc and go back through free.
//
// Threads: none. One thread makes every call; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct KivEnvironment;
struct KivRecord;

// Runs a record; returns 0 or a status that the dispatcher logs.
typedef int (*KivRecordCallback)(KivEnvironment* env, KivRecord* record);
// Waits up to wait_ms for network activity; returns 0 or the first failure.
typedef int (*KivWaitFunction)(KivEnvironment* env, uint32_t wait_ms);

constexpr int kKivModuleSlots = 20;

enum KivRecordState : uint32_t {
  KIV_RECORD_SCHEDULED = 0,  // in the timer ring
  KIV_RECORD_QUEUED = 1,     // in the posted queue
  KIV_RECORD_IDLE = 2,       // in no list of the environment
};

enum KivBlockState : uint32_t {
  KIV_BLOCK_IDLE = 0,
  KIV_BLOCK_RUNNING = 1,  // the mode KivBlock gives
  KIV_BLOCK_RETURN = 4,   // KivUnblock asked the running loop to return
};

// Caller-allocated; KivEnvironmentInit fills it.
struct KivEnvironment {
  uint32_t id;
  int32_t use_count;
  KivRecord* posted;  // first of a circular list; first->prev is the last
  KivRecord* timers;  // earliest due first, circular
  KivEnvironment* next_sibling;
  KivEnvironment* prev_sibling;
  KivWaitFunction wait_function;  // null: no network
  void* network;
  void* modules[kKivModuleSlots];  // indexed by TraceCategory
  uint32_t block_state;
  uint32_t block_outputs[3];
};

struct KivRecord {
  KivRecord* next;
  KivRecord* prev;
  uint32_t state;  // KivRecordState
  void* owner;     // what KivCancelOwner matches on
  uint8_t* data;   // owned by the record, or null
  int32_t base_offset;
  int32_t capacity;
  int32_t read_offset;  // next byte to consume
  int32_t end_offset;   // end of the valid bytes
  uint32_t code;        // event or notification code
  uintptr_t extra;      // a second word for the code's receiver (wide enough for a pointer)
  uint32_t spare[3];
  uint32_t status;
  uint32_t due_tick;
  KivRecordCallback callback;
  void* user_context;
};

// Environment.
// 0, or HubInit's failure for a program's first environment (sibling null).
int KivEnvironmentInit(KivEnvironment* env, KivEnvironment* sibling, uint32_t id);
// Records still queued are not freed: their owners cancel them first.
void KivEnvironmentDeinit(KivEnvironment* env);
bool KivEnvironmentIsStandalone(const KivEnvironment* env);
void KivSiblingLink(KivEnvironment* env, KivEnvironment* sibling);
void KivSiblingUnlink(KivEnvironment* env);
// Index 0 to 19; others are ignored (Get returns null).
void KivSetModule(KivEnvironment* env, int index, void* module);
void* KivGetModule(const KivEnvironment* env, int index);
void KivMailCloseSession(KivEnvironment* env);

// Records.
// Null when memory runs out; the caller reports 2006.
KivRecord* KivRecordNew(KivEnvironment* env);
void KivRecordInit(KivEnvironment* env, KivRecord* record);
int KivRecordDefaultCallback(KivEnvironment* env, KivRecord* record);
// Unlinks the record from this environment's lists, frees its data and it.
void KivRecordFree(KivEnvironment* env, KivRecord* record);
// Makes the data buffer hold size bytes, keeping the unread bytes at their
// offsets. 0, or 2006 with the record unchanged.
int KivRecordReserve(KivEnvironment* env, KivRecord* record, int32_t size);
// Appends an idle record to the posted queue. A record already queued or
// scheduled is left where it is (with a log line): it is never linked twice.
void KivPost(KivEnvironment* env, KivRecord* record);
// Due at KivNow + ms; a scheduled record moves. Equal due ticks run in the
// order scheduled. A queued record is left alone (with a log line).
void KivScheduleTimer(KivEnvironment* env, KivRecord* record, uint32_t ms);
void KivCancelTimer(KivEnvironment* env, KivRecord* record);
// Frees every queued, then every scheduled record of this owner; a null
// owner does nothing. None of their callbacks runs.
void KivCancelOwner(KivEnvironment* env, const void* owner);
bool KivEnvironmentNextDue(const KivEnvironment* env, uint32_t* due_tick);
// The cached tick of TheHub, refreshed by the event loop.
uint32_t KivNow(const KivEnvironment* env);

// One dispatch step: runs the first posted record, else the first timer that
// is due by the cached tick. did_something tells whether one ran. Returns
// whether a return was requested (block state 4).
bool KivDispatchOne(KivEnvironment* env, bool* did_something);
