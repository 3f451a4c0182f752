// TovPaldHost: how the connection state machine, the mail store and the
// calendar synchroniser reach the controller's user interface, its registry
// values, the power functions and the file mutex. The controller implements
// it (beside TovPaldMailIdSource, foundation/mail_id_source.h) and hands a
// pointer to the objects it creates; they never free it, and the controller
// outlives them. The slot order is fixed: keep it.
//
// Texts are wide. A text returned by LoadResourceString is a new[] buffer
// the caller frees with delete[]; every text argument stays the caller's.
// Threads: the controller's one thread; no operation takes a lock of its own
// (the file-mutex pair wraps the one lock that crosses processes).
#pragma once

#include <cstdint>

#include "platform/types.h"

class TovPaldHost {
 public:
  // A new-mail notice, unless docked or one was shown within the interval.
  virtual bool NotifyNewMail() = 0;
  // A notice with one Ok button; force shows it while docked too.
  virtual bool NotifyUser(uint32_t notification_id, const WCHAR* html_text, bool force) = 0;
  // A box titled with the product name; the button pressed.
  virtual int ShowMessageBox(const WCHAR* text, uint32_t flags) = 0;
  virtual void AddLogLineById(uint32_t string_id) = 0;
  virtual void AddLogLine(const WCHAR* text) = 0;
  virtual void ShowProgress(int32_t total) = 0;
  virtual void SetProgress(int32_t position) = 0;
  virtual void HideProgress() = 0;
  // code null: no code to show.
  virtual void ShowProvisioningState(const WCHAR* code, bool no_link_settings, bool docked_not_provisioned) = 0;
  virtual void CheckMemoryLow() = 0;
  virtual bool IsMemoryOk() = 0;
  // EncryptionKey and SequenceNumber of the settings block to the registry.
  virtual void StoreKeyAndSequence() = 0;
  virtual void StoreServerAddress() = 0;
  virtual void RestoreServerAddress() = 0;
  virtual void SetUIState() = 0;
  // Whether the device powered on since the last question (read and clear).
  virtual bool JustPoweredOn() = 0;
  virtual void PowerOffNow() = 0;
  virtual void ResetIdleTimer() = 0;
  virtual bool IsCalendarSyncEnabled() = 0;
  virtual void StartCalendarSync() = 0;
  virtual void CancelCalendarSync() = 0;
  // At most 511 characters; empty for an id the language library lacks;
  // null for id 0 or without the library.
  virtual WCHAR* LoadResourceString(uint32_t string_id) = 0;
  // Waits without a time-out.
  virtual void LockFileMutex() = 0;
  virtual void UnlockFileMutex() = 0;

 protected:
  ~TovPaldHost() = default;
};
