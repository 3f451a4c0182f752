// Test controls of the process link (platform/process_link.h). Only tests
// and tools/device call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The uid the listener takes peers from (default: this process's effective
// uid). A test that cannot change uid sets another one, so that every peer
// counts as a peer of another uid and is refused; (uid_t)-1 goes back to
// the default.
void PlatformSetLinkPeerUid(uid_t uid);
// Peers this process's listener refused (another uid), since it started.
int64_t PlatformLinkRefusedPeers();
// Host path of the socket of process pid under the current root; false when
// it does not fit out (or a socket address).
bool PlatformLinkSocketPath(pid_t pid, char* out, size_t out_size);
