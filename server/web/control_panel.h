// The control panel: an installation's default page with the caller's name,
// the logon or logoff links and the books the caller may view.
#pragma once

#include "server/core/request.h"

namespace voxal {

int execute_cmd_controlpanel_browser(Request& request);

}  // namespace voxal
