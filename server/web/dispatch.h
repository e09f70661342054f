// The browser half of the central dispatcher: the table of page commands,
// the cross-site check before every command that changes something, and the
// HTTPS redirect that comes first.
#pragma once

#include <cstddef>
#include <string>

#include "server/core/request.h"

namespace voxal {

using BrowserHandler = int (*)(Request& request);

struct BrowserCommand {
  const char* name;
  BrowserHandler handler;
  // Commands that only show pages may be started by links on other sites.
  bool exempt_from_cross_site_check;
};

// The table; names compare without regard to letter case.
extern const BrowserCommand kBrowserCommands[];
extern const size_t kBrowserCommandCount;

// The entry of a command name, or nullptr.
const BrowserCommand* find_browser_command(const char* name);
// The empty name and the entries marked exempt.
bool is_exempt_command(const char* name);
// Logs "Blocked a %s command started by another web site (...)" with the
// name, or "(invalid)" for a long or odd one.
void log_blocked_command(const char* name);
// The command a query would run once it reaches the dispatcher: its first
// CMD parameter, decoded as requests are; "" when it has none.
std::string command_of_query(const char* query);

// Runs a parsed browser request. Returns a status code (0: answered).
int dispatch_browser_request(Request& request);

// Handlers of commands whose pages are not built yet answer 501.
int execute_cmd_not_built_browser(Request& request);

}  // namespace voxal
