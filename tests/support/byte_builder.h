// Builds file and wire images byte by byte in little-endian order, so test
// fixtures follow the documented offsets instead of the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace voxal::test {

class ByteBuilder {
 public:
  ByteBuilder& u8(uint8_t value) {
    bytes_.push_back(static_cast<char>(value));
    return *this;
  }
  ByteBuilder& u16(uint16_t value) { return u8(value & 0xFF).u8(value >> 8); }
  ByteBuilder& u32(uint32_t value) { return u16(value & 0xFFFF).u16(value >> 16); }
  ByteBuilder& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
  // A text in a field of width bytes, NUL-padded (cut to width - 1).
  ByteBuilder& text(const std::string& value, size_t width) {
    size_t length = value.size() < width ? value.size() : width - 1;
    bytes_.append(value, 0, length);
    bytes_.append(width - length, '\0');
    return *this;
  }
  ByteBuilder& raw(const std::string& value) {
    bytes_ += value;
    return *this;
  }
  ByteBuilder& zeros(size_t count) {
    bytes_.append(count, '\0');
    return *this;
  }
  ByteBuilder& fill(size_t count, char value) {
    bytes_.append(count, value);
    return *this;
  }
  // Overwrites a 32-bit value at an absolute offset.
  ByteBuilder& put_i32(size_t offset, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  ByteBuilder& put_text(size_t offset, const std::string& value) {
    memcpy(&bytes_[offset], value.data(), value.size());
    return *this;
  }
  size_t size() const { return bytes_.size(); }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads a little-endian value out of an image.
inline int32_t le_i32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return static_cast<int32_t>(value);
}
inline uint16_t le_u16(const std::string& bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) | (static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

}  // namespace voxal::test
