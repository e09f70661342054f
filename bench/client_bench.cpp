// READABOOK of a 10,000-contact book (about 36 MB): the server's time to
// build the result data, against memcpy of the same number of bytes in the
// same run. Both are measured into fresh buffers (as a request gets) and
// into a buffer already touched, best of several runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "server/client/commands.h"
#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "tests/support/desktop_client.h"

using namespace voxal;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kContacts = 10000;
constexpr int kRuns = 15;

template <class F>
double best_ms(F body) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto start = SteadyClock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  return best;
}

// Keeps the compiler from dropping a copy whose result nobody reads.
volatile char sink;

}  // namespace

int main() {
  const std::string root = (std::filesystem::temp_directory_path() / "voxal-client-bench").string();
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  copy_field(settings().data_folder, sizeof settings().data_folder, root.c_str());
  settings().logging = 0;
  Installation* installation = create_installation("/", -1, -1, -1, -1, false);
  if (installation == nullptr) {
    std::fprintf(stderr, "cannot create the installation in %s\n", root.c_str());
    return 1;
  }
  for (const char* name : {"Clients", "Suppliers"}) {
    CategoryEntry entry{};
    copy_field(entry.szName, sizeof entry.szName, name);
    entry.bDisplayed = 1;
    add_global_category(*installation, entry, "bench");
  }
  AbookProperties properties{};
  copy_field(properties.szAbookName, sizeof properties.szAbookName, "Big");
  properties.nNoLogPerms = kPermAdmin;
  AbookData* book = AddAbook("/", "Big", true, &properties);
  if (book == nullptr) {
    std::fprintf(stderr, "cannot create the book\n");
    return 1;
  }
  // Realistic records: names, addresses, phones, a note of about 100
  // characters and, on every fourth contact, a 200-byte client block.
  const std::string extra(200, '\x5a');
  for (int i = 0; i < kContacts; ++i) {
    AbItem item{};
    ContactTexts texts;
    initialize_new_abitem(item, texts);
    std::snprintf(item.szFirstName, sizeof item.szFirstName, "First%05d", i);
    std::snprintf(item.szLastName, sizeof item.szLastName, "Last%05d", i);
    std::snprintf(item.szEmail[0], sizeof item.szEmail[0], "person%05d@example.com", i);
    std::snprintf(item.szStreet[0], sizeof item.szStreet[0], "%d Long Street\r\nFlat %d", i, i % 40);
    std::snprintf(item.szPhone[0], sizeof item.szPhone[0], "555-%04d", i % 10000);
    copy_field(item.szCategories, sizeof item.szCategories, "Business, Key Customer");
    item.nID = ++book->header.nLastID;
    char note[128];
    const int length = std::snprintf(note, sizeof note, "Met at the trade fair; prefers e-mail; account %08d; "
                                                        "follow up in spring about the new catalogue.", i);
    append_contact(*book, item, note, static_cast<size_t>(length) + 1, extra.data(), i % 4 == 0 ? extra.size() : 0,
                   "bench");
  }

  ByteVector built;
  if (!build_readabook_data(*book, *installation, kPermAdmin, built)) {
    std::fprintf(stderr, "building the result failed\n");
    return 1;
  }
  // The figures count only if the result is the real thing.
  voxal::testing::BookImage image;
  std::string error;
  if (!voxal::testing::decode_read_abook(std::string(built.data(), built.size()), image, error) ||
      image.contacts.size() != static_cast<size_t>(kContacts) || image.global_categories.size() != 2) {
    std::fprintf(stderr, "the built result does not decode: %s\n", error.c_str());
    return 1;
  }
  const size_t bytes = built.size();

  // Fresh buffers each run, from the allocator the server uses for answers:
  // what one request costs.
  const double build_fresh = best_ms([&] {
    char* out = static_cast<char*>(allocate_bytes(bytes));
    write_readabook_data(*book, *installation, kPermAdmin, out);
    sink = out[bytes / 2];
    std::free(out);
  });
  const double memcpy_fresh = best_ms([&] {
    char* out = static_cast<char*>(allocate_bytes(bytes));
    std::memcpy(out, built.data(), bytes);
    sink = out[bytes / 2];
    std::free(out);
  });
  // A buffer whose pages are already mapped: the copying alone.
  std::vector<char> warm(bytes);
  std::memset(warm.data(), 1, bytes);
  const double build_warm = best_ms([&] {
    write_readabook_data(*book, *installation, kPermAdmin, warm.data());
    sink = warm[bytes / 2];
  });
  const double memcpy_warm = best_ms([&] {
    std::memcpy(warm.data(), built.data(), bytes);
    sink = warm[bytes / 2];
  });

  std::printf("READABOOK result of %d contacts: %zu bytes (%.1f MB)\n", kContacts, bytes, bytes / 1e6);
  std::printf("  fresh buffer:  build %8.2f ms   memcpy %8.2f ms   ratio %.2fx (target <= 2x)\n", build_fresh,
              memcpy_fresh, build_fresh / memcpy_fresh);
  std::printf("  warm buffer:   build %8.2f ms   memcpy %8.2f ms   ratio %.2fx\n", build_warm, memcpy_warm,
              build_warm / memcpy_warm);

  release_all_abooks();
  free_all_installations();
  std::filesystem::remove_all(root);
  return 0;
}
