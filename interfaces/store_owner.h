// TovMailStoreOwner: what the mail store needs of the controller beyond
// TovPaldHost: the settings and provisioning messages go to the controller's
// settings, and the server's sync markers to its state. The controller
// implements it and outlives the store.
// Threads: the controller's one thread.
#pragma once

class NuvLUMPropertiesMessage;

class TovMailStoreOwner {
 public:
  // Stores the settings a UserSetting or Provisioning message carries; the
  // message stays the caller's.
  virtual bool StoreUserSettings(NuvLUMPropertiesMessage* message) = 0;
  // Queues the client's capabilities as a message of that type.
  virtual bool SendClientCapabilities(int message_type) = 0;
  // The server finished sending the Inbox.
  virtual void InboxSyncDone() = 0;
  // The Outbox is sent and its acknowledgements are in.
  virtual void OutboxSyncDone() = 0;
  // The server finished the calendar sync.
  virtual void CalendarSyncDone() = 0;

 protected:
  ~TovMailStoreOwner() = default;
};
