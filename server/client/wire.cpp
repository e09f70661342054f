#include "server/client/wire.h"

#include <cstring>

namespace voxal {

void encode_response_header(unsigned char (&image)[sizeof(ClientResponseHeader)], const char* message,
                            int32_t status, int32_t command, int32_t size, int32_t misc) {
  std::memset(image, 0, sizeof image);
  std::memcpy(image + offsetof(ClientResponseHeader, magic), kKestoMagic, sizeof kKestoMagic);
  if (message != nullptr) {
    size_t length = strnlen(message, kResponseMessageSize - 1);
    std::memcpy(image + offsetof(ClientResponseHeader, message), message, length);
  }
  write_le32(image + offsetof(ClientResponseHeader, nStatus), status);
  write_le32(image + offsetof(ClientResponseHeader, nCommand), command);
  write_le32(image + offsetof(ClientResponseHeader, nSize), size);
  write_le32(image + offsetof(ClientResponseHeader, nMisc), misc);
}

}  // namespace voxal
