/*
 * A test fixture that gives each test an empty data folder under /tmp and points the server's
 * settings, clock and console sink at it and at the fixture's own objects. SetUp() installs these,
 * and TearDown() shuts storage down first, then detaches the sink and clock and clears the
 * registry before removing the folder. The file helpers take paths relative to the data folder.
 */
#include "tests/support/storage_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/core/settings.h"
#include "server/storage/storage.h"

namespace voxal::test {

void DataFolderTest::SetUp() {
  char pattern[] = "/tmp/voxal-data-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root_ = pattern;
  data_ = root_ + "/data";
  std::filesystem::create_directory(data_);
  // The path and its terminating NUL must fit the fixed-size settings buffer: the check passes
  // only when size is below capacity, so the size + 1 bytes copied next fit.
  ASSERT_LT(data_.size(), sizeof settings().data_folder);
  memcpy(settings().data_folder, data_.c_str(), data_.size() + 1);
  registry_clear();
  set_clock(&clock_);
  attach_console_sink(&sink_);
}

void DataFolderTest::TearDown() {
  storage_exit();
  attach_console_sink(nullptr);
  set_clock(nullptr);
  registry_clear();
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of TearDown().
  std::filesystem::remove_all(root_, ignored);
}

std::string DataFolderTest::path(const std::string& relative) const {
  // An empty relative path names the data folder itself.
  return relative.empty() ? data_ : data_ + "/" + relative;
}

void DataFolderTest::write_file(const std::string& relative, const std::string& bytes) const {
  // Parent folders are created first, so nested names such as a/b/c can be written.
  std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
  std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string DataFolderTest::read_file(const std::string& relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool DataFolderTest::exists(const std::string& relative) const { return std::filesystem::exists(path(relative)); }

void DataFolderTest::make_folder(const std::string& relative) const {
  std::filesystem::create_directories(path(relative));
}

bool DataFolderTest::logged(const std::string& text) const {
  for (const std::string& line : sink_.events) {
    // A whole line must match exactly, so a substring does not count.
    if (line == text) return true;
  }
  return false;
}

bool DataFolderTest::command_logged(const std::string& text) const {
  for (const std::string& line : sink_.commands) {
    if (line == text) return true;
  }
  return false;
}

std::string DataFolderTest::all_events() const {
  std::string joined;
  for (const std::string& line : sink_.events) joined += line + "\n";
  return joined;
}

}  // namespace voxal::test
