/*
 * Hands out malloc blocks with a header in front, grouped so that one free releases a parent and
 * everything chained to it. The magic in the header tells parents from chained buffers, and the
 * chained ones hang in a single list off their parent, guarded by one mutex. Atomics beside it
 * hold the number of live blocks, the balance of initialise calls and the results and failures
 * that the test controls script.
 */
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>

namespace {

constexpr uint32_t kParentMagic = 0x4D415042;   // "BPAM"
constexpr uint32_t kChainedMagic = 0x4D41504D;  // "MPAM"
constexpr uint32_t kFreedMagic = 0xDEADBEEF;

// Each buffer is preceded by its header; the payload stays 16-byte aligned.
struct alignas(16) Block {
  uint32_t magic;
  Block* parent;  // chained buffers: the parent that frees them
  Block* next;    // parents: first chained buffer; chained: the next one
};

pthread_mutex_t g_chain_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<size_t> g_live{0};
std::atomic<int> g_fail_after{-1};
std::atomic<HRESULT> g_init_result{S_OK};
std::atomic<int> g_init_count{0};

Block* HeaderOf(void* buffer) { return static_cast<Block*>(buffer) - 1; }

Block* NewBlock(ULONG size, uint32_t magic) {
  // The exchange loop leaves in n the value this call took, even when threads race. Set to 2, two
  // calls take 2 and 1 and succeed, the third takes 0 and fails, and the counter then rests at -1,
  // which fails nothing.
  int n = g_fail_after.load();
  while (n >= 0 && !g_fail_after.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 0) return nullptr;
  Block* b = static_cast<Block*>(malloc(sizeof(Block) + size));
  if (!b) return nullptr;
  b->magic = magic;
  b->parent = nullptr;
  b->next = nullptr;
  ++g_live;
  return b;
}

void FreeBlock(Block* b) {
  b->magic = kFreedMagic;
  free(b);
  --g_live;
}

}  // namespace

HRESULT MAPIInitialize(void* /*init*/) {
  HRESULT hr = g_init_result.load();
  // Only a successful call counts, so a scripted failure needs no MAPIUninitialize.
  if (SUCCEEDED(hr)) ++g_init_count;
  return hr;
}

void MAPIUninitialize() {
  if (g_init_count > 0) --g_init_count;
}

SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
  if (!buffer) return MAPI_E_INVALID_PARAMETER;
  *buffer = nullptr;
  Block* b = NewBlock(size, kParentMagic);
  if (!b) return MAPI_E_NOT_ENOUGH_MEMORY;
  *buffer = b + 1;
  return S_OK;
}

SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer) {
  if (!buffer) return MAPI_E_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!parent) return MAPI_E_INVALID_PARAMETER;
  Block* p = HeaderOf(parent);
  // A chained buffer stands in for its parent, so the list stays one level deep and freeing the
  // parent reaches every block.
  if (p->magic == kChainedMagic) p = p->parent;
  if (p->magic != kParentMagic) return MAPI_E_INVALID_PARAMETER;
  Block* b = NewBlock(size, kChainedMagic);
  if (!b) return MAPI_E_NOT_ENOUGH_MEMORY;
  pthread_mutex_lock(&g_chain_mutex);
  b->parent = p;
  b->next = p->next;
  p->next = b;
  pthread_mutex_unlock(&g_chain_mutex);
  *buffer = b + 1;
  return S_OK;
}

ULONG MAPIFreeBuffer(void* buffer) {
  if (!buffer) return S_OK;
  Block* p = HeaderOf(buffer);
  if (p->magic != kParentMagic) return S_OK;  // chained: goes with its parent
  pthread_mutex_lock(&g_chain_mutex);
  Block* chain = p->next;
  p->next = nullptr;
  pthread_mutex_unlock(&g_chain_mutex);
  while (chain) {
    Block* next = chain->next;
    FreeBlock(chain);
    chain = next;
  }
  FreeBlock(p);
  return S_OK;
}

size_t MAPIBufferLiveCount() { return g_live.load(); }
void PlatformSetMapiInitializeResult(HRESULT result) { g_init_result = result; }
void PlatformFailMapiAllocationAfter(int n) { g_fail_after = n; }
int PlatformMapiInitializeCount() { return g_init_count.load(); }
