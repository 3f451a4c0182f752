// The mail store's send side: Outbox mail to the server and, once the
// server has it, into Sent Items; the e-mail map's share of a queued
// message that left. A mail's life in the sent map: absent (not taken yet),
// present and unmarked (taken; sent before a restart or a new key counts as
// not sent), present and marked (the transport confirmed it; waiting for the
// server's SendAck, which removes it).
#include <new>

#include "calendar/owner_appt_id_map.h"
#include "foundation/trace.h"
#include "interfaces/pald_host.h"
#include "interfaces/store_owner.h"
#include "mail/box_text.h"
#include "mail/conversion.h"
#include "mail/mail_store.h"
#include "mail/mapi_helpers.h"
#include "mail/server_folders.h"
#include "messages/appointment_message.h"
#include "messages/message_classes.h"
#include "messages/queue_file.h"
#include "platform/clock.h"
#include "platform/mapi_alloc.h"
#include "platform/window.h"

namespace {

constexpr uint32_t kInformationIcon = 0x40;
// Message too large: placeholders for the product name and the limit in KB.
constexpr uint32_t kTooLargeTextId = 30319;
// Message could not be prepared for sending: placeholder for the product name.
constexpr uint32_t kNotPreparedTextId = 30324;
const WCHAR kProductName[] = u"Kavro Mail";
constexpr size_t kBoxUnits = 1024;

// What the Outbox walk hands each row.
struct OutboxWalk {
  const void* context;
  TovMailStore* store;
  NuvLUMMessage* out;
};

// The class of an Outbox mail; a class that cannot be read sends a mail.
TovMailClass ReadMailClass(const void* context, IMessage* mail) {
  WCHAR* text = nullptr;
  if (FAILED(NuvMapi_GetMessageClass(mail, &text)) || !text) {
    delete[] text;
    TraceLog(context, 2, TRACE_NONE,
             "GetMailFromOutbox - Failed to determine message class, defaults to sending a mail\n");
    return kTovMailNote;
  }
  const TovMailClass mail_class = MessageClassToType(text);
  delete[] text;
  return mail_class;
}

}  // namespace

bool TovMailStore::StoreSentMap() { return sent_map_->WriteMapFile(sent_map_path_); }

void TovMailStore::ClearCurrentMail() {
  if (current_id_) MAPIFreeBuffer(current_id_);
  current_id_ = nullptr;
  current_length_ = 0;
  current_send_id_ = 0;
}

void TovMailStore::ShowBox(uint32_t string_id, const int64_t* number) {
  WCHAR* format = host_->LoadResourceString(string_id);
  WCHAR text[kBoxUnits];
  FormatBoxText(format, kProductName, number, text, kBoxUnits);
  delete[] format;
  host_->ShowMessageBox(text, kInformationIcon);
}

void TovMailStore::HoldBack(const NuvMailIdEntry& entry) {
  if (held_back_.FindById(entry)) return;
  // A failed add leaves the mail to be walked again: no worse than before.
  if (held_back_.Add(entry, ++held_back_keys_))
    TraceLog(context_, 2, TRACE_NONE, "Outbox mail held back until the next start\n");
}

void TovMailStore::MoveToDrafts(IMessage* mail, const uint8_t* id, uint32_t length, uint32_t string_id,
                                const int64_t* number) {
  // Shown once per mail: a mail that stays is held back and not met again.
  ShowBox(string_id, number);
  if (mail) {
    const HRESULT hr = NuvMapi_MoveMail(context_, outbox_, drafts_, mail);
    // Moved, it is not held: the user may put it back in the Outbox.
    if (SUCCEEDED(hr)) return;
    TraceLog(context_, 2, TRACE_NONE, "Error: Failed move the message to Drafts %x\n", static_cast<unsigned>(hr));
  }
  NuvMailIdEntry entry;
  if (entry.Initialize(length, id)) HoldBack(entry);
}

bool TovMailStore::GetSendMailMessage(NuvLUMMessage** out) {
  *out = nullptr;
  if (!outbox_ || !sent_map_) return false;
  OutboxWalk walk = {context_, this, nullptr};
  const HRESULT hr = NuvMapi_EnumerateMails(context_, outbox_, &TovMailStore::GetMailFromOutbox, &walk);
  bool result = false;
  if (FAILED(hr) && !walk.out) {
    // An empty Outbox answers MAPI_E_NOT_FOUND.
    TraceLog(context_, 2, TRACE_NONE, "Error: Failed to get message from MAPI %x\n", static_cast<unsigned>(hr));
  } else if (walk.out) {
    const uint32_t kilobytes = walk.out->GetMessageSize(kNuvLUMCurrentVersion) / 1024;
    if (kilobytes > message_size_limit_kb_) {
      delete walk.out;
      walk.out = nullptr;
      IMessage* mail = nullptr;
      const HRESULT open = NuvMapi_OpenMessage(context_, store_, current_id_, current_length_, &mail);
      if (FAILED(open)) {
        TraceLog(context_, 2, TRACE_NONE, "Error: Failed to get message from MAPI %x\n", static_cast<unsigned>(open));
        if (mail) mail->Release();
        mail = nullptr;
      }
      const int64_t limit = message_size_limit_kb_;
      MoveToDrafts(mail, current_id_, current_length_, kTooLargeTextId, &limit);
      if (mail) mail->Release();
      // Nothing was handed out: no later confirmation may mark this mail.
      ClearCurrentMail();
    } else {
      *out = walk.out;
      result = true;
    }
  }
  TraceLog(context_, 8, TRACE_NONE, "Finished GetSendMailMessage\n");
  return result;
}

int TovMailStore::GetMailFromOutbox(void* user, int, const uint8_t* id, uint32_t length, int) {
  OutboxWalk* walk = static_cast<OutboxWalk*>(user);
  TovMailStore* self = walk->store;
  const void* context = walk->context;
  NuvMailIdEntry entry;
  if (!entry.Initialize(length, id)) return 0;
  TraceLog(context, 9, TRACE_NONE, "GetMailFromOutbox - Entered\n");
  if (self->held_back_.FindById(entry)) return 1;

  uint32_t key = 0;
  NuvMailIdMap::Node* held = self->sent_map_->FindById(entry);
  if (!held) {
    TraceLog(context, 9, TRACE_NONE, "GetMailFromOutbox - Adding new mail\n");
    // Bounded: an id source that keeps repeating itself must not hang the
    // controller's thread. The walk stops; the mail is held back until the
    // next start.
    if (!self->sent_map_->DrawUnusedKey(&key) || !self->sent_map_->Add(entry, key)) {
      TraceLog(context, 2, TRACE_NONE, "Error: GetMailFromOutbox - Failed to add new mail to the sent map\n");
      self->HoldBack(entry);
      return 0;
    }
    // Stored at once: a restart before the next write must find the mail
    // under this id, or the server would get it twice under two ids.
    self->StoreSentMap();
    TraceLog(context, 9, TRACE_NONE, "GetMailFromOutbox - Sucessfully added new mail, id %d\n",
             static_cast<int32_t>(key));
  } else {
    key = held->value.key;
    if (held->value.value.marked) {
      TraceLog(context, 8, TRACE_NONE, "TovController - ignoring mail id %d, has already been sent\n",
               static_cast<int32_t>(key));
      return 1;
    }
    TraceLog(context, 8, TRACE_NONE, "TovController - resending mail id %d\n", static_cast<int32_t>(key));
  }
  const int32_t send_id = static_cast<int32_t>(key);
  TraceLog(context, 9, TRACE_NONE, "TovController - set EmailId to %d\n", send_id);

  IMessage* mail = nullptr;
  if (FAILED(NuvMapi_OpenMessage(context, self->store_, id, length, &mail)) || !mail) {
    if (mail) mail->Release();
    self->HoldBack(entry);
    return 1;  // skipped without a word
  }
  const TovMailClass mail_class = ReadMailClass(context, mail);
  NuvLUMMessage* message = NewMessageForMailClass(mail_class);
  if (!message) {
    TraceLog(context, 2, TRACE_NONE, "Error: Failed to create the send mail LUM Message\n");
    self->HoldBack(entry);
    mail->Release();
    TraceLog(context, 9, TRACE_NONE, "GetMailFromOutbox - Exited\n");
    return 1;
  }
  bool filled;
  if (message->type == SendMail) {
    filled = WriteSendMailLUMMessage(context, mail, send_id, static_cast<NuvLUMEmailMessage*>(message));
  } else {
    if (mail_class == kTovMailMeetingRequest)
      TraceLog(context, 5, TRACE_NONE, "GetMailFromOutbox - Found a meeting request\n");
    NuvLUMMeetingMessage* meeting = static_cast<NuvLUMMeetingMessage*>(message);
    filled = WriteMeetingLUMMessage(context, mail, send_id, self->store_, meeting);
    NuvLUMAppointment& appointment = meeting->appointment;
    if (filled && appointment.nMeetingContextId == -1 && self->owner_map_)
      appointment.nMeetingContextId = self->owner_map_->GetOwnerApptId(appointment.globalID);
  }
  uint8_t* copy = nullptr;
  if (filled) {
    TraceLog(context, 5, TRACE_NONE, "GetMailFromOutbox - Successfully written sendmail LUM message\n");
    message->Log(5);
    if (MAPIAllocateBuffer(length ? length : 1, reinterpret_cast<void**>(&copy)) != S_OK || !copy) {
      filled = false;
      copy = nullptr;
    }
  }
  if (filled) {
    for (uint32_t i = 0; i < length; ++i) copy[i] = id[i];
    self->ClearCurrentMail();
    self->current_id_ = copy;
    self->current_length_ = length;
    self->current_send_id_ = send_id;
    walk->out = message;
  } else {
    delete message;
    // The sent-map entry stays: the mail keeps its id if it comes back.
    self->MoveToDrafts(mail, id, length, kNotPreparedTextId, nullptr);
  }
  mail->Release();
  TraceLog(context, 9, TRACE_NONE, "GetMailFromOutbox - Exited\n");
  return walk->out ? 0 : 1;
}

bool TovMailStore::HandleSentMessage() {
  if (!current_id_) return true;
  NuvMailIdEntry entry;
  if (!entry.Initialize(current_length_, current_id_)) return false;
  const int32_t send_id = current_send_id_;
  ClearCurrentMail();
  NuvMailIdMap::Node* held = sent_map_ ? sent_map_->FindById(entry) : nullptr;
  if (held) {
    TraceLog(context_, 5, TRACE_NONE, "HandleSentMessage - Marking %d sent in sent mail map\n", send_id);
    held->value.value.marked = 1;
  }
  if (sent_map_) StoreSentMap();  // the writer logs its own failure
  return true;
}

bool TovMailStore::HandleSendComplete(int32_t server_mail_id, int message_type) {
  TraceLog(context_, 6, TRACE_NONE, "Tov - handling message %d, id %d\n", message_type, server_mail_id);
  const uint32_t key = static_cast<uint32_t>(server_mail_id);
  switch (message_type) {
    case DeleteMail:
    case DeleteDetected:
    case MarkReadMail:
    case ReadDetected:
    case MarkUnreadMail:
    case UnreadDetected: {
      NuvMailIdEntry* entry = email_map_ ? email_map_->Find(key) : nullptr;
      if (!entry) {
        TraceLog(context_, 2, TRACE_NONE, "Error retrieving email ID from map\n");
        return false;
      }
      if (entry->IsEmpty()) {
        TraceLog(context_, 2, TRACE_NONE, "Received change notification for phantom message\n");
        return false;
      }
      TraceLog(context_, 8, TRACE_NONE, "Retrieved mail id from email map\n");
      break;
    }
    default:
      break;
  }
  switch (message_type) {
    case DeleteMail:
    case DeleteDetected:
      TraceLog(context_, 8, TRACE_NONE, "Deleting mail from map\n");
      if (!email_map_->Remove(key)) {
        TraceLog(context_, 2, TRACE_NONE, "Error: Could not delete entry from map\n");
        return false;
      }
      email_map_->WriteMapFile(email_map_path_);
      return true;
    case MarkReadMail:
    case ReadDetected:
    case MarkUnreadMail:
    case UnreadDetected: {
      const bool read = message_type == MarkReadMail || message_type == ReadDetected;
      TraceLog(context_, 8, TRACE_NONE, read ? "Marking mail in map as read\n" : "Marking mail in map as unread\n");
      if (!email_map_->SetStateByKey(key, read ? 1 : NuvMailIdEntry::kStatePlain)) {
        TraceLog(context_, 2, TRACE_NONE,
                 read ? "Error: Could not set read state on map\n" : "Error: Could not set unread state on map\n");
        return false;
      }
      email_map_->WriteMapFile(email_map_path_);
      return true;
    }
    case MoveMail:
    case MoveDetected:
      return !folders_ || folders_->HandleMoveComplete(context_, server_mail_id);
    case RequestSync:
      return true;
    case OutboxSyncDone:
      owner_->OutboxSyncDone();
      return true;
    case ProvisioningAck:
      // The server took the provisioning: the controller reads its settings
      // again.
      PostMessageW(window_, RegisterWindowMessageW(u"WM_UPDATESETTINGS"), 1, 0);
      return true;
    default:
      TraceLog(context_, 2, TRACE_NONE, "Send complete for message type %d\n", message_type);
      return true;
  }
}

bool TovMailStore::HandleSendAck(const NuvLUMModifyMessage* message) {
  const int32_t send_id = message->id;
  TraceLog(context_, 9, TRACE_NONE, "HandleSendAck - For mail id %d\n", send_id);
  const uint32_t key = static_cast<uint32_t>(send_id);
  NuvMailIdMap::Node* held = sent_map_ ? sent_map_->FindNode(key) : nullptr;
  if (!held) {
    TraceLog(context_, 3, TRACE_NONE,
             "Error: Received send mail ack for message that is not in the sent mail map\n");
    return true;
  }
  TraceLog(context_, 5, TRACE_NONE, "HandleSendAck - Found id %d in sent mail map\n", send_id);
  const NuvMailIdEntry& entry = held->value.value;
  IMessage* mail = nullptr;
  HRESULT hr = NuvMapi_OpenMessage(context_, store_, entry.Data(), entry.Length(), &mail);
  if (FAILED(hr) || !mail) {
    TraceLog(context_, 2, TRACE_NONE, "Failed to open the mail message - error %x\n", static_cast<unsigned>(hr));
  } else if (!ReadSaveSentSetting(context_)) {
    TraceLog(context_, 8, TRACE_NONE, "Deleting mail\n");
    if (FAILED(NuvMapi_PermDeleteMail(context_, store_, mail)))
      TraceLog(context_, 2, TRACE_NONE, "Failed to delete the mail message\n");
    TraceLog(context_, 8, TRACE_NONE, "Deleted mail\n");
  } else {
    TraceLog(context_, 8, TRACE_NONE, "Moving mail to sent items\n");
    hr = NuvMapi_MoveMail(context_, outbox_, sent_items_, mail);
    if (FAILED(hr)) {
      TraceLog(context_, 2, TRACE_NONE, "Failed to move the mail message to sent items - error %x\n",
               static_cast<unsigned>(hr));
    } else {
      TraceLog(context_, 8, TRACE_NONE, "Moved mail to sent items\n");
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      NuvMapi_SetSendTime(context_, mail, now);
    }
  }
  TraceLog(context_, 8, TRACE_NONE, "HandleSendAck - removing mail from sent map\n");
  sent_map_->EraseNode(held);
  const bool stored = StoreSentMap();
  if (mail) mail->Release();
  return stored;
}

bool TovMailStore::ResetSentMap() {
  TraceLog(context_, 9, TRACE_NONE, "ResetSentMap - unmarking sent map\n");
  if (!sent_map_) return false;
  sent_map_->ClearMarks();
  return StoreSentMap();
}

void TovMailStore::QueueOutboxSyncDone() {
  NuvLUMMessage* done = nullptr;
  if (!WriteOutboxSyncDone(&done)) return;
  WriteLUMMessageFile(context_, done, false);
  delete done;
}
