// Loopback helpers for network tests: a port on 127.0.0.1 that nothing
// listens on right now (bound once with port 0 to let the host choose, then
// released), for a listener or for a connect that must be refused.
#pragma once

#include <cstdint>

uint16_t FreeLoopbackPort();
