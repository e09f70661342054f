/*
 * Keeps the settings file in memory as named sections of name/value text, read by registry_load
 * and written back whole by registry_save. The Read/WriteRegistry functions work only on these
 * in-memory sections, so changes reach disk only when registry_save runs. LoadSettings maps the
 * Preferences section onto the single ServerSettings record, putting defaults in place of missing
 * or unusable values and letting the command line override the port and data folder. SaveSettings
 * copies the record back into that section before saving. Default file and data locations depend
 * on the effective user and on environment variables.
 */
#include "server/core/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "server/core/event_log.h"
#include "server/core/file_util.h"

namespace voxal {

namespace {

constexpr const char* kPreferences = "Preferences";
constexpr size_t kNumberLimit = 50;  // numbers are read with a limit of 49 characters

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
};

// Sections in file order, which registry_save keeps. Every Section* handed out points into this
// vector, so it holds only until another section is appended.
std::vector<Section> sections;
std::string settings_file_path;
// The record that settings() returns; LoadSettings fills it and SaveSettings writes it back.
ServerSettings current_settings;

// Strips spaces, tabs, CR and LF from both ends; text made only of these becomes empty.
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Section and value names ignore letter case, as registry names do.
Section* find_section(const char* name, bool create) {
  for (Section& section : sections) {
    if (strcasecmp(section.name.c_str(), name) == 0) return &section;
  }
  // With create, a missing section is appended, so a repeated [name] header in the file merges
  // into the first section of that name.
  if (!create) return nullptr;
  sections.push_back(Section{name, {}});
  return &sections.back();
}

// The first value of that name in the section, letter case ignored, or nullptr when the section or
// the value is missing.
const std::string* find_value(const char* subkey, const char* value_name) {
  Section* section = find_section(subkey, false);
  if (section == nullptr) return nullptr;
  for (auto& [name, value] : section->values) {
    if (strcasecmp(name.c_str(), value_name) == 0) return &value;
  }
  return nullptr;
}

// Makes every ancestor folder of the file, shortest first: "/etc/voxal/voxal.conf" gives
// mkdir("/etc") and then mkdir("/etc/voxal"). A path with no slash, or with only a leading one,
// needs nothing.
bool create_folders_for(const std::string& file_path) {
  size_t slash = file_path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string folder = file_path.substr(0, slash);
  // Starting at 1 keeps the leading slash of an absolute path from giving an empty prefix. A
  // folder that already exists (EEXIST) counts as success.
  for (size_t position = 1; position <= folder.size(); ++position) {
    if (position == folder.size() || folder[position] == '/') {
      std::string part = folder.substr(0, position);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// An out-of-range port falls back to the default, not to the nearest limit.
int clamp_port(int port, int default_port) { return (port < kMinPort || port > kMaxPort) ? default_port : port; }

// Finds an option text where it begins a word of the command line (at the
// start or after white space): on this system paths are written with "/", so
// a path such as /srv/portal must not be taken for the /port option.
size_t find_option(const std::string& line, const char* option, size_t from = 0) {
  // In "/data /srv/portal /port 81" the first "/port" found sits inside "/srv/portal" after a 'v'
  // and is skipped; the one after the space is returned.
  size_t position = line.find(option, from);
  while (position != std::string::npos) {
    if (position == 0 || line[position - 1] == ' ' || line[position - 1] == '\t') return position;
    position = line.find(option, position + 1);
  }
  return std::string::npos;
}

}  // namespace

ServerSettings& settings() { return current_settings; }

bool registry_load(const std::string& path) {
  settings_file_path = path;
  sections.clear();
  FILE* file = fopen(path.c_str(), "r");
  // A missing file is not an error: the settings start empty and the path is already kept, so a
  // later registry_save creates the file. Any other open failure returns false.
  if (file == nullptr) return errno == ENOENT;
  char raw[4096];
  Section* section = nullptr;
  // fgets reads a line longer than the buffer in pieces, and each piece is handled as a line of
  // its own.
  while (fgets(raw, sizeof raw, file) != nullptr) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // The name between the brackets is trimmed, so "[ Preferences ]" joins the Preferences
      // section.
      section = find_section(trim(line.substr(1, line.size() - 2)).c_str(), true);
      continue;
    }
    size_t equals = line.find('=');
    // Lines before the first section header, or without "=", are dropped and so are gone after the
    // next save.
    if (section == nullptr || equals == std::string::npos) continue;
    std::string name = trim(line.substr(0, equals));
    std::string value = trim(line.substr(equals + 1));
    bool replaced = false;
    // A repeated name keeps its first spelling and takes the last value: "Port = 80" then "port =
    // 81" leaves Port = 81.
    for (auto& entry : section->values) {
      if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) section->values.emplace_back(name, value);
  }
  fclose(file);
  return true;
}

const std::string& registry_path() { return settings_file_path; }

void registry_clear() { sections.clear(); }

bool registry_save() {
  // Without a path from registry_load there is nowhere to write.
  if (settings_file_path.empty()) return false;
  // The header line is written fresh each time; comment lines read from the file were skipped by
  // registry_load and are not kept.
  std::string text = "# voxal settings: one [section] per group, one \"name = value\" line per setting\n";
  for (const Section& section : sections) {
    text += "\n[" + section.name + "]\n";
    for (const auto& [name, value] : section.values) text += name + " = " + value + "\n";
  }
  // The folders must exist before the file can be opened in them.
  if (!create_folders_for(settings_file_path)) {
    LogEvent("Failed to create the folder of the settings file: %s", settings_file_path.c_str());
    return false;
  }
  AtomicFile file;
  if (!file.open(settings_file_path) || !file.write(text.data(), text.size()) || !file.commit()) {
    LogEvent("Failed to save the settings file: %s : %s", settings_file_path.c_str(), system_error_text(errno).c_str());
    return false;
  }
  return true;
}

void ReadRegistryString(const char* subkey, const char* value_name, char* dest, const char* default_value,
                        size_t limit) {
  const std::string* value = find_value(subkey, value_name);
  // The value is used only if it fits with its NUL below limit. Otherwise a fitting default is
  // used; with limit 128, a 200-character value and default "" give "".
  if (value != nullptr && value->size() < limit) {
    memcpy(dest, value->c_str(), value->size() + 1);
    return;
  }
  if (default_value != nullptr && strlen(default_value) < limit) {
    memcpy(dest, default_value, strlen(default_value) + 1);
  } else if (value == nullptr && limit > 0) {
    dest[0] = '\0';
  }
}

int ReadRegistryInt(const char* subkey, const char* value_name, int default_value) {
  const std::string* value = find_value(subkey, value_name);
  // Values of kNumberLimit characters or more, and missing values, give the default.
  if (value == nullptr || value->size() >= kNumberLimit) return default_value;
  const char* text = value->c_str();
  while (*text == ' ' || *text == '\t') ++text;
  const char* digits = text;
  if (*digits == '-' || *digits == '+') ++digits;
  // A sign must be followed by a digit: "abc", "-" and "+x" give the default.
  if (*digits < '0' || *digits > '9') return default_value;
  // strtol stops at the first non-digit, so "12 mb" reads as 12.
  long number = strtol(text, nullptr, 10);
  return static_cast<int>(number);
}

void WriteRegistryString(const char* subkey, const char* value_name, const char* text) {
  Section* section = find_section(subkey, true);
  // An existing name keeps its stored spelling and only its value changes; a new name is appended
  // at the end of the section.
  for (auto& entry : section->values) {
    if (strcasecmp(entry.first.c_str(), value_name) == 0) {
      entry.second = text;
      return;
    }
  }
  section->values.emplace_back(value_name, text);
}

void WriteRegistryInt(const char* subkey, const char* value_name, int number) {
  char text[32];
  // 32 bytes hold any int written in decimal.
  snprintf(text, sizeof text, "%d", number);
  WriteRegistryString(subkey, value_name, text);
}

std::string default_config_path() {
  // A non-empty VOXAL_CONFIG wins, then the system path for root, then XDG_CONFIG_HOME only when
  // it is absolute, and finally HOME.
  if (const char* path = getenv("VOXAL_CONFIG"); path != nullptr && *path != '\0') return path;
  if (geteuid() == 0) return "/etc/voxal/voxal.conf";
  if (const char* config_home = getenv("XDG_CONFIG_HOME"); config_home != nullptr && *config_home == '/') {
    return std::string(config_home) + "/voxal/voxal.conf";
  }
  const char* home = getenv("HOME");
  // With HOME unset the path starts at the root: "/.config/voxal/voxal.conf".
  return std::string(home ? home : "") + "/.config/voxal/voxal.conf";
}

std::string default_data_folder() {
  // Root uses the system folder; others use an absolute XDG_DATA_HOME, else HOME, as
  // default_config_path does.
  if (geteuid() == 0) return "/var/lib/voxal";
  if (const char* data_home = getenv("XDG_DATA_HOME"); data_home != nullptr && *data_home == '/') {
    return std::string(data_home) + "/voxal";
  }
  const char* home = getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/voxal";
}

// Joins the arguments after the program name with spaces. {"--data", "/srv/my data"} gives "/data
// \"/srv/my data\"". Only whole "--port" and "--data" arguments are mapped, so "--port=81" stays
// as written.
std::string build_command_line(int argc, const char* const* argv) {
  std::string line;
  for (int index = 1; index < argc; ++index) {
    std::string argument = argv[index];
    if (argument == "--port") argument = "/port";
    if (argument == "--data") argument = "/data";
    if (!line.empty()) line += ' ';
    // An argument that holds white space but no quote is quoted, so apply_command_line can read a
    // folder that contains spaces.
    if (argument.find_first_of(" \t") != std::string::npos && argument.find('"') == std::string::npos) {
      line += '"' + argument + '"';
    } else {
      line += argument;
    }
  }
  return line;
}

void apply_command_line(const std::string& line, ServerSettings& target) {
  if (size_t at = find_option(line, "/port"); at != std::string::npos) {
    size_t position = at + 5;
    while (position < line.size() && line[position] == ' ') ++position;
    long port = 0;
    // Parsing stops once the number passes kMaxPort, so a long digit run cannot overflow. No space
    // is needed: "/port8080" gives 8080. A result outside kMinPort..kMaxPort leaves http_port as
    // it was.
    while (position < line.size() && line[position] >= '0' && line[position] <= '9' && port <= kMaxPort) {
      port = port * 10 + (line[position] - '0');
      ++position;
    }
    if (port >= kMinPort && port <= kMaxPort) target.http_port = static_cast<uint16_t>(port);
  }
  if (size_t at = find_option(line, "/data"); at != std::string::npos) {
    size_t begin = at + 5;
    while (begin < line.size() && line[begin] == ' ') ++begin;
    // The data value runs to the next /port option that starts a word, or to the end of the line.
    size_t end = find_option(line, "/port", begin);
    std::string value = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string folder;
    bool usable = true;
    // Text between the first two quotes is the folder: "\"/srv/my data\" " gives "/srv/my data".
    // Without quotes, the folder is the first word.
    if (size_t quote = value.find('"'); quote != std::string::npos) {
      size_t closing = value.find('"', quote + 1);
      if (closing == std::string::npos) {
        usable = false;
      } else {
        folder = value.substr(quote + 1, closing - quote - 1);
      }
    } else {
      size_t space = value.find_first_of(" \t\r\n");
      folder = value.substr(0, space);
    }
    // An unmatched quote, or a folder too long for data_folder, is ignored and the earlier value
    // stays.
    if (usable && folder.size() < kPathSize) {
      memcpy(target.data_folder, folder.c_str(), folder.size() + 1);
    }
  }
}

// Reads whatever sections are in memory; with none loaded, every setting takes its default.
void LoadSettings(const std::string& command_line) {
  ServerSettings& s = current_settings;
  s.logging = ReadRegistryInt(kPreferences, "logging", 0);
  s.export_ms = ReadRegistryInt(kPreferences, "exportms", 180000);
  s.http_port = static_cast<uint16_t>(clamp_port(ReadRegistryInt(kPreferences, "port", 80), 80));
  s.https_enabled = ReadRegistryInt(kPreferences, "https", 0);
  s.https_port = clamp_port(ReadRegistryInt(kPreferences, "https port", 443), 443);
  ReadRegistryString(kPreferences, "https cert file", s.https_cert_file, "", kPathSize);
  ReadRegistryString(kPreferences, "https key file", s.https_key_file, "", kPathSize);
  s.https_redirect = ReadRegistryInt(kPreferences, "https redirect", 0);
  ReadRegistryString(kPreferences, "https public url", s.https_public_url, "", kPathSize);
  s.max_request_mb = ReadRegistryInt(kPreferences, "max request mb", 256);
  // Values below the allowed range take the default, as do numbers that did not parse.
  if (s.max_request_mb < 1) s.max_request_mb = 256;
  s.max_import_contacts = ReadRegistryInt(kPreferences, "max import contacts", 100000);
  if (s.max_import_contacts < 0) s.max_import_contacts = 100000;
  s.max_connections = ReadRegistryInt(kPreferences, "max connections", 0);
  if (s.max_connections < 0) s.max_connections = 0;
  s.header_timeout_s = ReadRegistryInt(kPreferences, "header timeout s", 60);
  if (s.header_timeout_s < 1) s.header_timeout_s = 60;
  s.log_max_mb = ReadRegistryInt(kPreferences, "log max mb", 64);
  if (s.log_max_mb < 1) s.log_max_mb = 64;
  s.carddav_keep_alive_s = ReadRegistryInt(kPreferences, "carddav keep alive s", 15);
  if (s.carddav_keep_alive_s < 1) s.carddav_keep_alive_s = 15;
  ReadRegistryString(kPreferences, "carddav well-known installation", s.carddav_well_known_installation, "/",
                     sizeof s.carddav_well_known_installation);
  // Any value other than 1 counts as 0.
  s.carddav_loopback_http = ReadRegistryInt(kPreferences, "carddav loopback http", 0) == 1 ? 1 : 0;
  s.carddav_max_card_kb = ReadRegistryInt(kPreferences, "carddav max card kb", 1024);
  if (s.carddav_max_card_kb < 1) s.carddav_max_card_kb = 1024;
  s.carddav_tombstones = ReadRegistryInt(kPreferences, "carddav tombstones", 10000);
  if (s.carddav_tombstones < 0) s.carddav_tombstones = 10000;

  std::string default_folder = default_data_folder();
  ReadRegistryString(kPreferences, "data folder", s.data_folder, default_folder.c_str(), kPathSize);

  // Applied after the file values, so the command line overrides them in the record.
  apply_command_line(command_line, s);

  size_t length = strlen(s.data_folder);
  // One trailing slash is removed: "/srv/voxal/" becomes "/srv/voxal", and "/" stays as it is.
  if (length > 1 && s.data_folder[length - 1] == '/') s.data_folder[length - 1] = '\0';

  // mkdir makes only the last folder of the path. A failure is logged, and loading goes on.
  if (!folder_exists(s.data_folder) && mkdir(s.data_folder, 0750) != 0) {
    LogEvent("Could not create the data folder %s: %s", s.data_folder, system_error_text(errno).c_str());
  }
}

bool SaveSettings() {
  const ServerSettings& s = current_settings;
  // The values written here come first, in this order; values of the section
  // that this program does not know stay after them.
  Section* section = find_section(kPreferences, true);
  // The old values are moved out, and the vector is cleared before it is reused.
  auto others = std::move(section->values);
  section->values.clear();
  WriteRegistryInt(kPreferences, "port", s.http_port);
  WriteRegistryInt(kPreferences, "logging", s.logging);
  WriteRegistryString(kPreferences, "data folder", s.data_folder);
  WriteRegistryInt(kPreferences, "exportms", s.export_ms);
  WriteRegistryInt(kPreferences, "https", s.https_enabled);
  WriteRegistryInt(kPreferences, "https port", s.https_port);
  WriteRegistryString(kPreferences, "https cert file", s.https_cert_file);
  WriteRegistryString(kPreferences, "https key file", s.https_key_file);
  WriteRegistryInt(kPreferences, "https redirect", s.https_redirect);
  WriteRegistryString(kPreferences, "https public url", s.https_public_url);
  WriteRegistryInt(kPreferences, "max request mb", s.max_request_mb);
  WriteRegistryInt(kPreferences, "max import contacts", s.max_import_contacts);
  WriteRegistryInt(kPreferences, "max connections", s.max_connections);
  WriteRegistryInt(kPreferences, "header timeout s", s.header_timeout_s);
  WriteRegistryInt(kPreferences, "log max mb", s.log_max_mb);
  WriteRegistryInt(kPreferences, "carddav keep alive s", s.carddav_keep_alive_s);
  WriteRegistryString(kPreferences, "carddav well-known installation", s.carddav_well_known_installation);
  WriteRegistryInt(kPreferences, "carddav loopback http", s.carddav_loopback_http);
  WriteRegistryInt(kPreferences, "carddav max card kb", s.carddav_max_card_kb);
  WriteRegistryInt(kPreferences, "carddav tombstones", s.carddav_tombstones);
  // Looked up again because a Section* holds only while no section is appended.
  section = find_section(kPreferences, true);
  for (auto& entry : others) {
    // Names are compared without letter case, so an old entry of a known setting is dropped even
    // if spelled differently, e.g. "PORT".
    if (find_value(kPreferences, entry.first.c_str()) == nullptr) section->values.push_back(std::move(entry));
  }
  return registry_save();
}

}  // namespace voxal
