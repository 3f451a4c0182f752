/*
 * Covers the helpers over the registry, device paths, OS version, file backup, locks and MAPI
 * buffers. Registry tests share one open product key: raw values of chosen type and size are
 * planted there and then read through the helpers, which have to fall back to a default when a
 * value is missing or unsuitable. Path tests go one step further and join the directory read from
 * the registry with a file name in a fixed buffer. The lock and MAPI tests at the end do without
 * the fixture.
 */
#include "foundation/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/hub.h"
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"
#include "platform/os_version.h"
#include "platform/os_version_control.h"
#include "support/device_root.h"

namespace {

// A file that cannot be opened gives an empty string, so the tests compare with non-empty
// contents.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses stat and not an open, so it is true for a directory as well.
bool HostExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Opens the product key before each test and closes it afterwards. A test that closes key_ itself
// has to set it to null, or TearDown would close the same handle a second time.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, 0, nullptr, &key_, nullptr));
  }
  void TearDown() override { RegCloseKey(key_); }

  // Stores exactly the type and byte count given, even when they do not suit the data. The typed
  // write helpers could not produce the mismatched values that the read tests need.
  void SetRaw(const WCHAR* name, DWORD type, const void* data, size_t bytes) {
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)));
  }

  TempDeviceRoot root_;
  HKEY key_ = nullptr;
};

TEST_F(SystemTest, FolderFilePaths) {
  // A missing and an empty directory value both lead to the default, \Windows for the install
  // folder and the root for the data folder. A directory stored with a closing backslash must not
  // get a second one.
  struct Case {
    const WCHAR* install_dir;  // null: value missing
    const WCHAR* data_dir;
    const WCHAR* install_want;
    const WCHAR* data_want;
  } cases[] = {
      {nullptr, nullptr, u"\\Windows\\tovlang.dll", u"\\Kavro Mail"},
      {u"", u"", u"\\Windows\\tovlang.dll", u"\\Kavro Mail"},
      {u"\\Program Files\\Kavro", u"\\Storage Card", u"\\Program Files\\Kavro\\tovlang.dll",
       u"\\Storage Card\\Kavro Mail"},
      {u"\\Program Files\\Kavro\\", u"\\Storage Card\\", u"\\Program Files\\Kavro\\tovlang.dll",
       u"\\Storage Card\\Kavro Mail"},
  };
  for (const Case& c : cases) {
    // Values of the previous case would otherwise remain where this one has null. The results are
    // ignored because there may be nothing to delete.
    RegDeleteValueW(key_, u"InstallDir");
    RegDeleteValueW(key_, u"DataDir");
    if (c.install_dir) {
      ASSERT_EQ(ERROR_SUCCESS, RegWriteString(key_, u"InstallDir", c.install_dir));
    }
    if (c.data_dir) {
      ASSERT_EQ(ERROR_SUCCESS, RegWriteString(key_, u"DataDir", c.data_dir));
    }
    WCHAR path[kPathChars];
    ASSERT_TRUE(GetInstallFilePath(path, u"tovlang.dll"));
    EXPECT_EQ(std::u16string(c.install_want), path);
    ASSERT_TRUE(GetDataFilePath(path, u"Kavro Mail"));
    EXPECT_EQ(std::u16string(c.data_want), path);
  }
}

TEST_F(SystemTest, MissingProductKeyGivesTheDefaults) {
  RegCloseKey(key_);
  key_ = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellimar"));
  WCHAR path[kPathChars];
  ASSERT_TRUE(GetDataFilePath(path, u"Kavro Mail\\Messages"));
  EXPECT_EQ(std::u16string(u"\\Kavro Mail\\Messages"), path);
  // A default passes through the same ending step as a stored directory, so "\Temp" comes back
  // with a backslash added.
  ASSERT_TRUE(GetRegistryDirectory(u"Nothing", path, u"\\Temp"));
  EXPECT_EQ(std::u16string(u"\\Temp\\"), path);
}

TEST_F(SystemTest, LongDataDirIsUsedWholeAndJoinsAreBounded) {
  // The joined path is 200 + 1 + 10 characters plus the terminator, 212 in all, and fits.
  std::u16string dir = u"\\" + std::u16string(199, u'd');  // 200 characters
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(key_, u"DataDir", dir.c_str()));
  WCHAR path[kPathChars];
  ASSERT_TRUE(GetDataFilePath(path, u"Kavro Mail"));
  EXPECT_EQ(dir + u"\\Kavro Mail", path);

  // 258 characters take their backslash, but no file name fits after them.
  dir = u"\\" + std::u16string(257, u'd');
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(key_, u"DataDir", dir.c_str()));
  // The buffer holds 260 characters: 258 of the directory, the backslash and the terminator fill
  // it to the last place.
  ASSERT_TRUE(GetRegistryDirectory(u"DataDir", path, u"\\"));
  EXPECT_EQ(dir + u"\\", path);
  EXPECT_FALSE(GetDataFilePath(path, u"Kavro Mail"));
  // A join that does not fit leaves an empty string, so a caller that ignores the result does not
  // go on with the bare directory as a file path.
  EXPECT_EQ(u'\0', path[0]);
  // 259 characters fill the buffer with the terminator: the default is used.
  dir.push_back(u'd');
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(key_, u"DataDir", dir.c_str()));
  ASSERT_TRUE(GetDataFilePath(path, u"Kavro Mail"));
  EXPECT_EQ(std::u16string(u"\\Kavro Mail"), path);
  // A default too long for its backslash.
  std::u16string long_default(kPathChars - 1, u'x');
  // The default has 259 characters. It is copied whole with its terminator, which leaves no place
  // for the backslash, so the call returns false with the default still in the buffer.
  EXPECT_FALSE(GetRegistryDirectory(u"Nothing", path, long_default.c_str()));
  EXPECT_EQ(long_default, path);
}

TEST_F(SystemTest, RegReadDwordTakesOnlyAFourByteDword) {
  DWORD v = 42;
  SetRaw(u"Good", REG_DWORD, &v, 4);
  // Has the right four bytes under the wrong type, so a reader that checked the size alone would
  // return 42.
  SetRaw(u"AsBinary", REG_BINARY, &v, 4);
  SetRaw(u"AsString", REG_SZ, u"42", 6);
  SetRaw(u"TooShort", REG_DWORD, &v, 2);
  SetRaw(u"TooLong", REG_DWORD, "12345678", 8);
  // Both readers have to follow the same rules, so they run through one list. A null key gives the
  // default too, which lets callers pass on a key that failed to open.
  for (auto read : {RegReadDword, NuvRegReadDword}) {
    EXPECT_EQ(42u, read(key_, u"Good", 7));
    EXPECT_EQ(7u, read(key_, u"AsBinary", 7));
    EXPECT_EQ(7u, read(key_, u"AsString", 7));
    EXPECT_EQ(7u, read(key_, u"TooShort", 7));
    EXPECT_EQ(7u, read(key_, u"TooLong", 7));
    EXPECT_EQ(7u, read(key_, u"Missing", 7));
    EXPECT_EQ(7u, read(nullptr, u"Good", 7));
  }
}

TEST_F(SystemTest, RegReadStringTakesOnlyWhatFitsWithItsTerminator) {
  struct Case {
    const char* what;
    DWORD type;
    std::u16string stored;
    size_t bytes;     // stored byte count
    DWORD buffer;     // the reader's buffer in bytes
    const WCHAR* want;
  } cases[] = {
      {"fits", REG_SZ, u"abc", 8, 10, u"abc"},
      {"exactly the buffer size", REG_SZ, u"abcd", 10, 10, u"dflt"},
      {"longer than the buffer", REG_SZ, u"abcdefgh", 18, 10, u"dflt"},
      {"unterminated comes back terminated", REG_SZ, u"abc", 6, 10, u"abc"},
      {"unterminated that needs the whole buffer", REG_SZ, u"abcd", 8, 10, u"dflt"},
      {"odd byte count", REG_SZ, u"abc", 5, 10, u"ab"},
      {"empty", REG_SZ, u"", 0, 10, u""},
      {"wrong type", REG_BINARY, u"abc", 8, 10, u"dflt"},
      {"default cut to the buffer", REG_SZ, u"abcdefgh", 18, 6, u"df"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRaw(u"Text", c.type, c.stored.c_str(), c.bytes);
    WCHAR out[16];
    // The filler makes a write past the stated size visible: out[c.buffer / 2] is the first
    // character beyond it, for example out[5] for 10 bytes.
    for (WCHAR& ch : out) ch = u'#';
    RegReadString(key_, u"Text", out, c.buffer, u"dflt");
    EXPECT_EQ(std::u16string(c.want), out);
    EXPECT_EQ(u'#', out[c.buffer / 2]) << "wrote past the buffer";
  }
  WCHAR out[8];
  // With a null default, a missing value gives an empty string, so the buffer can still be used as
  // text.
  RegReadString(key_, u"Missing", out, sizeof(out), nullptr);
  EXPECT_EQ(u'\0', out[0]);
}

TEST_F(SystemTest, WritesKeepTypeAndByteCount) {
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(key_, u"S", u"Quorlin"));
  ASSERT_EQ(ERROR_SUCCESS, RegWriteDword(key_, u"D", 0xA1B2C3D4));
  ASSERT_EQ(ERROR_SUCCESS, NuvRegWriteDword(key_, u"D2", 5));
  const BYTE bin[3] = {0, 1, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegWriteBinary(key_, u"B", bin, 3));
  struct Want {
    const WCHAR* name;
    DWORD type;
    DWORD size;
  } wants[] = {{u"S", REG_SZ, 16}, {u"D", REG_DWORD, 4}, {u"D2", REG_DWORD, 4}, {u"B", REG_BINARY, 3}};
  for (const Want& w : wants) {
    DWORD type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, w.name, nullptr, &type, nullptr, &size));
    EXPECT_EQ(w.type, type);
    EXPECT_EQ(w.size, size);
  }
  EXPECT_EQ(0xA1B2C3D4u, RegReadDword(key_, u"D", 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegWriteDword(nullptr, u"D", 1));
}

TEST_F(SystemTest, OsMajorVersionTest) {
  // The answer changes along with the version set below, so it must not be remembered from the
  // first call.
  EXPECT_TRUE(IsOsMajorAtLeast4());
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), PlatformSetOsVersion(3, -1, -1));
  EXPECT_FALSE(IsOsMajorAtLeast4());
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), PlatformSetOsVersion(5, -1, -1));
  EXPECT_TRUE(IsOsMajorAtLeast4());
}

TEST_F(SystemTest, RenameToBackupKeepsOneOldCopy) {
  // The unnamed ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before the rename. The same holds for the other files made this way.
  std::ofstream(root_.HostPath("TovController.txt")) << "new";
  std::ofstream(root_.HostPath("TovController.txt.old")) << "older";
  // The old backup has to make way for the new one; afterwards it reads "new" and the text "older"
  // is gone.
  RenameToBackup(nullptr, "TovController.txt", ".old");
  EXPECT_FALSE(HostExists(root_.HostPath("TovController.txt")));
  EXPECT_EQ("new", ReadHost(root_.HostPath("TovController.txt.old")));

  // Without the file the old copy is still deleted, and nothing is reported.
  RenameToBackup(nullptr, "TovController.txt", ".old");
  EXPECT_FALSE(HostExists(root_.HostPath("TovController.txt.old")));

  // Names are device code page text.
  std::ofstream(root_.HostPath("\xC3\xA9t\xC3\xA9.txt")) << "e";
  // The byte E9 is one character in the device code page, while the host file name spells it as
  // the two UTF-8 bytes C3 A9, so the name has to be converted on the way.
  RenameToBackup(nullptr, "\xE9t\xE9.txt", ".old");
  EXPECT_EQ("e", ReadHost(root_.HostPath("\xC3\xA9t\xC3\xA9.txt.old")));

  ASSERT_EQ(0, mkdir(root_.HostPath("Kavro Mail").c_str(), 0755));
  std::ofstream(root_.HostPath("Kavro Mail/TovTransprt.txt")) << "t";
  // The path starts at the device root and writes the folder in lower case, so the lookup has to
  // find "Kavro Mail" without regard to case.
  RenameToBackup(nullptr, "\\kavro mail\\TovTransprt.txt", ".old");
  EXPECT_EQ("t", ReadHost(root_.HostPath("Kavro Mail/TovTransprt.txt.old")));
}

TEST(CritSec, WrappersAreRecursiveLocksAndReturnZero) {
  CRITICAL_SECTION cs;
  EXPECT_EQ(0, CritSecInit(&cs));
  CritSecEnter(&cs);
  // A second entry by the same thread would block forever on a lock that is not recursive. It
  // takes as many leaves as entries to free it again.
  CritSecEnter(&cs);
  CritSecLeave(&cs);
  CritSecLeave(&cs);
  EXPECT_EQ(0, CritSecDelete(&cs));
}

TEST(NuvMapiSession, AllocatesThroughMapiAndFreesWhatItAllocated) {
  NuvMapiSession* session = NuvMapiSession::Instance();
  EXPECT_EQ(session, NuvMapiSession::Instance());
  EXPECT_TRUE(session->initialised());
  // Counted after the session exists, so the difference of one comes from the buffer alone.
  size_t before = MAPIBufferLiveCount();
  void* p = session->AllocateBuffer(12);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(before + 1, MAPIBufferLiveCount());
  session->FreeBuffer(p);
  EXPECT_EQ(before, MAPIBufferLiveCount());
  PlatformFailMapiAllocationAfter(0);
  EXPECT_EQ(nullptr, session->AllocateBuffer(12));
}

// A fresh run of the program (the "threadsafe" death-test style starts it
// anew), so that the session is made under a failing MAPI.
TEST(NuvMapiSession, FailedInitialisationStillAllocates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failing result has to be set before the first Instance call, since the session is made
  // once per process. The exit code names the step that went wrong: 2 if the session claims to be
  // initialised, 3 if no buffer was given, 4 if one stayed allocated; 0 is success.
  EXPECT_EXIT(
      {
        PlatformSetMapiInitializeResult(E_FAIL);
        NuvMapiSession* session = NuvMapiSession::Instance();
        if (session->initialised()) _exit(2);
        void* p = session->AllocateBuffer(4);
        if (!p) _exit(3);
        session->FreeBuffer(p);
        _exit(MAPIBufferLiveCount() == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
