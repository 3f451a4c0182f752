// One use of a handle's object for the length of a call: acquired from the
// handle table on construction (null, with ERROR_INVALID_HANDLE, when the
// handle is not open or of another kind) and released on destruction, so a
// CloseHandle from another thread meanwhile closes the object only after.
#pragma once

#include "platform/handle.h"

template <typename T>
class PlatformHandleUse {
 public:
  PlatformHandleUse(HANDLE handle, const PlatformHandleKind& kind)
      : handle_(handle), object_(static_cast<T*>(PlatformHandleAcquire(handle, kind))) {}
  ~PlatformHandleUse() {
    if (object_) PlatformHandleRelease(handle_);
  }
  PlatformHandleUse(const PlatformHandleUse&) = delete;
  PlatformHandleUse& operator=(const PlatformHandleUse&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  HANDLE handle_;
  T* object_;
};

// Closes a handle only when it is of that kind (FindClose, DeregisterDevice).
inline BOOL PlatformCloseHandleOfKind(HANDLE handle, const PlatformHandleKind& kind) {
  if (!PlatformHandleAcquire(handle, kind)) return FALSE;
  PlatformHandleRelease(handle);
  return CloseHandle(handle);
}
