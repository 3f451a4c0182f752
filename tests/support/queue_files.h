// Test helpers for the outgoing queue: the queued files as the host sees
// them, messages read back from them, and a host whose file-mutex pair is
// the real named mutex (the recording fake's does nothing).
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "messages/message.h"
#include "messages/queue_file.h"
#include "platform/device_fs.h"
#include "platform/handle.h"
#include "platform/mutex.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"

// The names in the queue folder, sorted.
inline std::vector<std::string> QueueNames(const TempDeviceRoot& root) {
  std::vector<std::string> names;
  DIR* dir = opendir(root.HostPath("Kavro Mail/Messages").c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

inline std::u16string QueuePath(const std::string& name) {
  std::u16string path = u"\\Kavro Mail\\Messages\\";
  for (char c : name) path += static_cast<char16_t>(c);
  return path;
}

// The whole message of a queued file, or null (the caller deletes it).
inline NuvLUMMessage* ReadQueued(const std::string& name) {
  FILE* f = _wfopen(QueuePath(name).c_str(), u"rb");
  if (!f) return nullptr;
  NuvFileStream stream(f);
  int error = 0;
  NuvLUMMessage* m = NuvLUMMessage::Deserialize(stream, &error);
  bool whole = m && error == 0 && stream.BytesLeft() == 0;
  fclose(f);
  if (!whole) {
    delete m;
    return nullptr;
  }
  return m;
}

class MutexHost : public FakePaldHost {
 public:
  MutexHost() { mutex_ = CreateMutexW(nullptr, FALSE, kFileMutexName); }
  ~MutexHost() {
    if (mutex_) CloseHandle(mutex_);
  }
  void LockFileMutex() override {
    FakePaldHost::LockFileMutex();
    WaitForSingleObject(mutex_, INFINITE);
  }
  void UnlockFileMutex() override {
    ReleaseMutex(mutex_);
    FakePaldHost::UnlockFileMutex();
  }

 private:
  HANDLE mutex_ = nullptr;
};
