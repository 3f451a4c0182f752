// The language library: every text, dialog, menu, icon and accelerator
// table the controller shows comes from "tovlang.dll" in the install
// folder, loaded once at start-up and held until shutdown. Ids come from
// controller/resource_ids.h only.
// Threads: the controller's one thread.
#pragma once

#include "controller/resource_ids.h"
#include "platform/types.h"
#include "platform/window.h"

// Room of a loaded text: at most 511 characters and the terminator.
constexpr int kLanguageStringChars = 512;

// "tovlang.dll" from the install folder; null when it does not load.
HINSTANCE LoadLanguageLibrary();
void FreeLanguageLibrary(HINSTANCE library);
// A new[] text of kLanguageStringChars units the caller frees with delete[]:
// the string (cut to 511 characters), or an empty text when the library
// lacks it. Null for id 0, without a library or without memory.
WCHAR* LoadLanguageString(HINSTANCE library, uint32_t id);
