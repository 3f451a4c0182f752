/*
 * Maps a dialog window to its owner through a small table searched from the start; a null dialog
 * marks a free slot, so lookups refuse a null key.
 */
#include "controller/dialog_owner.h"

namespace {

struct Slot {
  HWND dialog;
  void* owner;
};
Slot g_slots[kMaxOwnedDialogs];

}  // namespace

bool DialogOwnerSet(HWND dialog, void* owner) {
  for (Slot& s : g_slots)
    if (!s.dialog) {
      s = {dialog, owner};
      return true;
    }
  return false;
}

void* DialogOwnerGet(HWND dialog) {
  for (const Slot& s : g_slots)
    if (dialog && s.dialog == dialog) return s.owner;
  return nullptr;
}

void DialogOwnerForget(HWND dialog) {
  for (Slot& s : g_slots)
    if (dialog && s.dialog == dialog) s = {nullptr, nullptr};
}
