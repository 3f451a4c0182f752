/*
 * Answers the program's calendar calls while the calendar is switched off, and keeps the progress
 * counts of a calendar sync. Incoming messages are consumed and database events ignored, with
 * success reported so that the caller carries on. Sent messages advance counters only while a sync
 * is running, each held below its expected total, and their sum drives the host's progress
 * display. Preparing, finishing and cancelling a sync all go through one reset of the same state.
 * The appointment map can still be searched, trimmed and written to its file.
 */
#include "calendar/calendar.h"

#include "foundation/trace.h"
#include "platform/wide_text.h"

namespace {

// The expected counter that bounds each counter of what happened.
constexpr TovCalendar::Counter kNoBound = TovCalendar::kCounterCount;
// Indexed by Counter, so the entries must stay in the order of the enum. Updates and deletions
// bound two counters each: an update to send is counted once when sent and again when its
// acknowledgement arrives.
constexpr TovCalendar::Counter kCounterBound[TovCalendar::kCounterCount] = {
    kNoBound,                        // new to send
    TovCalendar::kNewToSend,         // new sent
    kNoBound,                        // updates to send
    TovCalendar::kUpdatesToSend,     // updates sent
    TovCalendar::kUpdatesToReceive,  // change acknowledgements sent
    kNoBound,                        // deletions to send
    TovCalendar::kDeletesToSend,     // deletions sent
    kNoBound,                        // new to receive
    TovCalendar::kNewToReceive,      // new received
    kNoBound,                        // updates to receive
    TovCalendar::kUpdatesToReceive,  // updates received
    TovCalendar::kUpdatesToSend,     // change acknowledgements received
    TovCalendar::kDeletesToSend,     // delete acknowledgements received
};

}  // namespace

TovCalendar::TovCalendar(HWND window, TovPaldHost* host, NuvAppointmentMap* appointment_map,
                         TovOwnerApptIdMap* owner_map, NuvLUMAppointmentList* updates, const WCHAR* map_path,
                         int32_t maximum_calendar_age, uint8_t delete_old_appointments)
    : window_(window),
      host_(host),
      appointment_map_(appointment_map),
      owner_map_(owner_map),
      updates_(updates),
      maximum_calendar_age_(maximum_calendar_age),
      delete_old_appointments_(delete_old_appointments) {
  // A null path or a failed copy leaves the path empty, and WriteAppointmentMap then refuses to
  // write.
  map_path_[0] = 0;
  if (map_path && !WStrCopyN(map_path_, map_path, MAX_PATH + 1)) map_path_[0] = 0;
  TraceLog(nullptr, 9, TRACE_NONE, "TovCalendar::TovCalendar\n");
}

TovCalendar::~TovCalendar() {
  TraceLog(nullptr, 9, TRACE_NONE, "TovCalendar::~TovCalendar\n");
  queued_objects_.RemoveAll(false);
  pending_deletes_.RemoveAll(false);
}

// Returns success without touching enabled_, so the result does not tell a caller that the
// calendar is on.
int TovCalendar::Enable() {
  TraceLog(nullptr, 9, TRACE_NONE, "Enter -> TovCalendar::Enable\n");
  // Without the appointments database and Pocket Outlook there is nothing to
  // switch on; success keeps start-up going with the calendar left off.
  return 1;
}

void TovCalendar::Disable() {
  TraceLog(nullptr, 9, TRACE_NONE, "Enter -> TovCalendar::Disable\n");
  if (enabled_) enabled_ = 0;
  TraceLog(nullptr, 9, TRACE_NONE, "Exit <- TovCalendar::Disable\n");
}

bool TovCalendar::IsCalendarMessage(int type) {
  switch (type) {
    case NewAppointment:
    case DeleteAppointment:
    case UpdateAppointment:
    case AppointmentChangeAck:
    case AppointmentDeleteAck:
    case CalendarSyncMap:
      return true;
    default:
      return false;
  }
}

// Ownership depends on the type: a message that TakesMessage accepts is deleted here, whether or
// not the calendar is enabled, and must not be used afterwards. Any other stays with the caller,
// and null is allowed.
int TovCalendar::HandleLUMMessage(NuvLUMMessage* message) {
  TraceLog(nullptr, 9, TRACE_NONE, "TovCalendar::HandleLUMMessage\n");
  // The caller has given up a message of these types: keep nothing of it.
  if (message && TakesMessage(message->type)) delete message;
  if (!enabled_) TraceLog(nullptr, 5, TRACE_NONE, "TovCalendar::HandleLUMMessage - Calendar disabled, ignoring\n");
  return 1;
}

bool TovCalendar::IsDbEvent(UINT message) const {
  if (!enabled_) return false;
  return message == kDbCeoidCreated || message == kDbCeoidRecordDeleted || message == kDbCeoidChanged;
}

void TovCalendar::HandleDbEvent(UINT, WPARAM, LPARAM) {
  if (!enabled_) TraceLog(nullptr, 5, TRACE_NONE, "TovCalendar::HandleDbEvent - Calendar disabled, ignoring\n");
}

int TovCalendar::HandleDeferredEvent(NuvLUMMessage*, NuvLUMMessage** out) {
  // Cleared first, so the caller never reads a stale pointer as a reply. Unlike HandleLUMMessage,
  // this method does not delete the message passed in.
  if (out) *out = nullptr;
  if (!enabled_) TraceLog(nullptr, 5, TRACE_NONE, "TovCalendar::HandleDeferredEvent - Calendar disabled, ignoring\n");
  return 1;
}

// Types without a counter of their own for sending, such as AppointmentDeleteAck, fall through to
// the default and leave the progress display alone.
void TovCalendar::CountSentMessage(const NuvLUMMessage& message) {
  if (!sync_running_) return;
  bool moved = false;
  switch (message.type) {
    case NewAppointment:
      moved = Advance(kNewSent);
      break;
    case UpdateAppointment:
      moved = Advance(kUpdatesSent);
      break;
    case AppointmentChangeAck:
      moved = Advance(kChangeAcksSent);
      break;
    case DeleteAppointment:
      moved = Advance(kDeletesSent);
      break;
    default:
      break;
  }
  if (moved && host_) host_->SetProgress(ProgressPosition());
}

// Moves a counter by one unless it has reached its expected total. With 2 new appointments to
// send, two calls for kNewSent succeed and a third returns false, so repeated messages cannot push
// progress past its end.
bool TovCalendar::Advance(Counter c) {
  if (!sync_running_) return false;
  Counter bound = kCounterBound[c];
  // kNoBound equals the number of counters, so it must be ruled out before it is used as an index.
  if (bound == kNoBound || counters_[c] >= counters_[bound]) return false;
  ++counters_[c];
  return true;
}

// Sums what has happened, not what is expected. Acknowledgements count as steps of their own: 1
// new appointment and 2 updates to send can reach 1 + 2 + 2 = 5.
int32_t TovCalendar::ProgressPosition() const {
  return counters_[kNewSent] + counters_[kUpdatesSent] + counters_[kChangeAcksSent] + counters_[kDeletesSent] +
         counters_[kNewReceived] + counters_[kUpdatesReceived] + counters_[kChangeAcksReceived] +
         counters_[kDeleteAcksReceived];
}

void TovCalendar::ClearSync() {
  sync_expected_ = 0;
  sync_running_ = 0;
  for (int32_t& c : counters_) c = 0;
}

void TovCalendar::PrepareCalendarSync() {
  TraceLog(nullptr, 8, TRACE_NONE, "Preparing calendar sync\n");
  // The reset also clears sync_expected_, so the flag has to be set after it.
  ClearSync();
  sync_expected_ = 1;
}

void TovCalendar::CalendarSyncFinished() {
  // A finish that arrives while a sync is only expected leaves that expectation standing; a cancel
  // has no such test and withdraws it too.
  if (!sync_running_) {
    TraceLog(nullptr, 8, TRACE_NONE, "Not synchronizing => ignoring calendar sync finished\n");
    return;
  }
  TraceLog(nullptr, 8, TRACE_NONE, "Calendar sync finished\n");
  if (host_) host_->HideProgress();
  ClearSync();
}

void TovCalendar::CalendarSyncCanceled() {
  TraceLog(nullptr, 8, TRACE_NONE, "Calendar sync canceled\n");
  if (host_) host_->HideProgress();
  ClearSync();
}

// Both walk the device calendar, which is not reached while the calendar is off.
void TovCalendar::RefreshAppointmentMap() {}

void TovCalendar::ClearCalendar() {}

bool TovCalendar::FindAppointmentKey(uint32_t object_id, uint32_t* key) const {
  if (!appointment_map_) return false;
  // Only the object id is filled in, so the search relies on the map comparing values by that
  // field.
  NuvApptInfo probe;
  probe.object_id = object_id;
  return appointment_map_->FindKey(probe, key);
}

// Changes the map in memory only; the file keeps the entry until WriteAppointmentMap runs. False
// means that there is no map or no match.
bool TovCalendar::RemoveAppointmentByObjectId(uint32_t object_id) {
  if (!appointment_map_) return false;
  NuvApptInfo probe;
  probe.object_id = object_id;
  NuvAppointmentMap::Node* n = appointment_map_->FindNodeByValue(probe);
  if (!n) return false;
  appointment_map_->EraseNode(n);
  return true;
}

// False covers a missing map, an empty path and a failed write alike.
bool TovCalendar::WriteAppointmentMap() const {
  return appointment_map_ && map_path_[0] && appointment_map_->WriteMapFile(map_path_);
}
