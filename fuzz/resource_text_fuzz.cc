// The language library's resource text is a file on the device: the reader
// must refuse a broken one whole and answer every lookup of one it accepts
// from within its own buffers.
#include <stdlib.h>

#include <cstdint>

#include "platform/resources.h"

namespace {

void Visit(void* context, ResourceKind kind, uint32_t id) {
  HINSTANCE module = static_cast<HINSTANCE>(context);
  WCHAR buf[8];
  size_t n = 0;
  switch (kind) {
    case kResourceString: {
      const WCHAR* lent = nullptr;
      int len = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&lent), 0);
      for (int i = 0; i < len; ++i) buf[0] = lent[i];  // every unit must be readable
      LoadStringW(module, id, buf, 8);
      break;
    }
    case kResourceMenu: {
      const ResourceMenuEntry* e = PlatformResourceMenu(module, id, &n);
      for (size_t i = 0; e && i < n; ++i)
        for (const WCHAR* p = e[i].text; *p; ++p) buf[0] = *p;
      break;
    }
    case kResourceDialog: {
      const ResourceDialog* d = PlatformResourceDialog(module, id);
      if (!d) abort();
      for (size_t i = 0; i < d->control_count; ++i)
        for (const WCHAR* p = d->controls[i].text; *p; ++p) buf[0] = *p;
      break;
    }
    case kResourceIcon: {
      HICON icon = LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, 0);
      if (!icon || !DestroyIcon(icon)) abort();
      break;
    }
    case kResourceAccelerators:
      if (!LoadAcceleratorsW(module, MAKEINTRESOURCEW(id))) abort();
      break;
  }
  (void)buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char error[96];
  HINSTANCE module = PlatformResourceOpenText(reinterpret_cast<const char*>(data), size, error, sizeof(error));
  if (!module) return 0;
  PlatformResourceForEach(module, Visit, module);
  PlatformResourceClose(module);
  return 0;
}
