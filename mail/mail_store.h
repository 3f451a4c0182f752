// TovMailStore: the controller's one window onto the device's mail. It logs
// on to the message store, opens the Outbox, Sent Items, Inbox and Drafts,
// keeps the five id maps (server mail id, send id, server folder number,
// appointment id, meeting owner id) and owns the calendar synchroniser and
// the server-folder handler (mail/server_folders.h).
// Map files live under "Kavro Mail" in the data folder; a missing one is an
// empty map with a warning, never a failure. Outbox mail leaves through the
// send side (mail/send_mail.cc): each mail gets a negative send id, kept in
// the sent map until the server's SendAck moves the mail to Sent Items.
// Nothing is written by the destructor: every change writes its map at once.
// Threads: the controller's one thread.
#pragma once

#include <cstdint>

#include "foundation/map_file.h"
#include "interfaces/store_port.h"
#include "platform/mapi.h"
#include "platform/types.h"
#include "platform/window.h"

class NuvLUMArrayMessage;
class NuvLUMEmailMessage;
class NuvLUMMeetingMessage;
class NuvLUMMessage;
class NuvLUMModifyMessage;
class TovCalendar;
class TovOwnerApptIdMap;
class NuvLUMAppointmentList;
class TovMailStoreOwner;
class TovPaldHost;
class TovPaldMailIdSource;
class NuvTovFolder;

// Language string asking whether to clear every received mail; one wide
// text placeholder for the product name.
constexpr uint32_t kClearInboxQuestionId = 30323;
// MB_YESNO | MB_ICONQUESTION | MB_TOPMOST.
constexpr uint32_t kClearInboxBoxFlags = 0x40024;
// Bytes of a server text shown at most.
constexpr size_t kServerTextBytes = 255;

class TovMailStore final : public TovPaldMailStore {
 public:
  // context: handed to every message-store call and never looked into.
  // window: the controller's main window (the calendar's database notifies
  // it). host, owner and ids stay the caller's and outlive the store.
  TovMailStore(const void* context, TovPaldHost* host, TovMailStoreOwner* owner, TovPaldMailIdSource* ids,
               HWND window, uint32_t message_size_limit_kb);
  ~TovMailStore();
  TovMailStore(const TovMailStore&) = delete;
  TovMailStore& operator=(const TovMailStore&) = delete;

  // Logs on, opens the folders, loads the maps and creates the calendar
  // synchroniser; stops at the first failing step (logged) with false. What
  // was made so far is released by the destructor.
  bool OpenMailStore();

  // Outbox mails still to send: those not in the sent map, and those in it
  // not marked sent; a mail held back in this run (see held_back_) is not
  // counted.
  int32_t CountSendMail() override;
  bool IsOutboxEmpty() { return CountSendMail() == 0; }
  // False also when the count cannot be read (the Inbox is not taken for
  // empty then).
  bool IsInboxEmpty();
  // Asks the user; on Yes removes every mapped Inbox mail (unmapped ones
  // stay) and resets the e-mail map.
  void ClearInbox();
  // Empties the e-mail map in place (the object stays, so pointers to it
  // stay good) and writes it, which deletes its file.
  bool ResetEmailMap();

  // Applies one message received from the server: new mail, deletes and
  // read marks of the Inbox, with phantom map entries for the deletes and
  // marks that come before their mail; settings, server text, sync markers
  // and the calendar's messages. The calendar may take *message over (then
  // set null); otherwise it stays the caller's.
  // *new_mail: an Inbox mail the user should hear of was made. False: the
  // message was not applied (it is not acknowledged; the server sends it
  // again). Server folder messages go to the folder handler. docked: a
  // SendAck or SetEncryptionKey that leaves the Outbox empty queues an
  // OutboxSyncDone.
  bool ProcessLUMMessage(NuvLUMMessage** message, bool docked, bool* new_mail) override;
  // The map already holds this server mail id (a mail, or a phantom delete,
  // which stays until the next sync). *read: the read state the new mail
  // gets.
  bool IsDuplicateMail(int32_t mail_id, uint32_t flags, bool* read);
  bool AddMailToInbox(NuvLUMEmailMessage* message, bool* new_mail);
  // A meeting request, response or cancellation (36, 41, 42) as an Inbox
  // mail carrying the meeting's properties; the meeting's owner id goes
  // into the owner-id map. Duplicates and phantoms as for mail.
  bool AddMeetingRequestToInbox(NuvLUMMeetingMessage* message, bool* new_mail);
  bool HandleDeleteMail(NuvLUMModifyMessage* message);
  bool HandleReadFlag(NuvLUMModifyMessage* message);
  // The rest of a mail stored cut short: body appended, attachment data
  // filled in, the mail then complete and unread.
  bool ProcessAttResponse(NuvLUMEmailMessage* message);
  // At most kServerTextBytes of the text, in a box of its own.
  void ShowServerText(const NuvLUMArrayMessage* message);

  // Turns a message read from the outgoing queue into the message to send
  // (*out null: nothing, the queue drops the file) and reports the server
  // mail id it concerns. A user's move of a mail into a server folder
  // becomes MoveMail. queued becomes the store's: returned as *out or
  // deleted.
  bool ProcessMAPIEvent(NuvLUMMessage* queued, int32_t* server_mail_id, NuvLUMMessage** out) override;

  // The send side of the Outbox (mail/send_mail.cc). The next Outbox mail
  // not yet sent, as SendMail or meeting message under its send id (*out
  // null and false: none). A mail that cannot be converted, or whose message
  // is above the size limit, is moved to Drafts with one box to the user.
  bool GetSendMailMessage(NuvLUMMessage** out) override;
  // The Outbox walk's callback for one mail (walk: the walk's context);
  // zero stops the walk: a message was made, or no send id could be drawn.
  static int GetMailFromOutbox(void* walk, int reserved, const uint8_t* id, uint32_t length, int reserved2);
  // The transport confirmed the current Outbox mail: marked sent.
  bool HandleSentMessage() override;
  // A queued file's message left: the e-mail map takes the change it
  // carried, or the controller hears of it.
  bool HandleSendComplete(int32_t server_mail_id, int message_type) override;
  // The server has the mail: moved to Sent Items (the Inbox's "SaveSent"
  // setting) or deleted, and its sent-map entry removed. An unknown send id
  // is logged and succeeds. False only when the sent map cannot be stored.
  bool HandleSendAck(const NuvLUMModifyMessage* message);
  // A new encryption key: every unacknowledged mail goes again under its
  // send id.
  bool ResetSentMap();
  // The calendar synchroniser's flags; false without it.
  bool IsCalendarSyncExpected() override;
  bool IsCalendarSyncRunning() override;
  // The server's sync request: phantoms purged, then every mapped id, the
  // unread ones and every server folder number.
  bool BeginSync(NuvLUMMessage** out);
  bool WriteOutboxSyncDone(NuvLUMMessage** out);
  // The user marked (or unmarked) a mail cut short for download: an
  // AttRequest for it, or nothing (*out null).
  bool ProcessAttRequest(int32_t server_mail_id, const NuvMailIdEntry& id, NuvLUMMessage** out);

  NuvMailIdMap* sent_map() const { return sent_map_; }
  NuvMailIdMap* email_map() const { return email_map_; }
  NuvFolderMap* folder_map() const { return folder_map_; }
  NuvAppointmentMap* appointment_map() const { return appointment_map_; }
  TovOwnerApptIdMap* owner_map() const { return owner_map_; }
  TovCalendar* calendar() const { return calendar_; }
  // The controller switches folder synchronisation off ("SyncFolders" 0)
  // after opening; no effect before OpenMailStore made the handler.
  void SetFoldersEnabled(bool enabled);
  uint32_t message_size_limit_kb() const { return message_size_limit_kb_; }
  // A re-read of the settings brings a new limit for the next send.
  void set_message_size_limit_kb(uint32_t kb) { message_size_limit_kb_ = kb; }
  const WCHAR* email_map_path() const { return email_map_path_; }

 private:
  // With the Inbox empty, forgets the entries whose mail no longer exists.
  bool ForgetVanishedMails();
  bool StoreEmailMap();
  // The lines that tell the two kinds of received mail apart.
  struct ReceivedMailTexts {
    const char* enter;
    const char* exit;
    const char* added;
    int map_failure_level;
    int mapped_level;
    const char* mapped;  // may use the server mail id (%d)
  };
  static const ReceivedMailTexts kMailTexts;
  static const ReceivedMailTexts kMeetingTexts;
  // Writes a new Inbox mail from a received message; false stops the add.
  typedef bool (TovMailStore::*ReceivedMailWriter)(IMessage* mail, bool read, const void* message);
  // What mail and meetings share: duplicates and phantoms, the new Inbox
  // mail, its map entry. A mail whose writing or entry fails is removed
  // again, so that the server's repetition finds no half-built mail.
  bool AddReceivedMail(int32_t mail_id, uint32_t flags, const ReceivedMailTexts& texts, ReceivedMailWriter write,
                       const void* message, bool* new_mail);
  // The mark a received mail carries until its map entry is stored
  // (mail/unfinished_mail.cc).
  bool SetUnfinished(IMessage* mail, bool unfinished);
  // Takes out the Inbox mails that a stop left unfinished and unmapped.
  // False only when the marks' names cannot be had (no mail could be
  // received then).
  bool RemoveUnfinishedMails();
  // The walk of RemoveUnfinishedMails, once the marks' names are had; also
  // after a new mail that was made but whose entry id could not be read.
  void SweepUnfinishedMails();
  // *held_units: the body held; becomes the length before the first rest
  // was appended (kept on the mail from then on).
  bool BodyBeforeRest(IMessage* mail, size_t* held_units);
  bool WriteNewMail(IMessage* mail, bool read, const void* message);
  bool WriteMeetingMail(IMessage* mail, bool read, const void* message);
  bool ProcessMailEvent(NuvLUMMessage* queued, int32_t* server_mail_id, NuvLUMMessage** out);
  static int CountRow(void* user, int, const uint8_t* id, uint32_t length, int);
  void ReleaseFolder(IMAPIFolder*& folder);
  // The send side's helpers (mail/send_mail.cc).
  bool StoreSentMap();
  void ClearCurrentMail();
  void ShowBox(uint32_t string_id, const int64_t* number);
  // Moves mail (null: it did not open; id, length: its entry id) to Drafts
  // after its box (string_id); a mail that stays is held back.
  void MoveToDrafts(IMessage* mail, const uint8_t* id, uint32_t length, uint32_t string_id, const int64_t* number);
  void HoldBack(const NuvMailIdEntry& entry);
  void QueueOutboxSyncDone();

  const void* context_;
  TovPaldHost* host_;
  TovMailStoreOwner* owner_;
  TovPaldMailIdSource* ids_;
  HWND window_;
  IMAPISession* session_ = nullptr;
  IMsgStore* store_ = nullptr;
  IMAPIFolder* outbox_ = nullptr;
  IMAPIFolder* sent_items_ = nullptr;
  IMAPIFolder* inbox_ = nullptr;
  IMAPIFolder* drafts_ = nullptr;
  // The Outbox mail last handed out for sending (MAPI allocator buffer).
  uint8_t* current_id_ = nullptr;
  uint32_t current_length_ = 0;
  int32_t current_send_id_ = 0;
  // Entry ids of the Outbox mails that could not be handed out in this run
  // and stayed in the Outbox (no send id, did not open or convert, the move
  // to Drafts failed). Neither counted nor walked again until the next
  // start: one such mail would otherwise be picked before every queued file
  // and keep the link busy. Memory only; keys a running count.
  NuvMailIdMap held_back_;
  uint32_t held_back_keys_ = 0;
  NuvMailIdMap* sent_map_ = nullptr;
  NuvMailIdMap* email_map_ = nullptr;
  NuvFolderMap* folder_map_ = nullptr;
  NuvAppointmentMap* appointment_map_ = nullptr;
  TovOwnerApptIdMap* owner_map_ = nullptr;
  ULONG unfinished_tag_ = 0;
  ULONG held_body_tag_ = 0;
  NuvLUMAppointmentList* updates_ = nullptr;
  uint32_t message_size_limit_kb_;
  TovCalendar* calendar_ = nullptr;
  NuvTovFolder* folders_ = nullptr;
  WCHAR email_map_path_[MAX_PATH] = {};
  WCHAR folder_map_path_[MAX_PATH] = {};
  WCHAR sent_map_path_[MAX_PATH] = {};
  WCHAR appointment_map_path_[MAX_PATH] = {};
};
