/*
 * Tests the settings layer: registry_load reads an INI-style file with [sections] and "name =
 * value" lines, LoadSettings fills the global settings() from it and from a command line, and
 * SaveSettings writes the values back to the same file. The fixture gives each test a new
 * temporary folder and snapshots settings() first; on teardown it restores the snapshot and clears
 * the registry, so no test sees another's values. The cases cover defaults, fallbacks for values
 * out of range, command-line parsing, case-insensitive reads and the order of a saved file.
 */
#include "server/core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tests/support/server_process.h"

namespace voxal {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array. The config path
  // points into conf/, which exists only once load has written a file.
  void SetUp() override {
    char pattern[] = "/tmp/voxal-settings-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/conf/voxal.conf";
    saved_ = settings();
  }
  // Restoring settings() and clearing the registry before the folder is removed keeps the global
  // state clean even when a test fails part way.
  void TearDown() override {
    settings() = saved_;
    registry_clear();
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // The mkdir result is ignored, so load can run again on each pass of a case loop; each call
  // rewrites the file and reloads the registry from it.
  void load(const std::string& text) {
    mkdir((folder_ + "/conf").c_str(), 0755);
    testing::write_file(path_, text);
    ASSERT_TRUE(registry_load(path_));
  }
  std::string folder_;
  std::string path_;
  ServerSettings saved_;
};

TEST_F(SettingsTest, MissingFileGivesEveryDefault) {
  // A file that does not exist still loads successfully, so every value below comes from its
  // default.
  ASSERT_TRUE(registry_load(folder_ + "/none.conf"));
  LoadSettings("/data " + folder_ + "/data");
  EXPECT_EQ(settings().http_port, 80);
  EXPECT_EQ(settings().https_port, 443);
  EXPECT_EQ(settings().https_enabled, 0);
  EXPECT_EQ(settings().logging, 0);
  EXPECT_EQ(settings().export_ms, 180000);
  EXPECT_EQ(settings().max_request_mb, 256);
  EXPECT_EQ(settings().max_connections, 0) << "0: derived from the open file limit";
  EXPECT_EQ(settings().header_timeout_s, 60);
  EXPECT_EQ(settings().log_max_mb, 64);
  EXPECT_STREQ(settings().data_folder, (folder_ + "/data").c_str());
  EXPECT_EQ(access((folder_ + "/data").c_str(), F_OK), 0) << "the data folder is created";
}

TEST_F(SettingsTest, PortsOutOfRangeTakeTheirDefaults) {
  struct Case {
    const char* stored;
    int http;
    int https;
  };
  // Only ports from 1 through 49151 are kept. "abc" falls back to the default, while "12x" yields
  // 12 from its leading digits.
  const Case cases[] = {
      {"port = 0\nhttps port = 49152\n", 80, 443},
      {"port = 50000\nhttps port = 0\n", 80, 443},
      {"port = 8080\nhttps port = 8443\n", 8080, 8443},
      {"port = abc\nhttps port = 12x\n", 80, 12},
      {"port = 49151\nhttps port = 1\n", 49151, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    load(std::string("[Preferences]\n") + c.stored);
    LoadSettings("/data " + folder_);
    EXPECT_EQ(settings().http_port, c.http);
    EXPECT_EQ(settings().https_port, c.https);
  }
}

TEST_F(SettingsTest, ConnectionAndLogLimitsFallBackWhenNotPositive) {
  struct Case {
    const char* stored;
    int max_connections;
    int header_timeout_s;
    int log_max_mb;
  };
  // Values that are zero, negative or not numbers fall back: max connections to 0, header timeout
  // to 60 and log size to 64.
  const Case cases[] = {
      {"max connections = 500\nheader timeout s = 5\nlog max mb = 1\n", 500, 5, 1},
      {"max connections = -3\nheader timeout s = 0\nlog max mb = 0\n", 0, 60, 64},
      {"max connections = x\nheader timeout s = -1\nlog max mb = y\n", 0, 60, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    load(std::string("[Preferences]\n") + c.stored);
    LoadSettings("/data " + folder_);
    EXPECT_EQ(settings().max_connections, c.max_connections);
    EXPECT_EQ(settings().header_timeout_s, c.header_timeout_s);
    EXPECT_EQ(settings().log_max_mb, c.log_max_mb);
  }
}

TEST_F(SettingsTest, CommandLineOptions) {
  load("[Preferences]\nport = 81\ndata folder = " + folder_ + "/stored\n");
  struct Case {
    std::string line;
    int port;
    std::string folder;
  };
  // "/port 8080 /port 9090" keeps 8080, so the first option wins. Ports out of range keep the
  // stored 81. A trailing slash is dropped from /data, an unclosed quote leaves the stored folder,
  // and "/portal" inside a path is not read as /port.
  const Case cases[] = {
      {"/port 8080", 8080, folder_ + "/stored"},
      {"/port 49152", 81, folder_ + "/stored"},
      {"/port 0", 81, folder_ + "/stored"},
      {"/port 8080 /port 9090", 8080, folder_ + "/stored"},
      {"/data \"" + folder_ + "/with space\" /port 82", 82, folder_ + "/with space"},
      {"/data " + folder_ + "/plain/", 81, folder_ + "/plain"},
      {"/data \"" + folder_ + "/unclosed", 81, folder_ + "/stored"},
      {"/data " + folder_ + "/portal", 81, folder_ + "/portal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LoadSettings(c.line);
    EXPECT_EQ(settings().http_port, c.port);
    EXPECT_EQ(settings().data_folder, c.folder);
  }
}

TEST_F(SettingsTest, CommandLineIsJoinedWithAliasesAndQuotes) {
  // --port and --data become /port and /data, --headless passes through unchanged, and the
  // argument containing a space is quoted.
  const char* argv[] = {"voxal", "--headless", "--port", "8080", "--data", "/srv/my data"};
  EXPECT_EQ(build_command_line(6, argv), "--headless /port 8080 /data \"/srv/my data\"");
}

TEST_F(SettingsTest, RegistryValuesReadWithLimitsAndDefaults) {
  // The 300-character value does not fit the 260-byte buffer, so the default comes back instead of
  // a truncated value. "42abc" reads as 42 from its leading digits, while "x1" gives the default.
  load("[Preferences]\nname = value\nlong = " + std::string(300, 'x') + "\nnumber =  42abc\nnot = x1\n"
       "[labels]\nEmail1 = Work\n");
  char text[260];
  ReadRegistryString("Preferences", "name", text, "default", sizeof text);
  EXPECT_STREQ(text, "value");
  ReadRegistryString("Preferences", "long", text, "default", sizeof text);
  EXPECT_STREQ(text, "default");
  ReadRegistryString("Preferences", "missing", text, "default", sizeof text);
  EXPECT_STREQ(text, "default");
  ReadRegistryString("LABELS", "email1", text, "Home", sizeof text);
  EXPECT_STREQ(text, "Work") << "section and value names ignore letter case";
  EXPECT_EQ(ReadRegistryInt("Preferences", "number", 7), 42);
  EXPECT_EQ(ReadRegistryInt("Preferences", "not", 7), 7);
  EXPECT_EQ(ReadRegistryInt("Preferences", "missing", 7), 7);
}

TEST_F(SettingsTest, SaveWritesEveryValueInOrderAndKeepsOtherSections) {
  load("[labels]\nemail1 = Work\n[Preferences]\nzzz = 1\nport = 81\n");
  LoadSettings("/data " + folder_);
  // Setting https to 1 shows that the saved file takes its values from settings(), not from the
  // stored text.
  settings().https_enabled = 1;
  ASSERT_TRUE(SaveSettings());
  std::string saved = testing::read_file(path_);
  // The Preferences values must appear in this fixed order, with the unknown "zzz" kept after
  // them. The labels section must survive unchanged.
  const char* order[] = {"port = 81", "logging = 0", "data folder = ", "exportms = 180000", "https = 1",
                         "https port = 443", "https cert file = ", "https key file = ", "https redirect = 0",
                         "https public url = ", "max request mb = 256", "max connections = 0",
                         "header timeout s = 60", "log max mb = 64", "zzz = 1"};
  size_t previous = 0;
  for (const char* line : order) {
    size_t at = saved.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GE(at, previous) << line;
    previous = at;
  }
  EXPECT_NE(saved.find("[labels]\nemail1 = Work\n"), std::string::npos);
  // No temporary file is left beside it.
  EXPECT_EQ(system(("ls '" + folder_ + "/conf' | grep -q tmp").c_str()) == 0, false);
}

}  // namespace
}  // namespace voxal
