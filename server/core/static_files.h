// The files of the data folder that are served as they are (the site icon,
// text, HTML and images). Small ones stay in memory while they are unchanged
// on disk, so a request costs one stat() instead of open, read and close.
#pragma once

#include <cstddef>
#include <string>

#include "server/core/file_util.h"

namespace voxal {

constexpr size_t kCachedFileLimit = 1024 * 1024;
constexpr size_t kFileCacheLimit = 8 * 1024 * 1024;

// The whole file: data and size point into the cache or into scratch and
// stay valid until the next call.
ReadResult read_static_file(const std::string& path, ByteVector& scratch, const char*& data, size_t& size);

// Forgets every cached file (tests).
void clear_static_file_cache();

}  // namespace voxal
