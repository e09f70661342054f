// A book's administration menu, its permissions page (each user's level in
// the book and the installation-admin flags) and its categories page.
#pragma once

#include "server/core/request.h"

namespace voxal {

int execute_cmd_bookadmin_browser(Request& request);
int execute_cmd_badm_perm_browser(Request& request);
int execute_cmd_badm_cat_browser(Request& request);

}  // namespace voxal
