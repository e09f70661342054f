/*
 * Turns the wrapper's arguments into one Command and reads the number given to -b. parse_command
 * picks an action only from the argument count and the first argument. parse_process_number
 * accepts only plain decimal ints, and process_number_text reuses it to show such a number in a
 * normalized form in the log.
 */
#include "service/command_table.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

namespace voxal::service {

namespace {

bool is_option(const std::string& argument, const char* option) { return strcasecmp(argument.c_str(), option) == 0; }

}  // namespace

Command parse_command(const std::vector<std::string>& arguments) {
  Command command;
  if (arguments.size() == 1) {
    if (is_option(arguments[0], "-i")) command.action = Action::kInstall;
    if (is_option(arguments[0], "-u")) command.action = Action::kRemove;
    if (is_option(arguments[0], "-b")) command.action = Action::kRestart;
  } else if (arguments.size() >= 2) {
    // Example: {"-B", "7"} becomes kBounce with operand "7", while {"-i", "x"} matches nothing
    // here and stays kService, so both arguments go on to the server.
    if (arguments.size() == 2 && is_option(arguments[0], "-b")) command.action = Action::kBounce;
    if (arguments.size() == 2 && is_option(arguments[0], "-k")) command.action = Action::kKill;
    if (is_option(arguments[0], "-r")) command.action = Action::kRun;
    if (command.action != Action::kService) command.operand = arguments[1];
  }
  return command;
}

bool parse_process_number(const std::string& text, int& number) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text.c_str(), &end, 10);
  // The range check matters where long is wider than int: "3000000000" parses but is refused.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  // strtol skips leading white space; a number given with it is not a number.
  if (text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r')) return false;
  number = static_cast<int>(value);
  return true;
}

std::string process_number_text(const std::string& text) {
  int number = 0;
  return parse_process_number(text, number) ? std::to_string(number) : text;
}

}  // namespace voxal::service
