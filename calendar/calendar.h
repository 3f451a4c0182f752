// TovCalendar: the device side of calendar synchronisation. It turns the
// user's changes to the device calendar into queued change messages and then
// into appointment messages for the server, dispatches the server's calendar
// messages, and counts a full calendar synchronisation for the progress bar.
//
// This is its first form: the appointments database and Pocket Outlook are
// not reached yet, so calendar synchronisation stays off. Enable reports
// success (so that start-up goes on) without switching anything on; while
// off, database notifications are not claimed (IsDbEvent is false), received
// calendar messages and queued changes are consumed with result 1 and send
// nothing. The full-synchronisation flags and counters, the appointment-map
// operations and the settings (MaximumCalendarAge, DeleteOldAppointments)
// are already what the later forms build on.
//
// Ownership: the mail store creates and owns the one TovCalendar; the host,
// the two maps and the updates list are borrowed and outlive it. A received
// NewAppointment (27) or UpdateAppointment (29) passes to the synchroniser
// (TakesMessage); every other message stays the caller's.
// Threads: the controller's window thread only; no lock is taken.
#pragma once

#include <cstdint>

#include "calendar/owner_appt_id_map.h"
#include "foundation/linked_set.h"
#include "foundation/map_file.h"
#include "interfaces/pald_host.h"
#include "messages/appointment_list.h"
#include "messages/message.h"
#include "platform/types.h"
#include "platform/window.h"

// The calendar database's change notifications to the controller's window.
constexpr UINT kDbCeoidCreated = 0x401;
constexpr UINT kDbCeoidRecordDeleted = 0x403;
constexpr UINT kDbCeoidChanged = 0x406;

class TovCalendar {
 public:
  // The 13 counters of a full synchronisation, in field order: what is
  // expected (set when the server's sync map is reconciled) and what
  // happened (bounded by the expected counter named in kCounterBound).
  enum Counter {
    kNewToSend,           // expected
    kNewSent,             // 27 sent
    kUpdatesToSend,       // expected; also the change acknowledgements expected back
    kUpdatesSent,         // 29 sent
    kChangeAcksSent,      // 35 sent
    kDeletesToSend,       // expected; also the delete acknowledgements expected back
    kDeletesSent,         // 28 sent
    kNewToReceive,        // expected
    kNewReceived,         // 27 received
    kUpdatesToReceive,    // expected
    kUpdatesReceived,     // 29 received
    kChangeAcksReceived,  // 35 received
    kDeleteAcksReceived,  // 46 received
    kCounterCount
  };

  // window: the controller's main window (the database notifies it).
  // map_path: full path of the appointment map file (copied).
  TovCalendar(HWND window, TovPaldHost* host, NuvAppointmentMap* appointment_map, TovOwnerApptIdMap* owner_map,
              NuvLUMAppointmentList* updates, const WCHAR* map_path, int32_t maximum_calendar_age,
              uint8_t delete_old_appointments);
  ~TovCalendar();
  TovCalendar(const TovCalendar&) = delete;
  TovCalendar& operator=(const TovCalendar&) = delete;

  // 1 enabled (also when already enabled), 0 failure.
  int Enable();
  void Disable();

  static bool IsCalendarMessage(int type);
  // Whether HandleLUMMessage takes the message over (27 and 29), so that the
  // caller clears its pointer.
  static bool TakesMessage(int type) { return type == NewAppointment || type == UpdateAppointment; }
  // The handler's success (1 or 0); 1 while off. Deletes a message it takes.
  int HandleLUMMessage(NuvLUMMessage* message);

  // A database notification this synchroniser handles (never while off).
  bool IsDbEvent(UINT message) const;
  void HandleDbEvent(UINT message, WPARAM record_oid, LPARAM parent_oid);

  // A queued ApptChangeDetected (38), which stays the caller's. *out is set
  // only when a message is to be sent (the caller then owns it). 1 while off.
  int HandleDeferredEvent(NuvLUMMessage* message, NuvLUMMessage** out);
  // Counts a message passed on to be sent, while the sync map is worked off.
  void CountSentMessage(const NuvLUMMessage& message);

  void PrepareCalendarSync();
  void CalendarSyncFinished();
  void CalendarSyncCanceled();
  // Whole-calendar operations; nothing while off.
  void RefreshAppointmentMap();
  void ClearCalendar();

  // Appointment-map operations by database object id, and the map file.
  bool FindAppointmentKey(uint32_t object_id, uint32_t* key) const;
  bool RemoveAppointmentByObjectId(uint32_t object_id);
  bool WriteAppointmentMap() const;

  // Read by the connection state machine.
  uint8_t sync_expected() const { return sync_expected_; }
  uint8_t sync_running() const { return sync_running_; }
  uint8_t enabled() const { return enabled_; }
  int32_t counter(Counter c) const { return counters_[c]; }
  int32_t maximum_calendar_age() const { return maximum_calendar_age_; }
  uint8_t delete_old_appointments() const { return delete_old_appointments_; }
  // A settings re-read hands over the user's new values.
  void set_maximum_calendar_age(int32_t days) { maximum_calendar_age_ = days; }
  void set_delete_old_appointments(bool on) { delete_old_appointments_ = on ? 1 : 0; }
  HWND window() const { return window_; }
  TovOwnerApptIdMap* owner_map() const { return owner_map_; }
  NuvLUMAppointmentList* updates() const { return updates_; }
  const WCHAR* map_path() const { return map_path_; }
  // The sum of the eight counters of what happened.
  int32_t ProgressPosition() const;

 private:
  // Advances a counter of what happened within its bound, only while the
  // sync map is worked off; true when it moved.
  bool Advance(Counter c);
  void ClearSync();

  HWND window_;
  uint8_t enabled_ = 0;
  TovPaldHost* host_;
  NuvAppointmentMap* appointment_map_;
  TovOwnerApptIdMap* owner_map_;
  WCHAR map_path_[MAX_PATH + 1];
  NuvLUMAppointmentList* updates_;
  NuvSet<uint32_t> queued_objects_;   // ids with an ApptChangeDetected queued
  NuvSet<uint32_t> pending_deletes_;  // own deletions, notification swallowed once
  uint8_t sync_expected_ = 0;
  uint8_t sync_running_ = 0;
  int32_t counters_[kCounterCount] = {};
  int32_t maximum_calendar_age_;
  uint8_t delete_old_appointments_;
};
