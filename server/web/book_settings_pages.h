// The pages that shape how a book looks and behaves in the browser:
// preferences, list columns, editor layout, field labels, colours (with the
// colour picker and the three sample pages) and fonts. Book administrators
// and installation administrators only.
#pragma once

#include "server/core/request.h"

namespace voxal {

int execute_cmd_badm_pref_browser(Request& request);
int execute_cmd_badm_list_browser(Request& request);
int execute_cmd_badm_editor_browser(Request& request);
int execute_cmd_badm_labels_browser(Request& request);
int execute_cmd_badm_color_browser(Request& request);
int execute_cmd_badm_font_browser(Request& request);

}  // namespace voxal
