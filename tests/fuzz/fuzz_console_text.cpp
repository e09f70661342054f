// The console dialogs' readers of typed text over arbitrary input: port and
// quota numbers, the public HTTPS address, installation, book and user
// names. Checks the promises the dialogs rely on before a name reaches a path.
//
// Input: the whole buffer is the typed text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "server/console/logic/text_readers.h"

namespace {

using namespace voxal::console;

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  read_port_text(text);
  read_quota_text(text);
  const std::string trimmed = trim_blanks(text);
  check(trimmed.size() <= text.size());

  std::string address;
  if (normalize_public_address(text, address) && !address.empty()) {
    check(address.size() <= kPathTextLimit);
    check(address.size() >= 8 && strncasecmp(address.c_str(), "https://", 8) == 0);
  }

  for (bool add_mode : {true, false}) {
    std::string name;
    const int refusal = normalize_installation_name(text, add_mode, name);
    if (refusal != 0) {
      check(refusal == 225 || refusal == 226);
      continue;
    }
    check(!name.empty() && name[0] == '/');
    check(name.size() <= kInstallationNameLimit + 1);
    // Only one trailing slash is taken off ("a//" stays "/a/"): the
    // installation table refuses such a name before it reaches a path.
    check(!(add_mode && name == "/"));
    for (char c : name) check(name_character(c) || c == '/');
  }

  if (valid_book_name_text(text)) {
    check(!text.empty() && text.size() <= kBookNameLimit);
    for (char c : text) check(name_character(c));
  }
  if (valid_user_name_text(text)) {
    check(!text.empty() && text.size() <= kUserNameLimit);
    for (char c : text) check(name_character(c));
  }
  return 0;
}
