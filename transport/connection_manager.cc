/*
 * Owns a connection manager's parameters and picks the manager's class by OS version.
 */
#include "transport/connection_manager.h"

#include <new>

#include "foundation/system.h"

ConnectionManager::~ConnectionManager() { delete params_; }

void ConnectionManager::TakeParams(ConnectionManagerParams* params) {
  // Handing back the held pointer would otherwise free it and keep it.
  if (params == params_) return;
  delete params_;
  params_ = params;
}

// Null when allocation fails.
ConnectionManager* CreateConnectionManager(KivEnvironment* env) {
  if (IsOsMajorAtLeast4()) return new (std::nothrow) NuvConnManager();
  return new (std::nothrow) RasConnectionManager(env);
}
