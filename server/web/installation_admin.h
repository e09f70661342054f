// Installation administration from the browser: the menu, creating,
// renaming and deleting address books (within the book quota), the global
// categories and the About page with the quota.
#pragma once

#include <string>

#include "server/core/request.h"

namespace voxal {

int execute_cmd_iadmin_browser(Request& request);
int execute_cmd_iadm_addbook_browser(Request& request);
int execute_cmd_iadm_renbook_browser(Request& request);
int execute_cmd_iadm_delbook_browser(Request& request);
int execute_cmd_iadm_gcat_browser(Request& request);
int execute_cmd_iadm_about_browser(Request& request);

// The About page's quota line, e.g. "Installation quota is 1 address book
// (0 book currently defined)"; quota -1 is unlimited.
std::string installation_quota_text(int quota, int book_count);

}  // namespace voxal
