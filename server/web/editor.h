// The contact editor: the form for a new or an existing contact assembled
// from the book's editor sections, saving it (new contacts get the book's
// next id), and deleting a contact; desktop sessions on the book are told.
#pragma once

#include "server/core/request.h"

namespace voxal {

int execute_cmd_editor_browser(Request& request);
int execute_cmd_editcontact_browser(Request& request);
int execute_cmd_delcontact_browser(Request& request);

}  // namespace voxal
