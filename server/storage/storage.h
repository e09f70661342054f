// Start-up and exit of the storage subsystem, for the server core to call.
#pragma once

namespace voxal {

// Makes sure the default installation "/" exists (unlimited quota, no
// expiry, About shown); changes nothing when it exists.
void storage_start();
// Writes every dirty installation and frees the table, releases (saving) every
// open book, then frees the logon table.
void storage_exit();

}  // namespace voxal
