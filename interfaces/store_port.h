// TovPaldMailStore: the narrow port through which the connection state
// machine (controller/state_machine.h) reaches the mail store: a received
// message is applied, and the calendar synchroniser's two sync flags are
// read (they keep the link up and the device from powering off). The send
// side (Outbox mail, queued files, acknowledgements) is the outgoing
// queue's port, TovPaldSendStore, which this one extends. The mail store
// implements it; the controller hands the state machine a pointer it keeps
// for as long as the store is open.
// Threads: the controller's one thread.
#pragma once

#include "interfaces/send_store.h"

class NuvLUMMessage;

class TovPaldMailStore : public TovPaldSendStore {
 public:
  // Applies one received message. The store may take *message over (and
  // then sets it null); otherwise it stays the caller's. *new_mail becomes
  // true when an Inbox item was made that the user should hear of. False:
  // the message could not be applied (it is not acknowledged).
  virtual bool ProcessLUMMessage(NuvLUMMessage **message, bool docked, bool *new_mail) = 0;
  // The calendar synchroniser expects the server's sync to start.
  virtual bool IsCalendarSyncExpected() = 0;
  // A calendar sync runs.
  virtual bool IsCalendarSyncRunning() = 0;

 protected:
  ~TovPaldMailStore() = default;
};
