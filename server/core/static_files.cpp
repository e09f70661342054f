#include "server/core/static_files.h"

#include <ctime>
#include <sys/stat.h>
#include <unordered_map>

namespace voxal {

namespace {

struct CachedFile {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  ByteVector contents;
};

constexpr time_t kRestSeconds = 2;

std::unordered_map<std::string, CachedFile> cache;
size_t cached_bytes = 0;

bool unchanged(const CachedFile& file, const struct stat& status) {
  return file.device == status.st_dev && file.inode == status.st_ino && file.size == status.st_size &&
         file.modified.tv_sec == status.st_mtim.tv_sec && file.modified.tv_nsec == status.st_mtim.tv_nsec;
}

}  // namespace

ReadResult read_static_file(const std::string& path, ByteVector& scratch, const char*& data, size_t& size) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (auto stale = cache.find(path); stale != cache.end()) {
      cached_bytes -= stale->second.contents.size();
      cache.erase(stale);
    }
    return ReadResult::kNotFound;
  }
  if (auto found = cache.find(path); found != cache.end()) {
    if (unchanged(found->second, status)) {
      data = found->second.contents.data();
      size = found->second.contents.size();
      return ReadResult::kOk;
    }
    cached_bytes -= found->second.contents.size();
    cache.erase(found);
  }
  ReadResult result = read_whole_file(path, scratch);
  if (result != ReadResult::kOk) return result;
  data = scratch.data();
  size = scratch.size();
  // A file written in the last moments may be written again within the same
  // time-stamp tick at the same size; such a change would go unseen, so it is
  // not kept until it has rested.
  const bool resting = status.st_mtim.tv_sec + kRestSeconds < time(nullptr);
  if (!S_ISREG(status.st_mode) || !resting || scratch.size() > kCachedFileLimit ||
      static_cast<off_t>(scratch.size()) != status.st_size) {
    return result;
  }
  if (cached_bytes + scratch.size() > kFileCacheLimit) clear_static_file_cache();
  try {
    CachedFile& entry = cache[path];
    entry.device = status.st_dev;
    entry.inode = status.st_ino;
    entry.size = status.st_size;
    entry.modified = status.st_mtim;
    entry.contents = scratch;
    cached_bytes += entry.contents.size();
    data = entry.contents.data();
  } catch (const std::bad_alloc&) {
    cache.erase(path);  // serve from scratch this time
  }
  return result;
}

void clear_static_file_cache() {
  cache.clear();
  cached_bytes = 0;
}

}  // namespace voxal
