// The calendar synchroniser's resources in the language library (see
// controller/resource_ids.h for the columns).
#pragma once

#include "platform/resources.h"

// Each row is handed to the macro given as X, so a new string needs one row here and no second
// list. Its number must match the language library's, and each row but the last needs its trailing
// backslash, or the list ends early.
#define TOV_CALENDAR_RESOURCES(X)                         \
  X(IDS_CALENDAR_SUPPORT_FAILED, 30304, string, "")       \
  X(IDS_APPOINTMENT_UNREADABLE, 30328, string, "")        \
  X(IDS_APPOINTMENT_NOT_OPENED, 30329, string, "")        \
  X(IDS_PENDING_CHANGE_TITLE, 30330, string, "")          \
  X(IDS_PENDING_CHANGE_TEXT, 30331, string, "")           \
  X(IDS_DAYLIGHT_START_REFUSED, 30335, string, "")        \
  X(IDS_APPOINTMENT_REFUSED, 30336, string, "")           \
  X(IDS_DUPLICATE_EXCEPTION, 30337, string, "")           \
  X(IDS_RECURRENCE_REFUSED, 30419, string, "")            \
  X(IDS_CALENDAR_WARNING_TITLE, 30420, string, "")

TOV_RESOURCE_IDS(TovCalendarResource, TOV_CALENDAR_RESOURCES)
