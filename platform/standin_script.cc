/*
 * Keeps a count per call name in the standin_calls table and scripted failure codes in device
 * settings. The counting functions each open their own transaction on one shared schema, while the
 * failure functions go through the settings calls. Code 0 means no failure throughout, so it
 * cannot be scripted as a result.
 */
#include "platform/standin_script.h"

#include <stdio.h>

#include "platform/device_db.h"
#include "platform/standin_script_control.h"

namespace {

const DeviceDbSchema kCallSchema = {
    "standin_calls", "CREATE TABLE IF NOT EXISTS standin_calls(name TEXT PRIMARY KEY, count INTEGER NOT NULL)"};

// snprintf returns the full length even when it cuts the text, so n >= size refuses a cut name,
// which could match another call's setting. With 96 bytes, call may have at most 90 characters.
bool FailureSettingName(const char* call, char* out, size_t size) {
  int n = snprintf(out, size, "fail.%s", call);
  return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

void PlatformCountCall(const char* call) {
  DeviceDbTransaction txn(kCallSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "INSERT INTO standin_calls(name, count) VALUES(?1, 1) "
                            "ON CONFLICT(name) DO UPDATE SET count = count + 1");
  st.BindText(1, call);
  if (st.Run()) txn.Commit();
}

int64_t PlatformCallCount(const char* call) {
  DeviceDbTransaction txn(kCallSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT count FROM standin_calls WHERE name = ?1");
  st.BindText(1, call);
  return st.Step() ? st.ColumnInt(0) : 0;
}

DWORD PlatformResetCallCounts() {
  DeviceDbTransaction txn(kCallSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "DELETE FROM standin_calls");
  if (!st.Run()) return st.error();
  return txn.Commit();
}

void PlatformForEachCallCount(bool (*fn)(void* context, const char* call, int64_t count), void* context) {
  DeviceDbTransaction txn(kCallSchema, DeviceDbTransaction::kRead);
  DeviceDbStatement st(txn, "SELECT name, count FROM standin_calls ORDER BY name");
  while (st.Step())
    if (!fn(context, st.ColumnText(0), st.ColumnInt(1))) return;
}

DWORD PlatformScriptFailure(const char* call, int64_t code) {
  char name[96];
  if (!FailureSettingName(call, name, sizeof name)) return ERROR_INVALID_PARAMETER;
  return code == 0 ? DeviceSettingDelete(name) : DeviceSettingSetInt(name, code);
}

int64_t PlatformScriptedFailure(const char* call) {
  char name[96];
  return FailureSettingName(call, name, sizeof name) ? DeviceSettingInt(name, 0) : 0;
}

int64_t PlatformTakeScriptedFailure(const char* call) {
  char name[96];
  char times_name[104];
  if (!FailureSettingName(call, name, sizeof name)) return 0;
  int64_t code = DeviceSettingInt(name, 0);
  if (code == 0) return 0;
  int n = snprintf(times_name, sizeof times_name, "%s.times", name);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof times_name) return code;
  // -1 marks a missing count, and the failure then stays. With a count of 2, the first call stores
  // 1, the second deletes both settings and still returns code, and the third finds no code. A
  // stored 0 clears both and returns 0.
  int64_t times = DeviceSettingInt(times_name, -1);
  if (times < 0) return code;
  if (times <= 1) {
    DeviceSettingDelete(name);
    DeviceSettingDelete(times_name);
    return times == 1 ? code : 0;
  }
  DeviceSettingSetInt(times_name, times - 1);
  return code;
}
