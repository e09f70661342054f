// Browser logon and logoff with the VOXALLogonHandle cookie, and the logon
// page.
#pragma once

#include "server/core/request.h"

namespace voxal {

struct Installation;

int execute_cmd_logon_browser(Request& request);
int execute_cmd_logoff_browser(Request& request);
// The logon form; show_error false removes the error text (a first visit).
int send_logon_page(Request& request, const Installation* installation, const char* next_command,
                    bool show_error);

}  // namespace voxal
