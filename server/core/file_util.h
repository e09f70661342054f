// Whole-file reading and crash-safe replacement of files: a new version is
// written to a temporary file in the same folder, flushed to disk and renamed
// over the old one, so a crash or a full disk never leaves a half-written file.
#pragma once

#include <cstddef>
#include <string>

#include "server/core/fallible.h"

namespace voxal {

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // discards the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside path. False when it cannot be created.
  bool open(const std::string& path);
  // Appends bytes; false on a short or failed write.
  bool write(const void* data, size_t size);
  // Flushes, fsyncs and renames the temporary file over the target.
  bool commit();
  // Deletes the temporary file; the target stays as it was.
  void discard();

 private:
  std::string path_;
  std::string temporary_path_;
  int fd_ = -1;
};

// Temporary files of AtomicFile are named "<target>.tmp-" and six letters or
// digits. True when name has exactly that form; target receives the name of
// the file the save was meant to replace.
bool is_atomic_temporary_name(const std::string& name, std::string& target);

// Removes from folder (not below it) the temporary files an interrupted save
// left behind: regular files (never links) of the exact form above, whose
// target name is_our_target accepts, last written before this process
// started. Logs "Removed leftover temporary file %s" per file; returns the
// number removed.
int remove_leftover_temporary_files(const std::string& folder, bool (*is_our_target)(const std::string& target));

// Reads a whole regular file. False when it cannot be opened or read; throws
// std::bad_alloc only through the fallible vector (callers catch it).
enum class ReadResult { kOk, kNotFound, kReadError, kNoMemory };
ReadResult read_whole_file(const std::string& path, ByteVector& contents);

bool file_exists(const std::string& path);
bool folder_exists(const std::string& path);

// The system's text for an errno value.
std::string system_error_text(int error_code);

}  // namespace voxal
