// voxal.kbs: an installation's settings, users, global categories and stored
// logons. Versions 1 and 2 are read, version 2 is written; passwords are
// scrambled in version 2 files only.
#pragma once

#include <cstddef>

#include "server/storage/installations.h"

namespace voxal {

// Fixed XOR mask for passwords in the file; above 127 so no typed password
// byte can turn into a NUL.
constexpr unsigned char kScrambleMask = 0xA7;

// Scrambles (or unscrambles: it is its own inverse) the bytes of the text
// before its NUL within size bytes.
void scramble_text(char* text, size_t size);

// Fills a fresh record from the installation's voxal.kbs and appends its
// stored logons to the logon table. False on any error, leaving nothing of
// the file in memory.
bool read_installation_file(Installation& installation, const char* name);

// Replaces voxal.kbs (temporary file, fsync, rename) when the record is
// dirty; clears bDirty on success. True when nothing needed writing.
bool write_installation_file(Installation& installation);

}  // namespace voxal
