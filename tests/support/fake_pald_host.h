// A recording fake of TovPaldHost for the tests of the state machine, the
// mail store and the calendar synchroniser: every call is one line in
// calls ("NotifyUser 7 <text> force"), answers come from the public fields,
// and LoadResourceString answers "#<id>" (or strings[id] when set), so a
// test sees which text a caller asked for without the language library.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "interfaces/pald_host.h"

class FakePaldHost : public TovPaldHost {
 public:
  std::vector<std::string> calls;
  std::map<uint32_t, std::u16string> strings;
  int message_box_answer = 1;  // IDOK
  bool memory_ok = true;
  bool just_powered_on = false;
  bool calendar_sync_enabled = false;
  bool notify_result = true;
  int mutex_depth = 0;
  // Hook for StoreKeyAndSequence (the controller writes the registry there).
  void (*store_key_and_sequence)(void* context) = nullptr;
  void* context = nullptr;

  bool NotifyNewMail() override { return Note("NotifyNewMail"), notify_result; }
  bool NotifyUser(uint32_t id, const WCHAR* text, bool force) override {
    Note("NotifyUser " + std::to_string(id) + " " + Narrow(text) + (force ? " force" : ""));
    return notify_result;
  }
  int ShowMessageBox(const WCHAR* text, uint32_t flags) override {
    Note("ShowMessageBox " + Narrow(text) + " " + std::to_string(flags));
    return message_box_answer;
  }
  void AddLogLineById(uint32_t id) override { Note("AddLogLineById " + std::to_string(id)); }
  void AddLogLine(const WCHAR* text) override { Note("AddLogLine " + Narrow(text)); }
  void ShowProgress(int32_t total) override { Note("ShowProgress " + std::to_string(total)); }
  void SetProgress(int32_t position) override { Note("SetProgress " + std::to_string(position)); }
  void HideProgress() override { Note("HideProgress"); }
  void ShowProvisioningState(const WCHAR* code, bool no_link, bool docked_not_provisioned) override {
    Note(std::string("ShowProvisioningState ") + (code ? "code" : "null") + (no_link ? " no-link" : "") +
         (docked_not_provisioned ? " docked-not-provisioned" : ""));
  }
  void CheckMemoryLow() override { Note("CheckMemoryLow"); }
  bool IsMemoryOk() override { return Note("IsMemoryOk"), memory_ok; }
  void StoreKeyAndSequence() override {
    Note("StoreKeyAndSequence");
    if (store_key_and_sequence) store_key_and_sequence(context);
  }
  void StoreServerAddress() override { Note("StoreServerAddress"); }
  void RestoreServerAddress() override { Note("RestoreServerAddress"); }
  void SetUIState() override { Note("SetUIState"); }
  bool JustPoweredOn() override {
    Note("JustPoweredOn");
    bool was = just_powered_on;
    just_powered_on = false;
    return was;
  }
  void PowerOffNow() override { Note("PowerOffNow"); }
  void ResetIdleTimer() override { Note("ResetIdleTimer"); }
  bool IsCalendarSyncEnabled() override { return Note("IsCalendarSyncEnabled"), calendar_sync_enabled; }
  void StartCalendarSync() override { Note("StartCalendarSync"); }
  void CancelCalendarSync() override { Note("CancelCalendarSync"); }
  WCHAR* LoadResourceString(uint32_t id) override {
    Note("LoadResourceString " + std::to_string(id));
    if (id == 0) return nullptr;
    auto it = strings.find(id);
    std::u16string text = it != strings.end() ? it->second : u"#" + Widen(std::to_string(id));
    WCHAR* out = new WCHAR[text.size() + 1];
    text.copy(out, text.size());
    out[text.size()] = 0;
    return out;
  }
  void LockFileMutex() override { Note("LockFileMutex"), ++mutex_depth; }
  void UnlockFileMutex() override { Note("UnlockFileMutex"), --mutex_depth; }

  // Narrow copy of wide text (ASCII; other units as '?'); "(null)" for null.
  static std::string Narrow(const WCHAR* text) {
    if (!text) return "(null)";
    std::string out;
    for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
  }
  static std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

 private:
  void Note(const std::string& call) { calls.push_back(call); }
};
