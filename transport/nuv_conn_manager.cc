/*
 * Reaches the network through the Windows Mobile Connection Manager, or through a cradle when RAS
 * reports one. state_ moves from kIdle to kRequested when Connect obtains a handle, or to kDocked
 * when it finds a cradle, and Disconnect brings it back to kIdle. The outcome of a request is not
 * announced, so the caller polls IsConnected, which asks about the cradle first and the handle
 * second.
 */
#include <cstdarg>

#include "foundation/trace.h"
#include "transport/connection_manager.h"
#include "transport/kiv_ras.h"

const WCHAR kNuvConnManagerUrl[] = u"http://www.example.com/";

namespace {

void Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogV(nullptr, level, TRACE_TBROKER, format, args);
  va_end(args);
}

// UNKNOWN counts as connecting, which decides what IsConnected answers after a failed query.
// Statuses without a case, such as CONNECTIONFAILED, read as not connected.
ConnectionManagerState StateForStatus(DWORD status) {
  switch (status) {
    case CONNMGR_STATUS_CONNECTED: return CONNECTION_MANAGER_CONNECTED;
    case CONNMGR_STATUS_WAITINGCONNECTION:
    case CONNMGR_STATUS_WAITINGFORPHONE:
    case CONNMGR_STATUS_WAITINGFORRESOURCE:
    case CONNMGR_STATUS_UNKNOWN: return CONNECTION_MANAGER_CONNECTING;
    default: return CONNECTION_MANAGER_NOT_CONNECTED;
  }
}

}  // namespace

NuvConnManager::NuvConnManager(const WCHAR* url) : url_(url) {}

NuvConnManager::~NuvConnManager() { Disconnect(); }

bool NuvConnManager::Init(ConnectionManagerParams* params) {
  TakeParams(params);
  return true;
}

bool NuvConnManager::Connect() {
  Log(9, "NuvConnManager::Connect -> Enter\n");
  bool result = true;
  bool docked = false;
  IsDocked(&docked);
  if (docked) {
    state_ = kDocked;
  } else if (state_ == kIdle) {
    // Only kIdle leads here, so a repeated Connect cannot overwrite connection_ and lose its
    // handle; from another state Disconnect has to come first.
    GUID destination;
    if (SUCCEEDED(ConnMgrMapURL(url_, &destination, nullptr))) {
      destination_ = destination;
      CONNMGR_CONNECTIONINFO info = {};
      info.cbSize = sizeof info;  // 64 bytes on the device
      // dwParams names the optional members that are filled in; without this flag guidDestNet
      // would not be used.
      info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
      info.dwFlags = proxy_ ? CONNMGR_FLAG_PROXY_HTTP : 0;
      info.dwPriority = CONNMGR_PRIORITY_USERINTERACTIVE;
      info.guidDestNet = destination_;
      HANDLE connection = nullptr;
      // Does not wait for the link: success only means the request was taken, and IsConnected
      // follows its progress.
      HRESULT hr = ConnMgrEstablishConnection(&info, &connection);
      if (FAILED(hr)) {
        Log(2, "NuvConnManager::Connect - Failed to connect error %x\n", static_cast<unsigned>(hr));
        result = false;
      } else {
        connection_ = connection;
        state_ = kRequested;
      }
    }
  }
  Log(9, "NuvConnManager::Connect <- Exit\n");
  return result;
}

void NuvConnManager::Disconnect() {
  Log(9, "NuvConnManager::Disconnect -> Enter\n");
  if (connection_) ConnMgrReleaseConnection(connection_, cache_);
  state_ = kIdle;
  connection_ = nullptr;
  Log(9, "NuvConnManager::Disonnect <- Exit\n");
}

// The return value tells whether the query worked; the answer is in *state. If a cradle appears
// while a handle is held, this call releases the handle and answers not connected; the next
// Connect sets kDocked, and the call after that answers connected.
bool NuvConnManager::IsConnected(ConnectionManagerState* state) {
  Log(9, "NuvConnManager::IsConnected -> Enter\n");
  bool result = true;
  *state = CONNECTION_MANAGER_NOT_CONNECTED;
  if (state_ != kIdle) {
    bool docked = false;
    IsDocked(&docked);
    if (docked) {
      if (!connection_) {
        *state = CONNECTION_MANAGER_CONNECTED;
      } else {
        // A wireless request made before the cradle came is given back.
        Disconnect();
      }
    } else if (connection_) {
      DWORD status = CONNMGR_STATUS_UNKNOWN;
      HRESULT hr = ConnMgrConnectionStatus(connection_, &status);
      if (FAILED(hr)) {
        Log(2, "NuvConnManager::IsConnected - Failed to retrieve connection status - error %x\n",
            static_cast<unsigned>(hr));
        // Set again in case the failed call changed it. StateForStatus turns it into connecting,
        // so the caller gets false together with CONNECTION_MANAGER_CONNECTING.
        status = CONNMGR_STATUS_UNKNOWN;
        result = false;
      }
      last_status_ = status;
      *state = StateForStatus(status);
      Log(7, "NuvConnManager::IsConnected - Connected %d, status %s\n", static_cast<int>(*state),
          ConnectionStatusName(status));
    }
  }
  Log(9, "NuvConnManager::IsConnected <- Exit\n");
  return result;
}

// Returns true even when the RAS list cannot be read; *docked is then false, so the callers here
// can ignore the result.
bool NuvConnManager::IsDocked(bool* docked) {
  Log(9, "NuvConnManager::IsDocked -> Enter\n");
  Log(9, "NuvConnManager::IsDocked - Getting existing connections.\n");
  *docked = false;
  RASCONNW connections[kKivRasConnectionRoom];  // 52 bytes each on the device, 156 in all
  DWORD count = 0;
  DWORD rc = KivRASListConnections(connections, &count);
  if (rc != 0) {
    Log(2, "NuvConnManager::IsDocked - failed. Error = %d\n", static_cast<int>(rc));
  } else {
    // The second bound keeps the index inside the array of 156 / 52 = 3 entries if count is
    // larger. The first cradle found ends the loop.
    for (DWORD i = 0; i < count && i < kKivRasConnectionRoom && !*docked; ++i) {
      RASCONNSTATUSW status = {};
      // RAS tells the structure's version by dwSize, so it has to be set before the call.
      status.dwSize = sizeof status;  // 112 bytes
      if (RasGetConnectStatus(connections[i].hrasconn, &status) == 0 && KivRASIsCradle(status)) *docked = true;
    }
  }
  Log(9, "NuvConnManager::IsDocked <- Exit\n");
  return true;
}

void NuvConnManager::SetTransportLan() {}

void NuvConnManager::SetTransportNoDocking() {}

// Asks through IsConnected and so shares its side effect: a held wireless request is released when
// a cradle is present.
bool NuvConnManager::TransportExists() {
  ConnectionManagerState state;
  IsConnected(&state);
  return state == CONNECTION_MANAGER_CONNECTED;
}

const char* NuvConnManager::ConnectionStatusName(DWORD status) {
  switch (status) {
    case CONNMGR_STATUS_UNKNOWN: return "UNKNOWN";
    case CONNMGR_STATUS_CONNECTED: return "CONNECTED";
    case CONNMGR_STATUS_DISCONNECTED: return "DISCONNECTED";
    case CONNMGR_STATUS_CONNECTIONFAILED: return "CONNECTIONFAILED";
    case CONNMGR_STATUS_CONNECTIONCANCELED: return "CONNECTIONCANCELED";
    case CONNMGR_STATUS_CONNECTIONDISABLED: return "CONNECTIONDISABLED";
    case CONNMGR_STATUS_NOPATHTODESTINATION: return "NOPATHTODESTINATION";
    case CONNMGR_STATUS_WAITINGFORPATH: return "WAITINGFORPATH";
    case CONNMGR_STATUS_WAITINGFORPHONE: return "WAITINGFORPHONE";
    case CONNMGR_STATUS_WAITINGCONNECTION: return "WAITINGCONNECTION";
    case CONNMGR_STATUS_WAITINGFORRESOURCE: return "WAITINGFORRESOURCE";
    case CONNMGR_STATUS_WAITINGFORNETWORK: return "WAITINGFORNETWORK";
    case CONNMGR_STATUS_WAITINGDISCONNECTION: return "WAITINGDISCONNECTION";
    case CONNMGR_STATUS_WAITINGCONNECTIONABORT: return "WAITINGCONNECTIONABORT";
    default: return "Unknown";
  }
}
