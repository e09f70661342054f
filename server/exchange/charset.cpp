#include "server/exchange/charset.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace voxal {

namespace {

std::string canonical(std::string_view name) {
  std::string result;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return result;
}

// The length of the UTF-8 sequence a lead byte starts; 1 for a stray byte.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

bool is_utf8_name(std::string_view name) { return canonical(name) == "utf8"; }

bool same_charset(std::string_view a, std::string_view b) { return canonical(a) == canonical(b); }

CharsetConverter::CharsetConverter(const char* from, const char* to) {
  if (same_charset(from, to)) return;
  handle_ = iconv_open(to, from);
  from_utf8_ = is_utf8_name(from);
}

CharsetConverter::~CharsetConverter() {
  if (active()) iconv_close(handle_);
}

bool CharsetConverter::convert(std::string_view text, ByteVector& out) {
  out.clear();
  if (!active()) {
    out.assign(text.begin(), text.end());
    return false;
  }
  iconv(handle_, nullptr, nullptr, nullptr, nullptr);
  // Room for the text as long as it is; grown when a set needs more.
  out.resize(text.size() + 16);
  char* input = const_cast<char*>(text.data());
  size_t input_left = text.size();
  size_t written = 0;
  bool lost = false;
  while (input_left > 0) {
    char* output = out.data() + written;
    size_t output_left = out.size() - written;
    size_t result = iconv(handle_, &input, &input_left, &output, &output_left);
    written = out.size() - output_left;
    if (result != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL: a character that cannot be converted, or a sequence
    // cut short at the end. Write "?" and go on after it.
    size_t skip = from_utf8_ ? sequence_length(static_cast<unsigned char>(*input)) : 1;
    if (skip > input_left) skip = input_left;
    if (from_utf8_) {
      // A lead byte whose continuation bytes are missing is one stray byte.
      for (size_t i = 1; i < skip; ++i) {
        if ((static_cast<unsigned char>(input[i]) & 0xC0) != 0x80) {
          skip = 1;
          break;
        }
      }
    }
    input += skip;
    input_left -= skip;
    if (written == out.size()) out.resize(out.size() * 2);
    out[written++] = '?';
    lost = true;
  }
  // Flush any shift state.
  for (;;) {
    char* output = out.data() + written;
    size_t output_left = out.size() - written;
    size_t result = iconv(handle_, nullptr, nullptr, &output, &output_left);
    written = out.size() - output_left;
    if (result != static_cast<size_t>(-1) || errno != E2BIG) break;
    out.resize(out.size() * 2);
  }
  out.resize(written);
  return lost;
}

void SingleByteToUtf8::append(std::string& out, std::string_view text) const {
  if (unchanged(text)) {
    out.append(text);
    return;
  }
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    out.append(bytes_[byte], lengths_[byte]);
  }
}

bool SingleByteToUtf8::unchanged(std::string_view text) const {
  if (!ascii_unchanged_) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

namespace {

// Sets asked for are few (one per book at most); more are converted by iconv.
constexpr size_t kMostSingleByteTables = 32;

// Texts whose conversion by iconv the table must give byte for byte: every
// byte in both orders, and bytes between letters, so that a set where a byte
// converts otherwise beside another is refused.
std::vector<std::string> check_texts() {
  std::string ascending;
  std::string descending;
  std::string between;
  for (int byte = 0; byte < 256; ++byte) {
    ascending.push_back(static_cast<char>(byte));
    descending.push_back(static_cast<char>(255 - byte));
    between.push_back('a');
    between.push_back(static_cast<char>(byte));
  }
  return {ascending, descending, between, "\x1B(B\x1B$B+-~{~}"};
}

}  // namespace

std::unique_ptr<SingleByteToUtf8> SingleByteToUtf8::make(const std::string& charset) {
  CharsetConverter reference(charset.c_str(), "UTF-8");
  if (!reference.active()) return nullptr;
  const iconv_t handle = iconv_open("UTF-8", charset.c_str());
  if (handle == reinterpret_cast<iconv_t>(-1)) return nullptr;
  auto table = std::make_unique<SingleByteToUtf8>();
  bool single = true;
  for (int byte = 0; byte < 256 && single; ++byte) {
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {static_cast<char>(byte)};
    char converted[16];
    char* input = in;
    size_t input_left = 1;
    char* output = converted;
    size_t output_left = sizeof converted;
    const size_t result = iconv(handle, &input, &input_left, &output, &output_left);
    if (result == static_cast<size_t>(-1) && errno == EILSEQ) {
      // CharsetConverter writes "?" for a byte that is no character.
      converted[0] = '?';
      output_left = sizeof converted - 1;
    } else if (result == static_cast<size_t>(-1) ||
               iconv(handle, nullptr, nullptr, &output, &output_left) == static_cast<size_t>(-1)) {
      single = false;  // a byte that starts a longer sequence, or a shift
      break;
    }
    const size_t length = sizeof converted - output_left;
    if (length == 0 || length > sizeof table->bytes_[0]) {
      single = false;
      break;
    }
    std::memcpy(table->bytes_[byte], converted, length);
    table->lengths_[byte] = static_cast<uint8_t>(length);
  }
  iconv_close(handle);
  if (!single) return nullptr;
  table->ascii_unchanged_ = true;
  for (int byte = 0; byte < 0x80; ++byte) {
    if (table->lengths_[byte] != 1 || table->bytes_[byte][0] != static_cast<char>(byte)) table->ascii_unchanged_ = false;
  }
  ByteVector expected;
  std::string got;
  for (const std::string& text : check_texts()) {
    reference.convert(text, expected);
    got.clear();
    table->append(got, text);
    if (std::string_view(expected.data(), expected.size()) != got) return nullptr;
  }
  return table;
}

const SingleByteToUtf8* single_byte_to_utf8(std::string_view charset) {
  // One thread: the tables are made and read by the event loop only. A set
  // found to be no single-byte set is remembered as nullptr.
  static std::vector<std::pair<std::string, std::unique_ptr<SingleByteToUtf8>>> tables;
  try {
    for (const auto& [known, table] : tables) {
      if (known == charset) return table.get();
    }
    if (tables.size() >= kMostSingleByteTables) return nullptr;
    std::string name(charset);
    std::unique_ptr<SingleByteToUtf8> table = SingleByteToUtf8::make(name);
    const SingleByteToUtf8* made = table.get();
    tables.emplace_back(std::move(name), std::move(table));
    return made;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  // Step back over continuation bytes to the lead byte of the sequence the
  // limit falls in, then keep that sequence only when it fits whole.
  size_t lead = cut;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  if (lead < cut || (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return lead;
  return cut;
}

}  // namespace voxal
