/*
 * Exercises the database of a device root through settings, transactions and prepared statements.
 * A transaction is opened with a schema, statements run on that transaction, and their work lasts
 * only if Commit succeeds; dropping the transaction rolls it back. A transaction opened while the
 * same thread holds another joins it, so the outer one decides the fate of both. Each test first
 * makes a TempDeviceRoot, since the database lives there. The later tests add threads, forked
 * children and statements that stay prepared between uses.
 */
#include "platform/device_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/device_root.h"

namespace {

// IF NOT EXISTS lets the same SQL run again when another connection finds the table already there.
const DeviceDbSchema kTestSchema = {"db_test", "CREATE TABLE IF NOT EXISTS db_test(k INTEGER PRIMARY KEY, v BLOB)"};

// Gives -1 when the query yields no row, so a failure cannot pass for an empty table. Called
// inside an open transaction it joins that one and also counts its uncommitted rows.
int64_t CountRows() {
  DeviceDbTransaction txn(kTestSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT COUNT(*) FROM db_test");
  return st.Step() ? st.ColumnInt(0) : -1;
}

// Adds one row in a write transaction. A key that is already present breaks the primary key, so
// the error is returned and the transaction is dropped without a commit. Inside an outer
// transaction, success means only that the insert has joined it, not that it is durable.
DWORD Insert(int64_t k) {
  DeviceDbTransaction txn(kTestSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "INSERT INTO db_test(k, v) VALUES(?1, ?2)");
  st.BindInt(1, k).BindBlob(2, "", 0);
  if (!st.Run()) return st.error();
  return txn.Commit();
}

TEST(DeviceDb, SettingsRoundTripAndDefaults) {
  TempDeviceRoot root;
  EXPECT_EQ(4, DeviceSettingInt("os.major", 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), DeviceSettingSetInt("os.major", 3));
  EXPECT_EQ(3, DeviceSettingInt("os.major", 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), DeviceSettingSetText("dial.outcome", "busy"));
  char text[8];
  ASSERT_TRUE(DeviceSettingText("dial.outcome", text, sizeof(text)));
  EXPECT_STREQ("busy", text);
  char small[4];
  // "busy" needs five bytes with its NUL, so a buffer of four is refused rather than given a cut
  // text.
  EXPECT_FALSE(DeviceSettingText("dial.outcome", small, sizeof(small)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), DeviceSettingDelete("os.major"));
  EXPECT_EQ(4, DeviceSettingInt("os.major", 4));
}

TEST(DeviceDb, EachRootHasItsOwnDatabase) {
  {
    TempDeviceRoot first;
    DeviceSettingSetInt("x", 1);
  }
  TempDeviceRoot second;
  EXPECT_EQ(-1, DeviceSettingInt("x", -1));
}

TEST(DeviceDb, RegressionDatabaseAndItsWalAndShmAre0600WhateverTheUmask) {
  // With an empty umask and a root open to everyone, nothing in the surroundings narrows the
  // modes, so 0600 has to come from the code that makes the files.
  const mode_t saved = umask(0);
  {
    TempDeviceRoot root;
    ASSERT_EQ(0, chmod(root.path().c_str(), 0777));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), DeviceSettingSetInt("x", 1));
    // The -wal and -shm files belong to an open connection, so they are looked at before
    // DeviceDbClose.
    for (const char* name : {"device.db", "device.db-wal", "device.db-shm"}) {
      struct stat st;
      ASSERT_EQ(0, stat(root.HostPath(name).c_str(), &st)) << name;
      EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
    DeviceDbClose();
  }
  umask(saved);
}

TEST(DeviceDb, UncommittedWorkRollsBackAndNestedJoinsTheOuter) {
  TempDeviceRoot root;
  {
    DeviceDbTransaction txn(kTestSchema, DeviceDbTransaction::kWrite);
    DeviceDbStatement st(txn, "INSERT INTO db_test(k) VALUES(1)");
    EXPECT_TRUE(st.Run());
  }
  EXPECT_EQ(0, CountRows());
  {
    DeviceDbTransaction outer(kTestSchema, DeviceDbTransaction::kWrite);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(7));  // joins, commits nothing yet
    // The row is visible because CountRows joins outer; no other connection could see it yet.
    EXPECT_EQ(1, CountRows());
    // outer is dropped: the joined insert goes with it
  }
  EXPECT_EQ(0, CountRows());
}

TEST(DeviceDb, RegressionFailedJoinedTransactionFailsTheOuter) {
  TempDeviceRoot root;
  {
    DeviceDbTransaction outer(kTestSchema, DeviceDbTransaction::kWrite);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(1));
    {
      DeviceDbTransaction inner(kTestSchema, DeviceDbTransaction::kWrite);
      DeviceDbStatement st(inner, "INSERT INTO no_such_table VALUES(1)");
      EXPECT_FALSE(st.Run());
    }  // dropped without a commit
    // The outer transaction's own insert succeeded, but the joined part failed. Commit must refuse
    // the whole, or half of the work would be stored, and the count below shows that row 1 is gone
    // too.
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), outer.Commit());
  }
  EXPECT_EQ(0, CountRows());
  // The next transaction starts clean.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(2));
  EXPECT_EQ(1, CountRows());
}

TEST(DeviceDb, RegressionSchemaMadeInARolledBackTransactionIsMadeAgain) {
  TempDeviceRoot root;
  // This schema makes no table, so outer opens without creating db_test and the first Insert has
  // to do it.
  static const DeviceDbSchema kOther = {"db_test_other", "SELECT 1"};
  {
    // The test table is first made inside this outer transaction, which
    // rolls back and takes the table with it.
    DeviceDbTransaction outer(kOther, DeviceDbTransaction::kWrite);
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(1));
  }
  // If the table were still remembered as made after the rollback, this insert would find no
  // db_test and fail.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(2));
  EXPECT_EQ(1, CountRows());
}

TEST(DeviceDb, RegressionSettingReadInsideAWriteFailsIt) {
  TempDeviceRoot root;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), DeviceSettingSetText("text", "abc"));
  {
    DeviceDbTransaction outer(kTestSchema, DeviceDbTransaction::kWrite);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(1));
    // A missing setting is an ordinary answer, not a failed statement, so it must not spoil the
    // write transaction around it. The same holds for the short buffer below: "abc" needs four
    // bytes and gets two. The commit at the end proves both.
    EXPECT_EQ(5, DeviceSettingInt("missing", 5));
    char text[8];
    EXPECT_TRUE(DeviceSettingText("text", text, sizeof text));
    EXPECT_FALSE(DeviceSettingText("text", text, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), outer.Commit());
  }
  EXPECT_EQ(1, CountRows());
}

TEST(DeviceDb, RegressionSchemaMadeInARolledBackJoinIsMadeAgain) {
  TempDeviceRoot root;
  static const DeviceDbSchema kLate = {"db_test_late", "CREATE TABLE IF NOT EXISTS db_test_late(x INTEGER)"};
  {
    DeviceDbTransaction outer(kTestSchema, DeviceDbTransaction::kRead);
    // Even a read transaction makes its schema's table. As a joined one, its Commit makes nothing
    // durable while outer is open.
    DeviceDbTransaction inner(kLate, DeviceDbTransaction::kRead);
    EXPECT_TRUE(inner.ok());
    inner.Commit();
  }  // the outer rolls back, and the late table with it
  DeviceDbTransaction txn(kLate, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "INSERT INTO db_test_late(x) VALUES(1)");
  EXPECT_TRUE(st.Run());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), txn.Commit());
}

TEST(DeviceDb, FailedStatementFailsTheTransaction) {
  TempDeviceRoot root;
  DeviceDbTransaction txn(kTestSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "INSERT INTO no_such_table VALUES(1)");
  EXPECT_FALSE(st.Run());
  // The failed statement marks the transaction itself, so a caller who ignores the result of Run
  // still cannot commit.
  EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), txn.Commit());
}

TEST(DeviceDb, ThreadsAndProcessesLoseNoWrites) {
  TempDeviceRoot root;
  // Besides opening the connection, this makes the table before the writers start to compete.
  ASSERT_EQ(0, CountRows());  // the parent holds an open connection across the fork
  constexpr int kPerWriter = 100;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int bad = 0;
      // The keys of the four writers do not overlap: the children use 1000 to 1099 and 2000 to
      // 2099, the threads 5000 to 5099 and 6000 to 6099. A failed insert is therefore never a
      // duplicate key. The child reports through its exit code, because a test failure recorded in
      // its memory would not reach the parent.
      for (int i = 0; i < kPerWriter; ++i) bad += Insert(1000 * (c + 1) + i) != ERROR_SUCCESS;
      _exit(bad ? 1 : 0);
    }
  }
  // Threads start only after both forks. A child gets a copy of the forking thread alone, and a
  // lock held by another thread at that moment would stay locked in it.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(5000 + 1000 * t + i));
    });
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(4 * kPerWriter, CountRows());
}

// Statements stay prepared between uses: each use must still see only its own
// text and binds, whoever else holds the same text.
TEST(DeviceDb, KeptStatementsServeNestedUsesBuffersAndFreshBinds) {
  TempDeviceRoot root;
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(k));
  DeviceDbTransaction txn(kTestSchema, DeviceDbTransaction::kRead);
  // Two live uses of one text walk the table each on its own.
  const char* kWalk = "SELECT k FROM db_test ORDER BY k";
  // The outer walk stays on its row while inner runs the same text to the end. If they shared one
  // statement, inner would move outer's position; apart, outer still adds 1 + 2 + 3 = 6.
  DeviceDbStatement outer(txn, kWalk);
  int64_t sum = 0;
  while (outer.Step()) {
    DeviceDbStatement inner(txn, kWalk);
    int rows = 0;
    while (inner.Step()) ++rows;
    EXPECT_EQ(3, rows);
    sum += outer.ColumnInt(0);
  }
  EXPECT_EQ(6, sum);
  // Different texts built in one buffer are different statements.
  char sql[32];
  for (int add : {1, 2, 7}) {
    // The buffer's address is the same in each round while its text changes, so a kept statement
    // must be found by its text. The results are 11, 12 and 17.
    snprintf(sql, sizeof sql, "SELECT ?1 + %d", add);
    DeviceDbStatement st(txn, sql);
    st.BindInt(1, 10);
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(10 + add, st.ColumnInt(0));
  }
  // A bind of an earlier use is gone in the next one.
  {
    DeviceDbStatement st(txn, "SELECT ?1 IS NULL");
    st.BindInt(1, 5);
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(0, st.ColumnInt(0));
  }
  // A parameter without a bind reads as NULL. SQLite keeps binds when a statement is reset, so a
  // reused statement must have them cleared or the old 5 would show up here.
  DeviceDbStatement again(txn, "SELECT ?1 IS NULL");
  ASSERT_TRUE(again.Step());
  EXPECT_EQ(1, again.ColumnInt(0));
  EXPECT_EQ(ERROR_SUCCESS, again.error());
}

TEST(DeviceDb, MoreTextsThanAreKeptPreparedStillRunAndAHeldOneSurvives) {
  TempDeviceRoot root;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(1));
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(2));
  // The second round runs after DeviceDbClose, so it must prepare everything anew on a fresh
  // connection.
  for (int round = 0; round < 2; ++round) {
    DeviceDbTransaction txn(kTestSchema, DeviceDbTransaction::kRead);
    DeviceDbStatement held(txn, "SELECT k FROM db_test ORDER BY k");
    ASSERT_TRUE(held.Step());
    EXPECT_EQ(1, held.ColumnInt(0));
    char sql[32];
    for (int i = 0; i < 400; ++i) {
      snprintf(sql, sizeof sql, "SELECT %d", i);
      DeviceDbStatement st(txn, sql);
      ASSERT_TRUE(st.Step()) << i;
      ASSERT_EQ(i, st.ColumnInt(0));
    }
    // held was in the middle of its walk while 400 other texts came and went. Had it been
    // discarded to make room, its position would be lost; instead it goes on to row 2.
    ASSERT_TRUE(held.Step());
    EXPECT_EQ(2, held.ColumnInt(0));
    EXPECT_FALSE(held.Step());
    EXPECT_EQ(ERROR_SUCCESS, held.error());
    held.Reset();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), txn.Commit());
    DeviceDbClose();  // the kept statements go with the connection
  }
  EXPECT_EQ(2, CountRows());
}

// A child forked while its parent is inside a transaction, with a statement
// of the same text in use, works on a connection of its own.
TEST(DeviceDb, ChildForkedInsideATransactionSharesNoStatement) {
  TempDeviceRoot root;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Insert(1));
  DeviceDbTransaction txn(kTestSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT COUNT(*) FROM db_test");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(1, st.ColumnInt(0));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sees the committed row 1 and adds two, which makes 3. In WAL mode it can write
    // although the parent's read transaction is still open.
    bool good = Insert(2) == ERROR_SUCCESS && Insert(3) == ERROR_SUCCESS && CountRows() == 3;
    _exit(good ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's statement and snapshot are its own still.
  st.Reset();
  // The statement runs again inside the same read transaction. It still counts 1, since the rows
  // committed by the child came after the parent's snapshot.
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(1, st.ColumnInt(0));
  st.Reset();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), txn.Commit());
}

}  // namespace
