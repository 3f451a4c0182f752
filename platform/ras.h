// Remote Access Service: the dial-up calls the connection code makes, with
// outcomes scripted as device settings so that every path of that code runs.
//
// Phone-book entries are scripts (platform/ras_control.h): an entry names its
// device and says what dialling it does and how long that takes, on the
// system-wide monotonic clock. Connections live in device.db (table
// ras_connections), so every process of the device sees the same ones; a
// handle is a connection's number there. Reading a status has no effect on
// the script, so any number of reads in between gives the same answers.
// Outside events (the cradle, a connection that another program made, a
// drop, a connection that comes up when told to) are made with the
// controls of platform/ras_control.h, as tools/device does.
//
// Results are RAS error numbers (0 on success). The stand-in never keeps the
// password of a dial.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "platform/window.h"

struct HRASCONN__;
typedef HRASCONN__* HRASCONN;

#define RAS_MaxEntryName 20
#define RAS_MaxDeviceType 16
#define RAS_MaxDeviceName 32
#define RAS_MaxPhoneNumber 128
#define RAS_MaxCallbackNumber 48
#define UNLEN 256
#define PWLEN 256
#define DNLEN 15

// RAS error numbers the stand-in gives.
#define ERROR_BUFFER_TOO_SMALL 603L
#define ERROR_CANNOT_FIND_PHONEBOOK_ENTRY 623L
#define ERROR_REMOTE_DISCONNECTION 629L
#define ERROR_INVALID_SIZE 632L
#define ERROR_LINE_BUSY 676L
#define ERROR_NO_ANSWER 678L
#define ERROR_AUTHENTICATION_FAILURE 691L

// The message a notifier window receives: wParam the new state, lParam the
// error.
#define WM_RASDIALEVENT 0xCCCDu
// RasDial's notifier type for a window.
#define RAS_NOTIFIER_WINDOW 0xFFFFFFFFu

enum RASCONNSTATE : uint32_t {
  RASCS_OpenPort = 0,
  RASCS_PortOpened = 1,
  RASCS_ConnectDevice = 2,
  RASCS_DeviceConnected = 3,
  RASCS_AllDevicesConnected = 4,
  RASCS_Authenticate = 5,
  RASCS_Authenticated = 14,
  RASCS_Connected = 0x2000,
  RASCS_Disconnected = 0x2001,
};

// 52 bytes on the 32-bit device.
struct RASCONNW {
  DWORD dwSize;
  HRASCONN hrasconn;
  WCHAR szEntryName[RAS_MaxEntryName + 1];
};

// 112 bytes.
struct RASCONNSTATUSW {
  DWORD dwSize;
  RASCONNSTATE rasconnstate;
  DWORD dwError;
  WCHAR szDeviceType[RAS_MaxDeviceType + 1];
  WCHAR szDeviceName[RAS_MaxDeviceName + 1];
};

// 1,464 bytes.
struct RASDIALPARAMSW {
  DWORD dwSize;
  WCHAR szEntryName[RAS_MaxEntryName + 1];
  WCHAR szPhoneNumber[RAS_MaxPhoneNumber + 1];
  WCHAR szCallbackNumber[RAS_MaxCallbackNumber + 1];
  WCHAR szUserName[UNLEN + 1];
  WCHAR szPassword[PWLEN + 1];
  WCHAR szDomain[DNLEN + 1];
};

// The part of an entry's properties that the system reads.
struct RASENTRYW {
  DWORD dwSize;
  DWORD dwfOptions;
  WCHAR szLocalPhoneNumber[RAS_MaxPhoneNumber + 1];
  WCHAR szDeviceType[RAS_MaxDeviceType + 1];
  WCHAR szDeviceName[RAS_MaxDeviceName + 1];
};

// Starts dialling the entry of params (its dwSize set to the structure's
// size); progress goes to notifier as WM_RASDIALEVENT when notifier_type is
// RAS_NOTIFIER_WINDOW. *connection is set whenever a connection was made,
// also when the dial fails at once: the caller hangs it up either way. The
// phone book and extensions must be null.
DWORD RasDial(const void* extensions, LPCWSTR phone_book, const RASDIALPARAMSW* params, DWORD notifier_type,
              void* notifier, HRASCONN* connection);
// Ends the connection and frees its handle.
DWORD RasHangUp(HRASCONN connection);
// status->dwSize set to its size.
// ERROR_INVALID_HANDLE for a connection that is gone.
DWORD RasGetConnectStatus(HRASCONN connection, RASCONNSTATUSW* status);
// *bytes is the room at connections (whose first dwSize is set); more
// connections than fit give ERROR_BUFFER_TOO_SMALL with *bytes the room
// needed. Every connection is listed, disconnected ones included, until it
// is hung up.
DWORD RasEnumConnections(RASCONNW* connections, DWORD* bytes, DWORD* count);
// Only the entry's device type and name are filled. *entry_bytes below the
// structure's size gives ERROR_BUFFER_TOO_SMALL and the size needed.
DWORD RasGetEntryProperties(LPCWSTR phone_book, LPCWSTR entry_name, RASENTRYW* entry, DWORD* entry_bytes,
                            BYTE* device_info, DWORD* device_info_bytes);
