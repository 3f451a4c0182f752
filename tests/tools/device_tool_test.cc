// tovdevice is another process on the same device: what it writes, the
// system reads, and the other way round.
#include <gtest/gtest.h>

#include <string>

#include "platform/os_version.h"
#include "platform/registry.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

// The single quotes are part of the text: the command goes through the shell, which would
// otherwise eat the backslashes.
const char kKey[] = "'HKLM\\SOFTWARE\\Pellimar\\Quorlin'";

// Runs tovdevice on the fixture's root (through TOV_DEVICE_ROOT).
int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

class DeviceToolTest : public ::testing::Test {
 protected:
  // Returns the raw stored bytes, terminators included, so that tests compare exact sizes as well
  // as content. A value over 256 bytes does not fit the buffer and would come back as "<missing>"
  // too.
  std::string Query(const WCHAR* name, DWORD* type) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellimar\\Quorlin", 0, KEY_READ, &key) != ERROR_SUCCESS)
      return "<no key>";
    BYTE data[256];
    DWORD size = sizeof(data);
    LONG rc = RegQueryValueExW(key, name, nullptr, type, data, &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(reinterpret_cast<char*>(data), size) : "<missing>";
  }
  TempDeviceRoot root_;
};

TEST_F(DeviceToolTest, ValuesSetByTheToolAreReadHereWithTypeAndBytes) {
  ASSERT_EQ(0, Tool(std::string("reg set ") + kKey + " DataDir sz '\\Storage Card'"));
  // 0x1F90 is stored little-endian, which is why the bytes expected below are 90 1F 00 00.
  ASSERT_EQ(0, Tool(std::string("reg set ") + kKey + " Port dword 0x1F90"));
  ASSERT_EQ(0, Tool(std::string("reg set ") + kKey + " Key binary 00:ff:10"));
  ASSERT_EQ(0, Tool(std::string("reg set ") + kKey + " List multi_sz a bc"));
  DWORD type = 0;
  const char16_t dir[] = u"\\Storage Card";
  // sizeof(dir) counts the terminator, so the tool must have stored it: 14 UTF-16 units, 28 bytes.
  // The lower-case name shows that lookup ignores case.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir), sizeof(dir)), Query(u"datadir", &type));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(std::string("\x90\x1F\0\0", 4), Query(u"Port", &type));
  EXPECT_EQ(REG_DWORD, type);
  // The explicit length is needed because the first byte is zero and would end the string at once.
  EXPECT_EQ(std::string("\0\xff\x10", 3), Query(u"Key", &type));
  EXPECT_EQ(REG_BINARY, type);
  // Two texts with their terminators and one closing terminator: 2 + 3 + 1 = 6 UTF-16 units, 12
  // bytes.
  EXPECT_EQ(std::string("a\0\0\0b\0c\0\0\0\0\0", 12), Query(u"List", &type));
  EXPECT_EQ(REG_MULTI_SZ, type);

  ASSERT_EQ(0, Tool(std::string("reg delete ") + kKey + " port"));
  EXPECT_EQ("<missing>", Query(u"Port", &type));
  // The value is already gone, so a second delete reports failure rather than success.
  EXPECT_EQ(1, Tool(std::string("reg delete ") + kKey + " Port"));
}

TEST_F(DeviceToolTest, ValuesSetHereAreListedByTheTool) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellimar\\Quorlin\\Accounts", 0, nullptr,
                                           0, 0, nullptr, &key, nullptr));
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellimar\\Quorlin", 0, nullptr, 0, 0, nullptr, &key, nullptr));
  DWORD v = 300;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"PollMinutes", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
  const char16_t text[] = {u'a', u'b'};  // stored without its terminator
  // The size is 4 bytes for two units, so the tool has to stop at the stored size when it prints
  // the text.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 4));
  RegCloseKey(key);
  std::string out;
  ASSERT_EQ(0, Tool(std::string("reg list ") + kKey, &out));
  // Subkeys come first, marked by a backslash; values follow as name, type, size in bytes and
  // data.
  EXPECT_EQ("Accounts\\\nPollMinutes\tREG_DWORD\t4\t300\nRaw\tREG_SZ\t4\tab\n", out);
  ASSERT_EQ(0, Tool(std::string("reg get ") + kKey + " PollMinutes", &out));
  EXPECT_EQ("PollMinutes\tREG_DWORD\t4\t300\n", out);
  EXPECT_EQ(1, Tool("reg list 'HKCU\\Nothing'"));
  // One more than the largest 32-bit number, so it must be refused and not cut down to 0.
  EXPECT_EQ(2, Tool(std::string("reg set ") + kKey + " X dword 0x100000000"));
  // Three hex digits do not make whole bytes.
  EXPECT_EQ(2, Tool(std::string("reg set ") + kKey + " X binary abc"));
}

// A name or text that is not UTF-8 used to convert to the empty text, so
// that the call acted on the key's default value instead.
TEST_F(DeviceToolTest, RegressionNameNotUtf8IsRefusedNotTakenAsTheDefaultValue) {
  // The empty name stands for the key's default value, whose text must survive the refused calls
  // below.
  ASSERT_EQ(0, Tool(std::string("reg set ") + kKey + " '' sz kept"));
  // The shell runs printf, whose octal escapes give the bytes FC and DF; these are not valid
  // UTF-8. The leading space separates the argument from the one before it.
  const std::string latin1 = " \"$(printf 'Gr\\374\\337e')\"";  // "Grüße" in Latin-1
  EXPECT_EQ(2, Tool(std::string("reg delete ") + kKey + latin1));
  EXPECT_EQ(2, Tool(std::string("reg set ") + kKey + latin1 + " sz other"));
  EXPECT_EQ(2, Tool(std::string("reg set ") + kKey + " Name sz" + latin1));
  DWORD type = 0;
  const char16_t kept[] = u"kept";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), sizeof(kept)), Query(u"", &type));
  // The refused text must not leave a value behind either, not even an empty one.
  EXPECT_EQ("<missing>", Query(u"Name", &type));
}

TEST_F(DeviceToolTest, OsVersionSetByTheTool) {
  std::string out;
  ASSERT_EQ(0, Tool("os-version 3", &out));
  EXPECT_EQ("3.0 build 1081\n", out);
  OSVERSIONINFOW info = {};
  // GetVersionExW requires the size to be filled in before the call.
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(3u, info.dwMajorVersion);
}

}  // namespace
