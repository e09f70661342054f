// The desktop-client wire format: the 16-byte request header that starts every
// POST body, the 144-byte response header that starts every answer, and the
// command codes. All integers are 32-bit little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxal {

constexpr char kKestoMagic[6] = {'K', 'E', 'S', 'T', 'O', '\0'};

struct ClientRequestHeader {
  char magic[6];
  char reserved[2];
  int32_t nCommand;
  int32_t nSize;
};
static_assert(sizeof(ClientRequestHeader) == 16);
static_assert(offsetof(ClientRequestHeader, nCommand) == 8);
static_assert(offsetof(ClientRequestHeader, nSize) == 12);

constexpr size_t kResponseMessageSize = 122;

struct ClientResponseHeader {
  char magic[6];
  char message[kResponseMessageSize];
  int32_t nStatus;
  int32_t nCommand;
  int32_t nSize;
  int32_t nMisc;
};
static_assert(sizeof(ClientResponseHeader) == 144);
static_assert(offsetof(ClientResponseHeader, message) == 6);
static_assert(offsetof(ClientResponseHeader, nStatus) == 128);
static_assert(offsetof(ClientResponseHeader, nCommand) == 132);
static_assert(offsetof(ClientResponseHeader, nSize) == 136);
static_assert(offsetof(ClientResponseHeader, nMisc) == 140);

// Little-endian access to 32-bit fields of wire and file images.
inline int32_t read_le32(const void* source) {
  const unsigned char* bytes = static_cast<const unsigned char*>(source);
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                              (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
}

inline void write_le32(void* destination, int32_t value) {
  unsigned char* bytes = static_cast<unsigned char*>(destination);
  const uint32_t bits = static_cast<uint32_t>(value);
  bytes[0] = static_cast<unsigned char>(bits);
  bytes[1] = static_cast<unsigned char>(bits >> 8);
  bytes[2] = static_cast<unsigned char>(bits >> 16);
  bytes[3] = static_cast<unsigned char>(bits >> 24);
}

// Fills a 144-byte response header image.
void encode_response_header(unsigned char (&image)[sizeof(ClientResponseHeader)], const char* message,
                            int32_t status, int32_t command, int32_t size, int32_t misc);

}  // namespace voxal
