/*
 * Exercises the keyed maps of mail ids and folders: marking entries, exporting or removing them by
 * mark, changing states, and drawing keys for new ids. A test fills a map from literal rows
 * through Load, runs one operation or a short chain, and reads the outcome back with Exported,
 * Rows or a lookup. The mark is the state that links the steps: one call sets it and a later
 * ExportUnmarked or RemoveMarked acts on it, so the order of calls matters. Key drawing runs
 * against ScriptedSource, whose draw count shows how often the map asked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/map_file.h"
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"

namespace {

// Hands out a scripted list of ids, then repeats the last one forever.
class ScriptedSource : public TovPaldMailIdSource {
 public:
  // The list must hold at least one id: with an empty one, ids_.size() - 1 in NextSendMailId would
  // wrap and index out of range.
  explicit ScriptedSource(std::vector<int32_t> ids) : ids_(std::move(ids)) {}
  int32_t NextSendMailId() override {
    // With {0, -1, -2, -3} the draws give 0, -1, -2, -3, and a fifth would give -3 again. draws_
    // keeps counting past the end of the list, so a test can tell how many times it was asked.
    int32_t id = ids_[draws_ < ids_.size() ? draws_ : ids_.size() - 1];
    ++draws_;
    return id;
  }
  size_t draws() const { return draws_; }

 private:
  std::vector<int32_t> ids_;
  size_t draws_ = 0;
};

// One row of a map: key, id bytes (empty: a phantom), state, marked.
struct Row {
  uint32_t key;
  std::vector<uint8_t> id;
  uint32_t state;
  bool marked;
};

// Fills the map in row order. A failed ASSERT here leaves Load but not the calling test, which
// then goes on with a partly filled map.
void Load(NuvMailIdMap& map, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    NuvMailIdEntry e(r.state);
    if (!r.id.empty()) {
      ASSERT_TRUE(e.Initialize(static_cast<uint32_t>(r.id.size()), r.id.data()));
    }
    ASSERT_TRUE(map.Add(e, r.key));
    // Add does not carry the mark over from the entry it is given, so the mark is set on the map's
    // own copy afterwards.
    map.Find(r.key)->marked = r.marked ? 1 : 0;
  }
}

// Lists the entries in the map's own order. A phantom has length 0, so its range is empty and its
// row gets an empty id vector.
std::vector<Row> Rows(const NuvMailIdMap& map) {
  std::vector<Row> out;
  for (auto* n = map.Head(); n; n = map.Next(n)) {
    const NuvMailIdEntry& v = n->value.value;
    out.push_back({n->value.key, std::vector<uint8_t>(v.Data(), v.Data() + v.Length()), v.state, v.marked != 0});
  }
  return out;
}

std::vector<uint32_t> Exported(const NuvMailIdMap& map) {
  NuvU32Vector keys;
  EXPECT_TRUE(map.ExportUnmarked(keys));
  return std::vector<uint32_t>(keys.Data(), keys.Data() + keys.Count());
}

// An entry holding the given id bytes, for passing as an argument.
struct Id : NuvMailIdEntry {
  // The result of Initialize is dropped, so a failed allocation would silently give an empty id,
  // which matches phantoms. Build an Id before scripting an allocation failure, not after.
  explicit Id(const std::vector<uint8_t>& bytes) { Initialize(static_cast<uint32_t>(bytes.size()), bytes.data()); }
};

// ---- Marks and exports -------------------------------------------------------------------

TEST(EmailMapMarks, Table) {
  struct Case {
    const char* name;
    std::vector<Row> before;
    void (*op)(NuvMailIdMap&);
    std::vector<uint32_t> exported;
  } cases[] = {
      {"non-plain marked: states 2, 1, 2",
       {{10, {1}, 2, false}, {11, {2}, 1, false}, {12, {3}, 2, false}},
       [](NuvMailIdMap& m) { m.MarkNonPlain(); },
       {10, 12}},
      {"deleted and read are both non-plain",
       {{10, {1}, 3, false}, {11, {2}, 1, false}, {12, {}, 2, false}},
       [](NuvMailIdMap& m) { m.MarkNonPlain(); },
       {12}},
      {"phantoms marked",
       {{10, {}, 3, false}, {11, {2}, 1, false}, {12, {}, 2, false}},
       [](NuvMailIdMap& m) { m.MarkEmptyIds(); },
       {11}},
      {"cleared marks export every key in order",
       {{30, {1}, 2, true}, {10, {2}, 1, true}, {20, {}, 3, false}},
       [](NuvMailIdMap& m) { m.ClearMarks(); },
       {30, 10, 20}},
      {"everything marked exports nothing",
       {{1, {1}, 1, false}, {2, {2}, 3, false}},
       [](NuvMailIdMap& m) { m.MarkNonPlain(); },
       {}},
      {"empty map", {}, [](NuvMailIdMap& m) { m.MarkEmptyIds(); }, {}},
  };
  // Each case gets a new map, so marks from one case cannot reach the next.
  for (const Case& c : cases) {
    NuvMailIdMap map;
    Load(map, c.before);
    c.op(map);
    EXPECT_EQ(Exported(map), c.exported) << c.name;
  }
}

TEST(EmailMapMarks, ExportEmptiesTheVectorFirst) {
  NuvMailIdMap map;
  Load(map, {{1, {1}, 1, true}});
  NuvU32Vector keys;
  // Three stale elements go in, and the only row is marked. A count of 0 therefore shows that the
  // old contents were dropped, not just that nothing was added.
  ASSERT_TRUE(keys.SetSize(3));
  EXPECT_TRUE(map.ExportUnmarked(keys));
  EXPECT_EQ(keys.Count(), 0);
}

// BeginSync's phantom purge: mark the entries without an id, remove them.
TEST(EmailMapMarks, PhantomPurgeRemovesEntriesWithoutIds) {
  NuvMailIdMap map;
  Load(map, {{1, {}, 3, false}, {2, {0xA}, 2, false}, {3, {}, 1, false}, {4, {0xB}, 1, false}, {5, {}, 2, false}});
  map.MarkEmptyIds();
  map.RemoveMarked();
  std::vector<Row> left = Rows(map);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].key, 2u);
  EXPECT_EQ(left[1].key, 4u);
  EXPECT_EQ(map.Count(), 2);
  // Keys 2 (state 2) and 4 (state 1) are left. State 2 counts as plain, so key 4 alone is marked
  // and removed.
  map.MarkNonPlain();
  map.RemoveMarked();
  ASSERT_EQ(map.Count(), 1);
  EXPECT_EQ(map.Head()->value.key, 2u);
  map.ClearMarks();
  map.MarkEmptyIds();
  map.RemoveMarked();  // nothing marked: nothing goes
  EXPECT_EQ(map.Count(), 1);
  map.Find(2)->marked = 1;
  map.RemoveMarked();
  EXPECT_TRUE(map.IsEmpty());
}

TEST(EmailMapMarks, IsMarkedByKey) {
  NuvMailIdMap map;
  Load(map, {{1, {1}, 2, true}, {2, {2}, 2, false}});
  EXPECT_TRUE(map.IsMarked(1));
  EXPECT_FALSE(map.IsMarked(2));
  // A key the map does not hold reads as unmarked, so false does not prove that the entry exists.
  EXPECT_FALSE(map.IsMarked(3));
}

// ---- States and download requests --------------------------------------------------------

TEST(EmailMapState, SetStateReportsOnlyAChange) {
  NuvMailIdMap map;
  Load(map, {{1, {0xA}, 2, false}, {2, {}, 3, false}});
  struct Case {
    std::vector<uint8_t> id;
    uint32_t state;
    bool changed;
    uint32_t state_of_1;
  } cases[] = {
      {{0xA}, 1, true, 1},   // unread to read
      {{0xA}, 1, false, 1},  // already read
      {{0xB}, 3, false, 1},  // no such id
      {{}, 1, true, 1},      // the phantom (key 2) matches an empty id
  };
  // The cases run in order on one map, and each relies on the state the earlier ones left: the
  // second reports no change because the first already set state 1.
  for (const Case& c : cases) {
    EXPECT_EQ(map.SetState(Id(c.id), c.state), c.changed);
    EXPECT_EQ(map.GetStateByKey(1), c.state_of_1);
  }
  // Key 2 was loaded with state 3; the empty id in the last case moved it to 1. That is why
  // setting 3 by key counts as a change once and not twice.
  EXPECT_EQ(map.GetStateByKey(2), 1u);
  EXPECT_TRUE(map.SetStateByKey(2, 3));
  EXPECT_FALSE(map.SetStateByKey(2, 3));
  EXPECT_FALSE(map.SetStateByKey(99, 3));
  // An absent key gives 0, the same answer as an entry stored with state 0.
  EXPECT_EQ(map.GetStateByKey(99), 0u);
}

TEST(EmailMapState, DownloadRequestFlag) {
  NuvMailIdMap map;
  Load(map, {{1, {0xA}, 2, false}});
  EXPECT_FALSE(map.IsDownloadRequested(Id({0xA})));
  map.SetDownloadRequested(Id({0xA}), true);
  EXPECT_TRUE(map.IsDownloadRequested(Id({0xA})));
  map.SetDownloadRequested(Id({0xB}), true);  // absent: nothing happens
  EXPECT_FALSE(map.IsDownloadRequested(Id({0xB})));
  EXPECT_EQ(map.Count(), 1);
  map.SetDownloadRequested(Id({0xA}), false);
  EXPECT_FALSE(map.IsDownloadRequested(Id({0xA})));
}

TEST(EmailMapAdd, RefusesAHeldKeyAndCopiesNoFlags) {
  NuvMailIdMap map;
  Id e({1, 2});
  e.state = 1;
  e.marked = 1;
  e.download_requested = 1;
  ASSERT_TRUE(map.Add(e, 4));
  EXPECT_FALSE(map.Add(Id({9}), 4));
  EXPECT_TRUE(map.Add(e, 5));  // the same id under another key is allowed
  const NuvMailIdEntry* v = map.Find(4);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->Equals(e));
  EXPECT_EQ(v->state, 1u);
  EXPECT_EQ(v->marked, 0);
  EXPECT_EQ(v->download_requested, 0);
  EXPECT_TRUE(map.Contains(Id({1, 2})));
  // A shorter id that is a prefix of a held one does not match; the length counts too.
  EXPECT_FALSE(map.Contains(Id({1})));
}

// ---- Unique ids -----------------------------------------------------------------------------

TEST(EmailMapUniqueId, HeldIdDrawsNothingAndIsMarked) {
  // The source has an id to offer, so zero draws means the held id was found before any key was
  // asked for.
  ScriptedSource source({-1});
  NuvMailIdMap map(&source);
  Load(map, {{0xFFFFFFF0u, {7, 7}, 0, false}});
  NuvMailIdEntry* v = map.GetOrCreateUniqueId(Id({7, 7}));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(source.draws(), 0u);
  EXPECT_EQ(v->marked, 1);
  EXPECT_EQ(map.Count(), 1);
}

TEST(EmailMapUniqueId, NewIdSkipsZeroAndHeldKeys) {
  ScriptedSource source({0, -1, -2, -3});
  NuvMailIdMap map(&source);
  // The signed draws become unsigned keys: 0 is refused, -1 is 0xFFFFFFFF and -2 is 0xFFFFFFFE,
  // both held, and -3 is 0xFFFFFFFD, which is free. That makes four draws, and the new entry goes
  // to the end of the map.
  Load(map, {{0xFFFFFFFFu, {1}, 0, false}, {0xFFFFFFFEu, {2}, 0, false}});
  NuvMailIdEntry* v = map.GetOrCreateUniqueId(Id({9}));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(source.draws(), 4u);
  EXPECT_EQ(Rows(map).back().key, 0xFFFFFFFDu);
  EXPECT_EQ(v->marked, 1);
  EXPECT_TRUE(v->Equals(Id({9})));
}

TEST(EmailMapUniqueId, StuckIdSourceGivesUpInsteadOfHanging) {
  ScriptedSource source({-1});  // always -1, which is held
  NuvMailIdMap map(&source);
  Load(map, {{0xFFFFFFFFu, {1}, 0, false}});
  EXPECT_EQ(map.GetOrCreateUniqueId(Id({2})), nullptr);
  // The draws are capped at kMaxIdDraws. After that the caller gets null and must handle it; the
  // map gains no entry.
  EXPECT_EQ(source.draws(), static_cast<size_t>(kMaxIdDraws));
  EXPECT_EQ(map.Count(), 1);

  // A map built without a source cannot make a key, so a new id gives null here as well.
  NuvMailIdMap no_source;
  EXPECT_EQ(no_source.GetOrCreateUniqueId(Id({2})), nullptr);
  EXPECT_TRUE(no_source.IsEmpty());
}

TEST(EmailMapAdd, CopyThatCannotAllocateLeavesTheMapUnchanged) {
  ScriptedSource source({-5});
  NuvMailIdMap map(&source);
  Load(map, {{1, {1}, 2, false}});
  // Both ids take their bytes from the allocator that is about to fail, so they are built first.
  // The live count is read after them and so includes them.
  Id two({2}), three({3});
  size_t live = MAPIBufferLiveCount();
  PlatformFailMapiAllocationAfter(0);
  EXPECT_FALSE(map.Add(two, 2));
  // Set again because one setting fails a single allocation, and the Add above has used it up. The
  // source offers -5, a free key, so the null below comes from the failed copy and not from a lack
  // of keys.
  PlatformFailMapiAllocationAfter(0);
  EXPECT_EQ(map.GetOrCreateUniqueId(three), nullptr);
  PlatformFailMapiAllocationAfter(-1);
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(MAPIBufferLiveCount(), live);
}

// ---- The folder map's share ----------------------------------------------------------------

TEST(FolderMapMarks, ClearMarksAndExportUnmarked) {
  NuvFolderMap map;
  for (uint32_t key : {0u, 1u, 17u}) {
    NuvFolderEntry f;
    // Takes one byte from the address of key, which on a little-endian machine is its low byte: 0,
    // 1 or 17. Key 0 is a valid folder key here, while the mail id map skips 0 when it draws keys.
    ASSERT_TRUE(f.Initialize(1, &key, -1));
    ASSERT_TRUE(map.Add(f, key));
  }
  map.Find(1)->marked = 1;
  NuvU32Vector keys;
  ASSERT_TRUE(map.ExportUnmarked(keys));
  ASSERT_EQ(keys.Count(), 2);
  EXPECT_EQ(keys[0], 0u);
  EXPECT_EQ(keys[1], 17u);
  map.ClearMarks();
  // The vector still holds two keys from the first export. A count of 3, not 5, shows that it is
  // emptied on reuse.
  ASSERT_TRUE(map.ExportUnmarked(keys));
  EXPECT_EQ(keys.Count(), 3);
}

}  // namespace
