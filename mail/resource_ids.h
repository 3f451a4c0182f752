// The mail store's resources in the language library (see
// controller/resource_ids.h for the columns).
#pragma once

#include "platform/resources.h"

#define TOV_MAIL_RESOURCES(X)                      \
  X(IDS_BEGIN_SYNC, 30125, string, "")             \
  X(IDS_MAIL_TOO_LARGE, 30319, string, "sd")       \
  X(IDS_ASK_CLEAR_INBOX, 30323, string, "s")       \
  X(IDS_MAIL_NOT_PREPARED, 30324, string, "s")

TOV_RESOURCE_IDS(TovMailResource, TOV_MAIL_RESOURCES)
