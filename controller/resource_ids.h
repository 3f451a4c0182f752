// The controller's resources in the language library, declared once: the
// code names them only through this table, and the build checks the
// resource text against it (kind, and a string's conversions in order:
// s text, d whole number, f floating point).
#pragma once

#include "platform/resources.h"

// Each row gives a resource's name, its number, its kind and the conversions its text must hold,
// in order. A row without conversions has an empty string, as have the icons, dialogs, menus and
// accelerators. IDS_LOG_FILES_CLEARED has "df", so its text takes a whole number first and a
// floating point one second; swapping them in the text or in a caller's arguments breaks the pair.
// Numbers need to differ only within a kind: 116 is both the icon IDI_IDLE and the dialog
// IDD_WAKE_UP. Keep the backslash on rows before the last, and put no // comment inside, since the
// joined lines would become part of it.
#define TOV_CONTROLLER_RESOURCES(X)                      \
  X(IDS_TRAY_DOCKED_SYNCING, 30000, string, "")          \
  X(IDS_TRAY_ERROR, 30001, string, "")                   \
  X(IDS_TRAY_DOCKED_IDLE, 30002, string, "")             \
  X(IDS_TRAY_IDLE, 30003, string, "")                    \
  X(IDS_TRAY_CONNECTING, 30004, string, "")              \
  X(IDS_TRAY_CONNECTED, 30005, string, "")               \
  X(IDS_TRAY_SENDING, 30006, string, "")                 \
  X(IDS_TRAY_SUSPENDED, 30007, string, "")               \
  X(IDS_STATUS_INITIAL, 30008, string, "")               \
  X(IDS_NO_CONNECTION_SETTINGS, 30009, string, "")       \
  X(IDS_PROVISIONING_CODE, 30010, string, "ss")          \
  X(IDS_DOCKED_NOT_PROVISIONED, 30011, string, "")       \
  X(IDS_POWER_DRIVER_FAILED, 30100, string, "")          \
  X(IDS_CALENDAR_SYNC_STARTED, 30101, string, "")        \
  X(IDS_OPENING_CRADLE_LINK, 30102, string, "")          \
  X(IDS_OPENING_REMOTE_LINK, 30103, string, "")          \
  X(IDS_OPENING_DATA_LINK, 30104, string, "")            \
  X(IDS_DATA_LINK_FAILED, 30105, string, "d")            \
  X(IDS_DATA_LINK_UP, 30106, string, "")                 \
  X(IDS_CONNECTED_TO_SERVER, 30107, string, "s")         \
  X(IDS_SERVER_CONNECT_FAILED, 30108, string, "d")       \
  X(IDS_NO_ACK_CLOSING, 30109, string, "")               \
  X(IDS_SYNC_COMPLETE, 30110, string, "")                \
  X(IDS_CLOSING_CONNECTION, 30111, string, "")           \
  X(IDS_SUSPENDED, 30112, string, "s")                   \
  X(IDS_POWER_ON_WAIT, 30113, string, "")                \
  X(IDS_SERVER_DISCONNECTED, 30114, string, "s")         \
  X(IDS_OTHER_RECEIVED, 30115, string, "")               \
  X(IDS_NEW_MAIL_RECEIVED, 30116, string, "")            \
  X(IDS_NEW_APPOINTMENT_RECEIVED, 30117, string, "")     \
  X(IDS_UPDATE_APPOINTMENT_RECEIVED, 30118, string, "")  \
  X(IDS_NEW_KEY_STORED, 30119, string, "")               \
  X(IDS_SEND_ACKNOWLEDGED, 30120, string, "")            \
  X(IDS_NEW_APPOINTMENT_SENT, 30121, string, "")         \
  X(IDS_OTHER_SENT, 30122, string, "")                   \
  X(IDS_MAIL_SENT, 30123, string, "")                    \
  X(IDS_CONNECTING_TO_SERVER, 30124, string, "s")        \
  X(IDS_MENU_SHOW_STATUS, 30200, string, "")             \
  X(IDS_MENU_SETTINGS, 30201, string, "")                \
  X(IDS_MENU_SUSPEND, 30203, string, "")                 \
  X(IDS_MENU_RESUME, 30204, string, "")                  \
  X(IDS_NO_MEMORY_CONTEXT, 30300, string, "")            \
  X(IDS_CONTEXT_INIT_FAILED, 30301, string, "")          \
  X(IDS_STATE_MACHINE_FAILED, 30302, string, "")         \
  X(IDS_MAIL_STORE_FAILED, 30303, string, "s")           \
  X(IDS_CALENDAR_ENABLE_FAILED, 30304, string, "")       \
  X(IDS_SETTINGS_NOT_READ, 30305, string, "")            \
  X(IDS_SETTINGS_REFUSED, 30306, string, "")             \
  X(IDS_SETTINGS_NOT_APPLIED, 30307, string, "")         \
  X(IDS_UNEXPECTED_ERROR, 30308, string, "")             \
  X(IDS_FILE_MUTEX_FAILED, 30309, string, "")            \
  X(IDS_WAKEUP_NOT_SCHEDULED, 30310, string, "s")        \
  X(IDS_POPUP_MENU_FAILED, 30311, string, "")            \
  X(IDS_LOG_FILES_CLEARED, 30312, string, "df")          \
  X(IDS_RECEIVED_TOO_LARGE, 30313, string, "")           \
  X(IDS_RECEIVED_NO_MEMORY, 30314, string, "")           \
  X(IDS_RECEIVED_CORRUPT, 30315, string, "")             \
  X(IDS_RECEIVED_NOT_PROCESSED, 30316, string, "")       \
  X(IDS_CRADLE_ENDED_EARLY, 30318, string, "")           \
  X(IDS_ASK_SUSPEND, 30320, string, "s")                 \
  X(IDS_POWER_DIALOG_TEXT, 30321, string, "s")           \
  X(IDS_NEW_MAIL_NOTICE, 30332, string, "s")             \
  X(IDS_NEW_MAIL_SHOW, 30333, string, "")                \
  X(IDS_NEW_MAIL_DISMISS, 30334, string, "")             \
  X(IDS_ASK_CLEAR_CALENDAR, 30418, string, "")           \
  X(IDI_CONNECTED, 102, icon, "")                        \
  X(IDI_SENDING, 103, icon, "")                          \
  X(IDI_ERROR, 110, icon, "")                            \
  X(IDI_DOCKED_SYNCING, 112, icon, "")                   \
  X(IDI_DOCKED_IDLE, 113, icon, "")                      \
  X(IDI_CONNECTING, 115, icon, "")                       \
  X(IDI_IDLE, 116, icon, "")                             \
  X(IDI_SUSPENDED, 120, icon, "")                        \
  X(IDD_WAKE_UP, 116, dialog, "")                        \
  X(IDD_STATUS, 117, dialog, "")                         \
  X(IDD_POWER_OFF, 118, dialog, "")                      \
  X(IDM_MENU_BAR_CALENDAR, 123, menu, "")                \
  X(IDM_MENU_BAR, 135, menu, "")                         \
  X(IDA_CONTROLLER, 134, accelerators, "")

// The table does nothing until it is expanded here. Its name is passed without arguments, so the
// preprocessor leaves it alone until the receiving macro applies it with an X of its own. Callers
// such as StatusLine(IDS_MAIL_SENT) use the row names unqualified, so the names must stay visible
// at global scope. To add a resource, add a row above and leave this line as it is; changing a
// number there also means changing it in the resource text, which is found by number.
TOV_RESOURCE_IDS(TovControllerResource, TOV_CONTROLLER_RESOURCES)
