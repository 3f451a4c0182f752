/*
 * Pins down how mail ids, folder entries and appointment records are stored, read, copied,
 * compared and printed. Serialize is checked against literal little-endian bytes, and Deserialize
 * is fed such bytes from a file together with a layout version, since the e-mail value has two
 * layouts. The expected bytes stand for data already on disk, so a change that breaks them also
 * breaks reading existing files. Other tests cover cut or absurd input, failing allocations and
 * tight text buffers, where the id must end up empty or the text cut short but terminated.
 */
#include "foundation/mail_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "map_test_support.h"
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"

namespace {

// A failed ASSERT returns from this helper only; the calling test carries on with whatever the id
// then holds.
void SetId(NuvMailId& id, const Bytes& b) { ASSERT_TRUE(id.Initialize(static_cast<uint32_t>(b.size()), b.data())); }

Bytes IdBytes(const NuvMailId& id) { return Bytes(id.Data(), id.Data() + id.Length()); }

// ---- Golden bytes of each value kind, current layout -------------------------------

TEST(MapValueGolden, MailIdEntry) {
  NuvMailIdEntry e(1);
  SetId(e, {0xAB, 0xCD, 0xEF});
  e.marked = 1;  // never stored
  e.download_requested = 1;
  EXPECT_EQ(WrittenBytes([&](NuvStream& s) { return e.Serialize(s); }),
            (Bytes{0x03, 0x00, 0x00, 0x00,    // length 3
                   0xAB, 0xCD, 0xEF,          // id
                   0x01, 0x00, 0x00, 0x00}));  // state 1

  // A phantom still stores its state: eight bytes in all, four of length and four of state.
  NuvMailIdEntry phantom(3);
  EXPECT_EQ(WrittenBytes([&](NuvStream& s) { return phantom.Serialize(s); }),
            (Bytes{0x00, 0x00, 0x00, 0x00,    // length 0, no bytes
                   0x03, 0x00, 0x00, 0x00}));  // state 3
}

TEST(MapValueGolden, FolderEntry) {
  NuvFolderEntry f;
  // A new entry starts with folder -1, the same value that the top entry below stores as four 0xFF
  // bytes.
  EXPECT_EQ(f.folder, -1);
  ASSERT_TRUE(f.Initialize(2, "\x10\x20", 7));
  EXPECT_EQ(WrittenBytes([&](NuvStream& s) { return f.Serialize(s); }),
            (Bytes{0x02, 0x00, 0x00, 0x00,    // length 2
                   0x10, 0x20,                // entry id
                   0x07, 0x00, 0x00, 0x00}));  // parent folder 7
  NuvFolderEntry top;
  ASSERT_TRUE(top.Initialize(1, "\x99", -1));
  EXPECT_EQ(WrittenBytes([&](NuvStream& s) { return top.Serialize(s); }),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0x99, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// The size is 4 + 4 + 1 + 4: deleted takes a single byte with no padding after it, so the record
// cannot be written as a plain copy of the struct.
TEST(MapValueGolden, ApptInfoIsThirteenBytes) {
  NuvApptInfo a;
  a.flag = 1;  // never stored
  a.change_count = 2;
  a.state_hash = 0xDEADBEEF;
  a.deleted = 1;
  a.object_id = 0x01020304;
  EXPECT_EQ(WrittenBytes([&](NuvStream& s) { return a.Serialize(s); }),
            (Bytes{0x02, 0x00, 0x00, 0x00,    // change count
                   0xEF, 0xBE, 0xAD, 0xDE,    // state hash
                   0x01,                      // deleted
                   0x04, 0x03, 0x02, 0x01}));  // object id
}

// Each value reads back from its golden bytes.
TEST(MapValueRead, GoldenBytesReadBack) {
  {
    FILE* f = FileWith({0x02, 0x00, 0x00, 0x00, 0x0A, 0x0B, 0x02, 0x00, 0x00, 0x00});
    NuvFileStream s(f);
    NuvMailIdEntry e;
    ASSERT_TRUE(e.Deserialize(s, kMapVersionCurrent));
    EXPECT_EQ(IdBytes(e), (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(e.state, 2u);
    std::fclose(f);
  }
  {
    // Length 0 is followed directly by the folder number; 0xFFFFFFFE reads back as the signed
    // value -2.
    FILE* f = FileWith({0x00, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF});
    NuvFileStream s(f);
    NuvFolderEntry e;
    ASSERT_TRUE(e.Deserialize(s, kMapVersionOlder));  // same layout in both
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_EQ(e.folder, -2);
    std::fclose(f);
  }
  {
    FILE* f = FileWith({0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00});
    NuvFileStream s(f);
    NuvApptInfo a;
    ASSERT_TRUE(a.Deserialize(s, kMapVersionCurrent));
    EXPECT_EQ(a.change_count, -1);
    EXPECT_EQ(a.state_hash, 1u);
    EXPECT_EQ(a.deleted, 0);
    EXPECT_EQ(a.object_id, 9u);
    std::fclose(f);
  }
}

// ---- Older layout of the e-mail value ----------------------------------------------

TEST(MailIdEntryOlderLayout, StateComesFromTheTopBitsOfTheLengthWord) {
  // In the older layout one word carries both length and state, and no state word follows the id.
  // Bit 31 is tested first: 0xC0000005 has bits 31 and 30 set and still gives 0, not 1. In each
  // case the length comes out as 5, even for 0x3FFF0005, so the bits above the low 16 must be
  // masked off before the length is used.
  struct Case {
    uint32_t w;
    uint32_t want_state;
  } cases[] = {
      {0x80000005u, 0},  // bit 31
      {0xC0000005u, 0},  // bits 31 and 30
      {0x40000005u, 1},  // bit 30 only
      {0x00000005u, 2},  // neither
      {0x3FFF0005u, 2},  // bits 16..29 are ignored
  };
  for (const Case& c : cases) {
    Bytes b;
    PutU32(b, c.w);
    for (uint8_t i = 1; i <= 5; ++i) b.push_back(i);
    FILE* f = FileWith(b);
    NuvFileStream s(f);
    NuvMailIdEntry e;
    ASSERT_TRUE(e.Deserialize(s, kMapVersionOlder)) << std::hex << c.w;
    EXPECT_EQ(e.state, c.want_state) << std::hex << c.w;
    EXPECT_EQ(IdBytes(e), (Bytes{1, 2, 3, 4, 5})) << std::hex << c.w;
    std::fclose(f);
  }
}

TEST(MailIdEntryOlderLayout, EmptyIdIsRefusedButTheCurrentLayoutTakesIt) {
  // The bytes are little-endian, so the last one, 0x80, sets bit 31. The state would be valid; it
  // is the zero length that is refused.
  FILE* f = FileWith({0x00, 0x00, 0x00, 0x80});  // W = 0x80000000: length 0
  NuvFileStream s(f);
  NuvMailIdEntry e;
  EXPECT_FALSE(e.Deserialize(s, kMapVersionOlder));
  EXPECT_TRUE(e.IsEmpty());
  std::fclose(f);

  FILE* g = FileWith({0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00});
  NuvFileStream t(g);
  // Reads into the same entry that just failed, so a refused read leaves it usable.
  EXPECT_TRUE(e.Deserialize(t, kMapVersionCurrent));
  EXPECT_EQ(e.state, 3u);
  std::fclose(g);
}

// ---- Damaged ids -----------------------------------------------------------------------

TEST(MailIdRead, CutOrAbsurdIdsAreRefusedAndLeaveTheIdEmpty) {
  struct Case {
    const char* name;
    int32_t version;
    Bytes bytes;
  } cases[] = {
      {"length cut off", kMapVersionCurrent, {0x02, 0x00}},
      {"bytes cut off", kMapVersionCurrent, {0x04, 0x00, 0x00, 0x00, 0xAA, 0xBB}},
      {"length beyond the file", kMapVersionCurrent, {0xFF, 0xFF, 0xFF, 0xFF, 0xAA}},
      {"state cut off", kMapVersionCurrent, {0x01, 0x00, 0x00, 0x00, 0xAA, 0x02}},
      {"older bytes cut off", kMapVersionOlder, {0x05, 0x00, 0x00, 0x00, 0x01, 0x02}},
      {"older word cut off", kMapVersionOlder, {0x05, 0x00}},
  };
  for (const Case& c : cases) {
    FILE* f = FileWith(c.bytes);
    NuvFileStream s(f);
    NuvMailIdEntry e;
    // The entry starts with two bytes, so finding it empty afterwards shows that the failed read
    // cleared the old id and did not merely leave it alone.
    ASSERT_TRUE(e.Initialize(2, "xy"));
    EXPECT_FALSE(e.Deserialize(s, c.version)) << c.name;
    // Here the id itself was complete and the failure came later, at the state word. The test does
    // not fix what the id holds then, so callers should go by the false result.
    if (std::string(c.name) != "state cut off") {
      EXPECT_TRUE(e.IsEmpty()) << c.name;
    }
    std::fclose(f);
  }
}

// Id bytes come from the MAPI allocator and go back to it.
TEST(MailIdAllocation, FailuresLeaveTheIdEmptyAndNothingLeaks) {
  size_t live = MAPIBufferLiveCount();
  {
    // The inner block ends before the last count, so the destructors of both entries have given
    // their buffers back by then.
    NuvMailIdEntry e;
    ASSERT_TRUE(e.Initialize(3, "abc"));
    EXPECT_EQ(MAPIBufferLiveCount(), live + 1);

    // The input is complete and would read well; the failure comes from the allocator alone. The
    // entry held "abc", which must be released too, not kept as if the read had not happened.
    PlatformFailMapiAllocationAfter(0);
    FILE* f = FileWith({0x02, 0x00, 0x00, 0x00, 0x0A, 0x0B, 0x02, 0x00, 0x00, 0x00});
    NuvFileStream s(f);
    EXPECT_FALSE(e.Deserialize(s, kMapVersionCurrent));
    EXPECT_TRUE(e.IsEmpty());
    std::fclose(f);

    NuvMailIdEntry from;
    // This allocation succeeds although a failure was set above: one setting fails one allocation.
    // That is why it is set again before each call that has to fail.
    ASSERT_TRUE(from.Initialize(2, "xy"));
    PlatformFailMapiAllocationAfter(0);
    EXPECT_FALSE(e.Initialize(from));
    EXPECT_TRUE(e.IsEmpty());
    PlatformFailMapiAllocationAfter(0);
    EXPECT_FALSE(e.Initialize(2, "xy"));
    EXPECT_TRUE(e.IsEmpty());
    // Clears the failure setting, so that later tests in the same process can allocate.
    PlatformFailMapiAllocationAfter(-1);
  }
  EXPECT_EQ(MAPIBufferLiveCount(), live);
}

// ---- Text, equality, copies ----------------------------------------------------------

TEST(MailIdText, ThreeBytesIntoALargeBuffer) {
  NuvMailId id;
  SetId(id, {0x01, 0x02, 0x03});
  char out[64];
  EXPECT_STREQ(id.ToText(out, sizeof(out)), "(3:010203)");
  NuvMailId empty;
  EXPECT_STREQ(empty.ToText(out, sizeof(out)), "(0:)");
}

TEST(MailIdText, LongIdNeverWritesPastTheBufferAndIsTerminated) {
  NuvMailId id;
  Bytes b(200, 0xAB);
  SetId(id, b);
  // Sizes 1 and 5 cannot hold even "(200:)", so for them just the terminator and the bound are
  // checked. From 8 on the closing parenthesis must be there as well.
  for (size_t size : {1u, 5u, 9u, 10u, 11u, 12u, 13u, 64u}) {
    char out[80];
    std::memset(out, '#', sizeof(out));
    id.ToText(out, size);
    size_t len = std::strlen(out);
    EXPECT_LT(len, size) << size;
    EXPECT_EQ(out[size], '#') << size;  // nothing written beyond
    if (size >= 8) {
      EXPECT_EQ(out[len - 1], ')') << size;
    }
  }
  // With size 12, indexes 0 and 1 pass (10 and 11 are below 12) and index 2 does not, so two of
  // the 200 bytes are printed.
  char out[12];
  EXPECT_STREQ(id.ToText(out, sizeof(out)), "(200:abab)");
}

TEST(MailIdText, RegressionByteWrittenOnlyWhileIndexPlusTenIsBelowTheSize) {
  NuvMailId id;
  SetId(id, {0x01, 0x02, 0x03, 0x04, 0x05});
  struct Case {
    size_t size;
    const char* want;
  } cases[] = {
      {9, "(5:)"},           // index 0 + 10 is not below 9, though two bytes would fit
      {10, "(5:)"},
      {11, "(5:01)"},
      {12, "(5:0102)"},      // the buffer alone would take a third byte
      {13, "(5:010203)"},
      {14, "(5:01020304)"},
      {15, "(5:0102030405)"},
      {64, "(5:0102030405)"},
  };
  // The number of bytes printed is the smaller of the id's length and size - 10, or none when size
  // is 10 or less. Size 13 gives three bytes; size 15 gives all five, and a larger buffer adds
  // nothing.
  for (const Case& c : cases) {
    char out[80];
    std::memset(out, '#', sizeof(out));
    EXPECT_STREQ(id.ToText(out, c.size), c.want) << c.size;
    EXPECT_EQ(out[c.size], '#') << c.size;
  }
}

TEST(MailIdEquals, Table) {
  struct Case {
    Bytes a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{1, 2}, {1, 2}, true},
      {{1, 2}, {1, 3}, false},
      {{1, 2}, {1, 2, 3}, false},
      {{}, {0}, false},
  };
  // Compared both ways round, since a check that walked just one side's length could take {1, 2}
  // for equal to {1, 2, 3} in one direction.
  for (const Case& c : cases) {
    NuvMailId a, b;
    if (!c.a.empty()) SetId(a, c.a);
    if (!c.b.empty()) SetId(b, c.b);
    EXPECT_EQ(a.Equals(b), c.equal);
    EXPECT_EQ(b.Equals(a), c.equal);
  }
  // An id initialised with no bytes equals one that never had data.
  NuvMailId zero, none;
  // A null pointer is accepted when the length is 0, and the call counts as a success.
  ASSERT_TRUE(zero.Initialize(0, nullptr));
  EXPECT_TRUE(zero.Equals(none));
}

TEST(MailIdEntryCopy, CopyOfAMarkedEntryIsUnmarked) {
  NuvMailIdEntry from(1);
  SetId(from, {5, 6});
  from.marked = 1;
  from.download_requested = 1;
  NuvMailIdEntry to;
  ASSERT_TRUE(to.Initialize(from));
  EXPECT_TRUE(to.Equals(from));
  EXPECT_EQ(to.state, 1u);
  EXPECT_EQ(to.marked, 0);
  EXPECT_EQ(to.download_requested, 0);
  // The copy has its own buffer, so either entry can be changed or destroyed without touching the
  // other.
  EXPECT_NE(to.Data(), from.Data());

  NuvMailIdEntry empty(2);
  // Copying an empty entry over a filled one succeeds and drops the old bytes. A true result
  // therefore does not mean that there is an id.
  ASSERT_TRUE(to.Initialize(empty));
  EXPECT_TRUE(to.IsEmpty());
  EXPECT_EQ(to.Data(), nullptr);
}

TEST(MailIdCopy, InitializeFromItsOwnBytes) {
  NuvMailId id;
  SetId(id, {1, 2, 3, 4});
  // The source lies inside the buffer being replaced, so the bytes have to be copied out before
  // the old buffer is released. From {1, 2, 3, 4}, two bytes at offset 2 give {3, 4}.
  ASSERT_TRUE(id.Initialize(2, id.Data() + 2));
  EXPECT_EQ(IdBytes(id), (Bytes{3, 4}));
}

// The flag is copied here although Serialize leaves it out. The object id stays the target's own:
// 12 in the source, still 0 in the target.
TEST(ApptInfoAssign, CopiesEveryFieldButTheObjectId) {
  NuvApptInfo from;
  from.flag = 1;
  from.change_count = 4;
  from.state_hash = 99;
  from.deleted = 1;
  from.object_id = 12;
  NuvApptInfo to;
  EXPECT_TRUE(to.Assign(from));
  EXPECT_EQ(to.flag, 1);
  EXPECT_EQ(to.change_count, 4);
  EXPECT_EQ(to.state_hash, 99u);
  EXPECT_EQ(to.deleted, 1);
  EXPECT_EQ(to.object_id, 0u);
}

}  // namespace
