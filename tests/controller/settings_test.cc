// Settings: every value's default, type and size rules, re-reads, pushed
// settings, the registry side of the host operations and the send ids.
#include "controller/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "controller/outgoing_queue.h"
#include "foundation/status.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/registry.h"
#include "support/queue_files.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"

namespace {

// Checks how settings travel between the registry, the live block and the messages exchanged with
// the server. Each test gets its own device root with an empty product key; it writes raw registry
// values or pushes a properties message, then looks at the block, the registry and the queue
// folder. The fake calendar, the fake host and the counters of TestSettings record side effects.
// The first successful ReadSettings of an object is its baseline, and only a later one can report
// changed user settings, so tests of changes read once beforehand. Tests that need several first
// reads build a new TestSettings on the same key.
class FakeCalendar : public TovSettingsCalendar {
 public:
  bool enable_result = true;
  // Holds only the three switching calls, in order. Reading or setting the age and the delete flag
  // leaves no entry, so tests can compare the whole list.
  std::vector<std::string> calls;
  // This 14 is the MaximumCalendarAge expected in the queued settings message.
  int32_t age = 14;
  bool delete_old = true;
  // The call is recorded before the result is given, so a refused Enable appears in the list too.
  bool Enable() override { return calls.push_back("Enable"), enable_result; }
  void Disable() override { calls.push_back("Disable"); }
  void RefreshAppointmentMap() override { calls.push_back("RefreshAppointmentMap"); }
  int32_t MaximumCalendarAge() const override { return age; }
  void SetMaximumCalendarAge(int32_t days) override { age = days; }
  bool DeleteOldAppointments() const override { return delete_old; }
  void SetDeleteOldAppointments(bool on) override { delete_old = on; }
};

// Replaces the two hooks that reach outside the settings with counters, so a test can tell whether
// and how often they ran.
class TestSettings : public TovPaldSettings {
 public:
  using TovPaldSettings::TovPaldSettings;
  int menu_updates = 0;
  int provider_switches = 0;

 protected:
  void UpdateMenuBar() override { ++menu_updates; }
  void SwitchCalendarProvider() override { ++provider_switches; }
};

// Owns the device root, an open handle to the product key and the settings under test. Values go
// in and out through that handle, past the settings object, so a test sees what is really stored.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ReadSettings fails without the product key, so it must exist before any test body runs.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key_, nullptr));
    // Queued messages are files in these folders; tests of a failing queue take the message folder
    // away again.
    ASSERT_TRUE(CreateDataFolders(nullptr));
  }
  void TearDown() override { RegCloseKey(key_); }

  void SetDword(const WCHAR* name, DWORD v) { ASSERT_EQ(ERROR_SUCCESS, RegWriteDword(key_, name, v)); }
  void SetText(const WCHAR* name, const std::u16string& text) {
    ASSERT_EQ(ERROR_SUCCESS, RegWriteString(key_, name, text.c_str()));
  }
  // Takes type and size separately, so a test can store what the typed helpers cannot, such as a
  // DWORD of two bytes or a key of 17.
  void SetRaw(const WCHAR* name, DWORD type, const void* data, size_t n) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(n)));
  }
  // The fallback is a number that no test expects, so a missing value fails a comparison instead
  // of passing as 0.
  DWORD GetDword(const WCHAR* name, DWORD fallback = 0xDEADBEEF) { return RegReadDword(key_, name, fallback); }
  std::string GetText(const WCHAR* name) {
    WCHAR text[256];
    RegReadString(key_, name, text, sizeof(text), u"<none>");
    return FakePaldHost::Narrow(text);
  }
  // Asks for neither type nor data, so a value of any type counts as present.
  bool HasValue(const WCHAR* name) {
    return RegQueryValueExW(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  }
  // The handle is closed before the key is deleted. A test that needs the registry afterwards must
  // create the key again into key_, so that the helpers and TearDown use the new handle.
  void DeleteProductKey() {
    RegCloseKey(key_);
    key_ = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProductKey));
  }
  // The queued messages, oldest name first (the caller owns them).
  std::vector<std::unique_ptr<NuvLUMMessage>> Queued() {
    std::vector<std::unique_ptr<NuvLUMMessage>> out;
    // An entry can be null when its file cannot be read as a message, so tests check the pointer
    // before using it.
    for (const std::string& n : QueueNames(root_)) out.emplace_back(ReadQueued(n));
    return out;
  }
  // Joins the properties as name=value; in message order, so one comparison covers names, values,
  // order and count. The cast is unchecked: the message must be a properties message.
  static std::string Props(const NuvLUMMessage* m) {
    auto* p = static_cast<const NuvLUMPropertiesMessage*>(m);
    std::string s;
    for (int32_t i = 0; i < p->properties.Count(); ++i)
      s += std::string(p->properties[i].name.data()) + "=" + p->properties[i].value.data() + ";";
    return s;
  }
  // Empties the folder so that the next count shows only what is queued from here on.
  void ClearQueue() {
    for (const std::string& n : QueueNames(root_)) DeleteFileW(QueuePath(n).c_str());
  }

  // Members are built in this order and destroyed in reverse, so the device root and the host
  // exist before settings_ and outlive it.
  TempDeviceRoot root_;
  HKEY key_ = nullptr;
  FakePaldHost host_;
  FakeCalendar calendar_;
  TestSettings settings_{nullptr, &host_};
};

// With no values stored, each default has to come from the code. Note that the first server
// address is the name Desktop, not a number, and that both ports start at 7171.
TEST_F(SettingsTest, FirstReadOfAnEmptyKeyGivesEveryDefault) {
  ASSERT_EQ(0, settings_.ReadSettings());
  const TovTransportSettings& b = *settings_.block();
  const TovControllerValues& v = settings_.values();
  EXPECT_STREQ("PDA", b.LocalAddress);
  EXPECT_STREQ("Desktop", b.ServerIpAddress);
  EXPECT_STREQ("", b.DesktopAddress);
  EXPECT_STREQ("", b.EnterpriseAddress);
  EXPECT_STREQ("", b.ServerName);
  EXPECT_STREQ("127.0.0.1", b.DockingAddress);
  EXPECT_STREQ("", b.RasEntryName);
  EXPECT_STREQ("", b.ProvisioningCode);
  struct {
    const char* name;
    int32_t got, want;
  } const ints[] = {
      {"DockingPort", b.DockingPort, 7171},       {"ServerPort", b.ServerPort, 7171},
      {"PowerOnDelay", b.PowerOnDelay, 10},       {"StartupDelay", b.StartupDelay, 10},
      {"SendTimeoutMin", b.SendTimeoutMin, 60000}, {"SendDataRate", b.SendDataRate, 20},
      {"AlwaysConnect", b.AlwaysConnect, 1},      {"UseLAN", b.UseLAN, 0},
      {"NoDocking", b.NoDocking, 0},              {"MonitorLine", b.MonitorLine, 0},
      {"KeepaliveInterval", b.KeepaliveInterval, 0}, {"PollingEnabled", b.PollingEnabled, 0},
      {"SequenceNumber", static_cast<int32_t>(b.SequenceNumber), 0},
      {"MailNotificationInterval", v.MailNotificationInterval, 60},
      {"MessageSizeLimit", v.MessageSizeLimit, 400}, {"MaximumAge", v.MaximumAge, 7},
      {"FilterThreshold", v.FilterThreshold, 4},  {"SyncCalendar", v.SyncCalendar, 1},
      {"SyncFolders", v.SyncFolders, 1},          {"Enterprise", v.Enterprise, 0},
      {"Suspended", v.Suspended, 0},              {"SecurityLocked", v.SecurityLocked, 0},
  };
  // The name is printed on failure, because the two numbers alone would not tell which setting is
  // wrong.
  for (const auto& c : ints) EXPECT_EQ(c.want, c.got) << c.name;
  const uint8_t zero[16] = {};
  EXPECT_EQ(0, memcmp(zero, b.EncryptionKey, 16));
  EXPECT_EQ(0, memcmp(zero, b.DockedEncryptionKey, 16));
  EXPECT_TRUE(QueueNames(root_).empty()) << "a first read queues nothing";
}

TEST_F(SettingsTest, EncryptionKeyIsTakenOnlyAsBinaryOfSixteenBytes) {
  // One array of 17 bytes serves all cases, each storing only its first size bytes. The REG_SZ
  // case has the right size, so only its type can be the reason for refusal.
  uint8_t bytes[17];
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  struct {
    DWORD type;
    size_t size;
    bool taken;
  } const cases[] = {{REG_BINARY, 15, false}, {REG_BINARY, 16, true}, {REG_BINARY, 17, false}, {REG_SZ, 16, false}};
  for (const auto& c : cases) {
    SetRaw(u"EncryptionKey", c.type, bytes, c.size);
    SetRaw(u"DockedEncryptionKey", c.type, bytes, c.size);
    // A new object for each case, so a key taken in one case cannot remain in the block and pass
    // for the next.
    TestSettings s(nullptr, &host_);
    ASSERT_EQ(0, s.ReadSettings());
    uint8_t want[16] = {};
    if (c.taken) memcpy(want, bytes, 16);
    EXPECT_EQ(0, memcmp(want, s.block()->EncryptionKey, 16)) << c.type << " " << c.size;
    EXPECT_EQ(0, memcmp(want, s.block()->DockedEncryptionKey, 16)) << c.type << " " << c.size;
  }
}

// Two limits apply. The read takes at most 126 characters, since 127 x 2 = 254 bytes with the
// terminator. The block then keeps 79, so 126 characters are accepted and cut, while 127 give the
// default PDA rather than a cut text.
TEST_F(SettingsTest, RegressionTextOf127CharactersIsRefusedAnd126Taken) {
  // 127 characters and the terminator are 256 bytes: too long; 126 fit.
  struct {
    size_t chars;
    bool taken;
  } const cases[] = {{126, true}, {127, false}, {128, false}, {79, true}};
  for (const auto& c : cases) {
    SetText(u"LocalAddress", std::u16string(c.chars, u'x'));
    TestSettings s(nullptr, &host_);
    ASSERT_EQ(0, s.ReadSettings());
    // Taken values keep at most 79 characters in the block.
    EXPECT_EQ(c.taken ? std::string(c.chars < 79 ? c.chars : 79, 'x') : std::string("PDA"),
              std::string(s.block()->LocalAddress))
        << c.chars;
  }
}

TEST_F(SettingsTest, ValuesOfTheWrongTypeOrSizeGiveTheirDefaults) {
  SetText(u"ServerPort", u"8080");          // a DWORD as REG_SZ
  // The stored bytes would read as 5, but a DWORD needs four of them, so the default 10 must come
  // back.
  SetRaw(u"PowerOnDelay", REG_DWORD, "\x05\x00", 2);  // two bytes only
  SetDword(u"DesktopAddress", 5);           // a text as REG_DWORD
  // Here type and size are right. Switches are reduced to 0 or 1, so 7 and the 2 below both become
  // 1.
  SetDword(u"AlwaysConnect", 7);            // nonzero -> 1
  SetDword(u"UseLAN", 2);
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_EQ(7171, settings_.block()->ServerPort);
  EXPECT_EQ(10, settings_.block()->PowerOnDelay);
  EXPECT_STREQ("", settings_.block()->DesktopAddress);
  EXPECT_EQ(1, settings_.block()->AlwaysConnect);
  EXPECT_EQ(1, settings_.block()->UseLAN);
}

TEST_F(SettingsTest, ProductKeyWithOrWithoutLeadingBackslashIsTheSameKey) {
  HKEY slash = nullptr;
  // The value is written through the path with the backslash and read through the settings' own
  // path. If these were two keys, the read would give Desktop.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\Pellimar\\Quorlin", 0, KEY_ALL_ACCESS,
                                         &slash));
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(slash, u"ServerIpAddress", u"10.1.2.3"));
  RegCloseKey(slash);
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_STREQ("10.1.2.3", settings_.block()->ServerIpAddress);
}

// Either schedule value above zero turns polling on: 15 in the week or 30 as the weekend default.
// Suspended turns it off only when it is exactly 1, so 2 leaves it on. 0xFFFFFFFF is -1 as a
// signed number and does not count as a schedule.
TEST_F(SettingsTest, PollingFollowsTheScheduleAndSuspendedClearsIt) {
  struct {
    DWORD week_mins, weekend_default, suspended;
    int32_t polling;
  } const cases[] = {{0, 0, 0, 0}, {15, 0, 0, 1}, {0, 30, 0, 1}, {15, 0, 1, 0}, {15, 0, 2, 1}, {0xFFFFFFFF, 0, 0, 0}};
  for (const auto& c : cases) {
    SetDword(u"WeekMins", c.week_mins);
    SetDword(u"WeekendDefaultMins", c.weekend_default);
    SetDword(u"Suspended", c.suspended);
    TestSettings s(nullptr, &host_);
    ASSERT_EQ(0, s.ReadSettings());
    EXPECT_EQ(c.polling, s.block()->PollingEnabled) << c.week_mins << " " << c.weekend_default << " " << c.suspended;
  }
}

TEST_F(SettingsTest, MissingProductKeyOnFirstReadGives2007WithAClearedBlock) {
  DeleteProductKey();
  EXPECT_EQ(KIV_E_PARAMETER, settings_.ReadSettings());
  // The block is cleared, not filled with defaults: the address is empty instead of PDA, and the
  // port is 0 instead of 7171.
  EXPECT_STREQ("", settings_.block()->LocalAddress);
  EXPECT_EQ(0, settings_.block()->ServerPort);
}

TEST_F(SettingsTest, RegressionFailedReReadKeepsTheLiveBlock) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Three values that differ from their defaults, so a block that was cleared or reset would show.
  SetRaw(u"EncryptionKey", REG_BINARY, key, 16);
  SetText(u"ServerIpAddress", u"10.9.8.7");
  SetDword(u"SequenceNumber", 41);
  ASSERT_EQ(0, settings_.ReadSettings());
  DeleteProductKey();
  // The error is the same as on a first read, but this time the block has live values and must
  // keep them.
  EXPECT_EQ(KIV_E_PARAMETER, settings_.ReadSettings());
  EXPECT_EQ(0, memcmp(key, settings_.block()->EncryptionKey, 16));
  EXPECT_STREQ("10.9.8.7", settings_.block()->ServerIpAddress);
  EXPECT_EQ(7, settings_.values().MaximumAge);
  // A later store of the key writes the live key, never a zero one.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key_, nullptr));
  // The key was created again empty, so what is stored now can only come from memory. Had the
  // failed read cleared the block, this call would replace the device's key with zeros.
  settings_.StoreKeyAndSequence();
  uint8_t stored[16] = {};
  DWORD type = 0, size = sizeof(stored);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, u"EncryptionKey", nullptr, &type, stored, &size));
  EXPECT_EQ(0, memcmp(key, stored, 16));
  EXPECT_EQ(41u, GetDword(u"SequenceNumber"));
}

TEST_F(SettingsTest, OnlyALaterReadWithAChangeQueuesChangeSettingsOnce) {
  // The calendar supplies two of the four values in the queued message, so it is attached before
  // the first read.
  settings_.set_calendar(&calendar_);
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_TRUE(QueueNames(root_).empty());
  // A second read is one that could queue, so this shows that a change is needed as well.
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_TRUE(QueueNames(root_).empty()) << "nothing changed";

  SetDword(u"MaximumAge", 30);
  // Two values change before one read, and they must share a single message.
  SetDword(u"DeleteOldAppointments", 0);
  ASSERT_EQ(0, settings_.ReadSettings());
  auto queued = Queued();
  ASSERT_EQ(1u, queued.size());
  ASSERT_TRUE(queued[0]);
  EXPECT_EQ(UserSetting, queued[0]->type);
  EXPECT_EQ(6, queued[0]->version);
  // All four user settings are sent, not just the changed ones: 4 and 14 are the values they
  // already had.
  EXPECT_EQ("MaximumAge=30;FilterThreshold=4;MaximumCalendarAge=14;DeleteOldAppointments=0;", Props(queued[0].get()));
  EXPECT_EQ(30, settings_.values().MaximumAge);
  EXPECT_FALSE(calendar_.delete_old);
  // User settings are queued under the prefix tos, while the capabilities message uses tov.
  EXPECT_EQ(std::string("tos"), QueueNames(root_)[0].substr(0, 3));

  ClearQueue();
  // The read that queued the message also took the new values as the baseline, so 30 is no longer
  // a change.
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_TRUE(QueueNames(root_).empty()) << "the same values again queue nothing";
}

TEST_F(SettingsTest, ReReadThatCannotQueueStillReadsEveryValueAndFails) {
  ASSERT_EQ(0, settings_.ReadSettings());
  SetDword(u"MaximumAge", 9);
  SetDword(u"ServerPort", 9000);
  // Only an empty folder can be removed, which holds because the first read queued nothing.
  ASSERT_TRUE(RemoveDirectoryW(u"\\Kavro Mail\\Messages"));
  // The error must not cut the read short: the new port and age are in place although the message
  // could not be queued.
  EXPECT_EQ(KIV_E_FAILED, settings_.ReadSettings());
  EXPECT_EQ(9000, settings_.block()->ServerPort);
  EXPECT_EQ(9, settings_.values().MaximumAge);
}

TEST_F(SettingsTest, ClientUpgradedQueuesTheCapabilitiesAndIsReset) {
  SetDword(u"ClientUpgraded", 1);
  SetDword(u"SyncCalendar", 0);
  // The capabilities go out even on a first read; the rule that a first read queues nothing
  // concerns changed user settings.
  ASSERT_EQ(0, settings_.ReadSettings());
  // The flag is cleared once the message is queued, so the next read does not send it again.
  EXPECT_EQ(0u, GetDword(u"ClientUpgraded"));
  auto queued = Queued();
  ASSERT_EQ(1u, queued.size());
  ASSERT_TRUE(queued[0]);
  EXPECT_EQ(UserSetting, queued[0]->type);
  EXPECT_EQ(
      "DeviceType=Windows Mobile (PocketPC);ClientVersionMajor=26;ClientVersionMinor=5;ClientVersionBuild=4201;"
      "ClientBrand=VRKT;SyncCalendar=0;",
      Props(queued[0].get()));
}

TEST_F(SettingsTest, ClientUpgradedStaysWhenTheQueueCannotBeWritten) {
  SetDword(u"ClientUpgraded", 1);
  ASSERT_TRUE(RemoveDirectoryW(u"\\Kavro Mail\\Messages"));
  // Unlike a change that cannot be queued, this does not fail the read. The flag stays set and is
  // the only memory of the unsent message.
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_EQ(1u, GetDword(u"ClientUpgraded"));
  ASSERT_TRUE(CreateDataFolders(nullptr));
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_EQ(0u, GetDword(u"ClientUpgraded")) << "tried again at the next read";
  // Exactly one: the retry queues the capabilities, and no user setting has changed between the
  // two reads.
  EXPECT_EQ(1u, QueueNames(root_).size());
}

TEST_F(SettingsTest, SendClientCapabilitiesAsksTheHostForCalendarSync) {
  // No settings have been read here, so the 1 in the message follows from the host's answer.
  host_.calendar_sync_enabled = true;
  ASSERT_TRUE(settings_.SendClientCapabilities(ProvisioningAck));
  auto queued = Queued();
  ASSERT_EQ(1u, queued.size());
  // The type is the caller's, so the same properties can answer provisioning as well as report an
  // upgrade.
  EXPECT_EQ(ProvisioningAck, queued[0]->type);
  EXPECT_NE(std::string::npos, Props(queued[0].get()).find("SyncCalendar=1;"));
  EXPECT_EQ(std::string("tov"), QueueNames(root_)[0].substr(0, 3));
}

// A pushed settings message with one property.
std::unique_ptr<NuvLUMPropertiesMessage> Pushed(const std::vector<std::pair<const char*, const char*>>& props) {
  std::unique_ptr<NuvLUMPropertiesMessage> m(new NuvLUMPropertiesMessage(UserSetting, 6));
  // The list must have its size before its elements are set by index.
  m->properties.SetSize(static_cast<int32_t>(props.size()));
  for (size_t i = 0; i < props.size(); ++i) m->properties[static_cast<int32_t>(i)].Set(props[i].first, props[i].second);
  return m;
}

TEST_F(SettingsTest, StoreUserSettingsWritesOnlyTheWhitelistedValues) {
  settings_.set_calendar(&calendar_);
  ASSERT_EQ(0, settings_.ReadSettings());
  // The name on the wire and the name in the registry can differ: MobileAddress is stored as
  // LocalAddress. Numbers are stored as sent (DeleteOldAppointments keeps 5), except NoDocking,
  // where 7 becomes 1. The two UTF-8 bytes of the accented letter come back from GetText as a
  // single question mark.
  struct {
    const char* wire;
    const char* value;
    const WCHAR* reg;
    bool dword;
    const char* want;  // the stored value as text, or its decimal value
  } const cases[] = {
      {"MaximumAge", "21", u"MaximumAge", true, "21"},
      {"FilterThreshold", "3", u"FilterThreshold", true, "3"},
      {"ServerPort", "8443", u"ServerPort", true, "8443"},
      {"ServerEmailAddress", "relay@example.com", u"ServerEmailAddress", false, "relay@example.com"},
      {"ServerIpAddress", "192.0.2.10", u"ServerIpAddress", false, "192.0.2.10"},
      {"ServerName", "relay.example.com", u"ServerName", false, "relay.example.com"},
      {"MaximumCalendarAge", "28", u"MaximumCalendarAge", true, "28"},
      {"DeleteOldAppointments", "5", u"DeleteOldAppointments", true, "5"},
      {"EnterpriseAddress", "corp", u"EnterpriseAddress", false, "corp"},
      {"MobileAddress", "OTAP:77", u"LocalAddress", false, "OTAP:77"},
      {"DesktopAddress", "desk", u"DesktopAddress", false, "desk"},
      {"NoDocking", "7", u"NoDocking", true, "1"},
      {"DockingAddress", "10.0.0.2", u"DockingAddress", false, "10.0.0.2"},
      {"DockingPort", "7272", u"DockingPort", true, "7272"},
      {"SequenceNumber", "123", u"SequenceNumber", true, "123"},
      {"DisplayName", "J\xC3\xBCrgen", u"DisplayName", false, "J?rgen"},
  };
  // All cases run on one object without a new read, so the checks after the loop show that each
  // push also reached the live block or the calendar.
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_.StoreUserSettings(*Pushed({{c.wire, c.value}}))) << c.wire;
    if (c.dword) EXPECT_EQ(std::stoul(c.want), GetDword(c.reg)) << c.wire;
    else EXPECT_EQ(c.want, GetText(c.reg)) << c.wire;
  }
  const TovTransportSettings& b = *settings_.block();
  EXPECT_EQ(8443, b.ServerPort);
  EXPECT_STREQ("192.0.2.10", b.ServerIpAddress);
  EXPECT_STREQ("relay.example.com", b.ServerName);
  EXPECT_STREQ("corp", b.EnterpriseAddress);
  EXPECT_STREQ("OTAP:77", b.LocalAddress);
  EXPECT_STREQ("desk", b.DesktopAddress);
  EXPECT_EQ(1, b.NoDocking);
  EXPECT_STREQ("10.0.0.2", b.DockingAddress);
  EXPECT_EQ(7272, b.DockingPort);
  EXPECT_EQ(123u, b.SequenceNumber);
  EXPECT_EQ(28, calendar_.age);
  // The pushed 5 counts as true for the calendar, although the registry keeps the number.
  EXPECT_TRUE(calendar_.delete_old);
  EXPECT_FALSE(HasValue(u"MobileAddress"));
  // Names compare exactly; others are ignored.
  ASSERT_TRUE(settings_.StoreUserSettings(*Pushed({{"maximumage", "99"}, {"Unknown", "1"}})));
  // Still the 21 of the first case: the name in lower case did not match. Unknown names are no
  // error, so the call above succeeds.
  EXPECT_EQ(21u, GetDword(u"MaximumAge"));
  EXPECT_FALSE(HasValue(u"Unknown"));
}

TEST_F(SettingsTest, PushedEmptyValuesWriteEmptyTextOrZero) {
  ASSERT_TRUE(settings_.StoreUserSettings(*Pushed({{"ServerPort", ""}, {"DesktopAddress", ""}})));
  // An empty number is stored as 0; it does not bring back the default 7171.
  EXPECT_EQ(0u, GetDword(u"ServerPort"));
  EXPECT_EQ("", GetText(u"DesktopAddress"));
}

// Parsing stops at the first character that is not a digit, so 12abc gives 12 and abc gives 0. The
// result is cut to its low 32 bits: 4294967297 is 2^32 + 1 and leaves 1, and -1 leaves 0xFFFFFFFF.
TEST_F(SettingsTest, RegressionPushedNumbersAreParsedWithoutOverflow) {
  struct {
    const char* text;
    DWORD want;
  } const cases[] = {
      {"12abc", 12},  {"abc", 0}, {"  42", 42}, {"-1", 0xFFFFFFFF}, {"4294967297", 1},
      {"99999999999999999999999", 0xFFFFFFFF},  // saturated, then the low 32 bits
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_.StoreUserSettings(*Pushed({{"SequenceNumber", c.text}})));
    EXPECT_EQ(c.want, GetDword(u"SequenceNumber")) << c.text;
    // The registry and the block must agree, or the sequence number would change at the next
    // start.
    EXPECT_EQ(c.want, settings_.block()->SequenceNumber) << c.text;
  }
}

TEST_F(SettingsTest, PushedSyncCalendarSwitchesTheProviderAndTheCalendar) {
  settings_.set_calendar(&calendar_);
  // The read sets SyncCalendar to its default 1, so the first pushed 0 is a real change.
  ASSERT_EQ(0, settings_.ReadSettings());
  ASSERT_TRUE(settings_.StoreUserSettings(*Pushed({{"SyncCalendar", "0"}})));
  EXPECT_EQ(1, settings_.provider_switches);
  EXPECT_EQ(std::vector<std::string>{"Disable"}, calendar_.calls);
  EXPECT_EQ(1, settings_.menu_updates);
  ASSERT_TRUE(settings_.StoreUserSettings(*Pushed({{"SyncCalendar", "0"}})));
  EXPECT_EQ(1u, calendar_.calls.size()) << "no change, no switch of the calendar";
  ASSERT_TRUE(settings_.StoreUserSettings(*Pushed({{"SyncCalendar", "1"}})));
  // The appointment map is refreshed only after the calendar has been enabled.
  EXPECT_EQ((std::vector<std::string>{"Disable", "Enable", "RefreshAppointmentMap"}), calendar_.calls);
}

TEST_F(SettingsTest, CalendarThatCannotBeEnabledShowsBox30304) {
  settings_.set_calendar(&calendar_);
  ASSERT_EQ(0, settings_.ReadSettings());
  calendar_.enable_result = false;
  EXPECT_FALSE(settings_.EnableCalendar());
  EXPECT_EQ(std::vector<std::string>{"Enable"}, calendar_.calls);
  // Guards the index below: with fewer than two calls, size() - 2 would wrap.
  ASSERT_GE(host_.calls.size(), 2u);
  // The text is loaded before the box is shown, so these are the last two calls in this order.
  EXPECT_EQ("LoadResourceString 30304", host_.calls[host_.calls.size() - 2]);
  EXPECT_EQ("ShowMessageBox #30304 64", host_.calls.back());
  // A refused Enable stops there: the appointment map is not refreshed and the menu stays as it
  // was.
  EXPECT_EQ(0, settings_.menu_updates);
}

TEST_F(SettingsTest, StoreUserSettingsWithoutTheKeyWritesNothingAndFlagsTheRegistry) {
  DeleteProductKey();
  EXPECT_FALSE(settings_.StoreUserSettings(*Pushed({{"ServerPort", "1"}})));
  // Besides the false result, the failure is kept in a flag that can be asked for later.
  EXPECT_TRUE(settings_.registry_error());
}

// The names passive, p and peer are not accepted as hosts to connect to. A read replaces them with
// the defaults, and a push leaves both the block and the registry alone but still succeeds.
TEST_F(SettingsTest, RegressionTargetHostOfThePassiveEndIsRefused) {
  SetText(u"ServerIpAddress", u"passive");
  SetText(u"DockingAddress", u"p");
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_STREQ("Desktop", settings_.block()->ServerIpAddress);
  EXPECT_STREQ("127.0.0.1", settings_.block()->DockingAddress);
  ASSERT_TRUE(settings_.StoreUserSettings(*Pushed({{"ServerIpAddress", "peer"}})));
  EXPECT_STREQ("Desktop", settings_.block()->ServerIpAddress);
  EXPECT_EQ("passive", GetText(u"ServerIpAddress")) << "not written either";
  // The registry still holds passive, so restoring has to apply the same refusal as reading.
  settings_.RestoreServerAddress();
  EXPECT_STREQ("Desktop", settings_.block()->ServerIpAddress);
}

TEST_F(SettingsTest, ServerAddressIsStoredAndRestored) {
  ASSERT_EQ(0, settings_.ReadSettings());
  strcpy(settings_.block()->ServerIpAddress, "203.0.113.5");
  settings_.StoreServerAddress();
  EXPECT_EQ("203.0.113.5", GetText(u"ServerIpAddress"));
  // Stands for a block whose address was overwritten at run time. Restoring takes the stored text
  // back and, once the value is deleted, the default.
  strcpy(settings_.block()->ServerIpAddress, "resolved");
  settings_.RestoreServerAddress();
  EXPECT_STREQ("203.0.113.5", settings_.block()->ServerIpAddress);
  RegDeleteValueW(key_, u"ServerIpAddress");
  settings_.RestoreServerAddress();
  EXPECT_STREQ("Desktop", settings_.block()->ServerIpAddress);
}

TEST_F(SettingsTest, StoreKeyAndSequenceWritesBothAndFlagsAMissingKey) {
  // The bytes 0, 3, 6 up to 45 all differ, so a shifted or shortened copy would not compare equal.
  for (int i = 0; i < 16; ++i) settings_.block()->EncryptionKey[i] = static_cast<uint8_t>(i * 3);
  settings_.block()->SequenceNumber = 77;
  settings_.StoreKeyAndSequence();
  uint8_t stored[16];
  DWORD type = 0, size = sizeof(stored);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, u"EncryptionKey", nullptr, &type, stored, &size));
  EXPECT_EQ(REG_BINARY, type);
  EXPECT_EQ(0, memcmp(settings_.block()->EncryptionKey, stored, 16));
  EXPECT_EQ(77u, GetDword(u"SequenceNumber"));
  // Only the wireless key is written; the docked one must not appear as a side effect.
  EXPECT_FALSE(HasValue(u"DockedEncryptionKey"));
  EXPECT_FALSE(settings_.registry_error());
  DeleteProductKey();
  settings_.StoreKeyAndSequence();
  EXPECT_TRUE(settings_.registry_error());
}

TEST_F(SettingsTest, StoredKeyIsNotInTheDatabaseInTheClear) {
  const uint8_t key[16] = {'s', 't', 'o', 'r', 'e', 'd', '-', 'k', 'e', 'y', '-', 'b', 'y', 't', 'e', 's'};
  memcpy(settings_.block()->EncryptionKey, key, 16);
  settings_.StoreKeyAndSequence();
  char path[4096];
  ASSERT_TRUE(DeviceDbPath(path, sizeof(path)));
  std::string db;
  // SQLite can keep recent writes in the -wal file next to the database. Searching the main file
  // alone could miss the key and pass wrongly.
  for (const std::string& file : {std::string(path), std::string(path) + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    db.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An empty text would contain no key either, so the search means something only when there were
  // bytes to read.
  ASSERT_FALSE(db.empty());
  EXPECT_EQ(std::string::npos, db.find(std::string(reinterpret_cast<const char*>(key), 16)));
  // Shows that the stored form can still be opened: another object gets the same 16 bytes back.
  TestSettings reread(nullptr, &host_);
  ASSERT_EQ(0, reread.ReadSettings());
  EXPECT_EQ(0, memcmp(key, reread.block()->EncryptionKey, 16));
}

TEST_F(SettingsTest, SendIdsCountDownFromMinusOneAndPersist) {
  EXPECT_EQ(-1, settings_.NextSendMailId());
  // The registry holds the count as a positive number and the id is its negative: count 1 gives
  // -1, count 2 gives -2.
  EXPECT_EQ(1u, GetDword(u"SendMailId"));
  EXPECT_EQ(-2, settings_.NextSendMailId());
  // A new object stands for a restart. It finds 2 in the registry and goes on with -3.
  TestSettings restarted(nullptr, &host_);
  EXPECT_EQ(-3, restarted.NextSendMailId());
  SetText(u"SendMailId", u"9");  // another type: starts again at 1 in a new run
  // Only a new object starts again, because it has no count of its own in memory to fall back on.
  TestSettings fresh(nullptr, &host_);
  EXPECT_EQ(-1, fresh.NextSendMailId());
}

TEST_F(SettingsTest, RegressionSendIdsNeverRepeatWithoutTheRegistry) {
  EXPECT_EQ(-1, settings_.NextSendMailId());
  DeleteProductKey();
  // The registry is gone, so the object counts on from the 1 it remembers.
  EXPECT_EQ(-2, settings_.NextSendMailId());
  EXPECT_EQ(-3, settings_.NextSendMailId());
  // A count that went back (restored registry) does not bring old ids again.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key_, nullptr));
  SetDword(u"SendMailId", 1);
  // The registry says 1 but memory says 3. The larger one is used, giving 4, and it is written
  // back so both agree again.
  EXPECT_EQ(-4, settings_.NextSendMailId());
  EXPECT_EQ(4u, GetDword(u"SendMailId"));
  // The largest signed value: one more would overflow. It is not taken as the count, and memory
  // goes on from 4 to 5.
  SetDword(u"SendMailId", 0x7FFFFFFF);
  EXPECT_EQ(-5, settings_.NextSendMailId()) << "the count at its end does not give 0 or a positive id";
}

// Reads a whole file of the host system. A file that is missing gives an empty text, so a check
// that something is absent needs another one that finds something.
std::string HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SettingsTest, RegressionNoSecretReachesTheTraceLogAtAnyLevel) {
  const uint8_t key[16] = {'S', 'E', 'C', 'R', 'E', 'T', 'K', 'E', 'Y', 'B', 'Y', 'T', 'E', 'S', '!', '!'};
  SetRaw(u"EncryptionKey", REG_BINARY, key, 16);
  SetRaw(u"DockedEncryptionKey", REG_BINARY, key, 16);
  SetText(u"RasPassword", u"dialup-password-xyz");
  SetText(u"ProvisioningCode", u"AAAAA-BBBBB-CCCCC-DDDDD-EEEEE-FFFFF-GGGGG-HHHHH");
  SetText(u"RasUsername", u"visible-user");
  TraceSetDefaults(nullptr);
  // Set to 9 so that detailed lines are written as well, since those are the likeliest to print a
  // value.
  ASSERT_EQ(0, TraceSetOptions(nullptr, "9"));
  TraceOpenFile(nullptr, "TovController.txt", -1, -1);
  settings_.set_calendar(&calendar_);
  ASSERT_EQ(0, settings_.ReadSettings());
  settings_.LogTransportSettings();
  // The change makes the second read take the queueing path too, so its trace lines are covered.
  SetDword(u"MaximumAge", 1);
  ASSERT_EQ(0, settings_.ReadSettings());
  settings_.StoreKeyAndSequence();
  settings_.StoreUserSettings(*Pushed({{"SequenceNumber", "5"}, {"ServerIpAddress", "10.0.0.1"}}));
  // The log is closed before it is read, so that lines still held back are in the file.
  TraceClose(nullptr);
  TraceSetDefaults(nullptr);
  std::string log = HostFile(root_.HostPath("TovController.txt"));
  // These two finds prove that the settings were really logged. Without them the three absences
  // below would also hold for an empty log.
  EXPECT_NE(std::string::npos, log.find("Transport Settings AO-1")) << log;
  EXPECT_NE(std::string::npos, log.find("visible-user"));
  EXPECT_EQ(std::string::npos, log.find("SECRETKEY"));
  EXPECT_EQ(std::string::npos, log.find("dialup-password"));
  EXPECT_EQ(std::string::npos, log.find("AAAAA-BBBBB"));
}

TEST_F(SettingsTest, TransportSettingsLineHasItsFourIndentedParts) {
  SetDword(u"WeekMins", 15);
  SetText(u"RasEntryName", u"entry");
  SetText(u"RasDomain", u"dom");
  // The values are read before the trace is opened, so the log holds the settings line without the
  // lines of the read.
  ASSERT_EQ(0, settings_.ReadSettings());
  TraceSetDefaults(nullptr);
  ASSERT_EQ(0, TraceSetOptions(nullptr, "6"));
  TraceOpenFile(nullptr, "TovController.txt", -1, -1);
  settings_.LogTransportSettings();
  TraceClose(nullptr);
  // The trace options outlive the test object, so they are put back for the tests that follow.
  TraceSetDefaults(nullptr);
  std::string log = HostFile(root_.HostPath("TovController.txt"));
  // Continuation lines begin with exactly 45 blanks. The parts are searched as one text, so a
  // wrong indent or a different order fails. The stored 15 shows up as the first of the six
  // numbers after Week.
  const std::string indent(45, ' ');
  EXPECT_NE(std::string::npos, log.find("Transport Settings AO-1 Weekend 0 0 0 0 0 0\n" + indent +
                                        "Week 15 0 0 0 0 0\n" + indent + "Conn entry  dom UL-0 ND-0\n" + indent +
                                        "keep-0 start-10 poweron-10 monitor-0\n"))
      << log;
}

}  // namespace
