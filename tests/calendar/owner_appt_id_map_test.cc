#include "calendar/owner_appt_id_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/map_test_support.h"
#include "support/device_root.h"

namespace {

const WCHAR kPath[] = u"TovOwnerApptIdMap.bin";

struct Gid : NuvCharVector {
  explicit Gid(const Bytes& b) { EXPECT_TRUE(Assign(b.data(), static_cast<uint32_t>(b.size()))); }
  explicit Gid(int i) : Gid(Bytes{0x04, 0x00, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}) {}
};

Bytes HostFile(const std::string& path) {
  Bytes out;
  ReadHostFile(path, &out);
  return out;
}

std::vector<int32_t> Keys(const TovOwnerApptIdMap& map) {
  std::vector<int32_t> out;
  for (auto* n = map.Head(); n; n = map.Next(n)) out.push_back(static_cast<int32_t>(n->value.key));
  return out;
}

TEST(OwnerApptIdMap, KeepsTheNewest256AndDropsTheOldest) {
  TempDeviceRoot root;
  TovOwnerApptIdMap map(kPath);
  for (int i = 1; i <= 256; ++i) map.PutOwnerApptId(Gid(i), 1000 + i);
  EXPECT_EQ(map.Count(), 256);
  EXPECT_EQ(map.GetOwnerApptId(Gid(1)), 1001);

  map.PutOwnerApptId(Gid(257), 1257);
  EXPECT_EQ(map.Count(), 256);
  EXPECT_EQ(map.GetOwnerApptId(Gid(1)), -1);
  EXPECT_FALSE(map.ContainsBytes(Gid(1)));
  EXPECT_EQ(map.GetOwnerApptId(Gid(2)), 1002);
  EXPECT_EQ(map.GetOwnerApptId(Gid(257)), 1257);
  EXPECT_EQ(Keys(map).front(), 1002);
  EXPECT_EQ(Keys(map).back(), 1257);

  // Two more: the next oldest go, one each.
  map.PutOwnerApptId(Gid(258), 1258);
  map.PutOwnerApptId(Gid(259), 1259);
  EXPECT_EQ(map.Count(), 256);
  EXPECT_EQ(map.GetOwnerApptId(Gid(2)), -1);
  EXPECT_EQ(map.GetOwnerApptId(Gid(3)), -1);
  EXPECT_EQ(Keys(map).front(), 1004);

  ASSERT_TRUE(map.WriteFile());
  TovOwnerApptIdMap back(kPath);
  ASSERT_TRUE(back.ReadFile());
  EXPECT_EQ(Keys(back), Keys(map));
  for (int i = 4; i <= 259; ++i) EXPECT_EQ(back.GetOwnerApptId(Gid(i)), 1000 + i) << i;
}

TEST(OwnerApptIdMap, PutAndGet) {
  TempDeviceRoot root;
  TovOwnerApptIdMap map(kPath);
  map.PutOwnerApptId(Gid(Bytes{0xAA, 0xBB}), 5);
  // A key already held keeps its old bytes.
  map.PutOwnerApptId(Gid(Bytes{0xCC}), 5);
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(map.GetOwnerApptId(Gid(Bytes{0xAA, 0xBB})), 5);
  EXPECT_EQ(map.GetOwnerApptId(Gid(Bytes{0xCC})), -1);
  // The same bytes under two keys: the first in list order answers.
  map.PutOwnerApptId(Gid(Bytes{0xAA, 0xBB}), 9);
  EXPECT_EQ(map.GetOwnerApptId(Gid(Bytes{0xAA, 0xBB})), 5);
  // Bytes compare whole: a prefix or a longer id is another id.
  EXPECT_EQ(map.GetOwnerApptId(Gid(Bytes{0xAA})), -1);
  EXPECT_EQ(map.GetOwnerApptId(Gid(Bytes{0xAA, 0xBB, 0x00})), -1);
  // An empty id matches only an entry with an empty id.
  EXPECT_EQ(map.GetOwnerApptId(NuvCharVector()), -1);
  map.PutOwnerApptId(NuvCharVector(), -7);
  EXPECT_EQ(map.GetOwnerApptId(NuvCharVector()), -7);
  EXPECT_TRUE(map.ContainsBytes(NuvCharVector()));
  EXPECT_TRUE(map.ContainsBytes(Gid(Bytes{0xAA, 0xBB})));
}

// The file form, written by hand from the layout.
TEST(OwnerApptIdMap, FileGolden) {
  TempDeviceRoot root;
  TovOwnerApptIdMap map(kPath);
  map.PutOwnerApptId(Gid(Bytes{0x01, 0x02, 0x03}), 0x0102);
  map.PutOwnerApptId(NuvCharVector(), -2);
  ASSERT_TRUE(map.WriteFile());
  const Bytes golden = {
      0x00, 0x00, 0x10, 0x00,  // version 0x00100000
      0x02, 0x01, 0x00, 0x00,  // key 0x0102
      0x03, 0x00, 0x00, 0x00,  //   3 bytes
      0x01, 0x02, 0x03,        //   the global object id
      0xFE, 0xFF, 0xFF, 0xFF,  // key -2
      0x00, 0x00, 0x00, 0x00,  //   empty id
  };
  EXPECT_EQ(HostFile(root.HostPath("TovOwnerApptIdMap.bin")), golden);

  // The same bytes read back, then a record cut off keeps those before it.
  TovOwnerApptIdMap back(kPath);
  ASSERT_TRUE(back.ReadFile());
  EXPECT_EQ(Keys(back), (std::vector<int32_t>{0x0102, -2}));
  EXPECT_EQ(back.GetOwnerApptId(Gid(Bytes{0x01, 0x02, 0x03})), 0x0102);

  Bytes cut(golden.begin(), golden.end() - 2);
  WriteHostFile(root.HostPath("TovOwnerApptIdMap.bin"), cut);
  TovOwnerApptIdMap damaged(kPath);
  EXPECT_FALSE(damaged.ReadFile());
  EXPECT_EQ(Keys(damaged), (std::vector<int32_t>{0x0102}));
}

TEST(OwnerApptIdMap, EmptyMapDeletesItsFileAndAMissingFileReadsEmpty) {
  TempDeviceRoot root;
  TovOwnerApptIdMap map(kPath);
  EXPECT_FALSE(map.ReadFile());
  EXPECT_TRUE(map.IsEmpty());
  map.PutOwnerApptId(Gid(1), 1);
  ASSERT_TRUE(map.WriteFile());
  EXPECT_FALSE(HostFile(root.HostPath("TovOwnerApptIdMap.bin")).empty());
  map.RemoveAll();
  ASSERT_TRUE(map.WriteFile());
  EXPECT_FALSE(HostFileExists(root.HostPath("TovOwnerApptIdMap.bin")));
}

TEST(OwnerApptIdMap, APathTooLongIsRefusedNotCut) {
  TempDeviceRoot root;
  std::u16string longer(MAX_PATH + 10, u'a');
  TovOwnerApptIdMap map(longer.c_str());
  map.PutOwnerApptId(Gid(1), 1);
  EXPECT_FALSE(map.WriteFile());
  EXPECT_FALSE(map.ReadFile());
}

}  // namespace
