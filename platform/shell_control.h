// Test and tool controls of the headless shell (message boxes, the tray
// icon, shell notifications, menus and dialogs). Only tests and tools/device
// call them.
#pragma once

#include <cstdint>

#include "platform/types.h"

// The next box whose text or title contains match (UTF-8; "" names every
// box) and that has the button answer (IDOK..IDNO) takes answer. Answers are
// taken oldest first; each is taken once.
DWORD PlatformUiScriptAnswer(const char* match, int answer);
DWORD PlatformUiClearAnswers();
