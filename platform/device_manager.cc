/*
 * Keeps a table of up to sixteen loaded driver modules and routes opens, control calls and power
 * changes to the functions they export. RegisterDevice loads and initialises a driver and fills a
 * slot; DeviceManagerOpen finds the slot by name and wraps the driver's open context in a handle;
 * DeviceIoControl and the handle's close go through that wrapper. A slot number paired with a
 * generation tells an open handle whether its device is still the registered one. One mutex guards
 * the table, and it is released around driver calls other than the power functions. Power changes
 * act on this process directly and reach linked processes as one-byte frames.
 */
#include "platform/device_manager.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "platform/device_manager_control.h"
#include "platform/fork_guard.h"
#include "platform/handle_use.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/process_link.h"
#include "platform/wide_text.h"

namespace {

constexpr unsigned kDevices = 16;

// The generation outlives the registration: Deregister clears only live, and the next registration
// of the slot stores the old value plus one.
struct Device {
  bool live;
  unsigned generation;
  unsigned order;  // registration order, for power calls
  WCHAR name[8];   // "NUV1:"
  HMODULE module;
  DWORD context;   // what _Init returned
  PlatformDriverDeinit deinit;
  PlatformDriverOpen open;
  PlatformDriverClose close;
  PlatformDriverIoControl io_control;
  PlatformDriverPower power_down;
  PlatformDriverPower power_up;
};

// Refers to the device by slot and generation, not by pointer, because the slot may be refilled
// while the handle is open. If slot 3 was opened at generation 1 and is then registered again as
// 2, the mismatch marks this handle as stale.
struct OpenDevice {
  unsigned slot;
  unsigned generation;
  DWORD open_context;
  PlatformDriverClose close;
  PlatformDriverIoControl io_control;
};

// Guards g_devices and g_next_order. It is not recursive, so code that runs under it must not call
// back into functions here that lock it.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
PlatformForkGuard<&g_mutex> g_fork_guard;
Device g_devices[kDevices];
unsigned g_next_order = 0;

// Exactly three ASCII letters in either case; the fixed name buffers below rely on this length.
bool ValidPrefix(LPCWSTR prefix) {
  if (!prefix || WStrLen(prefix) != 3) return false;
  for (int i = 0; i < 3; ++i) {
    WCHAR c = WCharFoldAscii(prefix[i]);
    if (c < u'a' || c > u'z') return false;
  }
  return true;
}

// "<prefix>_<entry>" looked up in the module.
FARPROC Entry(HMODULE module, LPCWSTR prefix, const char* entry) {
  // Room for the 3 prefix letters, the underscore, up to 27 characters of the entry name and the
  // terminator, 32 units in all.
  WCHAR name[32];
  WStrCopyN(name, prefix, 4);
  WCHAR tail[28];
  WStrFromAscii(tail, entry, 28);
  WStrAppendN(name, u"_", 32);
  WStrAppendN(name, tail, 32);
  return GetProcAddressW(module, name);
}

// Copies the pointer's bytes to give it the driver function's type; a null lookup result stays
// null, so callers can test for a missing entry afterwards.
template <typename Fn>
Fn As(FARPROC p) {
  Fn f;
  memcpy(&f, &p, sizeof(f));
  return f;
}

// The slot of a live device named name; the caller holds the lock.
int FindDevice(LPCWSTR name) {
  for (unsigned i = 0; i < kDevices; ++i)
    if (g_devices[i].live && WStrICmp(g_devices[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

// A registration's object is its slot + 1 (the table takes no null object).
void* RegistrationObject(int slot) { return reinterpret_cast<void*>(static_cast<uintptr_t>(slot) + 1); }

// Runs when the registration handle closes, or directly when that handle could not be made. The
// slot is copied and marked free under the lock, since another registration may refill it once the
// lock is dropped. The library goes last because deinit is code inside it.
void Deregister(void* object) {
  unsigned slot = static_cast<unsigned>(reinterpret_cast<uintptr_t>(object) - 1);
  pthread_mutex_lock(&g_mutex);
  Device d = g_devices[slot];
  g_devices[slot].live = false;
  pthread_mutex_unlock(&g_mutex);
  if (d.deinit) d.deinit(d.context);
  FreeLibrary(d.module);
}

void CloseOpen(void* object) {
  OpenDevice* od = static_cast<OpenDevice*>(object);
  pthread_mutex_lock(&g_mutex);
  bool live = g_devices[od->slot].live && g_devices[od->slot].generation == od->generation;
  pthread_mutex_unlock(&g_mutex);
  // A device deregistered under an open handle has no driver to tell.
  if (live) od->close(od->open_context);
  delete od;
}

const PlatformHandleKind kRegistrationKind = {"device registration", Deregister, nullptr};
const PlatformHandleKind kOpenDeviceKind = {"device", CloseOpen, nullptr};

// The one-byte body is what SendPower sends: nonzero for up, zero for down. Frames of another size
// are ignored.
void OnPowerFrame(void*, pid_t, const uint8_t* body, size_t size) {
  if (size == 1) PlatformDevicePower(body[0] != 0);
}

}  // namespace

HANDLE RegisterDevice(LPCWSTR prefix, DWORD index, LPCWSTR library, DWORD context) {
  if (!ValidPrefix(prefix) || index > 9 || !library) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WCHAR name[8];
  WStrCopyN(name, prefix, 4);
  WCHAR digit[3] = {static_cast<WCHAR>(u'0' + index), u':', 0};
  WStrAppendN(name, digit, 8);
  // An early check that spares loading and initialising a driver for a name already in use. It
  // does not reserve the name, so the check is repeated before the slot is filled.
  pthread_mutex_lock(&g_mutex);
  bool taken = FindDevice(name) >= 0;
  pthread_mutex_unlock(&g_mutex);
  if (taken) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  HMODULE module = LoadLibraryW(library);
  if (!module) return nullptr;
  Device d = {};
  WStrCopyN(d.name, name, 8);
  d.module = module;
  PlatformDriverInit init = As<PlatformDriverInit>(Entry(module, prefix, "Init"));
  d.deinit = As<PlatformDriverDeinit>(Entry(module, prefix, "Deinit"));
  d.open = As<PlatformDriverOpen>(Entry(module, prefix, "Open"));
  d.close = As<PlatformDriverClose>(Entry(module, prefix, "Close"));
  d.io_control = As<PlatformDriverIoControl>(Entry(module, prefix, "IOControl"));
  d.power_down = As<PlatformDriverPower>(Entry(module, prefix, "PowerDown"));
  d.power_up = As<PlatformDriverPower>(Entry(module, prefix, "PowerUp"));
  // Deinit, PowerDown and PowerUp may be missing; their callers test for null.
  if (!init || !d.open || !d.close || !d.io_control) {
    FreeLibrary(module);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  d.context = init(context);
  // A zero context means the driver refused to start, so its Deinit is not called.
  if (d.context == 0) {
    FreeLibrary(module);
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  pthread_mutex_lock(&g_mutex);
  // Another thread may have taken the name while the driver was loading. -2 marks that case and
  // skips the slot search; -1 left after the search means the table is full.
  int slot = FindDevice(name) >= 0 ? -2 : -1;
  for (unsigned i = 0; slot == -1 && i < kDevices; ++i)
    if (!g_devices[i].live) slot = static_cast<int>(i);
  if (slot >= 0) {
    d.live = true;
    d.generation = g_devices[slot].generation + 1;
    d.order = g_next_order++;
    g_devices[slot] = d;
  }
  pthread_mutex_unlock(&g_mutex);
  if (slot < 0) {
    if (d.deinit) d.deinit(d.context);
    FreeLibrary(module);
    SetLastError(slot == -2 ? ERROR_ALREADY_EXISTS : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Power frames are the device tool's; a process without the link still
  // has its drivers, only suspend|resume from outside does not reach them.
  DWORD saved = GetLastError();
  PlatformDeviceListenForPower();
  SetLastError(saved);
  HANDLE h = PlatformHandleOpen(kRegistrationKind, RegistrationObject(slot));
  if (!h) Deregister(RegistrationObject(slot));
  return h;
}

BOOL DeregisterDevice(HANDLE registration) {
  return PlatformCloseHandleOfKind(registration, kRegistrationKind);
}

// Returns false, leaving the last error alone, when the name does not have the device form of
// three letters, a digit and a colon. True means only that the name was treated as a device: the
// open may still have failed, which shows as a null *handle.
bool DeviceManagerOpen(LPCWSTR name, DWORD access, DWORD share, HANDLE* handle) {
  *handle = nullptr;
  if (!name || WStrLen(name) != 5 || name[4] != u':' || name[3] < u'0' || name[3] > u'9') return false;
  WCHAR prefix[4] = {name[0], name[1], name[2], 0};
  if (!ValidPrefix(prefix)) return false;
  pthread_mutex_lock(&g_mutex);
  int slot = FindDevice(name);
  // A copy, so that the driver's open runs without the lock.
  Device d = slot >= 0 ? g_devices[slot] : Device{};
  pthread_mutex_unlock(&g_mutex);
  if (slot < 0) {
    SetLastError(ERROR_DEV_NOT_EXIST);
    return true;
  }
  DWORD open_context = d.open(d.context, access, share);
  if (open_context == 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return true;
  }
  OpenDevice* od = new (std::nothrow) OpenDevice{static_cast<unsigned>(slot), d.generation, open_context, d.close,
                                                 d.io_control};
  if (!od) {
    d.close(open_context);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
  }
  *handle = PlatformHandleOpen(kOpenDeviceKind, od);
  // Closes the driver's context as well as freeing the wrapper.
  if (!*handle) CloseOpen(od);
  return true;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* bytes_returned, void*) {
  PlatformHandleUse<OpenDevice> od(device, kOpenDeviceKind);
  if (!od) return FALSE;
  // A null buffer is accepted when its size is 0.
  if ((in_size && !in) || (out_size && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pthread_mutex_lock(&g_mutex);
  bool live = g_devices[od->slot].live && g_devices[od->slot].generation == od->generation;
  pthread_mutex_unlock(&g_mutex);
  if (!live) {
    SetLastError(ERROR_DEV_NOT_EXIST);
    return FALSE;
  }
  DWORD actual = 0;
  // Cleared so that a code found after the call can be told from one left by earlier work.
  SetLastError(ERROR_SUCCESS);
  BOOL ok = od->io_control(od->open_context, code, static_cast<BYTE*>(in), in_size, static_cast<BYTE*>(out),
                           out_size, &actual);
  // A reported count beyond the buffer fails the call even if the driver returned success: with
  // out_size 16 and actual 20, the caller gets FALSE and a count of 0.
  if (actual > out_size) {
    if (bytes_returned) *bytes_returned = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (bytes_returned) *bytes_returned = actual;
  // A driver that refuses without saying why still fails with a code.
  if (!ok && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
  return ok;
}

void PlatformDevicePower(bool up) {
  struct Call {
    PlatformDriverPower fn;
    DWORD context;
    unsigned order;
  } calls[kDevices];
  unsigned n = 0;
  pthread_mutex_lock(&g_mutex);
  for (unsigned i = 0; i < kDevices; ++i) {
    const Device& d = g_devices[i];
    PlatformDriverPower fn = up ? d.power_up : d.power_down;
    if (d.live && fn) calls[n++] = Call{fn, d.context, d.order};
  }
  // Power down in the reverse of registration, up in its order.
  for (unsigned i = 1; i < n; ++i)
    for (unsigned j = i; j > 0 && ((calls[j].order < calls[j - 1].order) == up); --j) {
      // Orders 0, 2, 1 become 0, 1, 2 for up and 2, 1, 0 for down.
      Call t = calls[j];
      calls[j] = calls[j - 1];
      calls[j - 1] = t;
    }
  // The lock stays held here, so a power function that registers, opens or controls a device
  // through this manager would deadlock.
  for (unsigned i = 0; i < n; ++i) calls[i].fn(calls[i].context);
  pthread_mutex_unlock(&g_mutex);
}

bool PlatformDeviceListenForPower() { return PlatformSetFrameHandler(kFramePower, OnPowerFrame, nullptr); }

namespace {

struct PowerAll {
  uint8_t body;
  int reached;
};

// Skips this process, which PlatformDevicePowerAll has already switched directly. The count covers
// frames sent successfully, not drivers that have finished their power call.
void SendPower(void* context, pid_t pid, const char*) {
  PowerAll* all = static_cast<PowerAll*>(context);
  if (pid != getpid() && PlatformSendFrame(pid, kFramePower, &all->body, 1)) ++all->reached;
}

}  // namespace

int PlatformDevicePowerAll(bool up) {
  PlatformDevicePower(up);
  PowerAll all{static_cast<uint8_t>(up ? 1 : 0), 0};
  PlatformForEachLinkedProcess(SendPower, &all);
  return all.reached;
}
