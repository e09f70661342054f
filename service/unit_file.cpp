#include "service/unit_file.h"

#include <cstdio>

namespace voxal::service {

namespace {

constexpr const char* kExecStart = "\nExecStart=";

bool plain_path_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
}

}  // namespace

std::string unit_command_word(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path) plain = plain && plain_path_character(c);
  if (plain) return path;
  std::string word = "\"";
  for (char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': word += "\\\\"; break;
      case '"': word += "\\\""; break;
      case '%': word += "%%"; break;
      case '$': word += "$$"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          word += escaped;
        } else {
          word += c;
        }
    }
  }
  return word + "\"";
}

std::string render_unit(const std::string& program_path) {
  std::string unit = unit_template();
  const size_t line = unit.find(kExecStart);
  if (line == std::string::npos) return unit;
  const size_t start = line + std::string(kExecStart).size();
  size_t end = unit.find_first_of(" \n", start);
  if (end == std::string::npos) end = unit.size();
  unit.replace(start, end - start, unit_command_word(program_path));
  return unit;
}

}  // namespace voxal::service
