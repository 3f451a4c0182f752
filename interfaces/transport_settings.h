// TovTransportSettings: the controller's settings block, read from the
// product key at start-up and on every settings change, and handed by
// pointer to the state machine (which reads it and sets RelayAddressInUse)
// and to provisioning (which fills the keys and the addresses). Texts are
// narrow, in the device code page, and keep their last byte NUL.
// Threads: the controller's one thread.
#pragma once

#include <cstdint>

constexpr int kSettingsTextChars = 80;
constexpr int kProvisioningCodeChars = 48;
constexpr int kSettingsKeyBytes = 16;

struct TovTransportSettings {
  int32_t AlwaysConnect;
  int32_t WeekMins, WeekDefaultMins, WeekStartHr, WeekStartMin, WeekEndHr, WeekEndMin;
  int32_t WeekendMins, WeekendDefaultMins, WeekendStartHr, WeekendStartMin, WeekendEndHr, WeekendEndMin;
  int32_t PollingEnabled;
  int32_t UseLAN;
  int32_t NoDocking;
  uint8_t EncryptionKey[kSettingsKeyBytes];
  uint8_t DockedEncryptionKey[kSettingsKeyBytes];
  uint32_t SequenceNumber;
  char RasEntryName[kSettingsTextChars];
  char RasUsername[kSettingsTextChars];
  char RasPassword[kSettingsTextChars];
  char RasDomain[kSettingsTextChars];
  int32_t MonitorLine;
  char LocalAddress[kSettingsTextChars];
  char EnterpriseAddress[kSettingsTextChars];
  char DesktopAddress[kSettingsTextChars];
  char DockingAddress[kSettingsTextChars];
  char ServerIpAddress[kSettingsTextChars];
  char ServerName[kSettingsTextChars];
  char ProvisioningCode[kProvisioningCodeChars];
  int32_t DockingPort;
  int32_t ServerPort;
  int32_t KeepaliveInterval;  // seconds; 0: no keepalives
  int32_t PowerOnDelay;       // seconds
  int32_t StartupDelay;       // seconds
  int32_t SendTimeoutMin;     // ms
  int32_t SendDataRate;       // ms per byte
  int32_t RelayAddressInUse;
};
