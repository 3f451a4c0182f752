// The installer helper's resources in the language library (see
// controller/resource_ids.h for the columns).
#pragma once

#include "platform/resources.h"

#define TOV_INSTALLER_RESOURCES(X) X(IDS_RESTART_DEVICE, 2001, string, "s")

TOV_RESOURCE_IDS(TovInstallerResource, TOV_INSTALLER_RESOURCES)
