/*
 * Writes the stored maps to real files under a temporary device root, compares the bytes with
 * layouts spelled out by hand, and reads the files back. Maps are filled through Add, saved with
 * WriteMapFile, loaded with ReadMapFile and then flattened into plain records, so contents and
 * order are checked together. Damaged, truncated and older files are built byte by byte, to fix
 * what a failed read still keeps. The last group looks at writing itself: refused paths, a
 * leftover temp file, a write that stops half way, and a writer process killed at random moments.
 */
#include "foundation/map_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "foundation/system.h"
#include "map_test_support.h"
#include "platform/device_fs.h"
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"
#include "support/device_root.h"

namespace {

// The device-side name of the file under test. Host() and HostTemp() spell the same name for the
// host file system, so the three have to change together.
const WCHAR kMapPath[] = u"TovMap.bin";

// gtest builds a new fixture for each test, so each starts with its own device root and no map
// file left by another test.
class MapFileTest : public ::testing::Test {
 protected:
  // Tests plant and inspect files through this host path with plain stdio, so a fault in the map
  // code's own file handling cannot hide itself.
  std::string Host() const { return root_.HostPath("TovMap.bin"); }
  // Must match the name WriteMapFile gives its temp file, the target name plus ".tmp". If that
  // suffix changed, the checks that no temp file remains would pass without testing anything.
  std::string HostTemp() const { return root_.HostPath("TovMap.bin.tmp"); }
  // A file that cannot be opened is recorded as a failure and yields an empty vector. EXPECT is
  // used because a gtest ASSERT cannot stand in a function that returns a value.
  Bytes FileBytes() const {
    Bytes b;
    EXPECT_TRUE(ReadHostFile(Host(), &b));
    return b;
  }

  TempDeviceRoot root_;
};

// Adds one entry made on the stack, so the map has to hold its own copy once this returns. An
// empty id skips Initialize and leaves an entry of length 0. A failed ASSERT here returns from
// this helper and not from the calling test, which goes on.
void AddEntry(NuvMailIdMap& map, uint32_t key, const Bytes& id, uint32_t state) {
  NuvMailIdEntry e(state);
  if (!id.empty()) {
    ASSERT_TRUE(e.Initialize(static_cast<uint32_t>(id.size()), id.data()));
  }
  ASSERT_TRUE(map.Add(e, key));
}

// A map entry as a plain value: key, id bytes and state. The two marks are left out because the
// file does not hold them, and the tests check them separately.
struct Record {
  uint32_t key;
  Bytes id;
  uint32_t state;
  bool operator==(const Record& o) const { return key == o.key && id == o.id && state == o.state; }
};

// Follows the map's own list from Head through Next, so comparing two results also compares
// insertion order. An empty id has length 0 and gives an empty byte range.
std::vector<Record> Records(const NuvMailIdMap& map) {
  std::vector<Record> out;
  for (auto* n = map.Head(); n; n = map.Next(n)) {
    const NuvMailIdEntry& v = n->value.value;
    out.push_back({n->value.key, Bytes(v.Data(), v.Data() + v.Length()), v.state});
  }
  return out;
}

// gtest prints mismatched records through this. An id shows up as its size, so two records that
// differ just in their id bytes print alike.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "{key " << r.key << ", " << r.id.size() << " id bytes, state " << r.state << "}";
  return os;
}

// Keys 5, 7, 3 with their ids and states, in the current layout.
const Bytes kGoldenThree = {
    0x00, 0x00, 0x10, 0x00,              // version 0x00100000
    0x05, 0x00, 0x00, 0x00,              // key 5
    0x02, 0x00, 0x00, 0x00, 0xA1, 0xA2,  //   id length 2, id
    0x02, 0x00, 0x00, 0x00,              //   state 2
    0x07, 0x00, 0x00, 0x00,              // key 7
    0x00, 0x00, 0x00, 0x00,              //   empty id (a phantom)
    0x03, 0x00, 0x00, 0x00,              //   state 3
    0x03, 0x00, 0x00, 0x00,              // key 3
    0x01, 0x00, 0x00, 0x00, 0xB1,        //   id length 1, id
    0x01, 0x00, 0x00, 0x00,              //   state 1
};

// kGoldenThree in decoded form. The two describe the same three records in the same order and must
// be changed together.
const std::vector<Record> kThree = {{5, {0xA1, 0xA2}, 2}, {7, {}, 3}, {3, {0xB1}, 1}};

// ---- Golden files ----------------------------------------------------------------------

TEST_F(MapFileTest, KeysAreWrittenAndReadInInsertionOrder) {
  NuvMailIdMap map;
  AddEntry(map, 5, {0xA1, 0xA2}, 2);
  AddEntry(map, 7, {}, 3);
  AddEntry(map, 3, {0xB1}, 1);
  map.Find(5)->marked = 1;  // marks are not stored
  map.Find(3)->download_requested = 1;
  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  // The file is 43 bytes: 4 for the version, then 14, 12 and 13 for the records, which differ by
  // id length (2, 0 and 1). A stored mark would change the size or a state word.
  EXPECT_EQ(FileBytes(), kGoldenThree);
  EXPECT_FALSE(HostFileExists(HostTemp()));

  NuvMailIdMap back;
  EXPECT_TRUE(back.ReadMapFile(kMapPath));
  EXPECT_EQ(Records(back), kThree);
  // The marks were set on two entries before the save, so zeros here show that loading starts them
  // afresh.
  for (auto* n = back.Head(); n; n = back.Next(n)) {
    EXPECT_EQ(n->value.value.marked, 0);
    EXPECT_EQ(n->value.value.download_requested, 0);
  }
}

TEST_F(MapFileTest, RegressionMapFileIs0600WhateverTheUmask) {
  // With the umask at 0, the mode the writer asks for reaches the file unmasked; under a usual
  // umask a wider mode could pass unnoticed. The old mask is put back before the first ASSERT,
  // since a failing ASSERT leaves the test and would otherwise keep 0 for the rest of the process.
  const mode_t saved = umask(0);
  NuvMailIdMap map;
  AddEntry(map, 5, {0xA1}, 2);
  bool written = map.WriteMapFile(kMapPath);
  umask(saved);
  ASSERT_TRUE(written);
  struct stat st;
  ASSERT_EQ(0, stat(Host().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(MapFileTest, RegressionTemporaryFileIsNeverWrittenThroughALink) {
  // A link planted where the temporary file goes, to a file outside the root.
  std::string outside = root_.path() + "-outside";
  WriteHostFile(outside, Bytes{'k', 'e', 'p', 't'});
  ASSERT_EQ(0, symlink(outside.c_str(), HostTemp().c_str()));
  NuvMailIdMap map;
  AddEntry(map, 5, {0xA1}, 2);
  // The write has to fail rather than follow the link. The checks below confirm both halves: the
  // linked file keeps its four bytes, and no map file appears under the real name.
  EXPECT_FALSE(map.WriteMapFile(kMapPath));
  Bytes kept;
  ASSERT_TRUE(ReadHostFile(outside, &kept));
  EXPECT_EQ(kept, (Bytes{'k', 'e', 'p', 't'}));
  EXPECT_FALSE(HostFileExists(Host()));
  // This file lies beside the device root, not in it, so the test removes it itself.
  std::remove(outside.c_str());

  // A stale temporary file of a crash is no obstacle.
  std::remove(HostTemp().c_str());
  // The link has to be gone before this line: WriteHostFile opens with fopen, which would follow
  // it and create the outside file again.
  WriteHostFile(HostTemp(), Bytes{1, 2, 3});
  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  NuvMailIdMap back;
  EXPECT_TRUE(back.ReadMapFile(kMapPath));
  EXPECT_EQ(Records(back), (std::vector<Record>{{5, {0xA1}, 2}}));
}

// A map without entries is represented by having no file at all. Reading then returns false with
// an empty map, the same answer as for a zero-length file, so false alone does not tell a caller
// that data was damaged.
TEST_F(MapFileTest, EmptiedMapDeletesItsFileAndAMissingFileReadsEmpty) {
  NuvMailIdMap map;
  AddEntry(map, 9, {1}, 2);
  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  ASSERT_TRUE(HostFileExists(Host()));
  ASSERT_TRUE(map.Remove(9));
  EXPECT_TRUE(map.WriteMapFile(kMapPath));
  EXPECT_FALSE(HostFileExists(Host()));
  EXPECT_TRUE(map.WriteMapFile(kMapPath));  // nothing to delete is fine

  NuvMailIdMap back;
  EXPECT_FALSE(back.ReadMapFile(kMapPath));
  EXPECT_TRUE(back.IsEmpty());
}

// The older layout has no version word and packs state and length into one word W. The top two
// bits carry the state and the rest the length: 0x40000002 is length 2 with bit 30 set, state 1;
// 0x00000001 has neither bit, state 2; bit 31, used in the next test, means state 0.
TEST_F(MapFileTest, OlderLayoutIsReadAndWrittenBackInTheCurrentOne) {
  WriteHostFile(Host(), {
                            0x0C, 0x00, 0x00, 0x00,  // first key 12, no version word
                            0x02, 0x00, 0x00, 0x40,  // W: length 2, bit 30 (state 1)
                            0xC1, 0xC2,              // id
                            0x14, 0x00, 0x00, 0x00,  // key 20
                            0x01, 0x00, 0x00, 0x00,  // W: length 1, state 2
                            0xD1,                    // id
                        });
  NuvMailIdMap map;
  EXPECT_TRUE(map.ReadMapFile(kMapPath));
  EXPECT_EQ(Records(map), (std::vector<Record>{{12, {0xC1, 0xC2}, 1}, {20, {0xD1}, 2}}));
  // The map reports the current version even after an older file, so the next save converts it
  // without a separate step.
  EXPECT_EQ(map.version(), kMapVersionCurrent);

  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  // The state moves out of W into a word of its own and a version word goes in front, so the 19
  // bytes read become 31: 4 + 14 + 13.
  EXPECT_EQ(FileBytes(), (Bytes{
                             0x00, 0x00, 0x10, 0x00,                          // version
                             0x0C, 0x00, 0x00, 0x00,                          // key 12
                             0x02, 0x00, 0x00, 0x00, 0xC1, 0xC2,              //   id
                             0x01, 0x00, 0x00, 0x00,                          //   state 1
                             0x14, 0x00, 0x00, 0x00,                          // key 20
                             0x01, 0x00, 0x00, 0x00, 0xD1,                    //   id
                             0x02, 0x00, 0x00, 0x00,                          //   state 2
                         }));
  NuvMailIdMap again;
  EXPECT_TRUE(again.ReadMapFile(kMapPath));
  EXPECT_EQ(Records(again), Records(map));
}

// Only the exact version word means the current layout: an older file whose
// first key is negative, or large, or just above the version, is older.
TEST_F(MapFileTest, LargeOrNegativeFirstKeyOfAnOlderFileIsReadAsOlderLayout) {
  // 0x000FFFFF and 0x00100001 sit directly below and above the version word, and the other two are
  // a negative key and the largest positive one. A reader that compared with "less than" or "at
  // least" in place of equality would take some of these for the current layout.
  for (uint32_t first : {0xFFFFFFF0u /* -16 */, 0x00100001u, 0x7FFFFFFFu, 0x000FFFFFu}) {
    Bytes b;
    PutU32(b, first);
    PutU32(b, 0x80000001u);  // W: length 1, state 0
    b.push_back(0xEE);
    WriteHostFile(Host(), b);
    NuvMailIdMap map;
    EXPECT_TRUE(map.ReadMapFile(kMapPath)) << std::hex << first;
    EXPECT_EQ(Records(map), (std::vector<Record>{{first, {0xEE}, 0}})) << std::hex << first;
  }
}

// The end of the file is a good end when it falls between records, and directly after the version
// word counts as that. A zero-length file lacks even the first word, so it reads as a failure. The
// same map object takes both reads and stays empty.
TEST_F(MapFileTest, VersionWordOnlyIsAnEmptyGoodMapAndAnEmptyFileIsNot) {
  WriteHostFile(Host(), {0x00, 0x00, 0x10, 0x00});
  NuvMailIdMap map;
  EXPECT_TRUE(map.ReadMapFile(kMapPath));
  EXPECT_TRUE(map.IsEmpty());

  WriteHostFile(Host(), {});
  EXPECT_FALSE(map.ReadMapFile(kMapPath));
  EXPECT_TRUE(map.IsEmpty());
}

// ---- Damaged files ---------------------------------------------------------------------

Bytes Current(std::initializer_list<std::pair<uint32_t, uint8_t>> records) {
  // With one-byte ids a record takes 13 bytes (key 4, length 4, id 1, state 4), so record n,
  // counted from 0, starts at 4 + 13 * n. The cut positions in the truncation test rest on this.
  Bytes b = {0x00, 0x00, 0x10, 0x00};
  for (const auto& r : records) {
    PutU32(b, r.first);
    PutU32(b, 1);  // id length 1
    b.push_back(r.second);
    PutU32(b, 2);  // state 2
  }
  return b;
}

// A repeated key does not end the read. In the second case key 2 comes after the duplicate and is
// still loaded; only the return value tells that a record was dropped.
TEST_F(MapFileTest, DuplicateKeyKeepsTheFirstRecordAndReportsDamage) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<Record> want;
  } cases[] = {
      {"duplicate last", Current({{1, 0x11}, {2, 0x22}, {1, 0x33}}), {{1, {0x11}, 2}, {2, {0x22}, 2}}},
      {"duplicate in the middle", Current({{1, 0x11}, {1, 0x33}, {2, 0x22}}), {{1, {0x11}, 2}, {2, {0x22}, 2}}},
  };
  for (const Case& c : cases) {
    WriteHostFile(Host(), c.file);
    NuvMailIdMap map;
    EXPECT_FALSE(map.ReadMapFile(kMapPath)) << c.name;
    EXPECT_EQ(Records(map), c.want) << c.name;
  }
}

// A cut at n keeps bytes 0 to n - 1. So 18 leaves one byte of the second key, 21 the key without a
// length, 23 half the length, 25 no id byte, 26 no state and 28 half a state. In each case the
// partial record is discarded whole.
TEST_F(MapFileTest, FileCutMidRecordKeepsTheEarlierRecordsAndReportsFailure) {
  const Bytes whole = Current({{1, 0x11}, {2, 0x22}});
  // The second record starts at 4 + 13 = 17: key 17..20, length 21..24,
  // id byte 25, state 26..29.
  for (size_t cut : {18u, 21u, 23u, 25u, 26u, 28u}) {
    WriteHostFile(Host(), Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    NuvMailIdMap map;
    EXPECT_FALSE(map.ReadMapFile(kMapPath)) << "cut at " << cut;
    EXPECT_EQ(Records(map), (std::vector<Record>{{1, {0x11}, 2}})) << "cut at " << cut;
  }
  // Cut after a whole record is a good, shorter map.
  WriteHostFile(Host(), Bytes(whole.begin(), whole.begin() + 17));
  NuvMailIdMap map;
  // The file stores no record count, so a file that ends on a record boundary cannot be told from
  // one that was saved with fewer records.
  EXPECT_TRUE(map.ReadMapFile(kMapPath));
  EXPECT_EQ(map.Count(), 1);
}

TEST_F(MapFileTest, OlderFileCutInsideTheNextKeyReportsFailure) {
  // A whole record (key 12, W = 1, so state 2, id 0xAA) followed by two of the four bytes of the
  // next key. No bytes left is a normal end; one to three bytes left is a cut file and has to be
  // reported.
  WriteHostFile(Host(), {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA, 0x14, 0x00});
  NuvMailIdMap map;
  EXPECT_FALSE(map.ReadMapFile(kMapPath));
  EXPECT_EQ(Records(map), (std::vector<Record>{{12, {0xAA}, 2}}));
}

TEST_F(MapFileTest, AbsurdLengthIsRefusedWithoutAllocatingIt) {
  // Under the sanitizer build an allocation of this size would abort the test.
  Bytes b = Current({{1, 0x11}});
  // Just four bytes follow this length, so it has to be checked against what is left in the file
  // before a buffer is requested.
  PutU32(b, 2);            // key 2
  PutU32(b, 0xFFFFFFF0u);  // id length near 4 GB
  PutU32(b, 0);
  WriteHostFile(Host(), b);
  NuvMailIdMap map;
  EXPECT_FALSE(map.ReadMapFile(kMapPath));
  EXPECT_EQ(Records(map), (std::vector<Record>{{1, {0x11}, 2}}));

  // The same check for a map of byte strings. 0x7FFFFFFF is the largest positive 32-bit int, so a
  // test for negative sizes would let it through; nothing follows it in the file, so it must fail
  // on the bytes left.
  Bytes owner = {0x00, 0x00, 0x10, 0x00};
  PutU32(owner, 4);
  PutU32(owner, 0x7FFFFFFFu);  // byte string size
  WriteHostFile(Host(), owner);
  NuvMap<NuvCharVector> owners;
  EXPECT_FALSE(owners.ReadMapFile(kMapPath));
  EXPECT_TRUE(owners.IsEmpty());
}

TEST_F(MapFileTest, AllocationFailureWhileReadingKeepsTheEarlierRecords) {
  WriteHostFile(Host(), kGoldenThree);
  // Compared after the inner block, when the map is destroyed, so an id buffer lost on the failed
  // read or still held by the map would show as a higher count.
  size_t live = MAPIBufferLiveCount();
  {
    NuvMailIdMap map;
    PlatformFailMapiAllocationAfter(0);  // the first id (key 5) cannot be held
    EXPECT_FALSE(map.ReadMapFile(kMapPath));
    PlatformFailMapiAllocationAfter(-1);
    EXPECT_TRUE(map.IsEmpty());
    // The same map is read into again, which shows that the failed read left it usable and without
    // a half-made entry for key 5.
    EXPECT_TRUE(map.ReadMapFile(kMapPath));
    EXPECT_EQ(Records(map), kThree);
  }
  EXPECT_EQ(MAPIBufferLiveCount(), live);
}

// Reading adds to what the map holds and does not clear it first. Key 2 keeps its place at the
// front, its id 0x99 and state 1, the file's key 2 is dropped, and key 1 is appended behind it.
TEST_F(MapFileTest, ReadingIntoAFilledMapDropsKeysItHolds) {
  WriteHostFile(Host(), Current({{1, 0x11}, {2, 0x22}}));
  NuvMailIdMap map;
  AddEntry(map, 2, {0x99}, 1);
  EXPECT_FALSE(map.ReadMapFile(kMapPath));  // a held key is dropped, and said so
  EXPECT_EQ(Records(map), (std::vector<Record>{{2, {0x99}, 1}, {1, {0x11}, 2}}));
}

TEST_F(MapFileTest, ManyRecordsWithOneDuplicateNearTheEnd) {
  NuvMailIdMap map;
  // Multiples of 7919 spread the keys out; the largest is 4999 * 7919 = 39587081, well below the
  // new key 123456789 appended later.
  for (uint32_t k = 0; k < 5000; ++k) AddEntry(map, k * 7919u, {static_cast<uint8_t>(k)}, 2);
  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  Bytes b = FileBytes();
  // Appends two hand-made records to the saved file: a second one for k = 4998 with state 1 where
  // the first has 2, then a new key with an empty id. The new key has to be loaded although it
  // follows the duplicate, giving 5000 + 1 entries.
  PutU32(b, 4998u * 7919u);
  PutU32(b, 1);
  b.push_back(0);
  PutU32(b, 1);
  PutU32(b, 123456789u);
  PutU32(b, 0);
  PutU32(b, 2);
  WriteHostFile(Host(), b);
  NuvMailIdMap back;
  EXPECT_FALSE(back.ReadMapFile(kMapPath));
  EXPECT_EQ(back.Count(), 5001);
  EXPECT_EQ(back.Find(4998u * 7919u)->state, 2u);  // the first one stayed
  EXPECT_NE(back.Find(123456789u), nullptr);
}

// ---- The other map kinds ---------------------------------------------------------------

TEST_F(MapFileTest, FolderMapGolden) {
  NuvFolderMap map;
  NuvFolderEntry top, child;
  // The length is passed apart from the bytes, so the literal's closing zero is not part of the
  // id. Key 0 is an ordinary key here, and parent -1 is stored as four 0xFF bytes.
  ASSERT_TRUE(top.Initialize(2, "\x01\x02", -1));
  ASSERT_TRUE(child.Initialize(1, "\x03", 0));
  ASSERT_TRUE(map.Add(top, 0));
  ASSERT_TRUE(map.Add(child, 40));
  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  const Bytes want = {
      0x00, 0x00, 0x10, 0x00,                          // version
      0x00, 0x00, 0x00, 0x00,                          // key 0
      0x02, 0x00, 0x00, 0x00, 0x01, 0x02,              //   entry id
      0xFF, 0xFF, 0xFF, 0xFF,                          //   parent -1
      0x28, 0x00, 0x00, 0x00,                          // key 40
      0x01, 0x00, 0x00, 0x00, 0x03,                    //   entry id
      0x00, 0x00, 0x00, 0x00,                          //   parent 0
  };
  EXPECT_EQ(FileBytes(), want);
  NuvFolderMap back;
  EXPECT_TRUE(back.ReadMapFile(kMapPath));
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.Find(0)->folder, -1);
  EXPECT_EQ(back.Find(40)->folder, 0);
  EXPECT_TRUE(back.Find(40)->Equals(child));
}

TEST_F(MapFileTest, AppointmentMapGoldenIsSeventeenBytesARecord) {
  NuvAppointmentMap map;
  NuvApptInfo a;
  // The flag is the one field set here that has no place in the file. A record is key 4, change
  // count 4, state hash 4, deleted 1 and object id 4, together 17 bytes with no padding.
  a.flag = 1;
  a.change_count = 1;
  a.state_hash = 0x11223344;
  a.deleted = 0;
  a.object_id = 0x0A0B0C0D;
  ASSERT_TRUE(map.Add(a, 0xFFFFFFFEu));  // a device-made id, -2
  EXPECT_EQ(map.Find(0xFFFFFFFEu)->flag, 1);  // the seen mark is copied in
  NuvApptInfo same_object;
  same_object.object_id = 0x0A0B0C0D;
  // Only the object id was filled in, so Contains finds a match without the hash or change count
  // agreeing.
  EXPECT_TRUE(map.Contains(same_object));
  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  EXPECT_EQ(FileBytes(), (Bytes{
                             0x00, 0x00, 0x10, 0x00,  // version
                             0xFE, 0xFF, 0xFF, 0xFF,  // key -2
                             0x01, 0x00, 0x00, 0x00,  //   change count
                             0x44, 0x33, 0x22, 0x11,  //   state hash
                             0x00,                    //   deleted
                             0x0D, 0x0C, 0x0B, 0x0A,  //   object id
                         }));
  NuvAppointmentMap back;
  EXPECT_TRUE(back.ReadMapFile(kMapPath));
  const NuvApptInfo* v = back.Find(0xFFFFFFFEu);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->flag, 0);
  EXPECT_EQ(v->change_count, 1);
  EXPECT_EQ(v->state_hash, 0x11223344u);
  EXPECT_EQ(v->object_id, 0x0A0B0C0Du);
}

TEST_F(MapFileTest, OwnerIdMapGolden) {
  NuvMap<NuvCharVector> map;
  NuvCharVector gid;
  // The explicit size matters: the value holds zero bytes, and a string length would stop after
  // the first byte.
  ASSERT_TRUE(gid.Assign("\x04\x00\x00\x00\x82", 5));
  ASSERT_TRUE(map.Add(gid, 77));
  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  EXPECT_EQ(FileBytes(), (Bytes{
                             0x00, 0x00, 0x10, 0x00,                    // version
                             0x4D, 0x00, 0x00, 0x00,                    // key 77
                             0x05, 0x00, 0x00, 0x00,                    //   size 5
                             0x04, 0x00, 0x00, 0x00, 0x82,              //   bytes
                         }));
  NuvMap<NuvCharVector> back;
  EXPECT_TRUE(back.ReadMapFile(kMapPath));
  uint32_t key = 0;
  // A lookup in the other direction, from value to key. It compares contents, as gid is a separate
  // object from the one loaded from the file.
  EXPECT_TRUE(back.FindKey(gid, &key));
  EXPECT_EQ(key, 77u);
}

// Where the mail store keeps the file: "Kavro Mail" under the data folder.
TEST_F(MapFileTest, MapInTheDataFolderKeepsItsTempFileBesideIt) {
  WCHAR folder[kPathChars], path[kPathChars];
  ASSERT_TRUE(GetDataFilePath(folder, u"Kavro Mail"));
  // The folder has to exist before the write; WriteMapFile does not create it and returns false
  // for a path in a missing folder.
  ASSERT_TRUE(CreateDirectoryW(folder, nullptr));
  ASSERT_TRUE(GetDataFilePath(path, u"Kavro Mail\\TovMap.bin"));
  NuvMailIdMap map;
  AddEntry(map, 5, {0xA1, 0xA2}, 2);
  AddEntry(map, 7, {}, 3);
  AddEntry(map, 3, {0xB1}, 1);
  ASSERT_TRUE(map.WriteMapFile(path));
  Bytes b;
  ASSERT_TRUE(ReadHostFile(root_.HostPath("Kavro Mail/TovMap.bin"), &b));
  EXPECT_EQ(b, kGoldenThree);
  EXPECT_FALSE(HostFileExists(root_.HostPath("Kavro Mail/TovMap.bin.tmp")));
  // Checks that no temp file was left in the root either, where a name built without the folder
  // would have put it.
  EXPECT_FALSE(HostFileExists(HostTemp()));
  NuvMailIdMap back;
  EXPECT_TRUE(back.ReadMapFile(path));
  EXPECT_EQ(Records(back), kThree);
}

// ---- Writes that fail or are cut short ------------------------------------------------------

TEST_F(MapFileTest, WriteThatCannotOpenLeavesNothingAndReportsFalse) {
  // One entry is needed so that the save has to open a file; an empty map would take the path that
  // deletes instead.
  NuvMailIdMap map;
  AddEntry(map, 1, {1}, 2);
  EXPECT_FALSE(map.WriteMapFile(u"No Such Folder\\TovMap.bin"));
  EXPECT_FALSE(map.WriteMapFile(u"..\\escape.bin"));
}

TEST_F(MapFileTest, StaleTempFileFromACrashIsIgnoredAndReplaced) {
  WriteHostFile(Host(), kGoldenThree);
  // Five bytes, a version word and the start of a key. Reading them by mistake would report
  // failure, so the good read below shows that the temp file is not consulted.
  WriteHostFile(HostTemp(), {0x00, 0x00, 0x10, 0x00, 0x01});  // half a write
  NuvMailIdMap map;
  EXPECT_TRUE(map.ReadMapFile(kMapPath));
  EXPECT_EQ(Records(map), kThree);
  ASSERT_TRUE(map.WriteMapFile(kMapPath));
  EXPECT_EQ(FileBytes(), kGoldenThree);
  EXPECT_FALSE(HostFileExists(HostTemp()));
}

void AddMany(NuvMailIdMap& map, uint32_t first_key, int count, uint8_t fill) {
  // A 40-byte id makes a record 52 bytes long, which gives the file sizes the two tests below
  // depend on: 10000 records come to 520004 bytes with the version word.
  Bytes id(40, fill);
  for (int i = 0; i < count; ++i) AddEntry(map, first_key + static_cast<uint32_t>(i), id, 2);
}

// A write that fails part way (here: the file size limit is hit) deletes the
// temp file, reports false and leaves the previous map as it was.
TEST_F(MapFileTest, WriteFailingPartWayKeepsThePreviousMap) {
  NuvMailIdMap old_map;
  AddEntry(old_map, 5, {0xA1, 0xA2}, 2);
  AddEntry(old_map, 7, {}, 3);
  AddEntry(old_map, 3, {0xB1}, 1);
  ASSERT_TRUE(old_map.WriteMapFile(kMapPath));

  // The file size limit and the ignored signal apply to a whole process, so a child takes them and
  // the test program stays unaffected. gtest failures recorded in the child would not reach the
  // parent, hence the exit codes: 10 for the limit, 11 for a write that claimed success, 12 for a
  // temp file left behind.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ ends the process at the limit. Ignored, it lets the write call fail with
    // an error, which is the path to be tested.
    signal(SIGXFSZ, SIG_IGN);
    // 65536 bytes hold about 1260 of the 10000 records, so the failure comes well into the data.
    struct rlimit limit = {64 * 1024, 64 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    NuvMailIdMap big;
    AddMany(big, 1000, 10000, 0x5A);  // about 520 KB
    if (big.WriteMapFile(kMapPath)) _exit(11);
    if (HostFileExists(HostTemp())) _exit(12);
    // _exit skips destructors, so the child does not tear down the fixture whose files the parent
    // still has to inspect.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // False if a signal ended the child, in which case the exit status below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(FileBytes(), kGoldenThree);
  NuvMailIdMap back;
  EXPECT_TRUE(back.ReadMapFile(kMapPath));
  EXPECT_EQ(Records(back), kThree);
}

// A writer killed at any moment leaves either the map before or the map after
// its write, never a mix or a cut file.
TEST_F(MapFileTest, KilledWriterLeavesAWholeMap) {
  // The two maps differ in fill byte and in size, 1040004 against 1300004 bytes, so a cut file or
  // a mixture of both equals neither reference.
  NuvMailIdMap a, b;
  AddMany(a, 1, 20000, 0xAA);
  AddMany(b, 1, 25000, 0xBB);
  const WCHAR kA[] = u"a.bin";
  const WCHAR kB[] = u"b.bin";
  ASSERT_TRUE(a.WriteMapFile(kA));
  ASSERT_TRUE(b.WriteMapFile(kB));
  Bytes bytes_a, bytes_b;
  ASSERT_TRUE(ReadHostFile(root_.HostPath("a.bin"), &bytes_a));
  ASSERT_TRUE(ReadHostFile(root_.HostPath("b.bin"), &bytes_b));
  // Puts a whole map in place first, so that a child killed before its first save completes still
  // leaves a file to compare.
  ASSERT_TRUE(a.WriteMapFile(kMapPath));

  // A fixed seed repeats the same delays on each run, though where a kill lands in the write still
  // depends on scheduling.
  std::mt19937 rng(12345);
  int saw_b = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        b.WriteMapFile(kMapPath);
        a.WriteMapFile(kMapPath);
      }
    }
    // Waits 1 to 41 milliseconds, so kills fall at varying points of the two saves.
    usleep(1000 + rng() % 40000);
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure it has ended before the file is read. A killed child may
    // leave its temp file behind, which the next round's writer has to replace.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    Bytes now = FileBytes();
    // Compared with == inside ASSERT_TRUE, so a failure reports the size and not a megabyte of
    // bytes.
    ASSERT_TRUE(now == bytes_a || now == bytes_b) << "round " << round << ": " << now.size() << " bytes";
    if (now == bytes_b) ++saw_b;
    NuvMailIdMap back;
    EXPECT_TRUE(back.ReadMapFile(kMapPath)) << "round " << round;
  }
  // Recorded but not asserted, since timing decides which of the two maps a round ends with.
  RecordProperty("rounds_ending_with_b", saw_b);
}

}  // namespace
