// The desktop client's reading of a whole book, for bench/carddav_bench.py:
// logs on and sends READABOOK of the book a number of times over loopback,
// one connection each, and prints the median time and the answer's size.
// Usage: carddav_readabook <port> <user> <password> <book> [rounds, default 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/desktop_client.h"

using namespace voxal::testing;

namespace {
constexpr int kMostRounds = 1000;
}

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: carddav_readabook <port> <user> <password> <book> [rounds]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int rounds = argc == 6 ? std::clamp(std::atoi(argv[5]), 1, kMostRounds) : 7;
  DesktopClient client(port);
  auto logon = client.logon(argv[2], argv[3]);
  if (!logon.ok()) {
    std::fprintf(stderr, "logon failed: %s\n", logon.describe().c_str());
    return 1;
  }
  std::vector<double> times;
  size_t contacts = 0;
  size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto book = client.read_abook(argv[4]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!book.ok()) {
      std::fprintf(stderr, "READABOOK failed: %s\n", book.describe().c_str());
      return 1;
    }
    times.push_back(seconds);
    contacts = book.value.contacts.size();
    bytes = book.response.raw.size();
  }
  std::sort(times.begin(), times.end());
  std::printf("readabook_median_s %.6f contacts %zu bytes %zu rounds %d\n", times[times.size() / 2], contacts, bytes,
              rounds);
  return 0;
}
