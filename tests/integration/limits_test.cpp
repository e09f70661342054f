// The real server under pressure and after accidents: a full descriptor
// table, clients that never finish their headers, a port that is taken,
// a crash with a hostile report folder, temporary files left by interrupted
// saves, and an event log that must not grow without bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <map>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

using Clock = std::chrono::steady_clock;

// If no CRLF is present, find returns npos and the whole answer comes back; an empty answer gives
// an empty status line.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

size_t count_lines(const std::string& text) {
  size_t lines = 0;
  // Only '\n' is counted, so a last line without a newline does not count.
  for (char c : text) lines += c == '\n';
  return lines;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  // The search restarts one character after each hit, so overlapping matches are counted: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      // Any name starting with '.' is skipped, which drops "." and ".." as well as hidden files; a
      // folder that cannot be opened gives an empty list.
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

const char kIconRequest[] = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(ConnectionLimit, AFullDescriptorTableNeitherSpinsNorFloodsTheLog) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> preferences;
    const char* start_line;
  };
  // With the default the limit stops accepting first; set above the
  // descriptor limit, accept() itself fails with EMFILE.
  const Case cases[] = {
      {"derived limit", {}, "Open file limit: 256 descriptors; max connections: 192"},
      {"limit above the descriptors", {{"max connections", "1000"}}, "Open file limit: 256 descriptors; max connections: 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ServerOptions options;
    options.open_file_limit = 256;
    options.preferences = c.preferences;
    options.data_files = {{"favicon.ico", "icon"}};
    ASSERT_TRUE(server.start(options)) << server.output();
    EXPECT_TRUE(server.wait_for_output(c.start_line)) << server.output();

    std::vector<int> idle;
    // 400 clients is more than the 256 descriptors, so the limit or EMFILE is reached in either
    // case.
    for (int index = 0; index < 400; ++index) {
      int socket = connect_loopback(server.port(), 2000);
      ASSERT_GE(socket, 0) << index;
      idle.push_back(socket);
    }
    ASSERT_TRUE(server.wait_for_output("Connection limit reached: ")) << server.output();
    // Let the server settle: it makes room by closing the connections that
    // waited longest, a second at most after the limit was reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    // Over 3 quiet seconds the server may use less than 0.3 s of CPU (10%), which catches a loop
    // that keeps waking on a listener it cannot accept from.
    const double cpu_before = server.cpu_seconds();
    const size_t lines_before = count_lines(server.output());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu_used = server.cpu_seconds() - cpu_before;
    const size_t lines_written = count_lines(server.output()) - lines_before;
    EXPECT_LT(cpu_used, 0.3);
    EXPECT_LT(lines_written, 20u);
    // Only one "limit reached" line may appear, however many attempts to accept fail during the
    // episode.
    EXPECT_EQ(count_of(server.output(), "Connection limit reached: "), 1u) << "one line per episode";
    EXPECT_EQ(server.output().find("Too many open files"), std::string::npos);

    for (int socket : idle) close(socket);
    const auto asked = Clock::now();
    // Once the idle sockets close, a new client must be answered within a second, so recovery does
    // not wait for a long timer.
    EXPECT_EQ(status_line(exchange(server.port(), kIconRequest, 3000)), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
    EXPECT_TRUE(server.wait_for_output("Connection limit no longer reached: ", 3000)) << server.output();
    // On failure only the last 4000 characters of the output are attached, since 400 connections
    // produce a long log.
    if (HasFailure()) ADD_FAILURE() << server.output().substr(server.output().size() > 4000 ? server.output().size() - 4000 : 0);
  }
}

TEST(ConnectionLimit, AtTheLimitTheConnectionWaitingLongestForItsHeadersMakesRoom) {
  ServerProcess server;
  ServerOptions options;
  // The limit is lowered to three so a fourth client is enough to force an eviction.
  options.preferences = {{"max connections", "3"}};
  options.data_files = {{"favicon.ico", "icon"}};
  ASSERT_TRUE(server.start(options)) << server.output();
  // Three connections: the oldest has sent half a request line.
  int oldest = connect_loopback(server.port());
  ASSERT_GE(oldest, 0);
  // The oldest client sends 8 bytes, half a request line, so it is a connection still waiting for
  // its headers.
  ASSERT_EQ(send(oldest, "GET /fav", 8, MSG_NOSIGNAL), 8);
  // The 100 ms gap makes this connection clearly older than the next two, so the choice of which
  // to close is not a tie.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int second = connect_loopback(server.port());
  int third = connect_loopback(server.port());
  ASSERT_GE(second, 0);
  ASSERT_GE(third, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // A fourth client is served; the oldest connection was closed for it.
  EXPECT_EQ(status_line(exchange(server.port(), kIconRequest, 3000)), "HTTP/1.1 200 OK");
  // An empty read followed by close means the server dropped this connection without answering it.
  EXPECT_EQ(read_until_closed(oldest, 2000), "");
  pollfd still_open[2] = {{second, POLLIN, 0}, {third, POLLIN, 0}};
  // A result of 0 means neither younger socket became readable, which rules out both data and a
  // hangup within 100 ms.
  EXPECT_EQ(poll(still_open, 2, 100), 0) << "the younger connections stay";
  for (int socket : {oldest, second, third}) close(socket);
}

long resident_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  // stol skips the spaces after "VmRSS:" and stops at " kB", so the value is in KiB; -1 means the
  // line was not found.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(IdleConnections, ConnectionsThatSentAFewBytesCostLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and red zones make resident memory meaningless here";
#endif
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  // Warm up the allocator and the connection table once.
  std::vector<int> held;
  auto open_idle = [&](int count) {
    for (int index = 0; index < count; ++index) {
      int socket = connect_loopback(server.port());
      ASSERT_GE(socket, 0);
      // The 27 bytes are the request line alone; no blank line follows, so each connection keeps
      // waiting for the rest of its headers.
      ASSERT_EQ(send(socket, "GET /favicon.ico HTTP/1.1\r\n", 27, MSG_NOSIGNAL), 27);
      held.push_back(socket);
    }
  };
  // The first 50 connections warm things up before the baseline is taken, so one-time growth is
  // not charged to the 500 measured connections.
  open_idle(50);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = resident_kib(server.pid());
  open_idle(500);
  // Every connection has been read once the server is quiet again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long after = resident_kib(server.pid());
  ASSERT_GT(before, 0);
  // Growth is converted to bytes per connection: for example, going from 10000 to 14000 KiB gives
  // 4000 × 1024 / 500 = 8192 bytes, under the 16 KiB bound.
  EXPECT_LT((after - before) * 1024 / 500, 16 * 1024) << "bytes per idle connection; before " << before << " KiB, after "
                                                       << after << " KiB";
  for (int socket : held) close(socket);
}

TEST(HeaderDeadline, ATricklingClientIsClosedAtTheDeadlineWhileOthersAreServed) {
  ServerProcess server;
  ServerOptions options;
  options.preferences = {{"header timeout s", "2"}};
  options.data_files = {{"favicon.ico", "icon"}};
  ASSERT_TRUE(server.start(options)) << server.output();

  std::atomic<bool> trickling{true};
  std::atomic<int> served{0}, failed{0};
  std::thread others([&]() {
    for (int round = 0; round < 40 && trickling; ++round) {
      (status_line(exchange(server.port(), kIconRequest, 2000)) == "HTTP/1.1 200 OK" ? served : failed)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });

  int slow = connect_loopback(server.port());
  ASSERT_GE(slow, 0);
  const std::string request = kIconRequest;
  const auto first_byte = Clock::now();
  Clock::duration closed_after{};
  bool closed = false;
  // One byte is sent about every second (the 1 s poll is the pause), so the 46-byte request cannot
  // finish before the 2 s deadline; the loop gives up after 8 s.
  for (size_t index = 0; index < request.size() && !closed && Clock::now() - first_byte < std::chrono::seconds(8);
       ++index) {
    if (send(slow, request.data() + index, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      closed_after = Clock::now() - first_byte;
      break;
    }
    pollfd ready{slow, POLLIN, 0};
    // The socket is readable either because data arrived or because of end of file; recv returning
    // 0 or less is taken as the server having closed it.
    if (poll(&ready, 1, 1000) == 1) {
      char byte;
      if (recv(slow, &byte, 1, 0) <= 0) {
        closed = true;
        closed_after = Clock::now() - first_byte;
      }
    }
  }
  trickling = false;
  others.join();
  close(slow);
  ASSERT_TRUE(closed) << server.output();
  // The close must come between 1.9 s and 3.5 s after the first byte: not before the 2 s deadline,
  // and not long after it.
  EXPECT_GE(closed_after, std::chrono::milliseconds(1900));
  EXPECT_LE(closed_after, std::chrono::milliseconds(3500));
  EXPECT_TRUE(server.wait_for_output("request headers not complete within 2 seconds")) << server.output();
  EXPECT_GE(served.load(), 5);
  // None of the parallel requests may fail, so the slow client must not hold up the others.
  EXPECT_EQ(failed.load(), 0);

  // Headers that complete in time are answered, however slowly they come.
  EXPECT_EQ(status_line(exchange_in_pieces(server.port(), {"GET /favicon.ico HTTP/1.1\r\n", "Host: a\r\n", "\r\n"}, 600)),
            "HTTP/1.1 200 OK");
}

TEST(StartFailure, HeadlessServerWhosePortIsTakenExitsWithCode1) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  const int port = free_port();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The holder binds the wildcard address on the chosen port and keeps listening until the end, so
  // the server cannot open it.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  ServerProcess server;
  ServerOptions options;
  options.pass_port = false;
  options.extra_arguments = {"/port", std::to_string(port)};
  ASSERT_TRUE(server.start(options));
  // The server must exit on its own with code 1 within 5 s instead of running on without its port.
  EXPECT_EQ(server.wait_exit(5000), 1) << server.output();
  EXPECT_NE(server.output().find("Could not open port " + std::to_string(port)), std::string::npos) << server.output();
  close(holder);
}

std::string program_version() {
  std::string text;
  if (FILE* pipe = popen(VOXAL_BINARY " --version", "r")) {
    char line[128];
    if (fgets(line, sizeof line, pipe) != nullptr) text = line;
    pclose(pipe);
  }
  // "voxal 1.2.3\n"
  const size_t space = text.find(' ');
  // For "voxal 1.2.3\n" the space is at 5 and the newline at 11, so 11 − 5 − 1 = 5 characters give
  // "1.2.3"; no space gives an empty string.
  return space == std::string::npos ? "" : text.substr(space + 1, text.find('\n') - space - 1);
}

// The report names the server may choose in the next seconds.
std::vector<std::string> report_names_from_now(const std::string& version, int seconds) {
  std::vector<std::string> names;
  const time_t now = time(nullptr);
  // Starting at −1 covers a clock second that turns over before the crash, so seconds + 2 names
  // are produced.
  for (int offset = -1; offset <= seconds; ++offset) {
    const time_t moment = now + offset;
    tm local{};
    localtime_r(&moment, &local);
    char name[128];
    snprintf(name, sizeof name, "VOXAL%s-%04d%02d%02d-%02d%02d%02d.dmp", version.c_str(), local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    names.emplace_back(name);
  }
  return names;
}

TEST(CrashReport, PlantedLinksAndForeignFoldersAreNeverFollowed) {
  // Only root can chown the report folder to uid 65534 to make it belong to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by another user";
  const std::string version = program_version();
  ASSERT_FALSE(version.empty());
  enum class Folder { kForeignOwned, kLinkToOurs, kOursWithLinks };
  struct Case {
    const char* name;
    Folder folder;
    bool report_in_data_folder;
  };
  const Case cases[] = {
      {"report folder owned by another user", Folder::kForeignOwned, true},
      {"report folder is a link", Folder::kLinkToOurs, true},
      {"links planted in our own folder", Folder::kOursWithLinks, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.output();
    const std::string folder = server.root() + "/VOXAL";
    const std::string victim = server.root() + "/victim.txt";
    const std::string elsewhere = server.root() + "/elsewhere";
    write_file(victim, "untouched");
    mkdir(elsewhere.c_str(), 0700);
    switch (c.folder) {
      case Folder::kForeignOwned:
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        // Every report name the server could pick over the next ten seconds already exists as a
        // link to the victim file.
        for (const std::string& name : report_names_from_now(version, 10)) {
          ASSERT_EQ(symlink(victim.c_str(), (folder + "/" + name).c_str()), 0);
        }
        // Ownership is changed only after the links are made, because a non-root owner would
        // otherwise stop the links from being created.
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        break;
      case Folder::kLinkToOurs:
        ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
        break;
      case Folder::kOursWithLinks:
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        for (const std::string& name : report_names_from_now(version, 10)) {
          ASSERT_EQ(symlink(victim.c_str(), (folder + "/" + name).c_str()), 0);
        }
        break;
    }
    // SIGABRT makes the server write a crash report; the expected exit result is 1.
    EXPECT_EQ(server.stop(SIGABRT), 1);
    EXPECT_EQ(read_file(victim), "untouched");
    // Nothing may appear in the link's target folder, which shows the linked report folder was not
    // written through.
    EXPECT_TRUE(folder_names(elsewhere).empty());
    const size_t report_at = server.output().find("Report: ");
    ASSERT_NE(report_at, std::string::npos) << server.output();
    // The offset 8 is the length of "Report: "; the path runs from there to the end of that line.
    const std::string report = server.output().substr(report_at + 8, server.output().find('\n', report_at) - report_at - 8);
    struct stat status {};
    // lstat does not follow links, so a report that is itself a link would fail the regular-file
    // check below.
    ASSERT_EQ(lstat(report.c_str(), &status), 0) << report;
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_NE(read_file(report).find("Cause: SIGABRT"), std::string::npos);
    if (c.report_in_data_folder) {
      // rfind(prefix, 0) == 0 is a prefix test: with the folder rejected, the report must land in
      // the data folder instead.
      EXPECT_EQ(report.rfind(server.data_folder() + "/VOXAL", 0), 0u) << report;
    } else {
      EXPECT_EQ(report.rfind(folder + "/VOXAL", 0), 0u) << report;
      // Every plain name is taken by a link, so the report must get a different name, one ending
      // in "-2.dmp".
      EXPECT_EQ(report.substr(report.size() - 6), "-2.dmp") << report;
    }
  }
}

TEST(Leftovers, OnlyOurOwnOlderTemporaryFilesAreRemoved) {
  ServerProcess server;
  ServerOptions options;
  // Leftovers are backdated an hour so they count as old; the one marked future is dated an hour
  // ahead and must be kept.
  const timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  const timespec hour_ahead[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
  struct Planted {
    std::string path;  // below the test's folder
    bool removed;
    bool future = false;
  };
  // Each kept entry differs from a removed one in one way: a five-character tail, a trailing
  // ".bak", a dash in the tail, an unlisted base name, or a future time.
  const std::vector<Planted> planted = {
      {"data/Book.abk.tmp-Ab12Cd", true},
      {"data/voxal.kbs.tmp-x1Y2z3", true},
      {"data/Book.WST.tmp-000000", true},
      {"voxal.conf.tmp-QwErTy", true},
      {"data/acme/Shop.abk.tmp-Zz9Zz9", true},
      {"data/Book.abk.tmp-Ab12C", false},
      {"data/Book.abk.tmp-Ab12Cd.bak", false},
      {"data/Book.abk.tmp-Ab-2Cd", false},
      {"data/notes.txt.tmp-Ab12Cd", false},
      {"data/other.conf.tmp-Ab12Cd", false},
      {"data/Book.abk.tmp-Fresh1", false, true},
  };
  options.prepare = [&](const std::string& root) {
    mkdir((root + "/data/acme").c_str(), 0755);
    for (const Planted& file : planted) {
      write_file(root + "/" + file.path, "leftover");
      utimensat(AT_FDCWD, (root + "/" + file.path).c_str(), file.future ? hour_ahead : hour_ago, 0);
    }
    // A link of the right form is not ours either.
    symlink((root + "/data/notes.txt.tmp-Ab12Cd").c_str(), (root + "/data/Link.abk.tmp-Ab12Cd").c_str());
  };
  ASSERT_TRUE(server.start(options)) << server.output();
  // The installation "acme" is loaded on first use.
  write_file(server.data_folder() + "/acme/voxal.kbs", read_file(server.data_folder() + "/voxal.kbs"));
  ASSERT_FALSE(read_file(server.data_folder() + "/acme/voxal.kbs").empty());
  EXPECT_NE(status_line(exchange(server.port(), "GET /acme HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 404 Invalid Server Target");
  EXPECT_TRUE(server.wait_for_output("Removed leftover temporary file " + server.data_folder() + "/acme/"));
  for (const Planted& file : planted) {
    SCOPED_TRACE(file.path);
    const std::string path = server.root() + "/" + file.path;
    EXPECT_EQ(access(path.c_str(), F_OK) != 0, file.removed);
    // The log line must name the exact path followed by a newline, once for each removed file and
    // never for a kept one.
    EXPECT_EQ(server.output().find("Removed leftover temporary file " + path + "\n") != std::string::npos, file.removed);
  }
  struct stat status {};
  // The planted link, although its name has the right form, must still exist afterwards.
  EXPECT_EQ(lstat((server.data_folder() + "/Link.abk.tmp-Ab12Cd").c_str(), &status), 0);
}

TEST(EventLogLimits, TheLogIsRotatedAtItsLimitAndRepeatedErrorsAreCounted) {
  ServerProcess server;
  ServerOptions options;
  options.preferences = {{"logging", "1"}, {"log max mb", "1"}};
  ASSERT_TRUE(server.start(options)) << server.output();
  // Each request is written out whole to the log: 30 of 60 KB pass 1 MiB.
  const std::string padding = "X-Padding: " + std::string(60 * 1024, 'p') + "\r\n";
  for (int index = 0; index < 30; ++index) {
    exchange(server.port(), "GET /nosuch HTTP/1.1\r\nHost: a\r\n" + padding + "\r\n");
  }
  // The server is stopped before the files are read, so the exit line has been written and nothing
  // is still appending.
  server.stop();
  const std::string current = read_file(server.data_folder() + "/EventLog.txt");
  const std::string older = read_file(server.data_folder() + "/EventLog.1.txt");
  ASSERT_FALSE(older.empty());
  // Neither file may go over the limit, which means rotation happens before a write would pass it.
  EXPECT_LE(older.size(), 1024u * 1024u);
  EXPECT_LE(current.size(), 1024u * 1024u);
  EXPECT_NE(current.find(" - Program Exit\n"), std::string::npos);
  // Every line is whole: each file starts with a line of its own.
  EXPECT_EQ(older.substr(0, 1), "[");
  EXPECT_EQ(current.substr(0, 1), "[");
  // The thirty identical error lines within a second or two are not thirty lines.
  const std::string output = server.output();
  // Thirty identical 404 lines must collapse to fewer than ten, with a "(repeated " summary
  // standing in for the rest.
  EXPECT_LT(count_of(output, "Error: 404 Invalid Server Target\n"), 10u) << output.substr(0, 4000);
  EXPECT_NE(output.find("Error: 404 Invalid Server Target (repeated "), std::string::npos);
}

}  // namespace
}  // namespace voxal::testing
