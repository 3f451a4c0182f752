// Helpers shared by the benchmark programs: a temporary device root, and a
// connected pair of plain blocking loopback sockets for the baselines.
#pragma once

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/device_db.h"
#include "platform/device_fs_control.h"
#include "platform/device_fs.h"

inline int BenchRemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A device root under $TMPDIR (or /tmp), removed with everything in it.
class BenchRoot {
 public:
  BenchRoot() {
    const char* tmp = getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tov-bench-XXXXXX";
    if (!mkdtemp(&path_[0])) abort();
    PlatformSetDeviceRoot(path_.c_str());
  }
  ~BenchRoot() {
    DeviceDbClose();
    PlatformSetDeviceRoot(nullptr);
    nftw(path_.c_str(), BenchRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A socket bound to 127.0.0.1 on a port the host chose, and its address.
inline int BoundLoopback(sockaddr_in* a) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *a;
  ::bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(a), &length);
  return fd;
}

// Both ends of one loopback connection; false when it cannot be made.
struct PlainPair {
  int listener = -1;
  int client = -1;
  int server = -1;

  bool Open() {
    sockaddr_in a;
    listener = BoundLoopback(&a);
    ::listen(listener, 1);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    server = ::accept(listener, nullptr, nullptr);
    return server >= 0;
  }
  ~PlainPair() {
    for (int fd : {client, server, listener})
      if (fd >= 0) ::close(fd);
  }
};
