#include "server/exchange/charset.h"

#include <cerrno>
#include <string>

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
