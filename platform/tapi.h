// Telephony (TAPI): the line calls of the line-busy probe, over lines
// scripted as device settings. A line has a name and a number of active
// calls, which may change at any time (another program on the phone); its
// highest API version decides what negotiation gives. Any call can be made to
// fail (platform/standin_script.h, with the call's name).
//
// Results are 0 or a negative LINEERR_ code. Handles are this process's.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "platform/window.h"

typedef DWORD HLINEAPP;
typedef DWORD HLINE;
typedef void (*LINECALLBACK)(DWORD device, DWORD message, DWORD instance, DWORD param1, DWORD param2,
                             DWORD param3);

#define TAPI_VERSION_1_3 0x00010003u
#define TAPI_VERSION_2_0 0x00020000u

#define LINECALLPRIVILEGE_NONE 0x00000001u
#define STRINGFORMAT_UNICODE 0x00000002u

#define LINEERR_BADDEVICEID ((LONG)0x80000002)
#define LINEERR_INCOMPATIBLEAPIVERSION ((LONG)0x8000000C)
#define LINEERR_INVALAPPHANDLE ((LONG)0x80000015)
#define LINEERR_INVALLINEHANDLE ((LONG)0x8000002B)
#define LINEERR_INVALPOINTER ((LONG)0x80000035)
#define LINEERR_NOMEM ((LONG)0x80000044)
#define LINEERR_RESOURCEUNAVAIL ((LONG)0x80000047)
#define LINEERR_OPERATIONFAILED ((LONG)0x80000048)
#define LINEERR_STRUCTURETOOSMALL ((LONG)0x8000004D)

struct LINEEXTENSIONID {
  DWORD dwExtensionID0;
  DWORD dwExtensionID1;
  DWORD dwExtensionID2;
  DWORD dwExtensionID3;
};

// A variable-size structure: the fixed part, then the line name (16-bit
// text with its terminator) at dwLineNameOffset from the start. When
// dwTotalSize holds the fixed part but not the name, the call succeeds with
// dwNeededSize the size the whole would take and no name.
struct LINEDEVCAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwProviderInfoSize;
  DWORD dwProviderInfoOffset;
  DWORD dwSwitchInfoSize;
  DWORD dwSwitchInfoOffset;
  DWORD dwPermanentLineID;
  DWORD dwLineNameSize;
  DWORD dwLineNameOffset;
  DWORD dwStringFormat;
  DWORD dwNumAddresses;
  DWORD dwMediaModes;
};

struct LINEDEVSTATUS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwNumOpens;
  DWORD dwOpenMediaModes;
  DWORD dwNumActiveCalls;
  DWORD dwNumOnHoldCalls;
  DWORD dwNumOnHoldPendCalls;
  DWORD dwLineFeatures;
  DWORD dwDevStatusFlags;
};

LONG lineInitialize(HLINEAPP* app, HINSTANCE instance, LINECALLBACK callback, LPCWSTR app_name, DWORD* devices);
LONG lineShutdown(HLINEAPP app);
// The highest version within [low, high] that the line supports.
LONG lineNegotiateAPIVersion(HLINEAPP app, DWORD device, DWORD low, DWORD high, DWORD* version,
                             LINEEXTENSIONID* extension);
LONG lineGetDevCaps(HLINEAPP app, DWORD device, DWORD version, DWORD extension_version, LINEDEVCAPS* caps);
LONG lineOpen(HLINEAPP app, DWORD device, HLINE* line, DWORD version, DWORD extension_version,
              DWORD callback_instance, DWORD privileges, DWORD media_modes, const void* call_params);
LONG lineClose(HLINE line);
LONG lineGetLineDevStatus(HLINE line, LINEDEVSTATUS* status);
