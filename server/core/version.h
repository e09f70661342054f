// The program's version triple, set by the build system.
#pragma once

namespace voxal {

void get_my_version(int& major, int& minor, int& build);

// The product's public web site: every page's generator line ends with it and
// the console's Visit Web opens it. Empty, as the product has no public site:
// the generator line then names none, and Visit Web opens this server's own
// control panel.
inline constexpr char kProductAddress[] = "";

}  // namespace voxal
