/*
 * Checks two linked containers that keep insertion order: NuvSet, which refuses an equal element,
 * and NuvPtrList, which accepts duplicates. Pointer elements count their own destruction, which
 * shows whether the flag given to RemoveAll or Erase deleted them.
 */
#include "foundation/linked_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Compared by value, so two separate objects can be equal to the set. The counter is optional:
// with null, destruction goes uncounted.
struct Item {
  explicit Item(int v, int* deaths = nullptr) : value(v), deaths_(deaths) {}
  virtual ~Item() {
    if (deaths_) ++*deaths_;
  }
  bool IsEqual(const Item& other) const { return value == other.value; }
  int value;
  int* deaths_;
};

// Unlike the base, it needs a non-null derived_deaths, since the destructor increments it
// unchecked.
struct Derived : Item {
  Derived(int v, int* deaths, int* derived_deaths) : Item(v, deaths), derived_deaths_(derived_deaths) {}
  ~Derived() override { ++*derived_deaths_; }
  int* derived_deaths_;
};

template <typename L>
std::vector<int> Values(const L& list) {
  std::vector<int> out;
  for (auto* n = list.Head(); n; n = list.Next(n)) out.push_back(n->value->value);
  return out;
}

TEST(NuvSet, RefusesAnEqualElementAndKeepsOrder) {
  int deaths = 0;
  NuvSet<Item*> set;
  Item a(1), b(2), again(1);
  EXPECT_TRUE(set.AddEntry(&a));
  EXPECT_TRUE(set.AddEntry(&b));
  EXPECT_FALSE(set.AddEntry(&again));  // stays the caller's
  EXPECT_EQ(set.Count(), 2);
  EXPECT_EQ(Values(set), (std::vector<int>{1, 2}));
  EXPECT_TRUE(set.Contains(&again));
  // The elements live on the stack, so they must be unlinked without being deleted.
  set.RemoveAll(false);
  EXPECT_EQ(set.Count(), 0);
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_EQ(deaths, 0);
}

TEST(NuvSet, RemoveAllDeletesThroughTheVirtualDestructor) {
  int deaths = 0, derived_deaths = 0;
  NuvSet<Item*> set;
  ASSERT_TRUE(set.AddEntry(new Item(1, &deaths)));
  ASSERT_TRUE(set.AddEntry(new Derived(2, &deaths, &derived_deaths)));
  set.RemoveAll(true);
  // Item's destructor runs for both elements, once on its own and once as the base of Derived,
  // hence 2 here and 1 below.
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(derived_deaths, 1);
  EXPECT_EQ(set.Count(), 0);
}

TEST(NuvSet, ObjectIdsAddRemoveContains) {
  NuvSet<uint32_t> ids;
  EXPECT_TRUE(ids.AddEntry(7));
  EXPECT_TRUE(ids.AddEntry(9));
  EXPECT_TRUE(ids.AddEntry(11));
  EXPECT_FALSE(ids.AddEntry(9));
  EXPECT_TRUE(ids.Remove(7));  // the head
  EXPECT_FALSE(ids.Remove(7));
  EXPECT_TRUE(ids.Remove(11));  // the tail
  EXPECT_EQ(ids.Count(), 1);
  EXPECT_TRUE(ids.Contains(9));
  EXPECT_TRUE(ids.Remove(9));  // the only one
  EXPECT_TRUE(ids.IsEmpty());
  EXPECT_EQ(ids.Head(), nullptr);
  // Adding after the last element went shows that the emptied list can be used again.
  EXPECT_TRUE(ids.AddEntry(7));
  EXPECT_EQ(ids.Count(), 1);
}

TEST(NuvPtrList, KeepsDuplicatesInInsertionOrder) {
  int deaths = 0;
  NuvPtrList<Item> list;
  ASSERT_TRUE(list.AddEntry(new Item(3, &deaths)));
  ASSERT_TRUE(list.AddEntry(new Item(3, &deaths)));
  ASSERT_TRUE(list.AddEntry(new Item(1, &deaths)));
  EXPECT_EQ(Values(list), (std::vector<int>{3, 3, 1}));
  EXPECT_EQ(list.Tail()->value->value, 1);
  // The flag deletes the element as well as its node. Of the two equal items just the first goes,
  // so one 3 stays.
  list.Erase(list.Head(), true);
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(Values(list), (std::vector<int>{3, 1}));
  list.RemoveAll(true);
  EXPECT_EQ(deaths, 3);
}

}  // namespace
