// An initial CardDAV sync timed with as little client work as possible, for
// bench/carddav_bench.py: on one loopback connection a sync-collection REPORT
// without a token asking for getetag, then one addressbook-multiget of every
// href it listed asking for getetag and address-data. Answers are read whole
// (Content-Length, chunked or up to the close) and de-chunked; the hrefs are
// found by a plain scan. Any server may be asked, so nothing here depends on
// the server library.
// Usage: carddav_sync <port> <book path> <user> <password> [syncs, default 1]
// Prints one line per sync: "sync_ms <ms> hrefs <n> cards <n> bytes <n>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kMostSyncs = 1000;
constexpr size_t kReadBytes = 256 * 1024;
constexpr size_t kMostAnswerBytes = size_t{1} << 31;
constexpr int kTimeoutSeconds = 600;
constexpr size_t kPrefaultBytes = 16 << 20;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  size_t index = 0;
  for (; index + 3 <= in.size(); index += 3) {
    const unsigned value = (static_cast<unsigned char>(in[index]) << 16) |
                           (static_cast<unsigned char>(in[index + 1]) << 8) | static_cast<unsigned char>(in[index + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64[(value >> shift) & 63]);
  }
  const size_t left = in.size() - index;
  if (left > 0) {
    unsigned value = static_cast<unsigned char>(in[index]) << 16;
    if (left == 2) value |= static_cast<unsigned char>(in[index + 1]) << 8;
    out.push_back(kBase64[(value >> 18) & 63]);
    out.push_back(kBase64[(value >> 12) & 63]);
    out.push_back(left == 2 ? kBase64[(value >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t index = 0; index < a.size(); ++index) {
    char x = a[index];
    char y = b[index];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Grows text to size and empties it again: its pages are then in memory, so
// that no answer pays for the client's first touch of fresh memory (page
// faults cost a virtual machine dearly).
void prefault(std::string& text, size_t size) {
  text.resize(size);
  text.clear();
}

class Connection {
 public:
  // pending holds the bytes read and not yet taken, and reading (kReadBytes)
  // is where recv() writes; both are kept by the caller between connections.
  Connection(int port, std::string& pending, std::string& reading) : pending_(pending), reading_(reading) {
    pending_.clear();
    reading_.resize(kReadBytes);
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) return;
    timeval timeout{kTimeoutSeconds, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }
  ~Connection() {
    if (socket_ >= 0) ::close(socket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return socket_ >= 0; }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Reads one answer: its status code and its body, de-chunked; closing is
  // set when the server closes the connection after it.
  bool read_answer(int& status, std::string& body, bool& closing) {
    size_t head_end = std::string::npos;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    const std::string_view head(pending_.data(), head_end + 2);
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return false;
    status = std::atoi(std::string(head.substr(9, 3)).c_str());
    bool chunked = false;
    long long length = -1;
    closing = head.substr(0, 8) == "HTTP/1.0";
    for (size_t start = head.find("\r\n") + 2; start < head.size();) {
      const size_t end = head.find("\r\n", start);
      const std::string_view line = head.substr(start, end - start);
      start = end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (equal_no_case(line.substr(0, colon), "Content-Length")) length = std::atoll(std::string(value).c_str());
      if (equal_no_case(line.substr(0, colon), "Transfer-Encoding")) chunked = value.find("chunked") != value.npos;
      if (equal_no_case(line.substr(0, colon), "Connection")) {
        if (equal_no_case(value, "close")) closing = true;
        if (equal_no_case(value, "keep-alive")) closing = false;
      }
    }
    pending_.erase(0, head_end + 4);
    body.clear();
    if (chunked) return read_chunks(body);
    if (length >= 0) {
      while (pending_.size() < static_cast<size_t>(length)) {
        if (!fill()) return false;
      }
      body.assign(pending_, 0, static_cast<size_t>(length));
      pending_.erase(0, static_cast<size_t>(length));
      return true;
    }
    closing = true;
    while (fill()) {
    }
    body.swap(pending_);
    pending_.clear();
    return true;
  }

 private:
  bool fill() {
    if (pending_.size() > kMostAnswerBytes) return false;
    ssize_t got = 0;
    do {
      got = ::recv(socket_, reading_.data(), kReadBytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    pending_.append(reading_.data(), static_cast<size_t>(got));
    return true;
  }

  bool read_chunks(std::string& body) {
    size_t at = 0;  // in pending_
    for (;;) {
      size_t line_end = 0;
      while ((line_end = pending_.find("\r\n", at)) == std::string::npos) {
        if (!fill()) return false;
      }
      const unsigned long long size = std::strtoull(pending_.c_str() + at, nullptr, 16);
      if (size > kMostAnswerBytes) return false;
      const size_t data = line_end + 2;
      while (pending_.size() < data + size + 2) {
        if (!fill()) return false;
      }
      if (size == 0) {
        // No trailers are expected: the empty line ends the answer.
        pending_.erase(0, data + 2);
        return true;
      }
      body.append(pending_, data, size);
      at = data + size + 2;
      if (at > kReadBytes) {
        pending_.erase(0, at);
        at = 0;
      }
    }
  }

  int socket_ = -1;
  std::string& pending_;
  std::string& reading_;
};

std::string request(std::string_view path, std::string_view authorization, std::string_view body, bool depth_zero) {
  std::string out;
  out.reserve(body.size() + 512);
  out += "REPORT ";
  out += path;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ";
  out += authorization;
  out += "\r\nContent-Type: application/xml; charset=utf-8\r\n";
  if (depth_zero) out += "Depth: 0\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// The text of every <href> element (any prefix) but the book's own.
std::vector<std::string_view> card_hrefs(std::string_view answer, std::string_view book_path) {
  std::vector<std::string_view> hrefs;
  std::string_view book = book_path;
  while (!book.empty() && book.back() == '/') book.remove_suffix(1);
  for (size_t at = 0; (at = answer.find("href>", at)) != std::string_view::npos;) {
    // An opening tag: "<href>" or "<X:href>".
    size_t open = at;
    while (open > 0 && answer[open - 1] != '<' && answer[open - 1] != '/' && answer[open - 1] != '>') --open;
    at += 5;
    if (open == 0 || answer[open - 1] != '<') continue;
    const size_t end = answer.find('<', at);
    if (end == std::string_view::npos) break;
    std::string_view href = answer.substr(at, end - at);
    at = end;
    std::string_view trimmed = href;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed != book) hrefs.push_back(href);
  }
  return hrefs;
}

size_t count_of(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++count;
  return count;
}

const char kSyncBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:sync-collection xmlns:D=\"DAV:\"><D:sync-token></D:sync-token>"
    "<D:sync-level>1</D:sync-level><D:prop><D:getetag/></D:prop></D:sync-collection>";
const char kMultigetHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><C:addressbook-multiget xmlns:D=\"DAV:\" "
    "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/><C:address-data/></D:prop>";
const char kMultigetTail[] = "</C:addressbook-multiget>";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: carddav_sync <port> <book path> <user> <password> [syncs]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string_view book_path = argv[2];
  const std::string authorization = base64(std::string(argv[3]) + ":" + argv[4]);
  const int syncs = argc == 6 ? std::clamp(std::atoi(argv[5]), 1, kMostSyncs) : 1;
  const std::string listing_request = request(book_path, authorization, kSyncBody, true);
  std::string pending;
  std::string reading;
  std::string listing;
  std::string multiget;
  std::string cards;
  prefault(pending, kPrefaultBytes);
  prefault(reading, kReadBytes);
  prefault(listing, kPrefaultBytes / 4);
  prefault(multiget, kPrefaultBytes / 8);
  prefault(cards, kPrefaultBytes);
  for (int sync = 0; sync < syncs; ++sync) {
    const auto start = std::chrono::steady_clock::now();
    auto connection = std::make_unique<Connection>(port, pending, reading);
    if (!connection->open()) {
      std::fprintf(stderr, "cannot connect to port %d\n", port);
      return 1;
    }
    int status = 0;
    bool closing = false;
    if (!connection->send_all(listing_request) || !connection->read_answer(status, listing, closing) ||
        status != 207) {
      std::fprintf(stderr, "sync-collection failed (status %d)\n", status);
      return 1;
    }
    const std::vector<std::string_view> hrefs = card_hrefs(listing, book_path);
    multiget.clear();
    multiget += kMultigetHead;
    for (std::string_view href : hrefs) {
      multiget += "<D:href>";
      multiget += href;
      multiget += "</D:href>";
    }
    multiget += kMultigetTail;
    // A server that closes after each answer gets a new connection, as
    // HTTP client libraries do.
    if (closing) {
      connection.reset();
      connection = std::make_unique<Connection>(port, pending, reading);
    }
    status = 0;
    if (!connection->open() || !connection->send_all(request(book_path, authorization, multiget, false)) ||
        !connection->read_answer(status, cards, closing) || status != 207) {
      std::fprintf(stderr, "addressbook-multiget failed (status %d)\n", status);
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("sync_ms %.3f hrefs %zu cards %zu bytes %zu\n", ms, hrefs.size(), count_of(cards, "BEGIN:VCARD"),
                cards.size());
    std::fflush(stdout);
  }
  return 0;
}
