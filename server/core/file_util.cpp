/*
 * Reads whole files and replaces files crash-safely: AtomicFile writes a temporary file beside the
 * target, and commit flushes it to disk, renames it over the target and flushes the folder. Call
 * open, then any number of write calls, then commit or discard; a failed step discards the
 * temporary file, and so does the destructor when commit has not succeeded.
 * remove_leftover_temporary_files recognises the temporaries by the same ".tmp-" plus six
 * characters that open hands to mkstemp. It removes only files older than process_start, so a save
 * this process is still writing is never touched.
 */
#include "server/core/file_util.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/core/event_log.h"

namespace voxal {

namespace {

// Must stay in step with the ".tmp-XXXXXX" pattern in AtomicFile::open; mkstemp replaces the six X
// characters.
constexpr char kTemporaryInfix[] = ".tmp-";
constexpr size_t kTemporaryRandomLength = 6;

timespec now_realtime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Taken while the program's statics are set up, before any save can run.
const timespec process_start = now_realtime();

// Seconds are compared first and nanoseconds only break a tie, so a file written in the same
// second but before startup still counts as older.
bool before_process_start(const timespec& time) {
  return time.tv_sec < process_start.tv_sec ||
         (time.tv_sec == process_start.tv_sec && time.tv_nsec < process_start.tv_nsec);
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_atomic_temporary_name(const std::string& name, std::string& target) {
  const size_t infix_length = sizeof kTemporaryInfix - 1;
  // With the infix of 5 and 6 random characters, the shortest accepted name is 12 characters, so
  // target is never empty. For example, "notes.txt.tmp-a1B2c3" yields target "notes.txt".
  if (name.size() < 1 + infix_length + kTemporaryRandomLength) return false;
  const size_t infix_at = name.size() - kTemporaryRandomLength - infix_length;
  if (name.compare(infix_at, infix_length, kTemporaryInfix) != 0) return false;
  for (size_t index = infix_at + infix_length; index < name.size(); ++index) {
    if (!is_letter_or_digit(name[index])) return false;
  }
  target = name.substr(0, infix_at);
  return true;
}

int remove_leftover_temporary_files(const std::string& folder, bool (*is_our_target)(const std::string& target)) {
  DIR* dir = opendir(folder.c_str());
  // An unreadable or missing folder counts as nothing removed.
  if (dir == nullptr) return 0;
  int removed = 0;
  while (dirent* entry = readdir(dir)) {
    std::string target;
    if (!is_atomic_temporary_name(entry->d_name, target) || !is_our_target(target)) continue;
    const std::string path = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + entry->d_name;
    struct stat status {};
    // lstat does not follow links, so a link named like a temporary is not a regular file here and
    // is kept.
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !before_process_start(status.st_mtim)) {
      continue;
    }
    if (unlink(path.c_str()) == 0) {
      LogEvent("Removed leftover temporary file %s", path.c_str());
      ++removed;
    }
  }
  closedir(dir);
  return removed;
}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::open(const std::string& path) {
  // Any temporary from an earlier open on this object is removed first.
  discard();
  path_ = path;
  // The temporary lives in the same folder as the target so the rename in commit stays on one file
  // system.
  std::string pattern = path + ".tmp-XXXXXX";
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) return false;
  // mkstemp creates the file with mode 0600; keep what a plain create would give.
  fchmod(fd_, 0644);
  temporary_path_ = pattern;
  return true;
}

bool AtomicFile::write(const void* data, size_t size) {
  if (fd_ < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress is taken as failure rather than looped on forever.
    if (written == 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool AtomicFile::commit() {
  if (fd_ < 0) return false;
  // The data must reach the disk before the rename makes the new name point at it; otherwise a
  // crash could leave an empty or partial target.
  if (fsync(fd_) != 0) {
    discard();
    return false;
  }
  if (close(fd_) != 0) {
    // The descriptor is gone even when close fails, so it is marked closed before discard, which
    // then only unlinks the temporary.
    fd_ = -1;
    discard();
    return false;
  }
  fd_ = -1;
  if (rename(temporary_path_.c_str(), path_.c_str()) != 0) {
    discard();
    return false;
  }
  // After the rename the temporary name no longer exists, so discard and the destructor have
  // nothing to remove.
  temporary_path_.clear();
  // Make the rename itself durable.
  const size_t slash = path_.find_last_of('/');
  // "data/x.db" gives "data", "/x.db" gives "/", and a bare "x.db" gives ".". A failed folder
  // fsync does not make commit fail.
  const std::string folder = (slash == std::string::npos || slash == 0) ? std::string(slash == 0 ? "/" : ".")
                                                                        : path_.substr(0, slash);
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder_fd >= 0) {
    fsync(folder_fd);
    close(folder_fd);
  }
  return true;
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temporary_path_.empty()) {
    unlink(temporary_path_.c_str());
    temporary_path_.clear();
  }
}

ReadResult read_whole_file(const std::string& path, ByteVector& contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file is kNotFound; every other open failure is kReadError.
  if (fd < 0) return errno == ENOENT ? ReadResult::kNotFound : ReadResult::kReadError;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return ReadResult::kReadError;
  }
  try {
    // The size comes from fstat. If the file shrinks while it is read, read returns 0 early and
    // the result is kReadError.
    contents.resize(static_cast<size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    close(fd);
    return ReadResult::kNoMemory;
  }
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t got = ::read(fd, contents.data() + done, contents.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return ReadResult::kReadError;
    }
    done += static_cast<size_t>(got);
  }
  close(fd);
  return ReadResult::kOk;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool folder_exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string system_error_text(int error_code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may not be in buffer.
  const char* text = strerror_r(error_code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

}  // namespace voxal
