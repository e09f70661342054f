// The pages that work on a book's contacts as a whole: importing a file,
// downloading the book as a file, and deleting every contact (with the
// desktop sessions that have the book open told of each deleted contact).
#pragma once

#include "server/core/request.h"

namespace voxal {

int execute_cmd_badm_import_browser(Request& request);
int execute_cmd_badm_export_browser(Request& request);
int execute_cmd_badm_delete_browser(Request& request);

}  // namespace voxal
