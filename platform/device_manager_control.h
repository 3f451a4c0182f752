// Controls of the device manager for tests and tovdevice.
#pragma once

#include "platform/types.h"

// Calls _PowerDown (up false) or _PowerUp of every driver this process
// registered, in the order they were registered (down: in reverse).
void PlatformDevicePower(bool up);
// Makes this process take power frames from tovdevice suspend|resume. Done
// by the first RegisterDevice; false when the process link is not there.
bool PlatformDeviceListenForPower();
// Sends a power frame to every other process of the device that has a link
// socket and powers this process's drivers too. The number of processes
// reached besides this one.
int PlatformDevicePowerAll(bool up);
