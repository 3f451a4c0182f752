// The settings applet's resources in the language library (see
// controller/resource_ids.h for the columns).
#pragma once

#include "platform/resources.h"

// Lists the applet's strings, icon and dialogs once, as rows that are handed to whatever macro is
// passed as X, so a name and its number cannot drift apart. Each row but the last needs its
// trailing backslash, and a // comment between rows would swallow the rows after it. The numbers
// have gaps: 30412 is followed by 30421. Icon and dialog rows leave the fourth column empty.
#define TOV_SETTINGS_APPLET_RESOURCES(X)               \
  X(IDS_SETTINGS_TITLE, 30400, string, "s")            \
  X(IDS_TAB_ABOUT, 30401, string, "")                  \
  X(IDS_TAB_ACCOUNT, 30402, string, "")                \
  X(IDS_TAB_SCHEDULE, 30403, string, "")               \
  X(IDS_TAB_CONNECTION, 30404, string, "")             \
  X(IDS_TAB_ADVANCED, 30405, string, "")               \
  X(IDS_ABOUT_TEXT, 30406, string, "ss")               \
  X(IDS_SCHEDULE_WINDOW, 30407, string, "dddsdds")     \
  X(IDS_SCHEDULE_WINDOW_ONLY_OUTSIDE, 30408, string, "ddsdds") \
  X(IDS_SCHEDULE_NEVER, 30409, string, "")             \
  X(IDS_SCHEDULE_OUTSIDE, 30410, string, "d")          \
  X(IDS_SCHEDULE_OUTSIDE_NEVER, 30411, string, "")     \
  X(IDS_CUSTOM_SCHEDULE_TITLE, 30412, string, "")      \
  X(IDS_TAB_TIMING, 30421, string, "")                 \
  X(IDS_TIMING_TEXT, 30422, string, "s")               \
  X(IDS_TIMING_NOTE, 30424, string, "s")               \
  X(IDI_APPLET, 102, icon, "")                         \
  X(IDD_SETTINGS, 202, dialog, "")                     \
  X(IDD_PAGE_ABOUT, 203, dialog, "")                   \
  X(IDD_PAGE_SCHEDULE, 204, dialog, "")                \
  X(IDD_CUSTOM_SCHEDULE, 205, dialog, "")              \
  X(IDD_PAGE_CONNECTION, 206, dialog, "")              \
  X(IDD_PAGE_ACCOUNT, 208, dialog, "")                 \
  X(IDD_PAGE_ADVANCED, 209, dialog, "")                \
  X(IDD_PAGE_TIMING, 320, dialog, "")

// Feeds the list above to the shared macro, so a row added there needs no change here.
TOV_RESOURCE_IDS(TovSettingsAppletResource, TOV_SETTINGS_APPLET_RESOURCES)
