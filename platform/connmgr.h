// The Connection Manager (cellcore): the four operations the connection code
// uses, with outcomes scripted as device settings. Requested connections
// live in device.db (table connmgr_connections) until they are released;
// every one of them reports the status that the device setting
// "connmgr.status" holds (CONNMGR_STATUS_CONNECTED unless set), so a test or
// tools/device grants, holds or takes back a connection by setting it. Any
// call can be made to fail (platform/standin_script.h, with the call's name).
//
// On the device the calls are imported by ordinal: 128 ConnMgrMapURL,
// 120 ConnMgrEstablishConnection, 121 ConnMgrConnectionStatus,
// 122 ConnMgrReleaseConnection. Results are HRESULTs.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "platform/window.h"

// The destination network "The Internet".
extern const GUID IID_DestNetInternet;

#define CONNMGR_PARAM_GUIDDESTNET 0x1u
#define CONNMGR_FLAG_PROXY_HTTP 0x1u
#define CONNMGR_PRIORITY_USERINTERACTIVE 0x08000u

#define CONNMGR_STATUS_UNKNOWN 0x00u
#define CONNMGR_STATUS_CONNECTED 0x10u
#define CONNMGR_STATUS_DISCONNECTED 0x20u
#define CONNMGR_STATUS_CONNECTIONFAILED 0x21u
#define CONNMGR_STATUS_CONNECTIONCANCELED 0x22u
#define CONNMGR_STATUS_CONNECTIONDISABLED 0x23u
#define CONNMGR_STATUS_NOPATHTODESTINATION 0x24u
#define CONNMGR_STATUS_WAITINGFORPATH 0x25u
#define CONNMGR_STATUS_WAITINGFORPHONE 0x26u
#define CONNMGR_STATUS_WAITINGCONNECTION 0x40u
#define CONNMGR_STATUS_WAITINGFORRESOURCE 0x41u
#define CONNMGR_STATUS_WAITINGFORNETWORK 0x42u
#define CONNMGR_STATUS_WAITINGDISCONNECTION 0x80u
#define CONNMGR_STATUS_WAITINGCONNECTIONABORT 0x81u

// 64 bytes on the 32-bit device.
struct CONNMGR_CONNECTIONINFO {
  DWORD cbSize;
  DWORD dwParams;
  DWORD dwFlags;
  DWORD dwPriority;
  BOOL bExclusive;
  BOOL bDisabled;
  GUID guidDestNet;
  HWND hWnd;
  UINT uMsg;
  LPARAM lParam;
  ULONG ulMaxCost;
  ULONG ulMinRcvBw;
  ULONG ulMaxConnLatency;
};

// An "http://" or "https://" address maps to the Internet; anything else
// fails with E_INVALIDARG. index may be null.
HRESULT ConnMgrMapURL(LPCWSTR url, GUID* destination, DWORD* index);
// info->cbSize set to its size, the destination given (parameter bit 1) and
// known. The connection is asked for, not yet there: its status says.
HRESULT ConnMgrEstablishConnection(const CONNMGR_CONNECTIONINFO* info, HANDLE* connection);
HRESULT ConnMgrConnectionStatus(HANDLE connection, DWORD* status);
HRESULT ConnMgrReleaseConnection(HANDLE connection, LONG cache);
