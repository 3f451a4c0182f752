// Which object a dialog of the controller belongs to: a dialog procedure
// gets its object as WM_INITDIALOG's lParam only, and a window long holds 32
// bits, not a pointer. The controller has a handful of dialogs at most.
// Threads: the controller's one thread.
#pragma once

#include "platform/window.h"

constexpr int kMaxOwnedDialogs = 8;

// False when every slot is taken (the dialog then finds no owner).
bool DialogOwnerSet(HWND dialog, void* owner);
void* DialogOwnerGet(HWND dialog);
void DialogOwnerForget(HWND dialog);
