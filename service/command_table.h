// The wrapper's command line. Options are compared without regard to letter
// case; anything that is not exactly one of them runs the service, with every
// argument passed on to the server.
//
//   (none)            run the service
//   -i                install the unit          -u         remove it
//   -b                restart the service       -b n       restart the server (n = 0 or 127)
//   -k name           stop a service            -r name [arguments...]   start a service
#pragma once

#include <string>
#include <vector>

namespace voxal::service {

enum class Action { kService, kInstall, kRemove, kRestart, kBounce, kKill, kRun };

struct Command {
  Action action = Action::kService;
  std::string operand;  // -b: the process number as given; -k, -r: the service name
};

Command parse_command(const std::vector<std::string>& arguments);

// The number of a "-b n" argument: only a whole decimal number that fits an
// int counts; false for anything else ("abc", "5x", "").
bool parse_process_number(const std::string& text, int& number);

// How a "-b n" argument appears in the log: the number when it is one, else
// the text as given.
std::string process_number_text(const std::string& text);

}  // namespace voxal::service
