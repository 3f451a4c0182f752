/*
 * Keeps the device's mail store and the server's mails in step: it opens folders and maps, applies
 * what the server sends to Inbox, calendar and folders, and turns changes detected on the device
 * into wire messages. Received messages enter through ProcessLUMMessage, queued device events
 * through ProcessMAPIEvent. Both rely on email_map_, which ties a server mail id to a store entry
 * id and a state. An entry without an entry id is a phantom: a delete (state 3) or read mark that
 * came before its mail. OpenMailStore has to succeed first, as handlers such as HandleDeleteMail
 * use the map without a test.
 */
#include "mail/mail_store.h"

#include <new>

#include "calendar/calendar.h"
#include "calendar/owner_appt_id_map.h"
#include "foundation/mail_id_source.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "foundation/vector.h"
#include "interfaces/pald_host.h"
#include "interfaces/store_owner.h"
#include "mail/box_text.h"
#include "mail/conversion.h"
#include "mail/mapi_helpers.h"
#include "mail/mapi_util.h"
#include "mail/server_folders.h"
#include "messages/appointment_list.h"
#include "messages/message_classes.h"
#include "messages/queue_file.h"
#include "platform/code_page.h"
#include "platform/device_fs.h"
#include "platform/mapi_alloc.h"
#include "platform/registry.h"
#include "platform/shell_box.h"

namespace {

constexpr ULONG kOutboxTag = 0x35E20102;
constexpr ULONG kSentItemsTag = 0x35E40102;
constexpr ULONG kDraftsTag = 0x81040102;
// MAPI_E_NOT_FOUND. It has to be told apart from other failures: ForgetVanishedMails drops a map
// entry on this value alone, and CountSendMail does not log it as an error.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x8004010F);

const WCHAR kEmailMapFile[] = u"Kavro Mail\\TovMap.bin";
const WCHAR kFolderMapFile[] = u"Kavro Mail\\TovFolderMap.bin";
const WCHAR kSentMapFile[] = u"Kavro Mail\\TovSent.bin";
const WCHAR kAppointmentMapFile[] = u"Kavro Mail\\TovApptMap.bin";
const WCHAR kOwnerMapFile[] = u"Kavro Mail\\TovOwnerApptIdMap.bin";
const WCHAR kProductName[] = u"Kavro Mail";

void LogHr(const void* context, const char* format, HRESULT hr) {
  TraceLog(context, 2, TRACE_NONE, format, static_cast<unsigned>(hr));
}

// text with its first "%s" or "%ls" replaced by arg, cut to units - 1.
void FormatOneText(const WCHAR* text, const WCHAR* arg, WCHAR* out, size_t units) {
  FormatBoxText(text, arg, nullptr, out, units);
}

// A map file that exists but did not read whole is kept aside as
// "<name>.bad" before anything can write the map over it: the reader kept
// the records before the damage, the rest stays on the device to look at.
void KeepDamagedMapFile(const void* context, const WCHAR* path, bool read_ok) {
  // The attribute test covers a file that is simply not there, where nothing can be kept aside.
  if (read_ok || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return;
  WCHAR bad[MAX_PATH + 4];
  size_t n = 0;
  for (; path[n] && n < MAX_PATH; ++n) bad[n] = path[n];
  const WCHAR suffix[] = u".bad";
  for (size_t i = 0; i < 5; ++i) bad[n + i] = suffix[i];
  TraceLog(context, 1, TRACE_NONE, "Error: (State map file %ls is damaged, kept as %ls)\n", path, bad);
  // The replace flag lets a second damage overwrite an earlier ".bad", so there is one kept copy
  // per map, the latest.
  if (!MoveFileExW(path, bad, MOVEFILE_REPLACE_EXISTING))
    TraceLog(context, 1, TRACE_NONE, "Error: (Could not keep damaged state map file %ls aside)\n", path);
}

// State of one CountSendMail pass, handed to CountRow through the enumerator's user pointer.
// CountRow gets no object of its own from the enumerator, so store is its way to held_back_ and
// sent_map_.
struct CountContext {
  TovMailStore* store;
  int32_t count;
  bool failed;
};

}  // namespace

// Only stores its arguments; the work that can fail is in OpenMailStore. host, owner and ids are
// borrowed: the destructor does not free them, so they must outlive this object.
TovMailStore::TovMailStore(const void* context, TovPaldHost* host, TovMailStoreOwner* owner, TovPaldMailIdSource* ids,
                           HWND window, uint32_t message_size_limit_kb)
    : context_(context),
      host_(host),
      owner_(owner),
      ids_(ids),
      window_(window),
      message_size_limit_kb_(message_size_limit_kb) {}

// Takes the pointer by reference and clears it, so a second call does nothing and code that tests
// the member, such as IsInboxEmpty, sees that the folder is closed.
void TovMailStore::ReleaseFolder(IMAPIFolder*& folder) {
  if (folder) folder->Release();
  folder = nullptr;
}

TovMailStore::~TovMailStore() {
  if (current_id_) MAPIFreeBuffer(current_id_);
  // The folders were opened from store_, so they are released before NuvMapi_CloseSession is given
  // the session and that store.
  ReleaseFolder(outbox_);
  ReleaseFolder(sent_items_);
  ReleaseFolder(inbox_);
  ReleaseFolder(drafts_);
  if (session_) NuvMapi_CloseSession(context_, session_, store_);
  delete sent_map_;
  delete email_map_;
  delete folder_map_;
  delete appointment_map_;
  delete owner_map_;
  delete updates_;
  delete calendar_;
  delete folders_;
}

// Stops at the first step that fails and returns false; what was opened until then stays in the
// members for the destructor. The order matters: folders need the store, and the calendar and
// folder handlers at the end are built on the maps, which must exist and be read by then.
bool TovMailStore::OpenMailStore() {
  HRESULT hr = NuvMapi_InitialiseSession(context_, &session_, &store_);
  if (FAILED(hr)) {
    LogHr(context_, "Error: (Failed to initialise MAPI Poll %x)\n", hr);
    return false;
  }
  hr = NuvMapi_OpenFolderByProp(context_, store_, kOutboxTag, &outbox_);
  if (FAILED(hr)) {
    LogHr(context_, "Error: (Failed to open the Outbox for polling %x)\n", hr);
    return false;
  }
  hr = NuvMapi_OpenFolderByProp(context_, store_, kSentItemsTag, &sent_items_);
  if (FAILED(hr)) {
    LogHr(context_, "Error: (Failed to open the Sent Items folder %x)\n", hr);
    return false;
  }
  hr = NuvMapi_OpenInbox(context_, store_, &inbox_);
  if (FAILED(hr)) {
    LogHr(context_, "Error: (Failed to open the Inbox folder %x)\n", hr);
    return false;
  }
  hr = NuvMapi_OpenFolderByProp(context_, store_, kDraftsTag, &drafts_);
  if (FAILED(hr)) {
    LogHr(context_, "Error: (Failed to open the Drafts folder %x)\n", hr);
    return false;
  }
  WCHAR owner_path[MAX_PATH];
  if (!GetDataFilePath(email_map_path_, kEmailMapFile) || !GetDataFilePath(folder_map_path_, kFolderMapFile) ||
      !GetDataFilePath(sent_map_path_, kSentMapFile) ||
      !GetDataFilePath(appointment_map_path_, kAppointmentMapFile) || !GetDataFilePath(owner_path, kOwnerMapFile)) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to build the map file paths\n");
    return false;
  }
  // A missing or damaged map file is no failure: the reader logs it and the
  // map keeps what was read.
  sent_map_ = new (std::nothrow) NuvMailIdMap(ids_);
  if (!sent_map_) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to create Sent Email Map\n");
    return false;
  }
  KeepDamagedMapFile(context_, sent_map_path_, sent_map_->ReadMapFile(sent_map_path_));
  email_map_ = new (std::nothrow) NuvMailIdMap(ids_);
  if (!email_map_) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to create Inbox Email Map\n");
    return false;
  }
  KeepDamagedMapFile(context_, email_map_path_, email_map_->ReadMapFile(email_map_path_));
  // AddReceivedMail clears a mail's unfinished mark only after mapping it, so a mark met here can
  // sit on a half-written mail or on a whole one that is already mapped. The email map has to be
  // loaded by now to tell the two apart.
  if (!RemoveUnfinishedMails()) return false;
  folder_map_ = new (std::nothrow) NuvFolderMap(ids_);
  if (!folder_map_) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to create Email Folder Map\n");
    return false;
  }
  KeepDamagedMapFile(context_, folder_map_path_, folder_map_->ReadMapFile(folder_map_path_));
  appointment_map_ = new (std::nothrow) NuvAppointmentMap(ids_);
  if (!appointment_map_) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to create Appointment Map\n");
    return false;
  }
  KeepDamagedMapFile(context_, appointment_map_path_,
                     appointment_map_->ReadMapFile(appointment_map_path_));
  owner_map_ = new (std::nothrow) TovOwnerApptIdMap(owner_path);
  if (!owner_map_) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to create OwnerApptId Map\n");
    return false;
  }
  KeepDamagedMapFile(context_, owner_path, owner_map_->ReadFile());
  updates_ = new (std::nothrow) NuvLUMAppointmentList();
  if (!updates_) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to create Appointment updates list\n");
    return false;
  }
  // These two values stand when the registry key cannot be opened; the reads below pass the same
  // numbers as their defaults, so keep both places equal.
  DWORD delete_old = 1;
  DWORD maximum_age = 14;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellimar\\Quorlin", 0, 0, &key) == ERROR_SUCCESS) {
    delete_old = RegReadDword(key, u"DeleteOldAppointments", 1);
    maximum_age = RegReadDword(key, u"MaximumCalendarAge", 14);
    RegCloseKey(key);
  }
  // The registry value is reduced to a plain switch here: a DeleteOldAppointments of 5 reaches the
  // calendar as 1, and only 0 turns it off.
  calendar_ = new (std::nothrow) TovCalendar(window_, host_, appointment_map_, owner_map_, updates_,
                                             appointment_map_path_, static_cast<int32_t>(maximum_age),
                                             delete_old != 0 ? 1 : 0);
  if (!calendar_) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to create Calendar handler\n");
    return false;
  }
  folders_ = new (std::nothrow)
      NuvTovFolder(folder_map_, email_map_, email_map_path_, folder_map_path_, store_, session_, host_);
  if (!folders_) {
    TraceLog(context_, 1, TRACE_NONE, "Failed to create Folder hierachy\n");
    return false;
  }
  return true;
}

// The setting is not remembered here: a call made before OpenMailStore has created folders_ has no
// effect and must be repeated afterwards.
void TovMailStore::SetFoldersEnabled(bool enabled) {
  if (folders_) folders_->set_enabled(enabled);
}

// Counts an Outbox mail unless it is held back or its entry in the sent map is marked; a mail the
// sent map does not know counts too. With five mails, one held back and one with a marked entry,
// the count ends at 3. Returning 1 goes on to the next row; 0 is for an entry id that could not be
// taken over.
int TovMailStore::CountRow(void* user, int, const uint8_t* id, uint32_t length, int) {
  CountContext* c = static_cast<CountContext*>(user);
  NuvMailIdEntry entry;
  if (!entry.Initialize(length, id)) {
    c->failed = true;
    return 0;
  }
  if (c->store->held_back_.FindById(entry)) return 1;
  NuvMailIdMap::Node* held = c->store->sent_map_->FindById(entry);
  if (!held || !held->value.value.marked) ++c->count;
  return 1;
}

// After an enumeration error the count reached so far is still the result, so the number can be
// lower than what the Outbox holds. Returns 0 while the store is not open.
int32_t TovMailStore::CountSendMail() {
  TraceLog(context_, 9, TRACE_NONE, "CountSendMail - Entered\n");
  if (!outbox_ || !sent_map_) return 0;
  CountContext c = {this, 0, false};
  HRESULT hr = NuvMapi_EnumerateMails(context_, outbox_, CountRow, &c);
  if (FAILED(hr) && hr != kNotFound) LogHr(context_, "Error: (Failed to get folder count %x)\n", hr);
  return c.count;
}

// Asked before every received message: one row tells, where a count would
// read the whole Inbox each time.
bool TovMailStore::IsInboxEmpty() {
  // Every failure answers false, "not empty". A true answer makes ProcessLUMMessage run
  // ForgetVanishedMails, which opens every mapped mail in turn, so it is given only when the query
  // really returned zero rows.
  if (!inbox_) return false;
  IMAPITable* table = nullptr;
  SRowSet* rows = nullptr;
  HRESULT hr = inbox_->GetContentsTable(0, &table);
  if (SUCCEEDED(hr)) hr = table->QueryRows(1, 0, &rows);
  const bool empty = SUCCEEDED(hr) && rows && rows->cRows == 0;
  // A query that succeeds but delivers no row set proves nothing about the Inbox; it is turned
  // into a failure so that it is logged and answered with false.
  if (SUCCEEDED(hr) && !rows) hr = E_FAIL;
  FreeProws(rows);
  if (table) table->Release();
  if (FAILED(hr)) {
    LogHr(context_, "Error: (Failed to get folder count %x)\n", hr);
    return false;
  }
  return empty;
}

void TovMailStore::ClearInbox() {
  if (!store_ || !email_map_) return;
  // The string belongs to this function, which frees it with delete[] once it has been copied into
  // text. FormatOneText cuts the result to 1023 characters.
  WCHAR* question = host_->LoadResourceString(kClearInboxQuestionId);
  WCHAR text[1024];
  FormatOneText(question ? question : u"", kProductName, text, sizeof text / sizeof text[0]);
  delete[] question;
  if (host_->ShowMessageBox(text, kClearInboxBoxFlags) != IDYES) return;
  IMAPIFolder* inbox = nullptr;
  HRESULT hr = NuvMapi_OpenInbox(context_, store_, &inbox);
  if (FAILED(hr)) {
    LogHr(context_, "Error: (Failed to get Inbox folder %x)\n", hr);
    return;
  }
  // With no entry marked, ExportUnmarked delivers the key of every entry. Marks left from an
  // earlier pass would keep their mails out of the removal.
  email_map_->ClearMarks();
  NuvU32Vector keys;
  email_map_->ExportUnmarked(keys);
  for (int32_t i = 0; i < keys.Count(); ++i) {
    NuvMailIdMap::Node* n = email_map_->FindNode(keys[i]);
    // Phantoms have no mail to remove; failures leave the mail for the user.
    if (n && !n->value.value.IsEmpty())
      NuvMapi_RemoveMessage(context_, inbox, n->value.value.Data(), n->value.value.Length());
  }
  inbox->Release();
  // The map is emptied whatever the removals returned. A mail that could not be removed therefore
  // stays in the Inbox without being known to the map.
  ResetEmailMap();
}

// The map in memory is empty even when the write fails; false then speaks of the file alone.
bool TovMailStore::ResetEmailMap() {
  if (!email_map_) return false;
  email_map_->RemoveAll();
  return email_map_->WriteMapFile(email_map_path_);
}

// Writes the whole map, so callers finish all their changes first and call this once. It does not
// test email_map_; for the handlers of received messages ProcessLUMMessage has done that.
bool TovMailStore::StoreEmailMap() {
  if (email_map_->WriteMapFile(email_map_path_)) return true;
  TraceLog(context_, 6, TRACE_NONE, "Error: Could not store email map\n");
  return false;
}

// The user may have emptied the Inbox; the server is still owed the deletes
// and read marks of phantoms, and mails moved to Deleted Items still have a
// DeleteDetected queued: only entries whose mail is gone for good go.
bool TovMailStore::ForgetVanishedMails() {
  bool removed = false;
  NuvMailIdMap::Node* n = email_map_->Head();
  while (n) {
    // Fetched before the entry is looked at, because EraseNode below ends n and with it the way to
    // its successor.
    NuvMailIdMap::Node* next = email_map_->Next(n);
    const NuvMailIdEntry& entry = n->value.value;
    if (!entry.IsEmpty()) {
      IMessage* m = nullptr;
      HRESULT hr = NuvMapi_OpenMessage(context_, store_, entry.Data(), entry.Length(), &m);
      if (m) m->Release();
      // Only "not found" proves that the mail is gone. After another error it may still exist, and
      // without its entry a repeated delivery would no longer be recognised as a duplicate.
      if (hr == kNotFound) {
        email_map_->EraseNode(n);
        removed = true;
      }
    }
    n = next;
  }
  // With nothing removed the file is already right, so an Inbox that simply stays empty costs no
  // write per message.
  return !removed || email_map_->WriteMapFile(email_map_path_);
}

// Applies one received message: calendar types first, then folder types, then the switch. The
// message stays the caller's to free, except when the calendar takes it; *message is null then.
// *new_mail is cleared here, so a handler has to set it only when a mail was really added.
bool TovMailStore::ProcessLUMMessage(NuvLUMMessage** message, bool docked, bool* new_mail) {
  if (!message || !*message || !new_mail || !email_map_) return false;
  bool result = true;
  if (IsInboxEmpty() && !ForgetVanishedMails()) {
    TraceLog(context_, 5, TRACE_NONE, "Error resetting email map after Clear All\n");
    result = false;
  }
  TraceLog(context_, 6, TRACE_NONE, "Processing LUM Message\n");
  *new_mail = false;
  NuvLUMMessage* m = *message;
  if (TovCalendar::IsCalendarMessage(m->type)) {
    // Worked out before the handler runs, since a taken message belongs to the calendar afterwards
    // and m must not be read again. Without a calendar nothing is taken and the caller keeps the
    // message.
    const bool taken = TovCalendar::TakesMessage(m->type);
    if (calendar_) {
      calendar_->HandleLUMMessage(m);
      if (taken) *message = nullptr;
    }
    return result;
  }
  if (NuvTovFolder::IsFolderMessage(m->type)) {
    if (folders_) folders_->HandleFolderMessage(context_, m, nullptr);
    return result;
  }
  switch (m->type) {
    case NuvLUMMessageType::NewMail:
      return AddMailToInbox(static_cast<NuvLUMEmailMessage*>(m), new_mail);
    case NuvLUMMessageType::NewMeetingRequest:
    case NuvLUMMessageType::MeetingResponse:
    case NuvLUMMessageType::MeetingCancel:
      return AddMeetingRequestToInbox(static_cast<NuvLUMMeetingMessage*>(m), new_mail);
    case NuvLUMMessageType::DeleteMail:
      return HandleDeleteMail(static_cast<NuvLUMModifyMessage*>(m));
    case NuvLUMMessageType::MarkReadMail:
    case NuvLUMMessageType::MarkUnreadMail:
      return HandleReadFlag(static_cast<NuvLUMModifyMessage*>(m));
    case NuvLUMMessageType::AttResponse:
      return ProcessAttResponse(static_cast<NuvLUMEmailMessage*>(m));
    case NuvLUMMessageType::UserSetting:
      return owner_->StoreUserSettings(static_cast<NuvLUMPropertiesMessage*>(m));
    case NuvLUMMessageType::RequestSync:
      // Comes back through the queue as the BeginSync.
      return WriteLUMMessageFile(context_, m, false);
    case NuvLUMMessageType::SendAck: {
      // Handled before the Outbox is looked at, so that the mail just acknowledged is already
      // accounted for. The outcome is kept aside because a failed acknowledgement must not stop
      // the docked check from queueing OutboxSyncDone.
      const bool acked = HandleSendAck(static_cast<NuvLUMModifyMessage*>(m));
      if (docked && IsOutboxEmpty()) {
        TraceLog(context_, 7, TRACE_NONE, "ProcessLUMMessage: Informing ORV Outbox is now empty\n");
        QueueOutboxSyncDone();
      }
      return acked;
    }
    case NuvLUMMessageType::SetEncryptionKey:
      ResetSentMap();
      if (docked && IsOutboxEmpty()) QueueOutboxSyncDone();
      return result;
    case NuvLUMMessageType::DisplayMessage:
      ShowServerText(static_cast<NuvLUMArrayMessage*>(m));
      return result;
    case NuvLUMMessageType::InboxSyncDone:
      owner_->InboxSyncDone();
      return result;
    case NuvLUMMessageType::CalendarSyncDone:
      return WriteLUMMessageFile(context_, m, true);
    case NuvLUMMessageType::Provisioning:
      // ProvisioningAck goes out only once the settings are stored; when storing them fails, the
      // message ends here without one.
      if (owner_->StoreUserSettings(static_cast<NuvLUMPropertiesMessage*>(m)))
        owner_->SendClientCapabilities(NuvLUMMessageType::ProvisioningAck);
      return result;
    default:
      TraceLog(context_, 2, TRACE_NONE, "Error: Invalid LUM Message received\n");
      return false;
  }
}

// Decides from the map whether an arriving mail is dropped (true) and, if not, how it is stored.
// An unknown id takes the read flag of the message. An entry with an entry id means the mail is
// already here. A phantom with another state than 3 overrides the flag: a mail sent as unread
// whose phantom has state 1 gives false with *read true.
bool TovMailStore::IsDuplicateMail(int32_t mail_id, uint32_t flags, bool* read) {
  *read = (flags & NuvLUMEmailMessage::kFlagRead) != 0;
  const uint32_t key = static_cast<uint32_t>(mail_id);
  NuvMailIdEntry* entry = email_map_->Find(key);
  if (!entry) return false;
  if (!entry->IsEmpty()) {
    TraceLog(context_, 2, TRACE_NONE, "Tov - Duplicate mail found with id %d\n", mail_id);
    return true;
  }
  if (entry->state == 3) {
    // Deleted on the server before it reached us. The phantom stays until
    // the next sync purges it: a stop before this mail's acknowledgement
    // makes the server send it again, and it must be dropped again.
    return true;
  }
  *read = entry->state == 1;
  return false;
}

// Adds one received mail in steps that can be broken off: create, mark unfinished, write the
// content, map it, store the map, clear the mark. A stop before the last step leaves the mark, by
// which the next opening finds the mail. On failure the mail is removed again, so the server's
// repetition starts from nothing. The writer is a parameter so that different kinds of message
// share these steps.
bool TovMailStore::AddReceivedMail(int32_t mail_id, uint32_t flags, const ReceivedMailTexts& texts,
                                   ReceivedMailWriter write, const void* message, bool* new_mail) {
  TraceLog(context_, 9, TRACE_NONE, texts.enter);
  bool read = false;
  // True tells the caller that the message is dealt with, although no mail was added; *new_mail
  // stays as it was.
  if (IsDuplicateMail(mail_id, flags, &read)) return true;
  IMessage* mail = nullptr;
  // Goes in with the read state, and NuvMapi_CreateMessage adds the entry id. The same object is
  // mapped later and, on failure, names the mail to remove.
  NuvMailIdEntry entry(read ? 1 : NuvMailIdEntry::kStatePlain);
  HRESULT hr = NuvMapi_CreateMessage(context_, inbox_, &mail, entry);
  if (FAILED(hr)) {
    TraceLog(context_, 2, TRACE_NONE, "Error: Failed to create the mail %x\n", static_cast<unsigned>(hr));
    // A mail made but whose entry id could not be read has no class yet:
    // the sweep takes it out, so that the repetition leaves one mail.
    SweepUnfinishedMails();
    return false;
  }
  // Set before any content is written, so that a mail cut off by a stop can be recognised. If it
  // cannot be set, the writer does not run at all and the mail is removed below.
  bool ok = SetUnfinished(mail, true);
  if (!ok) TraceLog(context_, 2, TRACE_NONE, "Error: (Could not mark the new mail unfinished)\n");
  ok = ok && (this->*write)(mail, read, message);
  if (ok) {
    TraceLog(context_, 6, TRACE_NONE, texts.added);
    const uint32_t key = static_cast<uint32_t>(mail_id);
    // A waiting phantom (a read mark) is put back when the entry fails, so
    // that the server's repetition still finds it.
    const NuvMailIdEntry* phantom = email_map_->Find(key);
    const bool had_phantom = phantom != nullptr;
    // Copied out because Remove ends the entry that phantom points to. Say mail 12 waits with
    // state 1 and StoreEmailMap fails: the new entry is taken out and a phantom with state 1 goes
    // back in, so the repeated mail still arrives as read.
    const uint32_t phantom_state = phantom ? phantom->state : 0;
    email_map_->Remove(key);
    ok = email_map_->Add(entry, key);
    if (!ok) TraceLog(context_, texts.map_failure_level, TRACE_NONE, "Error: Failed to add new email mapping\n");
    if (ok && !StoreEmailMap()) {
      email_map_->Remove(key);
      ok = false;
    }
    if (!ok && had_phantom) {
      NuvMailIdEntry restored(phantom_state);
      if (!email_map_->Add(restored, key))
        TraceLog(context_, 3, TRACE_NONE, "Error: (Could not keep the read mark of mail %d)\n", mail_id);
    }
    if (ok) TraceLog(context_, texts.mapped_level, TRACE_NONE, texts.mapped, mail_id);
    // Mapped, the mail is whole; a mark left by a failure here goes at the
    // next opening.
    if (ok && !SetUnfinished(mail, false))
      TraceLog(context_, 3, TRACE_NONE, "Error: (Could not clear the unfinished mail mark)\n");
  }
  mail->Release();
  // Neither the mail nor a map entry pointing to it may remain after a failure: a leftover entry
  // would make IsDuplicateMail drop the repetition, and a leftover mail would be there twice after
  // it.
  if (!ok) NuvMapi_RemoveMessage(context_, inbox_, entry.Data(), entry.Length());
  if (ok) *new_mail = true;
  TraceLog(context_, 9, TRACE_NONE, texts.exit);
  return ok;
}

// These texts are passed to TraceLog as formats. Only the last one is given an argument, the mail
// id, so the others must not contain a percent placeholder.
const TovMailStore::ReceivedMailTexts TovMailStore::kMailTexts = {
    "AddMailToInbox - Enter\n", "AddMailToInbox - Exit\n", "Successfully added mail to Inbox\n", 3, 5,
    "Successfully added new mail %d to email map\n"};

// A ReceivedMailWriter for AddReceivedMail. The pointer comes through void, so it must be the very
// NuvLUMEmailMessage pointer that AddMailToInbox passes; another message type needs its own writer
// with its own cast.
bool TovMailStore::WriteNewMail(IMessage* mail, bool read, const void* message) {
  return WriteMapiMailFromRecord(context_, mail, static_cast<const NuvLUMEmailMessage*>(message)->email, read);
}

bool TovMailStore::AddMailToInbox(NuvLUMEmailMessage* message, bool* new_mail) {
  return AddReceivedMail(message->mailId, message->flags, kMailTexts, &TovMailStore::WriteNewMail, message, new_mail);
}

// Three cases: an unknown id leaves a phantom, a waiting phantom becomes a delete, and a stored
// mail is deleted for good. Example: a delete for mail 57 that is not here yet adds a phantom with
// state 3 under key 57; when mail 57 arrives, IsDuplicateMail finds it and the mail is dropped.
bool TovMailStore::HandleDeleteMail(NuvLUMModifyMessage* message) {
  TraceLog(context_, 6, TRACE_NONE, "Processing Delete Mail message\n");
  const uint32_t key = static_cast<uint32_t>(message->id);
  NuvMailIdEntry* entry = email_map_->Find(key);
  TraceLog(context_, 5, TRACE_NONE, "HandleDeleteMail - Deleting mail id: %d\n", message->id);
  if (!entry) {
    TraceLog(context_, 2, TRACE_NONE, "Storing phantom delete for mail %d that is not yet in map\n", message->id);
    NuvMailIdEntry phantom(3);
    return email_map_->Add(phantom, key) && StoreEmailMap();
  }
  bool result = true;
  if (entry->IsEmpty()) {
    // A delete outranks a read mark that was waiting for the same mail, whatever its state was.
    entry->state = 3;
  } else {
    IMessage* mail = nullptr;
    HRESULT hr = NuvMapi_OpenMessage(context_, store_, entry->Data(), entry->Length(), &mail);
    if (hr == kNotFound) {
      TraceLog(context_, 2, TRACE_NONE, "Warning: Mail no longer in inbox, deleting only from map\n");
    } else if (FAILED(hr)) {
      TraceLog(context_, 2, TRACE_NONE, "Warning: Failed to open mail in Inbox, err (%x)\n", static_cast<unsigned>(hr));
      result = false;
    } else if (FAILED(NuvMapi_PermDeleteMail(context_, store_, mail))) {
      TraceLog(context_, 2, TRACE_NONE, "Warning: Failed to delete mail from Inbox\n");
      result = false;
    }
    if (mail) mail->Release();
    // The entry goes even if the mail could not be opened or deleted; such a failure shows only in
    // the result.
    email_map_->Remove(key);
  }
  return StoreEmailMap() && result;
}

bool TovMailStore::HandleReadFlag(NuvLUMModifyMessage* message) {
  const bool mark_read = message->type == NuvLUMMessageType::MarkReadMail;
  const uint32_t state = mark_read ? 1 : NuvMailIdEntry::kStatePlain;
  const uint32_t key = static_cast<uint32_t>(message->id);
  NuvMailIdEntry* entry = email_map_->Find(key);
  if (!entry) {
    TraceLog(context_, 2, TRACE_NONE, "Storing phantom read/unread for mail %d that is not yet in map\n", message->id);
    // Written at once: the mark is acknowledged, and a stop before the next
    // write of the map would lose it.
    NuvMailIdEntry phantom(state);
    return email_map_->Add(phantom, key) && StoreEmailMap();
  }
  bool result = true;
  if (entry->IsEmpty()) {
    // A phantom delete stays a delete: a read mark that comes after it must not let the mail in
    // when it arrives.
    if (entry->state != 3) entry->state = state;
  } else {
    IMessage* mail = nullptr;
    HRESULT hr = NuvMapi_OpenMessage(context_, store_, entry->Data(), entry->Length(), &mail);
    // Leaves before the state is changed, so the map goes on describing the flag the mail was last
    // known to have.
    if (FAILED(hr)) {
      TraceLog(context_, 2, TRACE_NONE, "Error: Failed to open the mail\n");
      return false;
    }
    // The map takes the state here so that a ReadDetected or UnreadDetected queued because of this
    // very change finds it equal in ProcessMailEvent and is not sent back to the server.
    entry->state = state;
    result = SUCCEEDED(NuvMapi_SetReadFlag(context_, mail, mark_read ? 0 : CLEAR_READ_FLAG));
    TraceLog(context_, 6, TRACE_NONE, "Updated read flag\n");
    mail->Release();
  }
  return StoreEmailMap() && result;
}

void TovMailStore::ShowServerText(const NuvLUMArrayMessage* message) {
  // Each input byte gives at most one character, so kServerTextBytes + 1 units hold any text with
  // its terminator. Longer texts are cut there, and a zero byte ends the text early.
  WCHAR text[kServerTextBytes + 1];
  size_t n = 0;
  const uint32_t bytes = message->data.size() < kServerTextBytes ? message->data.size() : kServerTextBytes;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(message->data.data());
  // Byte by byte, so that a byte the code page lacks costs only itself.
  for (uint32_t i = 0; i < bytes && data[i]; ++i) {
    WCHAR c;
    if (DeviceByteToChar(data[i], &c)) text[n++] = c;
  }
  text[n] = 0;
  host_->ShowMessageBox(text, MB_ICONINFORMATION);
}

namespace {

// The keys of marked-free entries of map into vector (list order).
template <typename MAP>
bool ExportKeys(const MAP& map, NuvIntVector& vector) {
  NuvU32Vector keys;
  if (!map.ExportUnmarked(keys) || !vector.SetSize(keys.Count())) return false;
  // Undoes the cast made when the mail was mapped: server id -2 is kept under key 4294967294 and
  // comes back as -2.
  for (int32_t i = 0; i < keys.Count(); ++i) vector[i] = static_cast<int32_t>(keys[i]);
  return true;
}

// The types that ProcessMAPIEvent passes to ProcessMailEvent. Keep it in step with the switch
// there: a type added only here ends in its default branch, logged and not sent.
bool IsMailEvent(int type) {
  return type == NuvLUMMessageType::ReadDetected || type == NuvLUMMessageType::DeleteDetected ||
         type == NuvLUMMessageType::UnreadDetected || type == NuvLUMMessageType::AttRequestDetected;
}

// The caller owns the result; null means out of memory and has been logged.
NuvLUMModifyMessage* NewModify(const void* context, int type, int32_t id) {
  NuvLUMModifyMessage* m = new (std::nothrow) NuvLUMModifyMessage(type, kNuvLUMCurrentVersion);
  if (!m) {
    TraceLog(context, 2, TRACE_NONE, "Error: Failed to create new LUM Message\n");
    return nullptr;
  }
  m->id = id;
  return m;
}

// Bytes of text in UTF-8 (a lone surrogate as three).
int64_t Utf8Length(const WCHAR* text) {
  // Worked example: "a" (1), U+00E9 (2), U+20AC (3) and the pair D83D DE00 (4) make 10. Null
  // counts as 0. Looking at text[i + 1] stays inside the text, since the character before it was
  // not the terminator.
  int64_t n = 0;
  for (size_t i = 0; text && text[i]; ++i) {
    const WCHAR c = text[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      n += 4;
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

// Status bits by which a mail asks for its missing rest. ProcessAttRequest heeds the first for a
// mail with attachments and the second for one without.
constexpr ULONG kStatusWantsRestWithAttachments = 0x200000;
constexpr ULONG kStatusWantsRest = 0x1000;

}  // namespace

// Compares what the mail's status asks for with what the map says was already requested. Newly
// wanted: an AttRequest in *out and the request noted. No longer wanted: only the note is cleared.
// No difference: nothing happens, so repeated events for one mail do not repeat the request.
bool TovMailStore::ProcessAttRequest(int32_t server_mail_id, const NuvMailIdEntry& id, NuvLUMMessage** out) {
  TraceLog(context_, 8, TRACE_NONE, "Processing AttRequest message from Inbox\n");
  IMessage* mail = nullptr;
  if (FAILED(NuvMapi_OpenMessage(context_, store_, id.Data(), id.Length(), &mail))) {
    TraceLog(context_, 2, TRACE_NONE, "Error: Failed to open the message\n");
    return false;
  }
  // SPropTagArray is declared with room for a single tag; this struct has the same layout with
  // three and is cast for GetProps. The values come back in the order of the tags, which the
  // indexes below depend on.
  struct {
    ULONG cValues;
    ULONG aulPropTag[3];
  } tags = {3, {PR_TRUNCATED_SIZE_FIXED, PR_HASATTACH, PR_MSG_STATUS}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  HRESULT hr = mail->GetProps(reinterpret_cast<SPropTagArray*>(&tags), 0, &count, &values);
  if (FAILED(hr) || !values || count < 3) {
    TraceLog(context_, 2, TRACE_NONE, "Error: Failed to read the message properties\n");
    if (values) MAPIFreeBuffer(values);
    mail->Release();
    return false;
  }
  bool has_attachments = false;
  // A property the mail lacks does not fail GetProps; its value comes back with an error type in
  // the tag. The tag is therefore compared before the value is read, here and for the status, and
  // a lacking property counts as false or 0.
  if (values[1].ulPropTag == PR_HASATTACH) {
    TraceLog(context_, 8, TRACE_NONE, "ProcessAttRequest - mail has an attachment\n");
    has_attachments = values[1].Value.b != 0;
  }
  const ULONG status = values[2].ulPropTag == PR_MSG_STATUS ? static_cast<ULONG>(values[2].Value.l) : 0;
  MAPIFreeBuffer(values);
  const bool with = (status & kStatusWantsRestWithAttachments) != 0;
  const bool without = (status & kStatusWantsRest) != 0;
  // Only the bit that fits the mail counts: status 0x1000 on a mail with attachments is no
  // request, while 0x200000 is.
  const bool wanted = has_attachments ? with : without;
  const bool requested = email_map_->IsDownloadRequested(id);
  bool result = true;
  if (wanted && !requested) {
    TraceLog(context_, 8, TRACE_NONE, "ProcessAttRequest - set download\n");
    TraceLog(context_, 8, TRACE_NONE, "ProcessAttRequest - Creating request download message\n");
    email_map_->SetDownloadRequested(id, true);
    WCHAR* body = nullptr;
    ULONG bytes = 0;
    NuvLUMEmailMessage* request = nullptr;
    if (FAILED(NuvMapi_GetBody(context_, mail, &body, &bytes))) {
      TraceLog(context_, 2, TRACE_NONE, "Error: Failed to read the message body\n");
      result = false;
    } else {
      TraceLog(context_, 6, TRACE_NONE, "User has requested to mark a message for download\n");
      request = new (std::nothrow) NuvLUMEmailMessage(NuvLUMMessageType::AttRequest, kNuvLUMCurrentVersion);
      if (!request) {
        TraceLog(context_, 2, TRACE_NONE, "Error: Failed to create new LUM Message\n");
        result = false;
      } else {
        request->mailId = server_mail_id;
        // The request carries twice the UTF-8 length of the body already held: "Hello" is 5 bytes
        // and gives 10, no body gives 0. The sum is kept in 64 bits, so doubling cannot wrap
        // before the limit is applied.
        const int64_t size = 2 * Utf8Length(body);
        request->email.bodySize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
        *out = request;
      }
    }
    if (body) MAPIFreeBuffer(body);
    if (!result) {
      TraceLog(context_, 3, TRACE_NONE, "ProcessAttRequest - failed, clearing download\n");
      // Takes back the note made above. Left in place, it would make the next event for this mail
      // look already requested, and no AttRequest would be built.
      email_map_->SetDownloadRequested(id, false);
    }
  } else if (!wanted && requested) {
    TraceLog(context_, 8, TRACE_NONE, "ProcessAttRequest - cancel download, %d %d %d\n", with ? 1 : 0,
             without ? 1 : 0, requested ? 1 : 0);
    // Nothing is sent for a cancellation. An AttResponse already under way is still applied, as
    // ProcessAttResponse does not look at this note.
    email_map_->SetDownloadRequested(id, false);
  }
  mail->Release();
  return result;
}

bool TovMailStore::BeginSync(NuvLUMMessage** out) {
  *out = nullptr;
  host_->AddLogLineById(30125);
  // Phantoms are dropped at the start of a sync: the entries without an entry id are marked and
  // removed. Marks are scratch state shared by every pass over the map, so each pass clears them
  // before it relies on them.
  email_map_->ClearMarks();
  email_map_->MarkEmptyIds();
  email_map_->RemoveMarked();
  StoreEmailMap();  // the sync goes on
  NuvLUMSyncMessage* m = new (std::nothrow) NuvLUMSyncMessage(NuvLUMMessageType::BeginSync, kNuvLUMCurrentVersion);
  if (!m) {
    TraceLog(context_, 2, TRACE_NONE, "Error: Failed to create the BeginSync LUM Message\n");
    return false;
  }
  // The lists are told apart by marks alone. Unmarked, the whole map goes into first; after
  // MarkNonPlain only the plain entries go into second. With mail 10 in state 1 and mail 11 plain,
  // first holds 10 and 11 and second holds 11. third holds all folder keys.
  email_map_->ClearMarks();
  bool ok = ExportKeys(*email_map_, m->first);
  email_map_->MarkNonPlain();
  ok = ok && ExportKeys(*email_map_, m->second);
  email_map_->ClearMarks();
  folder_map_->ClearMarks();
  ok = ok && ExportKeys(*folder_map_, m->third);
  if (!ok) {
    delete m;
    return false;
  }
  TraceLog(context_, 9, TRACE_NONE, "BeginSync: Total of %d folders\n", m->third.Count());
  *out = m;
  return true;
}

bool TovMailStore::WriteOutboxSyncDone(NuvLUMMessage** out) {
  *out = new (std::nothrow) NuvLUMMessage(NuvLUMMessageType::OutboxSyncDone, kNuvLUMCurrentVersion);
  if (*out) return true;
  TraceLog(context_, 2, TRACE_NONE, "Error: Failed to create the OutboxSyncDone LUM Message\n");
  return false;
}

// A control message of the Inbox transport about one Inbox mail, named by
// its entry id in string 0.
bool TovMailStore::ProcessMailEvent(NuvLUMMessage* queued, int32_t* server_mail_id, NuvLUMMessage** out) {
  const NuvLUMMultiArrayMessage* event = static_cast<NuvLUMMultiArrayMessage*>(queued);
  NuvMailIdEntry id;
  if (event->items.Count() > 0 && event->items[0].size() > 0 &&
      !id.Initialize(event->items[0].size(), event->items[0].data()))
    return false;
  // An event without an id, or for a mail the map does not know, is logged and dropped: the result
  // is true with *out null, as there is no server id to send it under.
  NuvMailIdMap::Node* n = id.IsEmpty() ? nullptr : email_map_->FindById(id);
  if (!n) {
    TraceLog(context_, 2, TRACE_NONE,
             "Error: Attempting to send a %s message for an email which doesn't exist in the map.\n",
             queued->GetTypeName());
    return true;
  }
  *server_mail_id = static_cast<int32_t>(n->value.key);
  TraceLog(context_, 5, TRACE_NONE, "ProcessMAPIEvent - Found email id: %d\n", *server_mail_id);
  switch (queued->type) {
    case NuvLUMMessageType::DeleteDetected:
      *out = NewModify(context_, NuvLUMMessageType::DeleteMail, *server_mail_id);
      return *out != nullptr;
    case NuvLUMMessageType::ReadDetected:
    case NuvLUMMessageType::UnreadDetected: {
      const bool read = queued->type == NuvLUMMessageType::ReadDetected;
      // The map takes the new state when the send completes.
      if (n->value.value.state == (read ? 1u : NuvMailIdEntry::kStatePlain)) return true;
      *out = NewModify(context_, read ? NuvLUMMessageType::MarkReadMail : NuvLUMMessageType::MarkUnreadMail,
                       *server_mail_id);
      return *out != nullptr;
    }
    case NuvLUMMessageType::AttRequestDetected:
      return ProcessAttRequest(*server_mail_id, id, out);
    default:
      TraceLog(context_, 2, TRACE_NONE, "Error: Attempting to send unknown message type %d\n", queued->type);
      return true;
  }
}

// Takes over queued: it is either handed on as *out or deleted before the return, also on failure,
// so the caller must not use it again. True with *out null means that the event is done and
// nothing has to be sent.
bool TovMailStore::ProcessMAPIEvent(NuvLUMMessage* queued, int32_t* server_mail_id, NuvLUMMessage** out) {
  *out = nullptr;
  *server_mail_id = 0;
  if (!queued) return false;
  bool result = true;
  switch (queued->type) {
    case NuvLUMMessageType::NewFolder:
    case NuvLUMMessageType::DeleteFolder:
    case NuvLUMMessageType::MoveDetected:
      if (folders_) folders_->HandleFolderMessage(context_, queued, out);
      // The move's completion finds its mail by this id.
      if (*out && (*out)->type == NuvLUMMessageType::MoveMail)
        *server_mail_id = static_cast<NuvLUMMoveMessage*>(*out)->mailId;
      break;
    case NuvLUMMessageType::ApptChangeDetected:
      result = calendar_ && calendar_->HandleDeferredEvent(queued, out) != 0;
      break;
    // These are sent just as they were queued. *out is then the same object, which keeps it from
    // being deleted at the end.
    case NuvLUMMessageType::UserSetting:
    case NuvLUMMessageType::NewAppointment:
    case NuvLUMMessageType::DeleteAppointment:
    case NuvLUMMessageType::UpdateAppointment:
    case NuvLUMMessageType::AppointmentChangeAck:
    case NuvLUMMessageType::BeginCalendarSync:
    case NuvLUMMessageType::ProvisioningAck:
    case NuvLUMMessageType::AppointmentDeleteAck:
    case NuvLUMMessageType::SendCalendarUpdates:
      *out = queued;
      break;
    case NuvLUMMessageType::RequestSync:
      result = BeginSync(out);
      break;
    case NuvLUMMessageType::OutboxSyncDone:
      result = WriteOutboxSyncDone(out);
      break;
    case NuvLUMMessageType::CalendarSyncDone:
      owner_->CalendarSyncDone();
      break;
    default:
      if (IsMailEvent(queued->type)) {
        result = ProcessMailEvent(queued, server_mail_id, out);
      } else {
        TraceLog(context_, 2, TRACE_NONE, "Error: Attempting to send unknown message type %d\n", queued->type);
      }
      break;
  }
  if (*out && calendar_) calendar_->CountSentMessage(**out);
  // Compared by pointer, since *out can be queued itself. A separate answer, or none, leaves the
  // queued message without a further use.
  if (queued != *out) delete queued;
  return result;
}

// Completes a mail that was stored cut short: joins the rest to the body, fills in the
// attachments, then clears the status and sets the mail unread. A mail no longer in the map is
// ignored with true, as a repetition would find it no better.
bool TovMailStore::ProcessAttResponse(NuvLUMEmailMessage* message) {
  TraceLog(context_, 6, TRACE_NONE, "Processing AttResponse\n");
  NuvMailIdEntry* entry = email_map_->Find(static_cast<uint32_t>(message->mailId));
  if (!entry || entry->IsEmpty()) {
    TraceLog(context_, 6, TRACE_NONE, "Ignoring mail that is not in Email ID map\n");
    return true;
  }
  IMessage* mail = nullptr;
  if (FAILED(NuvMapi_OpenMessage(context_, store_, entry->Data(), entry->Length(), &mail))) {
    TraceLog(context_, 2, TRACE_NONE, "Error: Failed to open the mail to add remainder of message\n");
    return false;
  }
  WCHAR* held = nullptr;  // null also for an empty body and its marker
  ULONG held_bytes = 0;
  if (FAILED(NuvMapi_GetBody(context_, mail, &held, &held_bytes))) {
    TraceLog(context_, 3, TRACE_NONE, "Error retrieving message body\n");
    mail->Release();
    return false;
  }
  bool result = true;
  const NuvCharVector& data = message->email.body;
  if (data.size() > 0) {
    WCHAR* rest = nullptr;
    result = SUCCEEDED(MapiStringFromUtf8(data.data(), WireTextBytes(data.data(), data.size()), &rest));
    // The search ends at held_bytes as well as at a zero, so the body need not be terminated.
    // BodyBeforeRest can then change the length, which decides where the new rest is joined.
    size_t held_units = 0;
    while (held && held_units < held_bytes / sizeof(WCHAR) && held[held_units]) ++held_units;
    // A rest sent again replaces the first one.
    if (result && !BodyBeforeRest(mail, &held_units)) result = false;
    size_t rest_units = 0;
    while (rest && rest[rest_units]) ++rest_units;
    WCHAR* joined = result ? new (std::nothrow) WCHAR[held_units + rest_units + 1] : nullptr;
    if (result && !joined) {
      TraceLog(context_, 3, TRACE_NONE, "Error allocating memory for message body\n");
      result = false;
    }
    if (joined) {
      for (size_t i = 0; i < held_units; ++i) joined[i] = held[i];
      for (size_t i = 0; i < rest_units; ++i) joined[held_units + i] = rest[i];
      // Held "Hello" (5) and rest " world" (6) make 11 units; with the terminator that is 12, so
      // 24 bytes go to NuvMapi_SetBody.
      const size_t units = held_units + rest_units;
      joined[units] = 0;
      const int bytes = static_cast<int>((units + 1) * sizeof(WCHAR));
      TraceLog(context_, 6, TRACE_NONE, "Appending the rest of the message body, size %d\n", bytes);
      result = SUCCEEDED(NuvMapi_SetBody(context_, mail, joined, bytes));
      delete[] joined;
    }
    if (rest) MAPIFreeBuffer(rest);
  }
  if (result && message->email.attachments.Count() > 0)
    result = TovTransprt_ReplaceMapiAttachmentTable(context_, mail, message->email.attachments);
  if (result) {
    // Comes last on purpose of order: if the body or the attachments failed, the status and the
    // noted request stay as they were.
    result = SUCCEEDED(NuvMapi_ClearMessageStatus(context_, mail)) &&
             SUCCEEDED(NuvMapi_SetReadFlag(context_, mail, CLEAR_READ_FLAG));
    email_map_->SetDownloadRequested(*entry, false);
  }
  TraceLog(context_, 6, TRACE_NONE, "Added downloaded message to Inbox\n");
  if (held) MAPIFreeBuffer(held);
  mail->Release();
  return result;
}

// Like IsCalendarSyncRunning, answers false as long as OpenMailStore has not created the calendar.
bool TovMailStore::IsCalendarSyncExpected() { return calendar_ && calendar_->sync_expected(); }

bool TovMailStore::IsCalendarSyncRunning() { return calendar_ && calendar_->sync_running(); }
