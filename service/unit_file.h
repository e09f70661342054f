// The systemd unit of the service: the text of service/voxal.service, built
// into the program, with ExecStart pointing at the installing program.
#pragma once

#include <string>

namespace voxal::service {

constexpr const char* kServiceName = "Kesto Address Book Server";
constexpr const char* kUnitName = "voxal.service";
constexpr const char* kServiceUser = "voxal";

// The unit file text as shipped.
const std::string& unit_template();

// A path as one word of an Exec line: quoted and escaped when it holds
// anything but plain path characters, with "%" and "$" doubled so that
// systemd expands neither.
std::string unit_command_word(const std::string& path);

// The unit with the program of its ExecStart line replaced by program_path.
std::string render_unit(const std::string& program_path);

}  // namespace voxal::service
