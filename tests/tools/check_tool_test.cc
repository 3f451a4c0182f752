// tovdevice db check and map check: what a crash harness asks of a root
// after every restart.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tests expect exit code 0 for a good file, 1 for one that is damaged or absent, and 2 for a
// command line the tool does not accept.
int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

// Truncates what is there, so one test can write the same map name again and again without bytes
// left over from a longer earlier case. The folder must exist already.
void WriteHostFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Written by hand from the map file layout (little-endian).
const Bytes kVersion = {0x00, 0x00, 0x10, 0x00};
// E-mail map record: key 7, id of 3 bytes "abc", state 1.
const Bytes kMailRecord7 = {0x07, 0, 0, 0, 0x03, 0, 0, 0, 'a', 'b', 'c', 0x01, 0, 0, 0};
// E-mail map record: key 9, id of 2 bytes "xy", state 3.
const Bytes kMailRecord9 = {0x09, 0, 0, 0, 0x02, 0, 0, 0, 'x', 'y', 0x03, 0, 0, 0};
// Owner map record: key 5, byte string of 4 bytes.
const Bytes kOwnerRecord5 = {0x05, 0, 0, 0, 0x04, 0, 0, 0, 'o', 'w', 'n', 'r'};

// Each test gets its own root, and SetUp makes the mail folder because WriteHostFile creates no
// folders.
class CheckToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, mkdir(root_.HostPath("Kavro Mail").c_str(), 0700)); }
  TempDeviceRoot root_;
};

TEST_F(CheckToolTest, DbCheckSaysOkOnlyForAWholeDatabase) {
  std::string out;
  EXPECT_EQ(1, Tool("db check", &out)) << "no device.db yet: nothing to vouch for";
  ASSERT_EQ(0, Tool("mail init"));
  EXPECT_EQ(0, Tool("db check", &out));
  EXPECT_EQ("ok\n", out);

  // Fold the journal into the file, then damage every page after the first
  // behind SQLite's back.
  const std::string db = root_.HostPath("device.db");
  sqlite3* handle = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr));
  // Without this, pages still in the write-ahead log could be read in place of the damaged ones in
  // the main file, and the check might still say ok.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr));
  sqlite3_close(handle);
  struct stat st;
  ASSERT_EQ(0, stat(db.c_str(), &st));
  // Makes sure there are pages after the first for the loop below to damage.
  ASSERT_GT(st.st_size, 8192);
  {
    // Opening for both reading and writing keeps the existing content; output alone would truncate
    // the database.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Starting at 4096 spares the first page with SQLite's file header, so the file still looks
    // like a database and the check has to find the damage in the pages behind it.
    for (off_t at = 4096; at + 64 <= st.st_size; at += 4096) {  // each b-tree page header
      f.seekp(at);
      const std::string junk(64, '\x5a');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
  EXPECT_EQ(1, Tool("db check", &out)) << out;
  // An unknown subcommand is a usage error, kept apart from a failed check.
  EXPECT_EQ(2, Tool("db verify"));
}

TEST_F(CheckToolTest, MapCheckAcceptsOnlyAFileReadToItsEnd) {
  struct Case {
    const char* what;
    const char* name;
    const char* kind;  // null: by the name
    Bytes bytes;
    int exit;
  };
  // Each refused file breaks one thing. The cut-off case drops the last byte of a 14-byte record,
  // inside its state; the long id claims 0xFFFF = 65535 bytes where one follows; the empty file
  // lacks even the version.
  const Case cases[] = {
      {"two whole records", "TovMap.bin", nullptr, Cat({kVersion, kMailRecord7, kMailRecord9}), 0},
      {"the sent map by its name", "tovsent.BIN", nullptr, Cat({kVersion, kMailRecord9}), 0},
      {"a record cut off", "TovMap.bin", nullptr, Cat({kVersion, kMailRecord7, Bytes(kMailRecord9.begin(), kMailRecord9.end() - 1)}), 1},
      {"a key twice", "TovMap.bin", nullptr, Cat({kVersion, kMailRecord7, kMailRecord7}), 1},
      {"an id longer than the file", "TovMap.bin", nullptr, Cat({kVersion, {0x07, 0, 0, 0, 0xFF, 0xFF, 0, 0, 'a'}}), 1},
      {"an empty file", "TovMap.bin", nullptr, {}, 1},
      {"an owner map by its name", "TovOwnerApptIdMap.bin", nullptr, Cat({kVersion, kOwnerRecord5}), 0},
      {"an owner map by --kind", "owners.bak", "owner", Cat({kVersion, kOwnerRecord5}), 0},
      {"an e-mail record read as an appointment", "x.bin", "appointment", Cat({kVersion, kMailRecord7}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHostFile(root_.HostPath(std::string("Kavro Mail/") + c.name), c.bytes);
    std::string args = "map check ";
    if (c.kind) args += std::string("--kind ") + c.kind + " ";
    // The single quotes carry the space and the backslash through the shell unchanged.
    EXPECT_EQ(c.exit, Tool(args + "'Kavro Mail\\" + c.name + "'"));
  }
  std::string out;
  WriteHostFile(root_.HostPath("Kavro Mail/TovMap.bin"), Cat({kVersion, kMailRecord7, kMailRecord9}));
  EXPECT_EQ(0, Tool("map check 'Kavro Mail\\TovMap.bin'", &out));
  EXPECT_NE(std::string::npos, out.find("2 records")) << out;
  EXPECT_EQ(1, Tool("map check 'Kavro Mail\\TovFolderMap.bin'")) << "a missing map";
  EXPECT_EQ(2, Tool("map check 'Kavro Mail\\unknown.bin'")) << "no kind from the name";
  // This name would give a kind by itself, so exit code 2 shows that an unknown --kind is refused
  // and not replaced by the kind from the name.
  EXPECT_EQ(2, Tool("map check --kind calendar 'Kavro Mail\\TovMap.bin'"));
}

}  // namespace
