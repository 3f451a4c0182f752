// device.db: the one SQLite database in the device root that holds every
// persistent platform store (registry, device settings, and the stores of
// later stand-ins). WAL journal, a busy timeout, one transaction per platform
// call; each stand-in owns its tables and names them in a DeviceDbSchema,
// whose statements (CREATE ... IF NOT EXISTS) run once per connection before
// the stand-in's first transaction. Values are always bound parameters.
// Statements are kept prepared per connection, found again by their text,
// and reset and unbound after each use; they go when the connection does.
//
// Processes and threads: one connection per process, opened on first use and
// reopened when the device root changes or after fork (no SQLite state is
// carried into a child). A process-wide recursive lock is held by a
// DeviceDbTransaction from its start to its end, so threads take turns;
// processes take turns through SQLite's own locks (BEGIN IMMEDIATE for
// writers, waiting up to the busy timeout). A transaction begun while the
// same thread already holds one joins the outer one (its Commit is the
// outer's to make). Keep transactions short: no waiting on other threads or
// processes inside one.
//
//   DeviceDbTransaction txn(kMySchema, DeviceDbTransaction::kWrite);
//   if (!txn.ok()) return txn.error();
//   DeviceDbStatement st(txn, "INSERT INTO my_table(name, data) VALUES(?1, ?2)");
//   st.BindText(1, name).BindBlob(2, data, size);
//   if (!st.Run()) return st.error();
//   return txn.Commit();
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

struct sqlite3;
struct sqlite3_stmt;

struct DeviceDbSchema {
  const char* name;  // unique per stand-in
  const char* sql;   // statements that create the stand-in's tables if missing
};

class DeviceDbTransaction {
 public:
  enum Mode { kRead, kWrite };
  DeviceDbTransaction(const DeviceDbSchema& schema, Mode mode);
  // Rolls back unless committed.
  ~DeviceDbTransaction();
  DeviceDbTransaction(const DeviceDbTransaction&) = delete;
  DeviceDbTransaction& operator=(const DeviceDbTransaction&) = delete;

  bool ok() const { return error_ == ERROR_SUCCESS; }
  // ERROR_SUCCESS, or the platform code of the first failure.
  DWORD error() const { return error_; }
  sqlite3* db() const { return db_; }
  // ERROR_SUCCESS when the work is durable (or, when joined, left to the outer).
  DWORD Commit();
  // Records a failure of the work; the transaction then rolls back.
  void Fail(DWORD code);

 private:
  sqlite3* db_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
  bool outer_ = false;
  bool write_ = false;
  bool done_ = false;
  bool locked_ = false;
};

// One statement within a transaction. Binds are 1-based; a failed prepare or
// bind makes Step and Run fail with that error.
class DeviceDbStatement {
 public:
  DeviceDbStatement(DeviceDbTransaction& txn, const char* sql);
  ~DeviceDbStatement();
  DeviceDbStatement(const DeviceDbStatement&) = delete;
  DeviceDbStatement& operator=(const DeviceDbStatement&) = delete;

  DeviceDbStatement& BindInt(int index, int64_t value);
  // Bytes are copied; an empty blob is stored as empty, never as NULL.
  DeviceDbStatement& BindBlob(int index, const void* data, size_t size);
  DeviceDbStatement& BindText(int index, const char* utf8);
  DeviceDbStatement& BindNull(int index);

  // True while a row is there; false at the end or on failure (see error()).
  bool Step();
  // Runs to the end; true on success.
  bool Run();
  // Makes the statement ready to run again with new binds.
  void Reset();
  DWORD error() const { return error_; }

  int64_t ColumnInt(int col) const;
  const void* ColumnBlob(int col) const;
  size_t ColumnBytes(int col) const;
  const char* ColumnText(int col) const;  // UTF-8, never null
  bool ColumnIsNull(int col) const;
  // Rows changed by the last Run.
  int Changes() const;
  // Row id of the last row this connection inserted.
  int64_t LastInsertId() const;

 private:
  void Note(int rc);
  DeviceDbTransaction& txn_;
  sqlite3_stmt* stmt_ = nullptr;
  int slot_ = -1;  // entry in the connection's statement cache, or -1 when owned alone
  DWORD error_ = ERROR_SUCCESS;
};

// Closes this process's connection (it reopens on next use); tests call it
// before they remove a root. No effect while a transaction is open.
void DeviceDbClose();
// Host path of the database of the current root.
bool DeviceDbPath(char* out, size_t out_size);
// The platform code for an SQLite result.
DWORD DeviceDbErrorFromSqlite(int rc);

// Device settings: named values the stand-ins read (OS version, scripted
// outcomes of dial-up and the like), set by tests and tools/device.
int64_t DeviceSettingInt(const char* name, int64_t default_value);
// False when missing or when out (size bytes) is too small.
bool DeviceSettingText(const char* name, char* out, size_t size);
DWORD DeviceSettingSetInt(const char* name, int64_t value);
DWORD DeviceSettingSetText(const char* name, const char* value);
DWORD DeviceSettingDelete(const char* name);
