#include "platform/device_db.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/crash_point.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kMaxSchemas = 32;
// Distinct statements kept prepared per connection; the stand-ins use fewer
// than this in their busy paths, the rest are prepared again when evicted.
constexpr int kCacheSize = 128;

pthread_mutex_t g_mutex;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
sqlite3* g_db = nullptr;
pid_t g_db_pid = 0;
unsigned g_db_generation = 0;
const DeviceDbSchema* g_applied[kMaxSchemas];
int g_applied_count = 0;
// Schemas made inside an outer transaction count as made only once it
// commits: a rollback takes their tables with it.
int g_applied_before_outer = 0;
int g_depth = 0;  // transactions open, counted under the lock
thread_local int t_depth = 0;
// First failure of a joined transaction, so that its outer one cannot commit
// half of the work.
thread_local DWORD t_inner_error = ERROR_SUCCESS;

// Prepared statements of g_db, found by their text (some callers build it in
// a buffer, so the address says nothing). A statement in use by a live
// DeviceDbStatement is not handed out again: a second user of the same text
// gets a statement of its own.
struct CachedStatement {
  sqlite3_stmt* stmt;
  uint64_t hash;
  size_t size;
  uint64_t last_use;
  bool in_use;
};
CachedStatement g_cache[kCacheSize];
int g_cache_count = 0;
uint64_t g_cache_tick = 0;

uint64_t HashText(const char* text, size_t size) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
  return h;
}

// A statement for sql on g_db, or null with *rc set; *slot is its cache
// entry, or -1 when the caller owns it alone and finalizes it.
sqlite3_stmt* AcquireStatement(const char* sql, int* slot, int* rc) {
  *slot = -1;
  size_t size = strlen(sql);
  uint64_t hash = HashText(sql, size);
  bool busy = false;
  for (int i = 0; i < g_cache_count; ++i) {
    CachedStatement& c = g_cache[i];
    if (c.hash != hash || c.size != size || memcmp(sqlite3_sql(c.stmt), sql, size) != 0) continue;
    if (c.in_use) {
      busy = true;
      break;
    }
    c.in_use = true;
    c.last_use = ++g_cache_tick;
    *slot = i;
    *rc = SQLITE_OK;
    return c.stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v3(g_db, sql, static_cast<int>(size), busy ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr);
  if (*rc != SQLITE_OK || !stmt || busy) return stmt;
  // Text past a first statement is not run; such text is not kept, so that a
  // lookup never matches a different statement.
  const char* kept = sqlite3_sql(stmt);
  if (!kept || strlen(kept) != size) return stmt;
  int target = g_cache_count < kCacheSize ? g_cache_count : -1;
  if (target < 0) {
    for (int i = 0; i < g_cache_count; ++i)
      if (!g_cache[i].in_use && (target < 0 || g_cache[i].last_use < g_cache[target].last_use)) target = i;
    if (target < 0) return stmt;
    sqlite3_finalize(g_cache[target].stmt);
  } else {
    ++g_cache_count;
  }
  g_cache[target] = {stmt, hash, size, ++g_cache_tick, true};
  *slot = target;
  return stmt;
}

// Ends a use: the statement is reset and unbound so that it holds no read
// lock and no value of this use.
void ReleaseStatement(sqlite3_stmt* stmt, int slot) {
  if (!stmt) return;
  if (slot < 0) {
    sqlite3_finalize(stmt);
    return;
  }
  // Gone with a connection that was forgotten (a use begun before a fork):
  // not ours to touch.
  if (slot >= g_cache_count || g_cache[slot].stmt != stmt) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  g_cache[slot].in_use = false;
}

// The statements of a connection this process does not own (a child's copy
// of its parent's) are forgotten, never finalized.
void ForgetCache() { g_cache_count = 0; }

void FinalizeCache() {
  for (int i = 0; i < g_cache_count; ++i) sqlite3_finalize(g_cache[i].stmt);
  g_cache_count = 0;
}

// One statement without binds or rows (BEGIN, COMMIT, ROLLBACK), kept
// prepared like the others.
int ExecCached(const char* sql) {
  int slot = -1;
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = AcquireStatement(sql, &slot, &rc);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  ReleaseStatement(stmt, slot);
  return rc;
}

void InitMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void CloseLocked() {
  FinalizeCache();
  if (g_db) sqlite3_close_v2(g_db);
  g_db = nullptr;
  g_applied_count = 0;
}

// No SQLite state may cross a fork: the connection is closed before it (when
// no transaction is open) and reopened on next use.
void BeforeFork() {
  pthread_mutex_lock(&g_mutex);
  if (g_depth == 0) CloseLocked();
}
void AfterForkParent() { pthread_mutex_unlock(&g_mutex); }
void AfterForkChild() {
  InitMutex();
  g_db = nullptr;  // a connection of a transaction in flight stays the parent's
  ForgetCache();
  g_applied_count = 0;
  g_depth = 0;
  t_depth = 0;
}

void Setup() {
  InitMutex();
  pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
}

// Statements that touch the journal mode may meet a busy database that the
// busy handler does not cover; they are tried again for a while.
int ExecRetry(sqlite3* db, const char* sql) {
  int rc = SQLITE_OK;
  for (int i = 0; i < 300; ++i) {
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    usleep(10000);
  }
  return rc;
}

DWORD OpenLocked() {
  unsigned generation = PlatformDeviceRootGeneration();
  if (g_db && (g_db_pid != getpid() || g_db_generation != generation)) {
    if (g_db_pid == getpid()) CloseLocked();
    g_db = nullptr;
    ForgetCache();
    g_applied_count = 0;
  }
  if (g_db) return ERROR_SUCCESS;
  char path[kHostPathMax];
  if (!DeviceDbPath(path, sizeof(path))) return ERROR_CANTOPEN;
  // Created 0600 here, whatever the umask, since SQLite gives the -wal and
  // -shm files the database file's mode; a link in its place is not followed.
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDeviceFileMode);
  if (fd >= 0) {
    fchmod(fd, kDeviceFileMode);
    close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc == SQLITE_OK) rc = ExecRetry(db, "PRAGMA journal_mode=WAL");
  // A crash of a process loses nothing committed; a power cut may lose the
  // last commits but never corrupts the file.
  if (rc == SQLITE_OK) rc = ExecRetry(db, "PRAGMA synchronous=NORMAL");
  if (rc != SQLITE_OK) {
    DWORD code = DeviceDbErrorFromSqlite(rc);
    sqlite3_close_v2(db);
    return code == ERROR_SUCCESS ? ERROR_CANTOPEN : code;
  }
  g_db = db;
  g_db_pid = getpid();
  g_db_generation = generation;
  g_applied_count = 0;
  return ERROR_SUCCESS;
}


bool Applied(const DeviceDbSchema& schema) {
  for (int i = 0; i < g_applied_count; ++i)
    if (g_applied[i] == &schema || strcmp(g_applied[i]->name, schema.name) == 0) return true;
  return false;
}

DWORD ApplySchemaLocked(const DeviceDbSchema& schema, bool in_transaction) {
  if (Applied(schema)) return ERROR_SUCCESS;
  int rc = SQLITE_OK;
  if (!in_transaction) rc = ExecCached("BEGIN IMMEDIATE");
  if (rc == SQLITE_OK) rc = sqlite3_exec(g_db, schema.sql, nullptr, nullptr, nullptr);
  if (!in_transaction) {
    if (rc == SQLITE_OK) PlatformCrashStep("db.commit");
    if (rc == SQLITE_OK) rc = ExecCached("COMMIT");
    if (rc != SQLITE_OK) ExecCached("ROLLBACK");
  }
  if (rc != SQLITE_OK) return DeviceDbErrorFromSqlite(rc);
  if (g_applied_count < kMaxSchemas) g_applied[g_applied_count++] = &schema;
  return ERROR_SUCCESS;
}

const DeviceDbSchema kSettingsSchema = {
    "settings", "CREATE TABLE IF NOT EXISTS device_settings(name TEXT PRIMARY KEY, value)"};

}  // namespace

DWORD DeviceDbErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_TIMEOUT;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_IOERR: return ERROR_CANTWRITE;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISUSE: return ERROR_INVALID_PARAMETER;
    default: return ERROR_BADDB;
  }
}

bool DeviceDbPath(char* out, size_t out_size) {
  int n = snprintf(out, out_size, "%s/device.db", PlatformDeviceRoot());
  return n > 0 && static_cast<size_t>(n) < out_size;
}

void DeviceDbClose() {
  pthread_once(&g_once, Setup);
  pthread_mutex_lock(&g_mutex);
  if (g_depth == 0 && g_db && g_db_pid == getpid()) CloseLocked();
  pthread_mutex_unlock(&g_mutex);
}

DeviceDbTransaction::DeviceDbTransaction(const DeviceDbSchema& schema, Mode mode) {
  pthread_once(&g_once, Setup);
  pthread_mutex_lock(&g_mutex);
  locked_ = true;
  outer_ = t_depth == 0;
  if (outer_) {
    t_inner_error = ERROR_SUCCESS;
    error_ = OpenLocked();
    if (error_ == ERROR_SUCCESS) error_ = ApplySchemaLocked(schema, false);
    if (error_ == ERROR_SUCCESS) {
      int rc = ExecCached(mode == kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
      error_ = DeviceDbErrorFromSqlite(rc);
      g_applied_before_outer = g_applied_count;
    }
  } else {
    error_ = ApplySchemaLocked(schema, true);
  }
  if (error_ != ERROR_SUCCESS) {
    done_ = true;
    locked_ = false;
    pthread_mutex_unlock(&g_mutex);
    return;
  }
  db_ = g_db;
  write_ = mode == kWrite;
  ++t_depth;
  ++g_depth;
}

DeviceDbTransaction::~DeviceDbTransaction() {
  if (!done_ && outer_ && db_) {
    ExecCached("ROLLBACK");
    if (g_applied_count > g_applied_before_outer) g_applied_count = g_applied_before_outer;
  }
  if (!done_ && !outer_ && db_ && t_inner_error == ERROR_SUCCESS)
    t_inner_error = error_ != ERROR_SUCCESS ? error_ : ERROR_GEN_FAILURE;
  if (db_) {
    --t_depth;
    --g_depth;
  }
  if (locked_) pthread_mutex_unlock(&g_mutex);
}

void DeviceDbTransaction::Fail(DWORD code) {
  if (error_ == ERROR_SUCCESS) error_ = code ? code : ERROR_GEN_FAILURE;
}

DWORD DeviceDbTransaction::Commit() {
  if (done_) return error_ == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error_;
  if (error_ != ERROR_SUCCESS) return error_;
  if (!outer_) {
    done_ = true;
    return ERROR_SUCCESS;
  }
  if (t_inner_error != ERROR_SUCCESS) {
    error_ = t_inner_error;
    return error_;
  }
  if (write_) PlatformCrashStep("db.commit");
  int rc = ExecCached("COMMIT");
  if (rc != SQLITE_OK) {
    error_ = DeviceDbErrorFromSqlite(rc);
    return error_;
  }
  done_ = true;
  return ERROR_SUCCESS;
}

DeviceDbStatement::DeviceDbStatement(DeviceDbTransaction& txn, const char* sql) : txn_(txn) {
  if (!txn.ok()) {
    error_ = txn.error();
    return;
  }
  int rc = SQLITE_OK;
  stmt_ = AcquireStatement(sql, &slot_, &rc);
  Note(rc);
}

DeviceDbStatement::~DeviceDbStatement() { ReleaseStatement(stmt_, slot_); }

void DeviceDbStatement::Note(int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE && error_ == ERROR_SUCCESS) {
    error_ = DeviceDbErrorFromSqlite(rc);
    txn_.Fail(error_);
  }
}

DeviceDbStatement& DeviceDbStatement::BindInt(int index, int64_t value) {
  if (stmt_) Note(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

DeviceDbStatement& DeviceDbStatement::BindBlob(int index, const void* data, size_t size) {
  static const char kEmpty = 0;
  if (stmt_)
    Note(sqlite3_bind_blob64(stmt_, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT));
  return *this;
}

DeviceDbStatement& DeviceDbStatement::BindText(int index, const char* utf8) {
  if (stmt_) Note(sqlite3_bind_text(stmt_, index, utf8, -1, SQLITE_TRANSIENT));
  return *this;
}

DeviceDbStatement& DeviceDbStatement::BindNull(int index) {
  if (stmt_) Note(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool DeviceDbStatement::Step() {
  if (!stmt_ || error_ != ERROR_SUCCESS) return false;
  int rc = sqlite3_step(stmt_);
  Note(rc);
  return rc == SQLITE_ROW;
}

bool DeviceDbStatement::Run() {
  while (Step()) {
  }
  return error_ == ERROR_SUCCESS;
}

void DeviceDbStatement::Reset() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

int64_t DeviceDbStatement::ColumnInt(int col) const { return sqlite3_column_int64(stmt_, col); }
const void* DeviceDbStatement::ColumnBlob(int col) const { return sqlite3_column_blob(stmt_, col); }
size_t DeviceDbStatement::ColumnBytes(int col) const {
  return static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
}
const char* DeviceDbStatement::ColumnText(int col) const {
  const unsigned char* t = sqlite3_column_text(stmt_, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}
bool DeviceDbStatement::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int DeviceDbStatement::Changes() const { return txn_.db() ? sqlite3_changes(txn_.db()) : 0; }
int64_t DeviceDbStatement::LastInsertId() const { return txn_.db() ? sqlite3_last_insert_rowid(txn_.db()) : 0; }

int64_t DeviceSettingInt(const char* name, int64_t default_value) {
  DeviceDbTransaction txn(kSettingsSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT value FROM device_settings WHERE name = ?1");
  st.BindText(1, name);
  int64_t value = st.Step() && !st.ColumnIsNull(0) ? st.ColumnInt(0) : default_value;
  // Ends cleanly, so that a read joined to a caller's transaction does not fail it.
  st.Reset();
  txn.Commit();
  return value;
}

bool DeviceSettingText(const char* name, char* out, size_t size) {
  DeviceDbTransaction txn(kSettingsSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT value FROM device_settings WHERE name = ?1");
  st.BindText(1, name);
  bool found = st.Step() && !st.ColumnIsNull(0);
  size_t n = found ? st.ColumnBytes(0) : 0;
  if (found && n + 1 <= size) {
    memcpy(out, st.ColumnText(0), n);
    out[n] = 0;
  }
  st.Reset();
  txn.Commit();
  return found && n + 1 <= size;
}

namespace {
DWORD SetSetting(const char* name, const int64_t* number, const char* text) {
  DeviceDbTransaction txn(kSettingsSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "INSERT INTO device_settings(name, value) VALUES(?1, ?2) "
                            "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  st.BindText(1, name);
  if (number) st.BindInt(2, *number);
  else st.BindText(2, text);
  if (!st.Run()) return st.error();
  return txn.Commit();
}
}  // namespace

DWORD DeviceSettingSetInt(const char* name, int64_t value) { return SetSetting(name, &value, nullptr); }
DWORD DeviceSettingSetText(const char* name, const char* value) { return SetSetting(name, nullptr, value); }

DWORD DeviceSettingDelete(const char* name) {
  DeviceDbTransaction txn(kSettingsSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "DELETE FROM device_settings WHERE name = ?1");
  st.BindText(1, name);
  if (!st.Run()) return st.error();
  return txn.Commit();
}
