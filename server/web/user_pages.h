// The installation's users from the browser: modifying every user on one
// form (with a window that shows one password), adding and deleting users,
// and the list of logged-on users, from which an admin can log one off.
#pragma once

#include <string>

#include "server/core/clock.h"
#include "server/core/request.h"

namespace voxal {

int execute_cmd_iadm_editusers_browser(Request& request);
int execute_cmd_iadm_adduser_browser(Request& request);
int execute_cmd_iadm_delusers_browser(Request& request);
int execute_cmd_iadm_logusers_browser(Request& request);

// "%H:%M : %A, %B %d, %Y" of a UTC time in local time; each part "n/a"
// when it cannot be formatted.
std::string logon_time_text(const SystemTime& utc);

}  // namespace voxal
