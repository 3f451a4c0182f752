/*
 * Checks how device paths are turned into host paths below a root and how the file calls behave on
 * top of that mapping. Helpers work on the host side directly, past the mapping, so they can set
 * up files and judge results independently of the code under test. The fixture gives each test a
 * fresh root. The mapping tests cover separators, case, refused names and buffer sizes; the rest
 * cover open, move and delete with their error codes, and then symbolic links and file modes.
 */
#include "platform/device_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/device_fs_control.h"
#include "platform/last_error.h"
#include "support/device_root.h"

namespace {

// Replaces the content if the file already exists, and does not create missing folders.
void MakeHostFile(const std::string& path, const std::string& text = "x") {
  std::ofstream(path) << text;
}

// stat follows symbolic links, so this answers for the target, and a link to nothing counts as
// missing.
bool HostExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Puts a refusal into the returned text together with its error code, so one comparison checks
// either outcome and a mismatch shows the reason.
std::string Mapped(const char* device_path) {
  char out[kHostPathMax];
  if (!MapDevicePath(device_path, out, sizeof(out))) return "<refused " + std::to_string(GetLastError()) + ">";
  return out;
}

// Reads the first line only; a missing file gives an empty string, just as an empty one does.
std::string HostText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// A host folder outside the root, removed afterwards.
class OutsideFolder {
 public:
  // mkdtemp fills in the X characters within the string itself, so pattern then holds the real
  // name. If it fails, path_ stays empty; tests must check that before they use Path, which would
  // otherwise name places directly under "/".
  OutsideFolder() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/outside-XXXXXX";
    if (mkdtemp(&pattern[0])) path_ = pattern;
  }
  ~OutsideFolder() {
    // An empty path_ means that no folder was made, so there is nothing to remove.
    if (!path_.empty()) RemoveHostTree(path_);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the umask for a scope.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is how the old one is saved. The mask belongs to the
  // whole process, not to one thread.
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }

 private:
  mode_t saved_;
};

// lstat looks at the entry itself rather than at a link's target. A missing file gives 0, which
// cannot be taken for 0600.
mode_t HostMode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DeviceFsTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& rel) { return root_.HostPath(rel); }
  TempDeviceRoot root_;
};

TEST_F(DeviceFsTest, RootComesFromTheFixture) {
  EXPECT_EQ(root_.path(), PlatformDeviceRoot());
  EXPECT_EQ(root_.path(), getenv("TOV_DEVICE_ROOT"));
}

TEST_F(DeviceFsTest, MapsNewNamesAsGivenUnderTheRoot) {
  // Names without a leading separator also start at the root. Both kinds of slash separate,
  // repeated and trailing ones vanish, and "." components are dropped, while "..." is an ordinary
  // name.
  struct Case {
    const char* device;
    const char* rel;  // "" is the root itself
  } cases[] = {
      {"TovController.txt", "/TovController.txt"},
      {"\\Kavro Mail\\TovMap.bin", "/Kavro Mail/TovMap.bin"},
      {"\\Kavro Mail\\\\Messages\\", "/Kavro Mail/Messages"},
      {"a/b\\c", "/a/b/c"},
      {".\\x\\.\\y", "/x/y"},
      {"\\", ""},
      {"...", "/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(root_.path() + c.rel, Mapped(c.device)) << c.device;
}

TEST_F(DeviceFsTest, ExistingNamesMatchCaseInsensitivelyPerComponent) {
  ASSERT_EQ(0, mkdir(Host("Kavro Mail").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Host("Kavro Mail/Messages").c_str(), 0755));
  MakeHostFile(Host("Kavro Mail/TovMap.bin"));
  MakeHostFile(Host("tovpwr.dll"));
  EXPECT_EQ(Host("tovpwr.dll"), Mapped("TOVPWR.DLL"));
  // Each component is matched by itself, and the result carries the spelling found on the host,
  // not the caller's.
  EXPECT_EQ(Host("Kavro Mail/TovMap.bin"), Mapped("\\KAVRO MAIL\\tovmap.BIN"));
  // An existing folder keeps its case; a new name below it keeps the caller's.
  EXPECT_EQ(Host("Kavro Mail/Messages/New.tmp"), Mapped("\\kavro mail\\MESSAGES\\New.tmp"));
  // Below a missing folder nothing is scanned.
  EXPECT_EQ(Host("Missing/TovMap.bin"), Mapped("\\Missing\\TovMap.bin"));
}

TEST_F(DeviceFsTest, AmongNamesThatDifferOnlyByCaseTheExactOneWinsThenTheSmallest) {
  MakeHostFile(Host("b.TXT"));
  MakeHostFile(Host("B.txt"));
  MakeHostFile(Host("b.txt"));
  EXPECT_EQ(Host("b.txt"), Mapped("b.txt"));
  // No file is spelled exactly "B.TXT", so byte order decides, capitals first. The choice then
  // does not depend on the order in which the host lists the folder.
  EXPECT_EQ(Host("B.txt"), Mapped("B.TXT"));  // "B.txt" < "b.TXT" < "b.txt"
}

TEST_F(DeviceFsTest, RefusesPathsThatLeaveTheRootOrAreNoNames) {
  // "a/../b" would end inside the root and is refused all the same: ".." is not resolved. A
  // leading forward slash is refused too, although "a/b\c" above is fine.
  const char* refused[] = {
      "..",         "\\..\\etc\\passwd", "a\\..\\..\\b", "a/../b",  "/etc/passwd", "C:\\Windows",
      "c:x",        "\\Kavro Mail\\a:b", "a*b",          "a?",      "a|b",         "a\"b",
      "a<b",        "a>b",               "a\tb",         "",
  };
  for (const char* p : refused) {
    char out[kHostPathMax] = "unchanged";
    // Clears the code first, so that one left by the previous path cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(MapDevicePath(p, out, sizeof(out))) << p;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError()) << p;
  }
  SetLastError(0);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\..\\x"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
  // A lone surrogate is no name either.
  const WCHAR bad[] = {u'a', 0xD800, u'b', 0};
  char out[kHostPathMax];
  EXPECT_FALSE(MapDevicePathW(bad, out, sizeof(out)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
}

TEST_F(DeviceFsTest, JoinsAreBounded) {
  // MAX_PATH includes the terminating NUL: a name of MAX_PATH characters is too long, and one
  // character fewer fits.
  std::string long_name(MAX_PATH, 'a');
  char out[kHostPathMax];
  EXPECT_FALSE(MapDevicePath(long_name.c_str(), out, sizeof(out)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), GetLastError());
  std::u16string wide(MAX_PATH, u'a');
  EXPECT_FALSE(MapDevicePathW(wide.c_str(), out, sizeof(out)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), GetLastError());
  std::string fits(MAX_PATH - 1, 'a');
  EXPECT_TRUE(MapDevicePath(fits.c_str(), out, sizeof(out)));
  // The caller's buffer: one byte short of the result fails and leaves it terminated.
  std::string want = root_.path() + "/" + fits;
  // The size equals the length of the result, which leaves no room for the NUL. The buffer of one
  // byte more, further down, is the smallest that works.
  std::string small(want.size(), '#');
  EXPECT_FALSE(MapDevicePath(fits.c_str(), &small[0], small.size()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ('\0', small[0]);
  std::string exact(want.size() + 1, '#');
  EXPECT_TRUE(MapDevicePath(fits.c_str(), &exact[0], exact.size()));
  // exact also holds the NUL as its last character, so it is compared as a C string and not by its
  // full length.
  EXPECT_EQ(want, exact.c_str());
}

TEST_F(DeviceFsTest, WideNamesBeyondAsciiMapToUtf8) {
  char out[kHostPathMax];
  // The é becomes two bytes. U+1F600 is a surrogate pair in UTF-16 and must be joined before it
  // becomes four bytes; half a pair alone is refused, as shown above.
  ASSERT_TRUE(MapDevicePathW(u"\\Caf\u00e9\\\U0001F600.txt", out, sizeof(out)));
  EXPECT_EQ(root_.path() + "/Caf\xC3\xA9/\xF0\x9F\x98\x80.txt", out);
}

TEST_F(DeviceFsTest, FopenCreatesReadsAndReportsMissingFilesAndFolders) {
  FILE* f = _wfopen(u"\\Log.txt", u"wt");
  ASSERT_NE(nullptr, f);
  fputs("hello", f);
  fclose(f);
  f = DeviceFopen("LOG.TXT", "rb");
  ASSERT_NE(nullptr, f);
  // The zeroed buffer supplies the NUL after the five bytes that fread delivers, so it can be
  // compared as a string.
  char buf[16] = {};
  EXPECT_EQ(5u, fread(buf, 1, sizeof(buf), f));
  fclose(f);
  EXPECT_STREQ("hello", buf);

  EXPECT_EQ(nullptr, DeviceFopen("nothing.txt", "r"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // The error tells a missing folder on the way from a missing file in a folder that exists.
  EXPECT_EQ(nullptr, DeviceFopen("\\No Folder\\x.txt", "w"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, DeviceFopen("x.txt", "q"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(DeviceFsTest, DirectoriesAttributesAndDelete) {
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(u"\\"));
  EXPECT_TRUE(CreateDirectoryW(u"\\Kavro Mail", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"\\KAVRO MAIL", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  // Only the last component is created; a missing parent is an error and is not made along the
  // way.
  EXPECT_FALSE(CreateDirectoryW(u"\\a\\b", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(u"\\kavro mail"));

  MakeHostFile(Host("Kavro Mail/TovMap.bin"));
  EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(u"\\Kavro Mail\\tovmap.bin"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\Kavro Mail\\none"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\None\\none"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());

  // The folder still holds a file here. The same call succeeds further down, once that file has
  // been deleted, so the order of these steps matters.
  EXPECT_FALSE(RemoveDirectoryW(u"\\Kavro Mail"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DIR_NOT_EMPTY), GetLastError());
  EXPECT_FALSE(RemoveDirectoryW(u"\\Kavro Mail\\TovMap.bin"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());
  EXPECT_FALSE(DeleteFileW(u"\\Kavro Mail"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(DeleteFileW(u"\\KAVRO MAIL\\TOVMAP.BIN"));
  EXPECT_FALSE(HostExists(Host("Kavro Mail/TovMap.bin")));
  EXPECT_FALSE(DeleteFileW(u"\\Kavro Mail\\TovMap.bin"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_TRUE(RemoveDirectoryW(u"\\kavro mail"));
  EXPECT_FALSE(RemoveDirectoryW(u"\\"));
  EXPECT_TRUE(HostExists(root_.path()));
}

TEST_F(DeviceFsTest, MoveRefusesAnExistingTargetButRenamesACaseChange) {
  MakeHostFile(Host("a.txt"), "A");
  MakeHostFile(Host("b.txt"), "B");
  // The target exists as b.txt, and a different case does not make it a free name.
  EXPECT_FALSE(MoveFileW(u"a.txt", u"B.TXT"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_FALSE(MoveFileW(u"none.txt", u"c.txt"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  EXPECT_TRUE(MoveFileW(u"A.TXT", u"c.txt"));
  EXPECT_FALSE(HostExists(Host("a.txt")));
  EXPECT_TRUE(HostExists(Host("c.txt")));

  // Looked up without regard to case, the target finds the source itself. That must not count as
  // an existing target, or a name's case could never be changed.
  EXPECT_TRUE(MoveFileW(u"c.txt", u"C.txt"));
  EXPECT_FALSE(HostExists(Host("c.txt")));
  EXPECT_TRUE(HostExists(Host("C.txt")));

  EXPECT_TRUE(MoveFileExW(u"C.txt", u"b.txt", MOVEFILE_REPLACE_EXISTING));
  std::ifstream in(Host("b.txt"));
  std::string text;
  in >> text;
  EXPECT_EQ("A", text);
}

TEST_F(DeviceFsTest, RegressionPathsThroughSymbolicLinksAreRefused) {
  OutsideFolder outside;
  ASSERT_FALSE(outside.path().empty());
  // The text serves as a witness: if a refused open or move got through the link after all, this
  // content would change or vanish.
  MakeHostFile(outside.Path("victim.txt"), "kept");
  ASSERT_EQ(0, symlink(outside.path().c_str(), Host("Out").c_str()));
  ASSERT_EQ(0, symlink(outside.Path("victim.txt").c_str(), Host("link.txt").c_str()));
  MakeHostFile(Host("inside.txt"), "inside");

  // A link anywhere on the way, under any case of its name.
  for (const char* path : {"Out\\new.txt", "out\\NEW.txt", "OUT\\victim.txt", "link.txt", "LINK.TXT"}) {
    // The modes differ in what they would do outside: "w" and "a" could create new.txt there, and
    // "w" would empty victim.txt.
    for (const char* mode : {"r", "w", "a", "r+"}) {
      SetLastError(0);
      EXPECT_EQ(nullptr, DeviceFopen(path, mode)) << path << " " << mode;
      EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << path << " " << mode;
    }
    // 5 is the value of ERROR_ACCESS_DENIED, so the mapping itself refuses the path, before a file
    // is opened.
    EXPECT_EQ("<refused 5>", Mapped(path)) << path;
  }
  EXPECT_FALSE(HostExists(outside.Path("new.txt")));
  EXPECT_FALSE(DeleteFileW(u"Out\\victim.txt"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_FALSE(DeleteFileW(u"link.txt"));
  EXPECT_FALSE(MoveFileW(u"Out\\victim.txt", u"taken.txt"));
  EXPECT_FALSE(MoveFileW(u"inside.txt", u"Out\\moved.txt"));
  // Permission to replace the target does not help when the target is a link.
  EXPECT_FALSE(MoveFileExW(u"inside.txt", u"link.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ("kept", HostText(outside.Path("victim.txt")));
  EXPECT_FALSE(HostExists(outside.Path("moved.txt")));
  EXPECT_FALSE(HostExists(Host("taken.txt")));
  EXPECT_EQ("inside", HostText(Host("inside.txt")));
  // The link itself is refused as well, not just the paths that go through it.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"Out"));

  // A link at the root's own place is the user's choice and stays usable.
  OutsideFolder other;
  ASSERT_FALSE(other.path().empty());
  std::string linked_root = other.Path("root");
  ASSERT_EQ(0, symlink(root_.path().c_str(), linked_root.c_str()));
  // The root is now reached through a link that lies outside it, so only components below the root
  // count as links on the way.
  PlatformSetDeviceRoot(linked_root.c_str());
  FILE* f = DeviceFopen("inside.txt", "r");
  EXPECT_NE(nullptr, f);
  if (f) fclose(f);
  // Goes back to the real path, because the link disappears with other at the end of the test.
  PlatformSetDeviceRoot(root_.path().c_str());
}

TEST_F(DeviceFsTest, RegressionCreatedFilesAre0600WhateverTheUmask) {
  // A mask of 0 removes no permission bits, so a plain fopen would make these files 0666.
  ScopedUmask open_mask(0);
  for (const char* mode : {"w", "wb", "a", "w+", "wbx"}) {
    // Builds a different name for each mode, so that every open really creates its file: "w" gives
    // made-.txt, "wb" made-b.txt, "a" made-a.txt, "w+" made-p.txt and "wbx" made-bx.txt. For "w",
    // mode[1] is the terminating NUL.
    std::string name = std::string("made-") + (mode[1] == 'b' ? "b" : "") + (strchr(mode, 'x') ? "x" : "") +
                       (mode[0] == 'a' ? "a" : "") + (strchr(mode, '+') ? "p" : "") + ".txt";
    FILE* f = DeviceFopen(name.c_str(), mode);
    ASSERT_NE(nullptr, f) << mode;
    fputs("z", f);
    fclose(f);
    EXPECT_EQ(0600u, HostMode(Host(name))) << mode;
  }
  // "x" makes only a new file.
  EXPECT_EQ(nullptr, DeviceFopen("made-bx.txt", "wbx"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  // The refused open has not emptied the file: the "z" from the loop is still there.
  EXPECT_EQ("z", HostText(Host("made-bx.txt")));
  // The other modes still read, append and update as before.
  FILE* f = DeviceFopen("made-a.txt", "a+");
  ASSERT_NE(nullptr, f);
  fputs("y", f);
  // C requires a reposition between writing and reading on one stream. Reading from the start then
  // gives the old "z" and the appended "y".
  fseek(f, 0, SEEK_SET);
  char buf[4] = {};
  EXPECT_EQ(2u, fread(buf, 1, 3, f));
  fclose(f);
  EXPECT_STREQ("zy", buf);
}

}  // namespace
