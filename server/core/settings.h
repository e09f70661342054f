// Server settings: the settings file (an INI text in place of a registry key,
// one [section] per subkey), the command line and the data folder. Settings
// are read once at start-up, changed in memory, and written back at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace voxal {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 49151;
constexpr size_t kPathSize = 260;  // file paths hold at most 259 characters

struct ServerSettings {
  int logging = 0;
  int export_ms = 180000;
  uint16_t http_port = 80;
  int https_enabled = 0;
  int https_port = 443;
  char https_cert_file[kPathSize] = "";
  char https_key_file[kPathSize] = "";
  int https_redirect = 0;
  char https_public_url[kPathSize] = "";
  char data_folder[kPathSize] = "";
  // Largest request body accepted, in MiB.
  int max_request_mb = 256;
  // Most contacts one import may add.
  int max_import_contacts = 100000;
  // Most connections held at once; 0 means the open file limit minus
  // kReservedDescriptors, so the log, books and settings can still be opened.
  int max_connections = 0;
  // Seconds from a connection's first byte until its request headers must be complete.
  int header_timeout_s = 60;
  // Size in MiB at which EventLog.txt is renamed to EventLog.1.txt.
  int log_max_mb = 64;
  // CardDAV: seconds an idle connection stays open after an answer.
  int carddav_keep_alive_s = 15;
  // CardDAV: the installation /.well-known/carddav leads to.
  char carddav_well_known_installation[128] = "/";
  // CardDAV: 1 admits plain HTTP from 127.0.0.0/8 (a TLS proxy on the machine).
  int carddav_loopback_http = 0;
  // CardDAV: largest card accepted, in KiB.
  int carddav_max_card_kb = 1024;
  // Deletions a book remembers for CardDAV sync; a client's token older than
  // the oldest one remembered must sync again from the start.
  int carddav_tombstones = 10000;
};

constexpr int kReservedDescriptors = 64;

// The process-wide settings.
ServerSettings& settings();

// --- The registry layer: named values in sections of the settings file. ---

// Reads the settings file (a missing file reads as empty). Remembers the path
// for registry_save().
bool registry_load(const std::string& path);
// Replaces the settings file atomically (temporary file, fsync, rename),
// creating its folder when missing. Returns false and logs on failure.
bool registry_save();
const std::string& registry_path();
// Forgets every value (tests).
void registry_clear();

// Copies the value into dest (limit bytes including the NUL); a missing value,
// or one that does not fit, yields the default when the default fits.
void ReadRegistryString(const char* subkey, const char* value_name, char* dest, const char* default_value,
                        size_t limit);
// Parses a decimal integer from the start of the value; a missing value or one
// that does not begin with a number yields the default.
int ReadRegistryInt(const char* subkey, const char* value_name, int default_value);
void WriteRegistryString(const char* subkey, const char* value_name, const char* text);
void WriteRegistryInt(const char* subkey, const char* value_name, int number);

// --- Start-up and exit. ---

// The default settings file location for this user.
std::string default_config_path();
// The default data folder for this user.
std::string default_data_folder();

// Joins argv into one command-line text in which the /port and /data options
// are searched; --port and --data are written as /port and /data, and an
// argument holding white space is quoted.
std::string build_command_line(int argc, const char* const* argv);

// Fills settings() from the loaded settings file and the command-line text,
// then creates the data folder (one level) when it is missing.
void LoadSettings(const std::string& command_line);
// Writes the settings back and saves the settings file.
bool SaveSettings();

// Applies only the command-line options /port and /data to settings().
void apply_command_line(const std::string& command_line, ServerSettings& target);

}  // namespace voxal
