// The notification system: programs registered to run at a time or on an
// event, as rows of device.db (table nt_events), shared by every process of
// the device. Registering starts nothing. A registration for a time runs the
// program once, with the command line "AppRunAtTime", when tovdevice timed
// run-due finds it due (the times are wall times of the device's zone); a
// registration for the time-change event runs it with
// "AppRunAfterTimeChange" at every change of the time or the zone
// (tovdevice time zone|change). Programs are compared without case.
//
// Threads: any thread; each call is one device.db transaction.
#pragma once

#include "platform/types.h"

#define NOTIFICATION_EVENT_NONE 0
#define NOTIFICATION_EVENT_TIME_CHANGE 1

// Replaces the program's registration for a time; a null time removes it.
// FALSE with ERROR_INVALID_PARAMETER for a time that is no date.
BOOL CeRunAppAtTime(LPCWSTR app, const SYSTEMTIME* local_time);
// Registers the program for the event (once however often it is asked);
// NOTIFICATION_EVENT_NONE removes every event registration of the program.
BOOL CeRunAppAtEvent(LPCWSTR app, LONG event);
