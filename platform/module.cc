/*
 * Keeps a fixed table of dlopen libraries and hands out numeric handles that name a table slot. A
 * load maps the name to a host file, sends resource texts to the resource code and gives the rest
 * to dlopen, then finds or fills a slot. Later calls decode the handle back to its slot under
 * g_mutex, which guards the whole table. The loader's open and close calls run outside that lock,
 * because a library's constructors and destructors may call back into these functions.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/device_fs.h"
#include "platform/fork_guard.h"
#include "platform/last_error.h"
#include "platform/resources.h"
#include "platform/wide_text.h"

namespace {

// Must fit the eight slot bits of a handle; a larger table needs new shifts and masks in Encode
// and Decode.
constexpr unsigned kModules = 256;
constexpr uintptr_t kModuleTag = 0x20000000u;

struct Module {
  void* dl;
  unsigned uses;  // LoadLibraryW calls not yet freed
  // Raised each time the slot is filled, so a handle kept from the previous library no longer
  // decodes.
  unsigned generation;
  WCHAR device_path[MAX_PATH];
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
PlatformForkGuard<&g_mutex> g_fork_guard;
Module g_modules[kModules];

// An even number (kernel handles are odd, platform/handle.h): the tag, the
// slot's generation and the slot.
HMODULE Encode(unsigned slot) {
  // Slot 3 at generation 1 gives 0x20000000 | 0x200 | 6 = 0x20000206.
  uintptr_t v = kModuleTag | (static_cast<uintptr_t>(g_modules[slot].generation & 0xFFFF) << 9) | (slot << 1);
  return reinterpret_cast<HMODULE>(v);
}

// The slot of a loaded module; the caller holds the lock.
int Decode(HMODULE module) {
  uintptr_t v = reinterpret_cast<uintptr_t>(module);
  // Clears bits 1 to 24, the generation and slot; what remains must be exactly the tag, so odd
  // numbers fail too.
  if ((v & ~static_cast<uintptr_t>(0x1FFFFFE)) != kModuleTag) return -1;
  unsigned slot = static_cast<unsigned>((v >> 1) & 0xFF);
  if (slot >= kModules || g_modules[slot].uses == 0) return -1;
  if (((v >> 9) & 0xFFFF) != (g_modules[slot].generation & 0xFFFF)) return -1;
  return static_cast<int>(slot);
}

bool IsBareName(LPCWSTR path) {
  for (const WCHAR* p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/') return false;
  return true;
}

// The device path to load: a bare name lives in "\Windows".
bool DevicePathOf(LPCWSTR name, WCHAR* out, size_t size) {
  // The appends below need a terminated string to start from.
  out[0] = 0;
  if (IsBareName(name) && !WStrAppendN(out, u"\\Windows\\", size)) return false;
  return WStrAppendN(out, name, size);
}

// A resource-only library (the language library) is a resource text here.
bool IsResourceText(const char* host) {
  FILE* f = fopen(host, "rbe");
  if (!f) return false;
  size_t magic = strlen(kResourceTextMagic);
  char head[16] = {};
  // A file shorter than the magic gives a smaller n and so is no resource text.
  size_t n = magic < sizeof(head) ? fread(head, 1, magic, f) : 0;
  fclose(f);
  return n == magic && memcmp(head, kResourceTextMagic, n) == 0;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WCHAR device_path[MAX_PATH];
  if (!DevicePathOf(name, device_path, MAX_PATH)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  char host[kHostPathMax];
  if (!MapDevicePathW(device_path, host, sizeof(host))) return nullptr;
  struct stat st;
  if (stat(host, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Tested before dlopen, which would reject a text file as a bad module.
  if (IsResourceText(host)) return PlatformResourceOpen(device_path);
  // RTLD_NOW makes unresolved functions fail here instead of at their first call.
  void* dl = dlopen(host, RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* why = dlerror();
    fprintf(stderr, "LoadLibraryW: %s\n", why ? why : host);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  pthread_mutex_lock(&g_mutex);
  int free_slot = -1;
  // The scan goes on past a free slot, since the same library may sit in a later one.
  for (unsigned i = 0; i < kModules; ++i) {
    if (g_modules[i].uses && g_modules[i].dl == dl) {
      ++g_modules[i].uses;
      HMODULE h = Encode(i);
      pthread_mutex_unlock(&g_mutex);
      dlclose(dl);  // the module holds one loader reference per slot
      return h;
    }
    if (!g_modules[i].uses && free_slot < 0) free_slot = static_cast<int>(i);
  }
  if (free_slot < 0) {
    pthread_mutex_unlock(&g_mutex);
    dlclose(dl);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Module& m = g_modules[free_slot];
  m.dl = dl;
  m.uses = 1;
  ++m.generation;
  WStrCopyN(m.device_path, device_path, MAX_PATH);
  HMODULE h = Encode(static_cast<unsigned>(free_slot));
  pthread_mutex_unlock(&g_mutex);
  return h;
}

FARPROC GetProcAddressW(HMODULE module, LPCWSTR name) {
  if (!name || reinterpret_cast<uintptr_t>(name) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  char narrow[256];
  if (WStrLen(name) >= sizeof(narrow)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  WStrToAscii(narrow, name, sizeof(narrow));
  pthread_mutex_lock(&g_mutex);
  int slot = Decode(module);
  void* dl = slot >= 0 ? g_modules[slot].dl : nullptr;
  // Looked up under the lock, so a concurrent FreeLibrary can't drop the last use midway. The
  // returned address stays good only while the caller keeps its use.
  void* sym = dl ? dlsym(dl, narrow) : nullptr;
  pthread_mutex_unlock(&g_mutex);
  if (!dl) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  FARPROC proc;
  // Copies the bits because C++ doesn't guarantee a cast from an object pointer to a function
  // pointer.
  memcpy(&proc, &sym, sizeof(proc));
  return proc;
}

BOOL FreeLibrary(HMODULE module) {
  pthread_mutex_lock(&g_mutex);
  int slot = Decode(module);
  if (slot < 0) {
    pthread_mutex_unlock(&g_mutex);
    if (PlatformResourceIsModule(module)) return PlatformResourceClose(module);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  void* dl = nullptr;
  // At zero uses the slot is free and its handles stop decoding, before the library itself is
  // closed.
  if (--g_modules[slot].uses == 0) {
    dl = g_modules[slot].dl;
    g_modules[slot].dl = nullptr;
  }
  pthread_mutex_unlock(&g_mutex);
  if (dl) dlclose(dl);
  return TRUE;
}

bool ModuleDevicePath(HMODULE module, WCHAR* out, size_t size) {
  pthread_mutex_lock(&g_mutex);
  int slot = Decode(module);
  // Copied under the lock, as a freed slot's path may be overwritten by the next load.
  bool ok = slot >= 0 && WStrCopyN(out, g_modules[slot].device_path, size);
  pthread_mutex_unlock(&g_mutex);
  if (!ok) SetLastError(slot < 0 ? ERROR_INVALID_HANDLE : ERROR_INSUFFICIENT_BUFFER);
  return ok;
}
