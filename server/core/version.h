// The program's version triple, set by the build system.
#pragma once

namespace voxal {

void get_my_version(int& major, int& minor, int& build);

}  // namespace voxal
