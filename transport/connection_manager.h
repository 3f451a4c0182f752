// Connection objects: what brings up the data link before the transport
// object opens its TCP connection. The state machine asks for, polls and
// releases the link through ConnectionManager and never learns which
// mechanism serves it: RasConnectionManager over the dial-up module and the
// transport-selection record (before OS version 4), NuvConnManager over the
// platform's Connection Manager (4 and later). CreateConnectionManager makes
// the one the device's OS version calls for.
//
// Ownership: a connection object owns the ConnectionManagerParams record
// handed to Init (allocated with new) and frees it, and the one before it.
// The params point into the caller's settings, which must outlive them.
//
// Threads: the controller's thread only.
#pragma once

#include <cstdint>

#include "platform/connmgr.h"
#include "transport/platform_context.h"
#include "transport/tic_transport.h"

enum ConnectionManagerState : int32_t {
  CONNECTION_MANAGER_NOT_CONNECTED = 0,
  CONNECTION_MANAGER_CONNECTING = 1,
  CONNECTION_MANAGER_CONNECTED = 2,
};

// Pointers into the controller's settings block: four texts of the device
// code page and the MonitorLine value.
struct ConnectionManagerParams {
  const char* RasEntryName;
  const char* RasUsername;
  const char* RasPassword;
  const char* RasDomain;
  const int32_t* MonitorLine;
};

class ConnectionManager {
 public:
  virtual ~ConnectionManager();
  // Takes over params (also on failure).
  virtual bool Init(ConnectionManagerParams* params) = 0;
  // The link was requested (or is there).
  virtual bool Connect() = 0;
  virtual void Disconnect() = 0;
  // The query worked; *state says how far the link is.
  virtual bool IsConnected(ConnectionManagerState* state) = 0;
  virtual bool IsDocked(bool* docked) = 0;
  virtual void SetTransportLan() = 0;
  virtual void SetTransportNoDocking() = 0;
  virtual bool TransportExists() = 0;

 protected:
  // Keeps params, freeing the record it replaces.
  void TakeParams(ConnectionManagerParams* params);
  ConnectionManagerParams* params_ = nullptr;
};

class RasConnectionManager : public ConnectionManager {
 public:
  explicit RasConnectionManager(KivEnvironment* env);
  ~RasConnectionManager() override;
  RasConnectionManager(const RasConnectionManager&) = delete;
  RasConnectionManager& operator=(const RasConnectionManager&) = delete;

  bool Init(ConnectionManagerParams* params) override;
  bool Connect() override;
  void Disconnect() override;
  bool IsConnected(ConnectionManagerState* state) override;
  bool IsDocked(bool* docked) override;
  void SetTransportLan() override;
  void SetTransportNoDocking() override;
  bool TransportExists() override;

  // The transport's state changes land here; the state machine polls
  // instead, so they are only logged.
  static int BrokerCallback(KivEnvironment* env, KivRecord* record);

 private:
  KivEnvironment* env_;
  KivTicTransport* transport_ = nullptr;
  KivRecord* notifier_ = nullptr;  // owned
};

// The address the Connection Manager maps to the destination network that
// serves the Internet.
extern const WCHAR kNuvConnManagerUrl[];

class NuvConnManager : public ConnectionManager {
 public:
  enum State : uint32_t { kIdle = 0, kRequested = 1, kDocked = 2 };

  // url must outlive the object.
  explicit NuvConnManager(const WCHAR* url = kNuvConnManagerUrl);
  ~NuvConnManager() override;
  NuvConnManager(const NuvConnManager&) = delete;
  NuvConnManager& operator=(const NuvConnManager&) = delete;

  bool Init(ConnectionManagerParams* params) override;
  bool Connect() override;
  void Disconnect() override;
  bool IsConnected(ConnectionManagerState* state) override;
  bool IsDocked(bool* docked) override;
  void SetTransportLan() override;
  void SetTransportNoDocking() override;
  bool TransportExists() override;

  static const char* ConnectionStatusName(DWORD status);
  State state() const { return static_cast<State>(state_); }

 private:
  const WCHAR* url_;
  uint8_t proxy_ = 0;
  HANDLE connection_ = nullptr;
  uint8_t cache_ = 0;
  GUID destination_ = {};
  uint32_t last_status_ = 0;
  uint32_t state_ = kIdle;
};

// NuvConnManager when the OS major version is 4 or more, else a
// RasConnectionManager on env. Null when memory runs out.
ConnectionManager* CreateConnectionManager(KivEnvironment* env);
