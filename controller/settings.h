// The controller's settings: registry values under the product key
// (HKLM "SOFTWARE\Pellimar\Quorlin"), read at start-up and on every
// "WM_UPDATESETTINGS" into the settings block (handed by pointer to the
// state machine) and a few fields of the controller's own; the settings the
// server also holds go to it as a queued UserSetting message when the user
// changes them; the capabilities of the client are announced; the values the
// server pushes are stored. Also the registry side of three host operations
// and the send-mail id sequence.
//
// A re-read that fails (the product key does not open) keeps the live block
// and fields: the values are read into a temporary block and copied over
// only when the key opened. No key, password or provisioning code reaches a
// log line.
//
// The calendar synchroniser is reached through TovSettingsCalendar (null
// until the mail store exists). The controller derives from this class and
// supplies UpdateMenuBar and SwitchCalendarProvider.
// Threads: the controller's one thread.
#pragma once

#include <cstdint>

#include "foundation/mail_id_source.h"
#include "interfaces/pald_host.h"
#include "interfaces/transport_settings.h"
#include "messages/message_classes.h"

// What the settings need of the calendar synchroniser.
class TovSettingsCalendar {
 public:
  // True when enabled (also when it already was).
  virtual bool Enable() = 0;
  virtual void Disable() = 0;
  virtual void RefreshAppointmentMap() = 0;
  virtual int32_t MaximumCalendarAge() const = 0;
  virtual void SetMaximumCalendarAge(int32_t days) = 0;
  virtual bool DeleteOldAppointments() const = 0;
  virtual void SetDeleteOldAppointments(bool on) = 0;

 protected:
  ~TovSettingsCalendar() = default;
};

constexpr int kTraceOptionsChars = 32;  // 31 characters and the NUL

// The settings kept in the controller object, not in the block.
struct TovControllerValues {
  char TraceOptions[kTraceOptionsChars];
  int32_t MailNotificationInterval;
  int32_t MessageSizeLimit;
  int32_t MaximumAge;       // -1 until the first read
  int32_t FilterThreshold;  // -1 until the first read
  int32_t SyncFolders;
  int32_t Enterprise;
  int32_t Suspended;
  int32_t SecurityLocked;
  int32_t SyncCalendar;
};

// The text of the client's version, as the capabilities announce it.
extern const char kProductVersionText[];  // "26.5(4201)"

class TovPaldSettings : public TovPaldMailIdSource {
 public:
  TovPaldSettings(const void* env, TovPaldHost* host);
  virtual ~TovPaldSettings();
  TovPaldSettings(const TovPaldSettings&) = delete;
  TovPaldSettings& operator=(const TovPaldSettings&) = delete;

  // 0, KIV_E_PARAMETER (the product key is missing: nothing changes), or
  // the status of ChangeSettings on a re-read.
  int ReadSettings();
  // 0, KIV_E_FAILED (not queued) or KIV_E_NO_MEMORY.
  int ChangeSettings(int32_t maximum_age, int32_t filter_threshold, int32_t maximum_calendar_age,
                     bool delete_old);
  // type: UserSetting (7) or ProvisioningAck (45). True when queued.
  bool SendClientCapabilities(int type);
  // A received UserSetting or Provisioning message's properties to the
  // registry and the live copies. False when the product key did not open.
  bool StoreUserSettings(const NuvLUMPropertiesMessage& message);
  // Calendar synchronisation on or off by SyncCalendar.
  bool EnableCalendar();

  // The registry side of the host operations of those names.
  void StoreKeyAndSequence();
  void StoreServerAddress();
  void RestoreServerAddress();
  // -1 or below; never the same twice in a run.
  int32_t NextSendMailId() override;

  // The level-6 "Transport Settings" line after the first read.
  void LogTransportSettings();

  void set_calendar(TovSettingsCalendar* calendar) { calendar_ = calendar; }
  TovTransportSettings* block() { return &block_; }
  const TovControllerValues& values() const { return values_; }
  bool registry_error() const { return registry_error_; }
  void set_registry_error() { registry_error_ = true; }

 protected:
  // The controller's menu bar after calendar support changed.
  virtual void UpdateMenuBar() {}
  // The desktop's calendar provider after the server changed SyncCalendar.
  virtual void SwitchCalendarProvider() {}

 private:
  bool QueueCapabilities(int type, bool sync_calendar);
  // Reads the values that only the first read leaves out and the rest of
  // the table into block and values; returns the status of step 4.
  int ReadValues(void* key, TovTransportSettings* block, TovControllerValues* values, int32_t* calendar_age,
                 int32_t* delete_old);

  const void* env_;
  TovPaldHost* host_;
  TovSettingsCalendar* calendar_ = nullptr;
  TovTransportSettings block_;
  TovControllerValues values_;
  bool registry_error_ = false;
  uint32_t last_send_id_ = 0;  // magnitude of the last id handed out
};
