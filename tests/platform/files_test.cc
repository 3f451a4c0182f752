/*
 * Checks the device's Win32-style file calls: temporary names, searches, path mapping, opening,
 * reading, writing and file times. Every test works in its own temporary root and reaches files in
 * two ways, by device path for the calls being tested and by host path, from root_.HostPath, for
 * the POSIX calls that prepare or inspect them. That second view keeps a mistake in the mapping
 * from hiding itself. Most failures are told apart by GetLastError, which must be read before
 * another call replaces it.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "support/device_root.h"

namespace {

// Anything outside ASCII becomes '?', so an unexpected character shows up as a mismatch instead of
// being cut down to some other letter.
std::string Narrow(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

// Right for ASCII only: each byte becomes one UTF-16 unit without any decoding.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class Files : public ::testing::Test {
 protected:
  // Opens with "w", so a file that already exists is emptied first.
  void Touch(const std::string& relative, const std::string& text = "") {
    FILE* f = fopen(root_.HostPath(relative).c_str(), "w");
    ASSERT_NE(nullptr, f) << relative;
    fputs(text.c_str(), f);
    fclose(f);
  }

  // The names a search lists, or "<error N>".
  std::vector<std::string> Find(const std::string& pattern) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(Wide(pattern).c_str(), &data);
    // Returning the error as if it were a name lets a table row expect a failure in the same form
    // as a list of matches.
    if (h == INVALID_HANDLE_VALUE) return {"<error " + std::to_string(GetLastError()) + ">"};
    std::vector<std::string> names;
    // FindFirstFileW has already delivered the first name, hence the do loop. The cap of 10000
    // names stops a search that would never end.
    do names.push_back(Narrow(data.cFileName));
    while (FindNextFileW(h, &data) && names.size() < 10000);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    EXPECT_TRUE(FindClose(h));
    return names;
  }

  TempDeviceRoot root_;
};

TEST_F(Files, TempNameIsPrefixHexAndTmpAndTheEmptyFileIsCreated) {
  ASSERT_EQ(0, mkdir(root_.HostPath("Queue").c_str(), 0755));
  WCHAR name[MAX_PATH];
  UINT n = GetTempFileNameW(u"\\Queue", u"tovx", 0, name);
  ASSERT_NE(0u, n) << GetLastError();
  char expected[64];
  // Only the first three letters of the prefix "tovx" are used, followed by the returned number in
  // upper-case hex: 0x1A would give \Queue\tov1A.tmp.
  snprintf(expected, sizeof(expected), "\\Queue\\tov%X.tmp", n);
  EXPECT_EQ(expected, Narrow(name));
  struct stat st;
  snprintf(expected, sizeof(expected), "Queue/tov%X.tmp", n);
  ASSERT_EQ(0, stat(root_.HostPath(expected).c_str(), &st));
  EXPECT_EQ(0, st.st_size);

  // A given number only makes the name.
  EXPECT_EQ(0xABCu, GetTempFileNameW(u"\\Queue\\", u"tos", 0xABC, name));
  EXPECT_EQ("\\Queue\\tosABC.tmp", Narrow(name));
  // A non-zero result from access means that the file is absent, as it should be when the caller
  // supplies the number.
  EXPECT_NE(0, access(root_.HostPath("Queue/tosABC.tmp").c_str(), F_OK));

  EXPECT_EQ(0u, GetTempFileNameW(u"\\Missing", u"tov", 0, name));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

// Two forked children draw names in the same directory at the same time, and the parent counts the
// files left behind.
TEST_F(Files, TwoProcessesDrawingTempNamesAtOnceNeverGetTheSame) {
  ASSERT_EQ(0, mkdir(root_.HostPath("Queue").c_str(), 0755));
  constexpr int kPerProcess = 300;
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      WCHAR name[MAX_PATH];
      for (int i = 0; i < kPerProcess; ++i)
        if (GetTempFileNameW(u"\\Queue", u"tov", 0, name) == 0) ++failures;
      // An exit status keeps only 8 bits, so 256 failures would read as 0 without the cap. _exit
      // ends the child without running the destructors and exit handlers it inherited, which
      // belong to the parent.
      _exit(failures > 250 ? 250 : failures);
    }
  }
  // One deadline of 60 seconds covers both children together, not each in turn.
  uint64_t deadline = PlatformMonotonicMs() + 60000;
  for (pid_t child : children) {
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0 && PlatformMonotonicMs() < deadline) usleep(10000);
    if (PlatformMonotonicMs() >= deadline) kill(child, SIGKILL);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  // Each draw created its own file: a name given twice would be one file.
  std::vector<std::string> names = Find("\\Queue\\*.tmp");
  // 2 times 300 draws must leave 600 files; each shared name would make the total one smaller.
  EXPECT_EQ(static_cast<size_t>(2 * kPerProcess), names.size());
}

TEST_F(Files, SearchesMatchWildcardsInAnyCaseInNameOrder) {
  Touch("TovController.txt", "12345");
  Touch("tov1.old");
  Touch("README");
  Touch("Other.TXT");
  ASSERT_EQ(0, mkdir(root_.HostPath("Sub").c_str(), 0755));
  Touch("Sub/inner.txt");
  // Names are expected in byte order, so upper case sorts before lower and "tov1.old" comes last.
  // The pattern *.* also matches README, which has no dot. A directory without a match gives error
  // 2, a missing directory error 3, and files inside Sub stay out of a search of the top.
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"\\tov*.txt", {"TovController.txt"}},
      {"TOV*.TXT", {"TovController.txt"}},
      {"\\*.txt", {"Other.TXT", "TovController.txt"}},
      {"\\tov?.old", {"tov1.old"}},
      {"\\*.*", {"Other.TXT", "README", "Sub", "TovController.txt", "tov1.old"}},
      {"\\*", {"Other.TXT", "README", "Sub", "TovController.txt", "tov1.old"}},
      {"\\readme", {"README"}},
      {"\\Sub\\*.txt", {"inner.txt"}},
      {"\\*ov*ll*.t?t", {"TovController.txt"}},
      {"\\nomatch*", {"<error 2>"}},
      {"\\Missing\\*", {"<error 3>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.names, Find(c.pattern)) << c.pattern;

  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(u"\\TovController.txt", &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // The five bytes are the "12345" written at the start.
  EXPECT_EQ(5u, data.nFileSizeLow);
  EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, data.dwFileAttributes);
  EXPECT_TRUE(FindClose(h));
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(FindNextFileW(h, &data));
  h = FindFirstFileW(u"\\Sub", &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, data.dwFileAttributes);
  FindClose(h);
}

TEST_F(Files, PlatformNamesAtTheTopOfTheRootAreNeitherListedNorReachable) {
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), DeviceSettingSetInt("files.test", 1));  // makes device.db
  ASSERT_EQ(0, mkdir(root_.HostPath("run").c_str(), 0700));
  // The database's own companions exist while it is open; never truncate them.
  for (const char* name : {"device.db-wal", "device.db-shm"})
    if (access(root_.HostPath(name).c_str(), F_OK) != 0) Touch(name);
  Touch("visible.txt");
  EXPECT_EQ(std::vector<std::string>{"visible.txt"}, Find("\\*"));

  // Different spellings of the same reserved names: other case, no leading backslash, a "." step,
  // a doubled backslash, and a file below run.
  for (const char* path : {"\\device.db", "DEVICE.DB", "\\device.db-wal", "\\device.db-shm", "\\run", "\\RUN\\x.sock",
                           ".\\run", "\\\\run"}) {
    char host[kHostPathMax];
    // Clears the code left by the previous path, which would otherwise satisfy the check even if
    // this call set none.
    SetLastError(0);
    EXPECT_FALSE(MapDevicePath(path, host, sizeof(host))) << path;
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << path;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Wide(path).c_str())) << path;
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) << path;
  }
  // Only the top of the root is the platform's.
  char host[kHostPathMax];
  // Near misses: longer names that merely begin with a reserved one, and reserved names one level
  // down. Sub does not exist here, so mapping a path does not depend on its directory being there.
  for (const char* path : {"\\Sub\\run", "\\runner", "\\device.dbx", "\\Sub\\device.db"})
    EXPECT_TRUE(MapDevicePath(path, host, sizeof(host))) << path;
}

TEST_F(Files, CreateFileFollowsItsDisposition) {
  // An existing file starts as the 3 bytes "abc", so a size of 3 afterwards means that it was kept
  // and 0 that it was emptied or newly made. CREATE_ALWAYS and OPEN_ALWAYS set
  // ERROR_ALREADY_EXISTS even when they succeed, which is how a caller learns that the file was
  // there before.
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;
    long size_after;  // -1: no file
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, 0},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 3},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, 0},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, 3},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, 0},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 3},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new name for every row, so that no row finds a file left by an earlier one.
    std::string name = "f" + std::to_string(i++) + ".bin";
    if (c.exists) Touch(name, "abc");
    HANDLE h = CreateFileW(Wide("\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0,
                           nullptr);
    EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE) << name;
    // Read before CloseHandle, which could replace the code, and checked on success as well as on
    // failure.
    EXPECT_EQ(c.error, GetLastError()) << name;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    struct stat st;
    long size = stat(root_.HostPath(name).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    EXPECT_EQ(c.size_after, size) << name;
  }
  ASSERT_EQ(0, mkdir(root_.HostPath("Dir").c_str(), 0755));
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"\\Dir", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"\\No\\x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  // 9 is none of the five dispositions.
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"\\x", GENERIC_READ, 0, nullptr, 9, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(Files, WrittenBytesReadBackAndReadOnlyHandlesRefuseWrites) {
  HANDLE h = CreateFileW(u"\\data.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &done, nullptr));
  EXPECT_EQ(11u, done);
  // Starts at 9 so that the 0 must come from GetFileSize.
  DWORD high = 9;
  EXPECT_EQ(11u, GetFileSize(h, &high));
  EXPECT_EQ(0u, high);
  char buf[32];
  // The handle was opened with GENERIC_WRITE alone, so reading is refused.
  EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &done, nullptr));
  CloseHandle(h);

  // Opens the file created as data.bin, showing that names on disk are found in any case.
  h = CreateFileW(u"\\DATA.BIN", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &done, nullptr));
  EXPECT_EQ("hello world", std::string(buf, done));
  EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &done, nullptr));  // the end: no bytes, no failure
  EXPECT_EQ(0u, done);
  EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &done, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(Files, FileTimesCarryNanosecondsAndCreationIsTheBirthTimeOrTheModification) {
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  Touch("times.txt", "x");
  // A modification time far in the past, with nanoseconds.
  struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  // The first entry is the access time and the second the modification time; they differ so that a
  // swap would be noticed.
  ASSERT_EQ(0, utimensat(AT_FDCWD, root_.HostPath("times.txt").c_str(), times, 0));
  HANDLE h = CreateFileW(u"\\times.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  FILETIME creation, access_time, write;
  ASSERT_TRUE(GetFileTime(h, &creation, &access_time, &write));
  // The distance from 1601, where FILETIME starts, to 1970, where Unix time starts, in units of
  // 100 ns.
  const uint64_t kEpoch = 116444736000000000ULL;
  // A second holds 10000000 units, and 987654321 ns become 9876543 units, with the last 21 ns cut
  // off.
  EXPECT_EQ(kEpoch + 1100000000ULL * 10000000ULL + 9876543ULL, FileTimeToU64(write));
  EXPECT_EQ(kEpoch + 1000000000ULL * 10000000ULL + 1234567ULL, FileTimeToU64(access_time));
  // The birth time is now (where the file system keeps one), else the write time.
  uint64_t c = FileTimeToU64(creation);
  // 50000000 units allow the birth time to lie up to 5 seconds before the reading taken at the
  // start.
  EXPECT_TRUE(c == FileTimeToU64(write) || (c + 50000000ULL >= FileTimeToU64(before))) << c;
  // Each of the three results is optional, even all at once.
  EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, nullptr));
  CloseHandle(h);
}

}  // namespace
