/*
 * Pins down what callers of the registry may rely on: exact types and byte counts,
 * case-insensitive names, enumeration in creation order, removal of key trees, and the error
 * codes. The fixture makes one product key, which must be new, and the tests work through its
 * handle or open the key again by path. Some buffers are filled beforehand or made one unit too
 * small, so stray or partial writes show. The last two tests fork; the children open their own
 * handles and report through exit codes, which the parent collects before it judges the outcome.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/device_root.h"

namespace {

const WCHAR kProductKey[] = u"SOFTWARE\\Pellimar\\Quorlin";

// Copies the range so that results compare by length and content together. A count of zero gives
// an empty vector, which matches the empty cases.
std::vector<BYTE> Bytes(const void* p, size_t n) {
  const BYTE* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key_, &disposition));
    // A new key proves that the device root started empty, with nothing left by an earlier test.
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  }
  void TearDown() override { EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key_)); }

  // Hands back the raw result so that refusals can be tested as well as successes.
  LONG Set(HKEY key, const WCHAR* name, DWORD type, const void* data, size_t n) {
    return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(n));
  }

  TempDeviceRoot root_;
  HKEY key_ = nullptr;
};

TEST_F(RegistryTest, TypeAndByteCountAreKeptExactly) {
  struct Case {
    const WCHAR* name;
    DWORD type;
    std::vector<BYTE> bytes;
  };
  // Six characters and a terminator make 14 bytes. The cases store all 14, then 12 without the
  // terminator, then 5, which cuts the third character in half.
  const WCHAR sz[] = u"\\Kavro";
  // The literal adds its own terminator, which serves as the list's end: 6 characters, 12 bytes.
  const WCHAR multi[] = u"a\0bc\0";  // two strings and the list's end
  DWORD dword = 0x01020304;
  const BYTE binary[] = {0, 0xFF, 0, 0x80, 0};
  // The registry must not repair what it is given: no terminator is added, a two-byte REG_DWORD
  // stays two bytes, and the type 0x1234 is kept. The last case has an empty name and holds 7
  // characters and a terminator, 16 bytes.
  const Case cases[] = {
      {u"Terminated", REG_SZ, Bytes(sz, sizeof(sz))},
      {u"Unterminated", REG_SZ, Bytes(sz, 6 * 2)},
      {u"OddCount", REG_SZ, Bytes(sz, 5)},
      {u"EmptySz", REG_SZ, {}},
      {u"Dword", REG_DWORD, Bytes(&dword, 4)},
      {u"ShortDword", REG_DWORD, Bytes(&dword, 2)},
      {u"Binary", REG_BINARY, Bytes(binary, sizeof(binary))},
      {u"EmptyBinary", REG_BINARY, {}},
      {u"Multi", REG_MULTI_SZ, Bytes(multi, sizeof(multi))},
      {u"OtherType", 0x1234, {1, 2}},
      {u"", REG_SZ, Bytes(u"default", 16)},
  };
  // All values are written before any is read, so one overwriting another would show. An empty
  // vector's data() may be null, so a null pointer with a count of zero must be accepted.
  for (const Case& c : cases) ASSERT_EQ(ERROR_SUCCESS, Set(key_, c.name, c.type, c.bytes.data(), c.bytes.size()));
  for (const Case& c : cases) {
    DWORD type = 0, size = 64;
    BYTE buf[64];
    // The longest value is 16 bytes, so buf[size] stays inside the buffer and still holds the fill
    // unless the call wrote too far.
    memset(buf, 0xEE, sizeof(buf));
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, c.name, nullptr, &type, buf, &size));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.bytes, Bytes(buf, size));
    EXPECT_EQ(0xEE, buf[size]) << "wrote past the value";
  }
  // The default value is also reached through a null name.
  DWORD size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, nullptr, nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(16u, size);
}

TEST_F(RegistryTest, SizeQueriesMoreDataAndMissingValues) {
  const BYTE data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"Blob", REG_BINARY, data, sizeof(data)));

  DWORD type = 0, size = 0;
  // A null data pointer with a size pointer asks for the size, and this succeeds rather than
  // reporting ERROR_MORE_DATA.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, u"Blob", nullptr, &type, nullptr, &size));
  EXPECT_EQ(10u, size);
  EXPECT_EQ(REG_BINARY, type);

  // One byte short of the ten stored. Nothing is copied in part, yet the needed size and the type
  // are still reported.
  BYTE buf[9];
  memset(buf, 0xEE, sizeof(buf));
  size = sizeof(buf);
  // Cleared so that the check below proves this call set the type, not the size query before it.
  type = 0;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key_, u"Blob", nullptr, &type, buf, &size));
  EXPECT_EQ(10u, size);
  EXPECT_EQ(REG_BINARY, type);
  EXPECT_EQ(std::vector<BYTE>(9, 0xEE), Bytes(buf, 9)) << "data is left alone";

  // With neither data nor size the call merely tests that the value exists. Data without a size is
  // refused, because the buffer's length would be unknown.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, u"Blob", nullptr, &type, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(key_, u"Blob", nullptr, &type, buf, nullptr));
  size = sizeof(buf);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key_, u"Missing", nullptr, &type, buf, &size));
  // Null data is refused once the count is not zero.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Set(key_, u"NullData", REG_BINARY, nullptr, 4));
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  DWORD one = 1, two = 2;
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"TraceOptions", REG_DWORD, &one, 4));
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"TRACEOPTIONS", REG_DWORD, &two, 4));  // same value
  DWORD value = 0, size = 4;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, u"traceoptions", nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(&value), &size));
  EXPECT_EQ(2u, value);
  // The second write changed the data but not the name, so enumeration still gives the first
  // spelling.
  WCHAR name[32];
  DWORD chars = 32;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key_, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::u16string(u"TraceOptions"), name);
  // The count returned leaves out the terminator, while the count passed in had to leave room for
  // it.
  EXPECT_EQ(12u, chars);
  // Nothing at index 1 confirms that the two spellings did not become two values.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(key_, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));

  HKEY other = nullptr;
  DWORD disposition = 0;
  // The path differs in case and ends in a backslash, and still has to reach the existing key.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\PELLIMAR\\quorlin\\", 0, nullptr, 0, 0,
                                           nullptr, &other, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(other, u"TraceOptions", nullptr, nullptr, nullptr, &size));
  RegCloseKey(other);

  // The hives are apart.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, kProductKey, 0, KEY_READ, &other));
}

TEST_F(RegistryTest, ValueNamesAreDataNotSql) {
  // The names hold a quote that would end an SQL string, double quotes, printf directives, and a
  // character that takes two UTF-16 units.
  const WCHAR* names[] = {u"x'); DROP TABLE reg_values; --", u"\"quoted\"", u"%s%n", u"caf\u00e9 \U0001F600"};
  DWORD n = 0;
  for (const WCHAR* name : names) {
    // Every name gets its own number, 1 to 4, so a lookup that lands on the wrong row gives a
    // wrong value.
    ++n;
    ASSERT_EQ(ERROR_SUCCESS, Set(key_, name, REG_DWORD, &n, 4));
  }
  n = 0;
  for (const WCHAR* name : names) {
    ++n;
    DWORD value = 0, size = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(n, value);
  }
}

TEST_F(RegistryTest, EnumerationKeepsCreationOrderAndReportsSmallBuffers) {
  DWORD v = 7;
  // The order is deliberately not alphabetical: sorting by name would put Alpha first.
  for (const WCHAR* name : {u"Zeta", u"Alpha", u"Mid"}) ASSERT_EQ(ERROR_SUCCESS, Set(key_, name, REG_DWORD, &v, 4));
  const BYTE longer[8] = {};
  // Both type and length change here. An update done as delete and insert would move Zeta to the
  // end and fail the order check.
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"Zeta", REG_BINARY, longer, 8));  // an update keeps the place
  std::vector<std::u16string> seen;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16];
    // chars and size carry the capacity in and the length out, so they are set afresh each turn;
    // otherwise a short name would shrink the room for the next one.
    DWORD chars = 16, type = 0, size = 8;
    BYTE data[8];
    LONG rc = RegEnumValueW(key_, i, name, &chars, nullptr, &type, data, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    seen.push_back(name);
    EXPECT_EQ(i == 0 ? 8u : 4u, size);
  }
  EXPECT_EQ((std::vector<std::u16string>{u"Zeta", u"Alpha", u"Mid"}), seen);

  WCHAR name[5];
  DWORD chars = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key_, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));
  // The name fits this time, but the four-byte value does not fit in two bytes; the needed size is
  // reported.
  chars = 16;
  WCHAR big[16];
  BYTE data[2];
  DWORD size = sizeof(data);
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key_, 1, big, &chars, nullptr, nullptr, data, &size));
  EXPECT_EQ(4u, size);

  HKEY sub = nullptr;
  // Subkeys follow the same rule as values, so Zkey, made first, comes first.
  for (const WCHAR* k : {u"Zkey", u"Akey"}) {
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key_, k, 0, nullptr, 0, 0, nullptr, &sub, nullptr));
    RegCloseKey(sub);
  }
  chars = 16;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(key_, 0, big, &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::u16string(u"Zkey"), big);
  // "Akey" needs 5 with its terminator, so room for 4 is one too few.
  chars = 4;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(key_, 1, big, &chars, nullptr, nullptr, nullptr, nullptr));
  chars = 16;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(key_, 2, big, &chars, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, DeletesValuesAndWholeKeyTrees) {
  DWORD v = 1;
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"Gone", REG_DWORD, &v, 4));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key_, u"GONE"));
  // Deleting under the original spelling now finds nothing, which shows that GONE removed the same
  // value.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(key_, u"Gone"));

  HKEY deep = nullptr;
  // One call makes all three levels, and the delete of "accounts" below takes them all away again.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key_, u"Accounts\\One\\Two", 0, nullptr, 0, 0, nullptr, &deep, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, Set(deep, u"V", REG_DWORD, &v, 4));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(key_, u"accounts"));
  HKEY probe = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(key_, u"Accounts\\One", 0, 0, &probe));
  // The open handle of a deleted key fails from now on.
  DWORD size = 4;
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(deep, u"V", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_KEY_DELETED, Set(deep, u"V", REG_DWORD, &v, 4));
  // A handle to a deleted key still has to be closed, and closing it succeeds.
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(deep));
  // A key made again under the same name is another key.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key_, u"Accounts\\One\\Two", 0, nullptr, 0, 0, nullptr, &deep, nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(deep, u"V", nullptr, nullptr, nullptr, &size));
  RegCloseKey(deep);

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(key_, u"NoSuchKey"));
  // An empty name means the handle's own key, here the root of a hive, and that may not be
  // deleted.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""));
}

TEST_F(RegistryTest, RefusesBadHandlesAndNames) {
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
  DWORD size = 0;
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(nullptr, u"x", nullptr, nullptr, nullptr, &size));
  std::u16string long_key(256, u'k');
  HKEY h = nullptr;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCreateKeyExW(key_, long_key.c_str(), 0, nullptr, 0, 0, nullptr, &h, nullptr));
  std::u16string long_value(16384, u'v');
  DWORD v = 1;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Set(key_, long_value.c_str(), REG_DWORD, &v, 4));
  // The limit for a value name lies exactly here: 16384 characters are refused and 16383 are
  // accepted.
  long_value.pop_back();
  EXPECT_EQ(ERROR_SUCCESS, Set(key_, long_value.c_str(), REG_DWORD, &v, 4));
}

// Children write through their own connections; what one wrote, the other
// processes read, and none of the writes racing each other is lost.
TEST_F(RegistryTest, ValuesWrittenByTwoProcessesAtOnceAreAllThere) {
  constexpr int kPerChild = 200;
  // The pipe is the starting gate: each child blocks in read until the parent has forked both.
  int go[2];
  ASSERT_EQ(0, pipe(go));
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // With the write ends closed in the children, a parent that dies leaves them an end of file
      // instead of an endless wait.
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(3);  // both start together
      HKEY k = nullptr;
      // The child opens a handle of its own after the fork instead of using the inherited key_.
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_WRITE, &k) != ERROR_SUCCESS) _exit(2);
      int failures = 0;
      for (int i = 0; i < kPerChild; ++i) {
        // Names run from P0_0 to P1_199, so the children never share one. The values differ too:
        // child 1 stores 100005 for i = 5.
        std::u16string name = u"P" + std::u16string(1, u'0' + c) + u"_";
        for (char ch : std::to_string(i)) name.push_back(ch);
        DWORD value = static_cast<DWORD>(c * 100000 + i);
        failures += RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) != 0;
      }
      RegCloseKey(k);
      // _exit keeps the child from going on with the parent's test run and its fixture cleanup.
      // Codes 2 and 3 mark a failed open or start, and 1 a failed write.
      _exit(failures ? 1 : 0);
    }
  }
  close(go[0]);
  // Each child takes one byte, so two bytes release both.
  ASSERT_EQ(2, write(go[1], "gg", 2));
  close(go[1]);
  // Waiting for both exits first guarantees that all writes have finished before the reads below.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kPerChild; ++i) {
      // The lower-case p differs from the P the children wrote, so these reads also depend on
      // names matching without regard to case.
      std::u16string name = u"p" + std::u16string(1, u'0' + c) + u"_";
      for (char ch : std::to_string(i)) name.push_back(ch);
      DWORD value = 0, type = 0, size = 4;
      ASSERT_EQ(ERROR_SUCCESS,
                RegQueryValueExW(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
      EXPECT_EQ(REG_DWORD, type);
      EXPECT_EQ(static_cast<DWORD>(c * 100000 + i), value);
    }
  }
  // The lookups show that nothing was lost; the total of 400 shows that nothing was stored twice.
  DWORD count = 0;
  WCHAR name[32];
  DWORD chars = 32;
  while (RegEnumValueW(key_, count, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    ++count;
    chars = 32;
  }
  EXPECT_EQ(2u * kPerChild, count);
}

TEST_F(RegistryTest, AValueWrittenHereIsReadByAnotherProcess) {
  const WCHAR text[] = u"\\Storage Card";
  // The write finishes before the fork, so the child has nothing to wait for.
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"DataDir", REG_SZ, text, sizeof(text)));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HKEY k = nullptr;
    WCHAR buf[32];
    DWORD type = 0, size = sizeof(buf);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &k) != ERROR_SUCCESS) _exit(2);
    if (RegQueryValueExW(k, u"datadir", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS)
      _exit(3);
    // Type, text and the full 28 bytes, terminator included, must all agree; 4 tells a wrong value
    // from a failed open or read.
    _exit(type == REG_SZ && size == sizeof(text) && std::u16string(buf) == text ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
