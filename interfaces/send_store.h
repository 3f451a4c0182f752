// TovPaldSendStore: the narrow port through which the outgoing queue's
// reader (controller/outgoing_queue.h) reaches the mail store: Outbox mail
// goes before any queued file, a queued file's message is turned into the
// message to send, and the acknowledgement of a send is reported back. The
// mail store implements it; the controller hands the queue a pointer it
// keeps for as long as the store is open.
// Threads: the controller's one thread.
#pragma once

#include <cstdint>

class NuvLUMMessage;

class TovPaldSendStore {
 public:
  // Outbox mails not yet sent.
  virtual int32_t CountSendMail() = 0;
  // The message built from the next Outbox mail (*out null: none). *out is
  // the caller's.
  virtual bool GetSendMailMessage(NuvLUMMessage** out) = 0;
  // Turns a message read from the queue into the message to send, or into
  // none (*out null), and reports the server mail id it concerns. queued
  // becomes the store's: it is either returned as *out or deleted.
  virtual bool ProcessMAPIEvent(NuvLUMMessage* queued, int32_t* server_mail_id, NuvLUMMessage** out) = 0;
  // The send of the current Outbox mail completed.
  virtual bool HandleSentMessage() = 0;
  // The send of a queued file's message completed (the file is deleted).
  virtual bool HandleSendComplete(int32_t server_mail_id, int message_type) = 0;

 protected:
  ~TovPaldSendStore() = default;
};
