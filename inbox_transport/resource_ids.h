// The Inbox transport library's resources in the language library (see
// controller/resource_ids.h for the columns). The event texts are looked
// up by the event code of a record, so their ids are the codes.
#pragma once

#include "platform/resources.h"

#define TOV_INBOX_TRANSPORT_RESOURCES(X)            \
  X(IDS_EVENT_SYNC_DONE, 3000, string, "")          \
  X(IDS_EVENT_SYNC_FAILED, 3001, string, "")        \
  X(IDS_EVENT_SYNC_STARTED, 3002, string, "")       \
  X(IDS_SIZE_PROMPT_TITLE, 3010, string, "")        \
  X(IDS_SIZE_PROMPT, 3011, string, "sf")

TOV_RESOURCE_IDS(TovInboxTransportResource, TOV_INBOX_TRANSPORT_RESOURCES)
