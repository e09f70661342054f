#include "server/core/version.h"

namespace voxal {

void get_my_version(int& major, int& minor, int& build) {
  major = VOXAL_VERSION_MAJOR;
  minor = VOXAL_VERSION_MINOR;
  build = VOXAL_VERSION_BUILD;
}

}  // namespace voxal
