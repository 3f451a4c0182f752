/*
 * Opens and closes the language library and copies its strings into heap buffers; a null library
 * is answered here, without a platform call, so callers may go on after a failed load.
 */
#include "controller/language.h"

#include <new>

#include "foundation/system.h"
#include "platform/resources.h"

HINSTANCE LoadLanguageLibrary() {
  WCHAR path[kPathChars];
  if (!GetInstallFilePath(path, u"tovlang.dll")) return nullptr;
  return PlatformResourceOpen(path);
}

void FreeLanguageLibrary(HINSTANCE library) {
  if (library) PlatformResourceClose(library);
}

WCHAR* LoadLanguageString(HINSTANCE library, uint32_t id) {
  if (id == 0 || !library) return nullptr;
  WCHAR* text = new (std::nothrow) WCHAR[kLanguageStringChars];
  if (!text) return nullptr;
  LoadStringW(library, id, text, kLanguageStringChars);  // a missing string leaves it empty
  return text;
}
