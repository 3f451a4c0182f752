/*
 * Keeps requested connections as rows of a device.db table, with the row id serving as the handle.
 * Establishing inserts a row, releasing deletes it, and the status call checks that the row exists
 * before it reads the one shared setting. Each ConnMgr call asks PlatformScriptedCall first, and a
 * scripted result returns at once, before arguments are checked or outputs written.
 */
#include "platform/connmgr.h"

#include <string.h>
#include <unistd.h>

#include "platform/connmgr_control.h"
#include "platform/device_db.h"
#include "platform/standin_script.h"
#include "platform/wide_text.h"

const GUID IID_DestNetInternet = {0x436ef144, 0xb4fb, 0x4863, {0xa0, 0x41, 0x8f, 0x90, 0x5a, 0x62, 0xc5, 0x72}};

namespace {

// AUTOINCREMENT never gives out a deleted id again, so a released handle cannot come to name a
// later connection.
const DeviceDbSchema kConnMgrSchema = {
    "connmgr",
    "CREATE TABLE IF NOT EXISTS connmgr_connections(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " pid INTEGER NOT NULL, priority INTEGER NOT NULL)"};

// Only text is folded; prefix is compared as it stands. A text shorter than prefix mismatches at
// its NUL, so nothing past its end is read.
bool StartsWith(LPCWSTR text, const char* prefix) {
  for (; *prefix; ++prefix, ++text)
    if (WCharFoldAscii(*text) != static_cast<WCHAR>(*prefix)) return false;
  return true;
}

int64_t IdOf(HANDLE connection) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(connection)); }

// A null handle gives id 0, which matches no row because generated ids start at 1.
bool Held(int64_t id) {
  DeviceDbTransaction txn(kConnMgrSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT 1 FROM connmgr_connections WHERE id = ?1");
  st.BindInt(1, id);
  return st.Step();
}

}  // namespace

HRESULT ConnMgrMapURL(LPCWSTR url, GUID* destination, DWORD* index) {
  HRESULT rc;
  if (PlatformScriptedCall("ConnMgrMapURL", &rc)) return rc;
  if (!url || !destination) return E_INVALIDARG;
  if (!StartsWith(url, "http://") && !StartsWith(url, "https://")) return E_INVALIDARG;
  *destination = IID_DestNetInternet;
  if (index) *index = 0;
  return S_OK;
}

HRESULT ConnMgrEstablishConnection(const CONNMGR_CONNECTIONINFO* info, HANDLE* connection) {
  HRESULT rc;
  if (PlatformScriptedCall("ConnMgrEstablishConnection", &rc)) return rc;
  if (!info || !connection || info->cbSize != sizeof(CONNMGR_CONNECTIONINFO)) return E_INVALIDARG;
  if (!(info->dwParams & CONNMGR_PARAM_GUIDDESTNET) || !IsEqualGUID(info->guidDestNet, IID_DestNetInternet))
    return E_INVALIDARG;
  DeviceDbTransaction txn(kConnMgrSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "INSERT INTO connmgr_connections(pid, priority) VALUES(?1, ?2)");
  st.BindInt(1, getpid()).BindInt(2, info->dwPriority);
  if (!st.Run()) return E_FAIL;
  const int64_t id = st.LastInsertId();
  // The handle is written only after the commit, so a failed call leaves the output untouched.
  if (txn.Commit() != ERROR_SUCCESS) return E_FAIL;
  *connection = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
  return S_OK;
}

HRESULT ConnMgrConnectionStatus(HANDLE connection, DWORD* status) {
  HRESULT rc;
  if (PlatformScriptedCall("ConnMgrConnectionStatus", &rc)) return rc;
  if (!status || !Held(IdOf(connection))) return E_INVALIDARG;
  *status = PlatformConnMgrStatus();
  return S_OK;
}

HRESULT ConnMgrReleaseConnection(HANDLE connection, LONG) {
  HRESULT rc;
  if (PlatformScriptedCall("ConnMgrReleaseConnection", &rc)) return rc;
  DeviceDbTransaction txn(kConnMgrSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "DELETE FROM connmgr_connections WHERE id = ?1");
  st.BindInt(1, IdOf(connection));
  if (!st.Run()) return E_FAIL;
  // No row deleted means an unknown or already released id; the destructor then rolls back.
  if (st.Changes() == 0) return E_INVALIDARG;
  return txn.Commit() == ERROR_SUCCESS ? S_OK : E_FAIL;
}

DWORD PlatformConnMgrSetStatus(DWORD status) { return DeviceSettingSetInt("connmgr.status", status); }

DWORD PlatformConnMgrStatus() {
  return static_cast<DWORD>(DeviceSettingInt("connmgr.status", CONNMGR_STATUS_CONNECTED));
}

int64_t PlatformConnMgrHeldCount() {
  DeviceDbTransaction txn(kConnMgrSchema, DeviceDbTransaction::kRead);
  // Counts the rows of every process, since pid is not filtered on.
  DeviceDbStatement st(txn, "SELECT COUNT(*) FROM connmgr_connections");
  return st.Step() ? st.ColumnInt(0) : -1;
}
