// Provisioning: the CRC, base32, the code's text form against a golden code
// written by hand, the decoder's refusals, and the registry after a first
// start.
#include "controller/provisioning.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/status.h"
#include "foundation/system.h"
#include "platform/clock_control.h"
#include "platform/clock.h"
#include "platform/device_db.h"
#include "platform/registry.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"
#include "support/tool_runner.h"

namespace {

// Address 9990000000123 = bytes 7b bc 66 fa 15 09 00, key 00 01 .. 0f,
// CRC-16 of those 23 bytes 0xF497 (bytes 97 f4); in base32, five bits at a
// time from the first byte's top bit.
const char kGoldenCode[] = "PO6GN-6QVBE-AAAAI-CAMCA-KBQHB-AEQUC-YMBUH-A7F7U";
// 2^56 - 1 (17 digits) with a good CRC.
const char kSeventeenDigits[] = "77777-77777-7QAAA-AAAAA-AAAAA-AAAAA-AAAAA-AACO3";

ProvisioningRecord GoldenRecord() {
  ProvisioningRecord r = {};
  strcpy(r.address, "9990000000123");
  for (int i = 0; i < 16; ++i) r.key[i] = static_cast<uint8_t>(i);
  return r;
}

TEST(Provisioning, Crc16CheckValues) {
  EXPECT_EQ(0x29B1, Crc16(reinterpret_cast<const uint8_t*>("123456789"), 9));
  EXPECT_EQ(0xFFFF, Crc16(nullptr, 0));
  const uint8_t one[] = {0x00};
  EXPECT_EQ(0xE1F0, Crc16(one, 1));
}

TEST(Provisioning, Base32GroupsOfFiveAndBackInEitherCase) {
  const uint8_t five[] = {0xFF, 0x00, 0xFF, 0x00, 0xFF};  // 40 bits, 8 characters
  char out[16];
  Base32Encode(out, five, sizeof(five));
  EXPECT_STREQ("74AP6-AH7", out);
  uint8_t back[5];
  ASSERT_TRUE(Base32Decode("74ap6-ah7", back, sizeof(back)));
  EXPECT_EQ(0, memcmp(back, five, sizeof(five)));
}

TEST(Provisioning, EncodeGivesTheGoldenCodeAndDecodeReadsItBack) {
  char code[48];
  EncodeProvisioningCode(GoldenRecord(), code, sizeof(code));
  EXPECT_STREQ(kGoldenCode, code);
  for (int pos : {6, 12, 18, 24, 30, 36, 42}) EXPECT_EQ('-', code[pos - 1]);
  ProvisioningRecord r = {};
  ASSERT_TRUE(DecodeProvisioningCode(&r, kGoldenCode));
  EXPECT_STREQ("9990000000123", r.address);
  EXPECT_EQ(0, memcmp(GoldenRecord().key, r.key, 16));
  // The leading zeros of a local id do not survive the number.
  ProvisioningRecord z = GoldenRecord();
  strcpy(z.address, "009990000000123");
  EncodeProvisioningCode(z, code, sizeof(code));
  EXPECT_STREQ(kGoldenCode, code);
  char small[47] = "x";
  EncodeProvisioningCode(z, small, sizeof(small));
  EXPECT_STREQ("", small);
}

TEST(Provisioning, DecoderRefusesMalformedCodesAndLeavesTheRecordAlone) {
  std::string lower = kGoldenCode;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  std::string changed = kGoldenCode;
  changed[0] = 'Q';
  const struct {
    const char* why;
    std::string code;
    bool ok;
  } kCases[] = {
      {"golden", kGoldenCode, true},
      {"lower case", lower, true},
      {"zero bytes have a CRC that is not zero", "AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA", false},
      {"empty", "", false},
      {"one group short", std::string(kGoldenCode, 41), false},
      {"one character short", std::string(kGoldenCode, 46), false},
      {"one character more", std::string(kGoldenCode) + "A", false},
      {"one group more", std::string(kGoldenCode) + "-AAAAA", false},
      {"trailing dash", std::string(kGoldenCode) + "-", false},
      {"six in a group", "PO6GN6-QVBE-AAAAI-CAMCA-KBQHB-AEQUC-YMBUH-A7F7U", false},
      {"no dashes", "PO6GN6QVBEAAAAICAMCAKBQHBAEQUCYMBUHA7F7U", false},
      {"double dash", "PO6GN--6QVBE-AAAAI-CAMCA-KBQHB-AEQUC-YMBUH-A7F7U", false},
      {"0", "PO6GN-6QVBE-AAAA0-CAMCA-KBQHB-AEQUC-YMBUH-A7F7U", false},
      {"1", "PO6GN-6QVBE-AAAA1-CAMCA-KBQHB-AEQUC-YMBUH-A7F7U", false},
      {"8", "PO6GN-6QVBE-AAAA8-CAMCA-KBQHB-AEQUC-YMBUH-A7F7U", false},
      {"9", "PO6GN-6QVBE-AAAA9-CAMCA-KBQHB-AEQUC-YMBUH-A7F7U", false},
      {"blank", "PO6GN-6QVBE-AAAA -CAMCA-KBQHB-AEQUC-YMBUH-A7F7U", false},
      {"bad CRC", changed, false},
      {"seventeen digits", kSeventeenDigits, false},
  };
  for (const auto& c : kCases) {
    ProvisioningRecord r;
    memset(&r, 0x5A, sizeof(r));
    EXPECT_EQ(c.ok, DecodeProvisioningCode(&r, c.code.c_str())) << c.why;
    if (!c.ok) {
      EXPECT_EQ(0x5A, r.address[0]) << c.why;
    }
  }
}

TEST(Provisioning, EveryChangedCharacterOfAGoodCodeFailsTheCrcOrTheAlphabet) {
  int accepted = 0;
  for (size_t i = 0; i < strlen(kGoldenCode); ++i) {
    if (kGoldenCode[i] == '-') continue;
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")) {
      if (c == kGoldenCode[i]) continue;
      std::string code = kGoldenCode;
      code[i] = c;
      ProvisioningRecord r;
      accepted += DecodeProvisioningCode(&r, code.c_str());
    }
  }
  // A CRC-16 catches every change within one 5-bit symbol.
  EXPECT_EQ(0, accepted);
}

class StoreProvisioning : public ::testing::Test {
 protected:
  std::u16string ReadString(const WCHAR* name) {
    WCHAR text[128] = {};
    RegReadString(Product(), name, text, sizeof(text), u"<missing>");
    return text;
  }
  HKEY Product() {
    if (!key_) RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key_);
    return key_;
  }
  void TearDown() override {
    if (key_) RegCloseKey(key_);
  }
  TempDeviceRoot root_;
  HKEY key_ = nullptr;
  TovTransportSettings settings_ = {};
  FakePaldHost host_;
};

TEST_F(StoreProvisioning, TheRegistryHoldsTheAddressTheDockedKeyAndACodeThatDecodesToBoth) {
  HKEY created = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &created, nullptr));
  RegCloseKey(created);
  settings_.SequenceNumber = 77;
  ASSERT_EQ(0, StoreProvisioningData(nullptr, &settings_, &host_));

  std::string local = settings_.LocalAddress;
  ASSERT_EQ(18u, local.size()) << local;
  EXPECT_EQ("OTAP:999", local.substr(0, 8));
  EXPECT_EQ(std::string::npos, local.find_first_not_of("0123456789", 5));
  EXPECT_EQ(0u, settings_.SequenceNumber);
  EXPECT_EQ(0, memcmp(settings_.EncryptionKey, settings_.DockedEncryptionKey, 16));
  EXPECT_EQ(std::vector<std::string>{"StoreKeyAndSequence"}, host_.calls);

  EXPECT_EQ(FakePaldHost::Widen(local), ReadString(u"LocalAddress"));
  std::u16string code = ReadString(u"ProvisioningCode");
  ASSERT_EQ(47u, code.size());
  EXPECT_EQ(FakePaldHost::Widen(settings_.ProvisioningCode), code);
  BYTE docked[32];
  DWORD size = sizeof(docked), type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(Product(), u"DockedEncryptionKey", nullptr, &type, docked, &size));
  EXPECT_EQ(REG_BINARY, type);
  ASSERT_EQ(16u, size);
  EXPECT_EQ(0, memcmp(settings_.EncryptionKey, docked, 16));

  ProvisioningRecord r = {};
  ASSERT_TRUE(DecodeProvisioningCode(&r, settings_.ProvisioningCode));
  EXPECT_EQ(local.substr(5), r.address);
  EXPECT_EQ(0, memcmp(settings_.EncryptionKey, r.key, 16));
}

TEST_F(StoreProvisioning, WithoutTheProductKeyTheHostHasStoredTheKeyAndTheResultIsTheStoreError) {
  EXPECT_EQ(KIV_E_STORE, StoreProvisioningData(nullptr, &settings_, &host_));
  EXPECT_EQ(std::vector<std::string>{"StoreKeyAndSequence"}, host_.calls);
  HKEY key = nullptr;
  EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key));
}

// A write of the product key that fails is the store error, and no address
// is stored without its code (the next start provisions again).
TEST_F(StoreProvisioning, RegressionAFailedWriteOfTheCodeIsTheStoreErrorAndStoresNoAddress) {
  HKEY created = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &created, nullptr));
  RegCloseKey(created);
  DeviceDbClose();
  // device.db refuses the code's value (its name in UTF-16LE; the value itself
  // is sealed at rest, so its stored size says nothing).
  char path[4096];
  ASSERT_TRUE(DeviceDbPath(path, sizeof(path)));
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path, &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "CREATE TRIGGER refuse_code BEFORE INSERT ON reg_values WHEN NEW.name = x'500072006f0076006900730069006f006e0069006e00670043006f0064006500'"
                                    " BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);
  EXPECT_EQ(KIV_E_STORE, StoreProvisioningData(nullptr, &settings_, &host_));
  EXPECT_EQ(u"<missing>", ReadString(u"ProvisioningCode"));
  EXPECT_EQ(u"<missing>", ReadString(u"LocalAddress"));
}

// The runtime library's generator gives 15 bits a step on the device; the
// id's number is made of 15-bit steps, so every one of its 32 bits is drawn
// (a shift of one step by 16 would leave bit 15 always clear, and overflow a
// wider generator's int).
TEST_F(StoreProvisioning, RegressionLocalIdDrawsAll32Bits) {
  HKEY created = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &created, nullptr));
  RegCloseKey(created);
  uint32_t seen_or = 0;
  for (uint32_t i = 0; i < 48; ++i) {
    FILETIME at = FileTimeFromU64(0x01DB000000000000ull + i * 7919ull);
    PlatformFreezeClock(&at);
    ASSERT_EQ(0, StoreProvisioningData(nullptr, &settings_, &host_));
    std::string digits = std::string(settings_.LocalAddress).substr(8);  // after "OTAP:999"
    ASSERT_EQ(10u, digits.size());
    uint64_t number = std::stoull(digits);
    ASSERT_LE(number, 0xFFFFFFFFull);
    seen_or |= static_cast<uint32_t>(number);
  }
  PlatformFreezeClock(nullptr);
  EXPECT_EQ(0xFFFFFFFFu, seen_or);
}

// The child of the crash test: provisions the device root it was given and
// stops where TOV_CRASH_AT_STEP says.
TEST(ProvisioningCrash, Child) {
  if (!getenv("TOV_PROVISIONING_CHILD")) GTEST_SKIP() << "runs only as the crash test's child";
  TovTransportSettings settings = {};
  FakePaldHost host;
  EXPECT_EQ(0, StoreProvisioningData(nullptr, &settings, &host));
}

std::string ReadValue(const WCHAR* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  WCHAR text[128] = {};
  RegReadString(key, name, text, sizeof(text), u"");
  RegCloseKey(key);
  std::string out;
  for (const WCHAR* p = text; *p; ++p) out += static_cast<char>(*p);
  return out;
}

// Start-up provisions while LocalAddress is empty: a run stopped at any
// durable step leaves either no address (the next start provisions again)
// or an address with its code and docked key beside it.
TEST(ProvisioningCrash, RegressionAnAddressIsNeverStoredWithoutItsCode) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  std::string child = std::string("TOV_PROVISIONING_CHILD=1 ") + self + " --gtest_filter=ProvisioningCrash.Child";
  auto make_product_key = [] {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
    DeviceDbClose();
  };
  int steps = 0;
  {
    TempDeviceRoot root;
    make_product_key();
    std::string count_file = root.HostPath("steps.txt");
    ASSERT_EQ(0, RunProgram("TOV_CRASH_STEPS_FILE='" + count_file + "' " + child, ""));
    std::ifstream(count_file) >> steps;
  }
  if (steps == 0) GTEST_SKIP() << "this build's crash points count no steps";
  for (int n = 1; n <= steps; ++n) {
    TempDeviceRoot root;
    make_product_key();
    RunProgram("TOV_CRASH_AT_STEP=" + std::to_string(n) + " " + child, "");
    std::string address = ReadValue(u"LocalAddress");
    if (address.empty()) continue;
    ProvisioningRecord r = {};
    ASSERT_TRUE(DecodeProvisioningCode(&r, ReadValue(u"ProvisioningCode").c_str())) << "step " << n;
    EXPECT_EQ(address.substr(5), r.address) << "step " << n;
    DeviceDbClose();
  }
}

}  // namespace
