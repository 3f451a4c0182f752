// The helper programs' resources in the language library (see
// controller/resource_ids.h for the columns).
#pragma once

#include "platform/resources.h"

#define TOV_HELPERS_RESOURCES(X) X(IDS_RESTART_NOTICE, 2000, string, "s")

TOV_RESOURCE_IDS(TovHelpersResource, TOV_HELPERS_RESOURCES)
