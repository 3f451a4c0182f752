/*
 * Keeps the controller's settings in step between the registry, the live copies in block_ and
 * values_, and the service. ReadSettings collects the registry's values in temporaries; on the way
 * ReadValues lets ChangeSettings compare them with the live ones and queue a message about
 * differences, and after that the live copies are replaced. StoreUserSettings goes the other way:
 * pushed properties are looked up in a table and written to the registry and, where the table says
 * so, to the live copy. Outgoing messages are written to queue files, not sent from here. Failed
 * registry writes of keys and counters are remembered in registry_error_.
 */
#include "controller/settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <openssl/crypto.h>

#include "controller/resource_ids.h"
#include "foundation/status.h"
#include "foundation/system.h"
#include "foundation/text_convert.h"
#include "foundation/trace.h"
#include "messages/queue_file.h"
#include "platform/code_page.h"
#include "platform/registry.h"
#include "platform/wide_text.h"

// QueueCapabilities reports the same version as separate texts (26, 5, 4201), so both places must
// change together.
const char kProductVersionText[] = "26.5(4201)";

namespace {

// A REG_SZ is taken when it is shorter than this with its terminator.
constexpr DWORD kRegTextBytes = 256;
// 256 bytes are 128 UTF-16 units: 127 characters and the terminator.
constexpr int kRegTextChars = kRegTextBytes / sizeof(WCHAR);
constexpr int32_t kDefaultPort = 7171;
// The largest positive 32-bit number, so that NextSendMailId can negate an id without overflow.
constexpr uint32_t kMaxSendId = 0x7FFFFFFF;
constexpr uint32_t kInformationIcon = 0x40;

// The cradle link's host on the desktop side: the stand-in's desktop is this
// machine.
const WCHAR kDefaultDockingAddress[] = u"127.0.0.1";
// ReadTargetHost puts a default in without testing it again, so neither default may begin with a
// small 'p'. The test is case-sensitive.
const WCHAR kDefaultServerIpAddress[] = u"Desktop";

// Narrow text into a field of field_size bytes in the device code page; the
// last byte stays NUL.
void NarrowInto(char* field, size_t field_size, const WCHAR* text) {
  // The whole field is cleared first, so no tail of a longer former text stays behind. Null gives
  // an empty field, and a character missing from the code page becomes '?'.
  memset(field, 0, field_size);
  if (text) WideToCodePage(field, text, field_size - 1, '?');
  field[field_size - 1] = '\0';
}

// Copies a narrow text into a field, cut to its room.
void CopyInto(char* field, size_t field_size, const char* text) {
  // The field is cleared before the copy, so text must not point into it.
  memset(field, 0, field_size);
  size_t n = strlen(text);
  if (n > field_size - 1) n = field_size - 1;
  memcpy(field, text, n);
}

// The wide copy is wiped because this also reads the RAS password and the provisioning code.
void ReadText(HKEY key, const WCHAR* name, char* field, size_t field_size, const WCHAR* default_value) {
  WCHAR text[kRegTextChars];
  RegReadString(key, name, text, kRegTextBytes, default_value);
  NarrowInto(field, field_size, text);
  OPENSSL_cleanse(text, sizeof(text));
}

// The transport takes a host beginning with 'p' as its passive end, which
// is no setting: such a target host is refused.
bool IsBadTargetHost(const char* host) { return host[0] == 'p'; }

// A refused host is replaced by the default in the field; the registry keeps its value.
void ReadTargetHost(const void* env, HKEY key, const WCHAR* name, char* field, size_t field_size,
                    const WCHAR* default_value) {
  ReadText(key, name, field, field_size, default_value);
  if (IsBadTargetHost(field)) {
    TraceLog(env, 2, TRACE_AGENT, "TovController - bad address %s refused\n", field);
    NarrowInto(field, field_size, default_value);
  }
}

// Folds any number other than 0 to 1, so flags can be compared with each other directly.
int32_t ReadFlag(HKEY key, const WCHAR* name, DWORD default_value) {
  return RegReadDword(key, name, default_value) != 0 ? 1 : 0;
}

// Values above 0x7FFFFFFF turn negative: 0xFFFFFFFF is read as -1.
int32_t ReadInt(HKEY key, const WCHAR* name, DWORD default_value) {
  return static_cast<int32_t>(RegReadDword(key, name, default_value));
}

// The key comes out as stored or as all zeros. A missing value, another type, or a length other
// than kSettingsKeyBytes gives zeros, never part of a key; a value too long for the buffer makes
// the query itself fail.
void ReadKey(HKEY key, const WCHAR* name, uint8_t* out) {
  uint8_t bytes[kSettingsKeyBytes];
  DWORD type = 0, size = sizeof(bytes);
  memset(out, 0, kSettingsKeyBytes);
  if (RegQueryValueExW(key, name, nullptr, &type, bytes, &size) == ERROR_SUCCESS && type == REG_BINARY &&
      size == kSettingsKeyBytes)
    memcpy(out, bytes, kSettingsKeyBytes);
  OPENSSL_cleanse(bytes, sizeof(bytes));
}

// A pushed decimal value: the runtime library's conversion (leading blanks
// and sign, then digits; none gives 0), without overflow; a DWORD keeps the
// low 32 bits.
DWORD PushedNumber(const char* text) {
  // "-1" becomes 0xFFFFFFFF and "4294967297" becomes 1. Beyond the 64-bit range strtoll stops at
  // its limit, so a huge positive number also gives 0xFFFFFFFF.
  long long v = strtoll(text, nullptr, 10);
  return static_cast<DWORD>(static_cast<unsigned long long>(v) & 0xFFFFFFFFull);
}

// A narrow text widened with the device code page (new[]; null without
// memory). A byte without a character ends the text.
WCHAR* WidenText(const char* text) {
  // One unit per byte plus the terminator is enough, since a byte gives at most one character. The
  // caller frees the result with delete[].
  size_t n = strlen(text);
  WCHAR* wide = new (std::nothrow) WCHAR[n + 1];
  if (!wide) return nullptr;
  size_t i = 0;
  for (; i < n && DeviceByteToChar(static_cast<unsigned char>(text[i]), &wide[i]); ++i) {
  }
  wide[i] = 0;
  return wide;
}

// The result points into out and lasts until the next call with the same buffer. The longest text,
// -2147483648, needs 12 bytes with its NUL.
char* DecimalText(char* out, size_t size, int32_t v) {
  snprintf(out, size, "%d", v);
  return out;
}

}  // namespace

TovPaldSettings::TovPaldSettings(const void* env, TovPaldHost* host) : env_(env), host_(host) {
  memset(&block_, 0, sizeof(block_));
  memset(&values_, 0, sizeof(values_));
  // -1 in both fields means that nothing has been read yet. ReadValues tests this, so the first
  // read does not report the stored settings as a change.
  values_.MaximumAge = -1;
  values_.FilterThreshold = -1;
}

// The block holds keys and the RAS password, so it is wiped and not just released.
TovPaldSettings::~TovPaldSettings() { OPENSSL_cleanse(&block_, sizeof(block_)); }

// Fills the caller's b and v and leaves block_ and values_ alone, because the old values are still
// needed for the comparison in ChangeSettings. The caller opens and closes the key. calendar_age
// and delete_old keep the caller's -1 unless the comparison is made.
int TovPaldSettings::ReadValues(void* opened, TovTransportSettings* b, TovControllerValues* v,
                                int32_t* calendar_age, int32_t* delete_old) {
  HKEY key = static_cast<HKEY>(opened);
  ReadText(key, u"DesktopAddress", b->DesktopAddress, sizeof(b->DesktopAddress), u"");
  ReadText(key, u"EnterpriseAddress", b->EnterpriseAddress, sizeof(b->EnterpriseAddress), u"");
  ReadText(key, u"LocalAddress", b->LocalAddress, sizeof(b->LocalAddress), u"PDA");
  ReadTargetHost(env_, key, u"ServerIpAddress", b->ServerIpAddress, sizeof(b->ServerIpAddress),
                 kDefaultServerIpAddress);
  ReadText(key, u"ServerName", b->ServerName, sizeof(b->ServerName), u"");
  b->RelayAddressInUse = 0;
  ReadTargetHost(env_, key, u"DockingAddress", b->DockingAddress, sizeof(b->DockingAddress),
                 kDefaultDockingAddress);
  ReadText(key, u"TraceOptions", v->TraceOptions, sizeof(v->TraceOptions), u"");
  ReadText(key, u"RasEntryName", b->RasEntryName, sizeof(b->RasEntryName), u"");
  ReadText(key, u"RasUsername", b->RasUsername, sizeof(b->RasUsername), u"");
  ReadText(key, u"RasPassword", b->RasPassword, sizeof(b->RasPassword), u"");
  ReadText(key, u"RasDomain", b->RasDomain, sizeof(b->RasDomain), u"");
  ReadText(key, u"ProvisioningCode", b->ProvisioningCode, sizeof(b->ProvisioningCode), u"");
  b->AlwaysConnect = ReadFlag(key, u"AlwaysConnect", 1);
  b->UseLAN = ReadFlag(key, u"UseLAN", 0);
  b->NoDocking = ReadFlag(key, u"NoDocking", 0);
  b->MonitorLine = ReadFlag(key, u"MonitorLine", 0);
  ReadKey(key, u"EncryptionKey", b->EncryptionKey);
  b->SequenceNumber = RegReadDword(key, u"SequenceNumber", 0);
  ReadKey(key, u"DockedEncryptionKey", b->DockedEncryptionKey);
  b->DockingPort = ReadInt(key, u"DockingPort", kDefaultPort);
  b->ServerPort = ReadInt(key, u"ServerPort", kDefaultPort);
  b->WeekendMins = ReadInt(key, u"WeekendMins", 0);
  b->WeekendDefaultMins = ReadInt(key, u"WeekendDefaultMins", 0);
  b->WeekendStartHr = ReadInt(key, u"WeekendStartHr", 0);
  b->WeekendStartMin = ReadInt(key, u"WeekendStartMin", 0);
  b->WeekendEndHr = ReadInt(key, u"WeekendEndHr", 0);
  b->WeekendEndMin = ReadInt(key, u"WeekendEndMin", 0);
  b->WeekMins = ReadInt(key, u"WeekMins", 0);
  b->WeekDefaultMins = ReadInt(key, u"WeekDefaultMins", 0);
  b->WeekStartHr = ReadInt(key, u"WeekStartHr", 0);
  b->WeekStartMin = ReadInt(key, u"WeekStartMin", 0);
  b->WeekEndHr = ReadInt(key, u"WeekEndHr", 0);
  b->WeekEndMin = ReadInt(key, u"WeekEndMin", 0);
  b->KeepaliveInterval = ReadInt(key, u"KeepaliveInterval", 0);
  b->PowerOnDelay = ReadInt(key, u"PowerOnDelay", 10);
  b->StartupDelay = ReadInt(key, u"StartupDelay", 10);
  b->SendTimeoutMin = ReadInt(key, u"SendTimeoutMin", 60000);
  b->SendDataRate = ReadInt(key, u"SendDataRate", 20);
  // Derived, not stored: one positive interval is enough, so WeekMins 15 with the others 0 turns
  // polling on. Suspended below can still turn it off.
  b->PollingEnabled =
      (b->WeekendMins > 0 || b->WeekendDefaultMins > 0 || b->WeekMins > 0 || b->WeekDefaultMins > 0) ? 1 : 0;
  v->MailNotificationInterval = ReadInt(key, u"MailNotificationInterval", 60);
  v->MessageSizeLimit = ReadInt(key, u"MessageSizeLimit", 400);
  v->SyncCalendar = ReadFlag(key, u"SyncCalendar", 1);
  v->SyncFolders = ReadFlag(key, u"SyncFolders", 1);

  int status = 0;
  v->MaximumAge = ReadInt(key, u"MaximumAge", 7);
  v->FilterThreshold = ReadInt(key, u"FilterThreshold", 4);
  // This tests the live values_, not the ones just read into v. On the first read both are -1 and
  // the block is skipped, so no UserSetting message is queued and the calendar keeps its own age
  // and delete setting.
  if (values_.MaximumAge != -1 || values_.FilterThreshold != -1) {
    *calendar_age = ReadInt(key, u"MaximumCalendarAge", 14);
    *delete_old = ReadFlag(key, u"DeleteOldAppointments", 1);
    status = ChangeSettings(v->MaximumAge, v->FilterThreshold, *calendar_age, *delete_old != 0);
  }
  // The flag is cleared after the message has been queued; if queueing fails it stays set and the
  // next read tries again. The new SyncCalendar is passed directly because values_ does not hold
  // it yet.
  if (RegReadDword(key, u"ClientUpgraded", 0) != 0 && QueueCapabilities(UserSetting, v->SyncCalendar != 0))
    RegWriteDword(key, u"ClientUpgraded", 0);
  v->Enterprise = ReadInt(key, u"Enterprise", 0);
  v->Suspended = ReadInt(key, u"Suspended", 0);
  // Must come after PollingEnabled has been worked out above. Only the value 1 stops polling here;
  // other numbers are kept in v as they are.
  if (v->Suspended == 1) b->PollingEnabled = 0;
  v->SecurityLocked = ReadInt(key, u"SecurityLocked", 0);
  return status;
}

// Builds a complete new set before touching the live one, so a registry key that does not open or
// a lack of memory leaves block_ and values_ as they were.
int TovPaldSettings::ReadSettings() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    TraceLog(env_, 1, TRACE_AGENT, "TovController - cannot open the settings key\n");
    return ReportError(KIV_E_PARAMETER);
  }
  TovTransportSettings* b = new (std::nothrow) TovTransportSettings();
  if (!b) {
    RegCloseKey(key);
    return ReportError(KIV_E_NO_MEMORY);
  }
  TovControllerValues v = {};
  int32_t calendar_age = -1;
  int32_t delete_old = -1;
  // A status from here means that the change could not be queued. It is returned, but the values
  // read are taken over all the same.
  int status = ReadValues(key, b, &v, &calendar_age, &delete_old);
  RegCloseKey(key);

  memcpy(&block_, b, sizeof(block_));
  // The temporary holds the same keys and password as block_, so it is wiped before its memory
  // goes back.
  OPENSSL_cleanse(b, sizeof(*b));
  delete b;
  values_ = v;
  // Done after ReadValues, because ChangeSettings compares with the calendar's old age and delete
  // setting. -1 marks a first read, where there is nothing to hand on.
  if (calendar_ && calendar_age != -1) {
    calendar_->SetMaximumCalendarAge(calendar_age);
    calendar_->SetDeleteOldAppointments(delete_old != 0);
  }
  return status;
}

// Queues one UserSetting message with all four values when at least one differs from the live
// ones, and returns 0 without a message when none does. It changes no live value itself:
// ReadSettings does that afterwards.
int TovPaldSettings::ChangeSettings(int32_t maximum_age, int32_t filter_threshold, int32_t maximum_calendar_age,
                                    bool delete_old) {
  int differences = 0;
  if (maximum_age != values_.MaximumAge) ++differences;
  if (filter_threshold != values_.FilterThreshold) ++differences;
  // Without a calendar object there is nothing to compare with, so a changed calendar age or
  // delete setting alone queues no message.
  if (calendar_) {
    if (maximum_calendar_age != calendar_->MaximumCalendarAge()) ++differences;
    if (delete_old != calendar_->DeleteOldAppointments()) ++differences;
  }
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldController::ChangeSettings reading new settings\n");
  if (differences == 0) return 0;

  NuvLUMPropertiesMessage* message = new (std::nothrow) NuvLUMPropertiesMessage(UserSetting, kNuvLUMCurrentVersion);
  if (!message || !message->properties.SetSize(4)) {
    delete message;
    return ReportError(KIV_E_NO_MEMORY);
  }
  char text[16];
  // rows and numbers run in parallel by index. A row with a null value takes its text from
  // numbers; DeleteOldAppointments brings its own "1" or "0", so the last 0 in numbers merely
  // fills the place.
  struct {
    const char* name;
    const char* log;
    const char* value;
  } const rows[] = {
      {"MaximumAge", "Max Age = %s\n", nullptr},
      {"FilterThreshold", "FilterThreshold = %s\n", nullptr},
      {"MaximumCalendarAge", "Max calendar age = %s\n", nullptr},
      {"DeleteOldAppointments", "Delete old appointments = %s\n", delete_old ? "1" : "0"},
  };
  const int32_t numbers[] = {maximum_age, filter_threshold, maximum_calendar_age, 0};
  for (int i = 0; i < 4; ++i) {
    // text is overwritten on the next pass, so the property has to hold its own copy once Set
    // returns.
    const char* value = rows[i].value ? rows[i].value : DecimalText(text, sizeof(text), numbers[i]);
    if (!message->properties[i].Set(rows[i].name, value)) {
      delete message;
      return ReportError(KIV_E_NO_MEMORY);
    }
    TraceLog(env_, 5, TRACE_AGENT, rows[i].log, value);
  }
  // The message stays ours after writing and is deleted on success and failure alike.
  bool queued = WriteLUMMessageFile(env_, message, false);
  delete message;
  if (!queued) {
    TraceLog(env_, 2, TRACE_AGENT, "TovPaldController::ChangeSettings: (Error writing UserSetting LUM Message)\n");
    return ReportError(KIV_E_FAILED);
  }
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldController::ChangeSettings: (Wrote UserSetting LUM Message OK)\n");
  return 0;
}

bool TovPaldSettings::SendClientCapabilities(int type) { return QueueCapabilities(type, host_->IsCalendarSyncEnabled()); }

// Describes this client to the service in a message of the type the caller chooses. sync_calendar
// is a parameter because ReadValues calls this before the value it has read becomes the live one.
bool TovPaldSettings::QueueCapabilities(int type, bool sync_calendar) {
  const char* const rows[][2] = {
      {"DeviceType", "Windows Mobile (PocketPC)"},
      {"ClientVersionMajor", "26"},
      {"ClientVersionMinor", "5"},
      {"ClientVersionBuild", "4201"},
      {"ClientBrand", "VRKT"},
      {"SyncCalendar", sync_calendar ? "1" : "0"},
  };
  constexpr int kRows = sizeof(rows) / sizeof(rows[0]);
  NuvLUMPropertiesMessage* message = new (std::nothrow) NuvLUMPropertiesMessage(type, kNuvLUMCurrentVersion);
  // Once a step fails, made stays false: a null message is not touched, the loop ends, and the
  // single failure branch below frees whatever there is.
  bool made = message && message->properties.SetSize(kRows);
  for (int i = 0; made && i < kRows; ++i) made = message->properties[i].Set(rows[i][0], rows[i][1]);
  if (!made) {
    TraceLog(env_, 2, TRACE_AGENT, "Error: cannot allocate client capabilties message\n");
    delete message;
    return false;
  }
  bool queued = WriteLUMMessageFile(env_, message, false);
  delete message;
  if (!queued) TraceLog(env_, 2, TRACE_AGENT, "Error: failed to send settings update\n");
  return queued;
}

namespace {

// How a pushed property lands: its registry value and type, and the live
// copy it also changes.
enum PushedKind { kPushedDword, kPushedFlag, kPushedText, kPushedUtf8 };
// Names the live field, or the calendar setting, that follows a pushed value at once. With kNoCopy
// just the registry changes: a pushed MaximumAge reaches values_ at the next ReadSettings, which
// sees it as a difference.
enum PushedCopy {
  kNoCopy,
  kCopyServerPort,
  kCopyServerIpAddress,
  kCopyServerName,
  kCopySyncCalendar,
  kCopyCalendarAge,
  kCopyDeleteOld,
  kCopyEnterpriseAddress,
  kCopyLocalAddress,
  kCopyDesktopAddress,
  kCopyNoDocking,
  kCopyDockingAddress,
  kCopyDockingPort,
  kCopySequenceNumber,
};

// One row of the pushed-settings table. wire_name is matched against the message and value_name is
// written in the registry; they can differ, as MobileAddress is stored as LocalAddress.
struct PushedSetting {
  const char* wire_name;
  const WCHAR* value_name;
  PushedKind kind;
  // Must fit kind: the number fields below use the converted number, the address and name fields
  // the text itself.
  PushedCopy copy;
};

// The list of what the service may change here: a name without a row is skipped. A new row that
// needs a live copy also needs a PushedCopy value and a case in StoreUserSettings.
const PushedSetting kPushedSettings[] = {
    {"MaximumAge", u"MaximumAge", kPushedDword, kNoCopy},
    {"FilterThreshold", u"FilterThreshold", kPushedDword, kNoCopy},
    {"ServerPort", u"ServerPort", kPushedDword, kCopyServerPort},
    {"ServerEmailAddress", u"ServerEmailAddress", kPushedText, kNoCopy},
    {"ServerIpAddress", u"ServerIpAddress", kPushedText, kCopyServerIpAddress},
    {"ServerName", u"ServerName", kPushedText, kCopyServerName},
    {"SyncCalendar", u"SyncCalendar", kPushedDword, kCopySyncCalendar},
    {"MaximumCalendarAge", u"MaximumCalendarAge", kPushedDword, kCopyCalendarAge},
    {"DeleteOldAppointments", u"DeleteOldAppointments", kPushedDword, kCopyDeleteOld},
    {"EnterpriseAddress", u"EnterpriseAddress", kPushedText, kCopyEnterpriseAddress},
    {"MobileAddress", u"LocalAddress", kPushedText, kCopyLocalAddress},
    {"DesktopAddress", u"DesktopAddress", kPushedText, kCopyDesktopAddress},
    {"NoDocking", u"NoDocking", kPushedFlag, kCopyNoDocking},
    {"DockingAddress", u"DockingAddress", kPushedText, kCopyDockingAddress},
    {"DockingPort", u"DockingPort", kPushedDword, kCopyDockingPort},
    {"SequenceNumber", u"SequenceNumber", kPushedDword, kCopySequenceNumber},
    {"DisplayName", u"DisplayName", kPushedUtf8, kNoCopy},
};

// Compares names exactly, including case, and gives null for an unknown one.
const PushedSetting* FindPushed(const char* name) {
  for (const PushedSetting& s : kPushedSettings)
    if (strcmp(s.wire_name, name) == 0) return &s;
  return nullptr;
}

}  // namespace

// Applies the properties in message order, so a name that occurs twice ends with its later value.
// Returns false when the registry key does not open, and then no property has been applied;
// unknown or refused properties do not make it fail.
bool TovPaldSettings::StoreUserSettings(const NuvLUMPropertiesMessage& message) {
  // Remembered so that the calendar is switched once, after the loop, when the age and delete
  // settings from the same message are already in place.
  const int32_t old_sync = values_.SyncCalendar;
  const int32_t count = message.properties.Count();
  TraceLog(env_, 8, TRACE_AGENT, "TovPaldController::StoreUserSettings found %d settings\n", count);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    TraceLog(env_, 1, TRACE_AGENT, "TovController - failed to store user settings in the registry\n");
    registry_error_ = true;
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    const NuvLUMProperty& p = message.properties[i];
    // A missing name becomes "", which matches no row; a missing value becomes "", which is 0 as a
    // number.
    const char* name = p.name.data() ? p.name.data() : "";
    const char* text = p.value.data() && p.value.size() > 0 ? p.value.data() : "";
    const PushedSetting* s = FindPushed(name);
    if (!s) continue;
    DWORD number = PushedNumber(text);
    // Registry and live copy get the same 0 or 1: a pushed "5" is stored as 1. SyncCalendar is of
    // the plain number kind, so its registry value keeps the 5 and only the live copy is folded.
    if (s->kind == kPushedFlag) number = number != 0 ? 1 : 0;
    if (s->kind == kPushedDword || s->kind == kPushedFlag) {
      RegWriteDword(key, s->value_name, number);
    } else {
      bool target = s->copy == kCopyServerIpAddress || s->copy == kCopyDockingAddress;
      // The continue skips the live copy as well, so a refused host changes neither the registry
      // nor block_.
      if (target && IsBadTargetHost(text)) {
        TraceLog(env_, 2, TRACE_AGENT, "TovController - bad address %s refused\n", text);
        continue;
      }
      // DisplayName arrives as UTF-8, the other texts in the device code page. Both conversions
      // return memory that is freed here.
      WCHAR* wide = s->kind == kPushedUtf8 ? Utf8ToWideAlloc(text, -1) : WidenText(text);
      if (wide) RegWriteString(key, s->value_name, wide);
      delete[] wide;
    }
    const int32_t v = static_cast<int32_t>(number);
    switch (s->copy) {
      case kNoCopy: break;
      case kCopyServerPort: block_.ServerPort = v; break;
      case kCopyServerIpAddress: CopyInto(block_.ServerIpAddress, sizeof(block_.ServerIpAddress), text); break;
      case kCopyServerName: CopyInto(block_.ServerName, sizeof(block_.ServerName), text); break;
      case kCopySyncCalendar:
        values_.SyncCalendar = v != 0 ? 1 : 0;
        // Runs whenever the property is present, even if its value is unchanged; EnableCalendar
        // after the loop depends on a real change.
        SwitchCalendarProvider();
        break;
      case kCopyCalendarAge:
        if (calendar_) calendar_->SetMaximumCalendarAge(v);
        break;
      case kCopyDeleteOld:
        if (calendar_) calendar_->SetDeleteOldAppointments(v != 0);
        break;
      case kCopyEnterpriseAddress: CopyInto(block_.EnterpriseAddress, sizeof(block_.EnterpriseAddress), text); break;
      case kCopyLocalAddress: CopyInto(block_.LocalAddress, sizeof(block_.LocalAddress), text); break;
      case kCopyDesktopAddress: CopyInto(block_.DesktopAddress, sizeof(block_.DesktopAddress), text); break;
      case kCopyNoDocking: block_.NoDocking = v; break;
      case kCopyDockingAddress: CopyInto(block_.DockingAddress, sizeof(block_.DockingAddress), text); break;
      case kCopyDockingPort: block_.DockingPort = v; break;
      case kCopySequenceNumber: block_.SequenceNumber = number; break;
    }
  }
  RegCloseKey(key);
  // Compares the folded values, so a push from 1 to 5 is no change and leaves the calendar alone.
  if (values_.SyncCalendar != old_sync) EnableCalendar();
  return true;
}

// Brings the calendar and the menu bar in line with values_.SyncCalendar, which must be set
// beforehand. Without a calendar object just the menu bar is updated and the result is true.
bool TovPaldSettings::EnableCalendar() {
  TraceLog(env_, 5, TRACE_AGENT, "TovController - synchonising calendar %d\n", values_.SyncCalendar);
  if (values_.SyncCalendar) {
    // If enabling fails the user is told and the function returns early: the appointment map is
    // not refreshed and the menu bar stays as it was. values_.SyncCalendar is not reset.
    if (calendar_ && !calendar_->Enable()) {
      WCHAR* text = host_->LoadResourceString(IDS_CALENDAR_ENABLE_FAILED);
      host_->ShowMessageBox(text, kInformationIcon);
      delete[] text;
      TraceLog(env_, 1, TRACE_AGENT, "Failed to enable Calendar support");
      return false;
    }
    if (calendar_) calendar_->RefreshAppointmentMap();
  } else {
    if (calendar_) calendar_->Disable();
    TraceLog(env_, 6, TRACE_AGENT, "Disabled Calendar functionality\n");
  }
  UpdateMenuBar();
  return true;
}

// Saves the key and sequence number that the caller has already put into block_. The two writes
// are tried separately, so a failed key does not keep the number from being stored; a registry key
// that does not open counts as a failure of both.
void TovPaldSettings::StoreKeyAndSequence() {
  HKEY key = nullptr;
  bool opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS;
  if (!opened || RegWriteBinary(key, u"EncryptionKey", block_.EncryptionKey, kSettingsKeyBytes) != ERROR_SUCCESS) {
    TraceLog(env_, 1, TRACE_AGENT, "TovController - failed to store encryption key\n");
    registry_error_ = true;
  }
  if (!opened || RegWriteDword(key, u"SequenceNumber", block_.SequenceNumber) != ERROR_SUCCESS) {
    TraceLog(env_, 1, TRACE_AGENT, "TovController - failed to store sequence number\n");
    registry_error_ = true;
  }
  if (opened) RegCloseKey(key);
}

// Makes the current live server address the stored one; RestoreServerAddress does the opposite and
// drops a live address that was not stored. Both leave things unchanged when the registry key does
// not open.
void TovPaldSettings::StoreServerAddress() {
  TraceLog(env_, 2, TRACE_AGENT, "Storing server address %s", block_.ServerIpAddress);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  WCHAR* text = WidenText(block_.ServerIpAddress);
  if (text) RegWriteString(key, u"ServerIpAddress", text);
  delete[] text;
  RegCloseKey(key);
}

void TovPaldSettings::RestoreServerAddress() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  // Goes through the same check as ReadSettings, so a refused or missing stored host gives the
  // default here too.
  ReadTargetHost(env_, key, u"ServerIpAddress", block_.ServerIpAddress, sizeof(block_.ServerIpAddress),
                 kDefaultServerIpAddress);
  RegCloseKey(key);
  TraceLog(env_, 2, TRACE_AGENT, "Restored server address %s", block_.ServerIpAddress);
}

// Returns ids as negative numbers from -1 to -2147483647. With 41 stored and a fresh run, next
// starts at 1, is raised to 42, is written back, and -42 is returned.
int32_t TovPaldSettings::NextSendMailId() {
  // Ids never repeat within a run: the registry's count when it can be
  // read and kept, else this run's own counter goes on.
  uint32_t next = last_send_id_ < kMaxSendId ? last_send_id_ + 1 : 1;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    DWORD stored = 0, type = 0, size = sizeof(stored);
    LONG rc = RegQueryValueExW(key, u"SendMailId", nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size);
    if (rc != ERROR_SUCCESS) {
      TraceLog(env_, 2, TRACE_AGENT,
               "TovController - warning previous send mail count has not been found"
               "                                   - ignore if this is a fresh install\n");
    } else if (type == REG_DWORD && size == sizeof(stored) && stored < kMaxSendId && stored + 1 > next) {
      // Taken only when it is ahead of this run's counter. If an earlier write failed and the
      // registry still says 41 while the run has reached 45, the next id is 46, not 42 again.
      next = stored + 1;
    }
    // Also reached when no count was found, which creates the value on a new installation.
    if (RegWriteDword(key, u"SendMailId", next) != ERROR_SUCCESS) {
      TraceLog(env_, 1, TRACE_AGENT,
               "TovController - failed to update sent mail count sending mail will no longer work");
      registry_error_ = true;
    }
    RegCloseKey(key);
  }
  // Kept even if the registry could not be opened or written; the next call counts on from here.
  last_send_id_ = next;
  return -static_cast<int32_t>(next);
}

// Writes the connection settings as one log entry. The RAS password, the keys and the provisioning
// code are left out on purpose of the argument list and must stay out. Each %45s takes an empty
// string and gives 45 blanks of indent, so those "" arguments have to keep their places among the
// values.
void TovPaldSettings::LogTransportSettings() {
  const TovTransportSettings& b = block_;
  TraceLog(env_, 6, TRACE_AGENT,
           "Transport Settings AO-%d Weekend %d %d %d %d %d %d\n"
           "%45sWeek %d %d %d %d %d %d\n"
           "%45sConn %s %s %s UL-%d ND-%d\n"
           "%45skeep-%d start-%d poweron-%d monitor-%d\n",
           b.AlwaysConnect, b.WeekendMins, b.WeekendDefaultMins, b.WeekendStartHr, b.WeekendStartMin,
           b.WeekendEndHr, b.WeekendEndMin, "", b.WeekMins, b.WeekDefaultMins, b.WeekStartHr, b.WeekStartMin,
           b.WeekEndHr, b.WeekEndMin, "", b.RasEntryName, b.RasUsername, b.RasDomain, b.UseLAN, b.NoDocking, "",
           b.KeepaliveInterval, b.StartupDelay, b.PowerOnDelay, b.MonitorLine);
}
