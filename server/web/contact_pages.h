// The browser pages of one book's contacts: the two-frame list (LIST), the
// list itself (LISTTOP), one contact's details (DETAILS) and the search
// (SEARCH). Each takes a parsed browser request and returns a status code
// (0 when its page was sent).
#pragma once

#include "server/core/request.h"

namespace voxal {

// Template ids of these pages.
constexpr int kSearchTemplate = 248;
constexpr int kListFramesTemplate = 249;
constexpr int kDetailsTemplate = 250;
constexpr int kListTemplate = 251;
constexpr int kPrintableDetailsTemplate = 283;

int execute_cmd_list_browser(Request& request);
int execute_cmd_listtop_browser(Request& request);
int execute_cmd_details_browser(Request& request);
int execute_cmd_search_browser(Request& request);

}  // namespace voxal
