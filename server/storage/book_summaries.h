// What the control panel shows of books that are not open, kept between
// requests per installation folder: the folder's book listing, each book's
// permission entries, description and administration levels. Our own writes
// drop what they change (forget_cached_book*), and inotify events on the
// folder drop what others change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/core/fallible.h"
#include "server/storage/abook.h"
#include "server/storage/layouts.h"

namespace voxal {

struct BookSummary {
  BookPermissions permissions;
  std::string description;  // as stored (HTML written by the book's administrators)
  int32_t delete_all_permission = 0;
  int32_t export_permission = 0;
  // Filled by the page layer from description on first use; it goes with
  // the summary, so it is never older than the description.
  std::string description_html;
  bool description_html_ready = false;
  // Finished rows of the control panel, filled by the page layer and going
  // with the summary like description_html. The key names everything else a
  // row shows (the page layer's row text and link address, the caller's
  // administration cell, the page's column count).
  struct FinishedRow {
    uint64_t key = 0;
    std::string html;
  };
  std::vector<FinishedRow> finished_rows;
};

using BookListing = FallibleVector<BookName>;

// The books of the installation's folder in list_abooks order; nullptr on
// failure (logged). Kept only while the folder is watched; otherwise read
// afresh each time. The snapshot stays valid while the caller holds it.
std::shared_ptr<const BookListing> cached_book_listing(const char* installation);
// The installation's folder, watched and with the changes reported so far
// applied: made once per page, then used for the listing and each book's
// summary without further system calls.
struct KeptBooks {
  const char* installation = nullptr;
  std::string folder;
  bool watched = false;
};
void open_kept_books(const char* installation, KeptBooks& kept);
std::shared_ptr<const BookListing> cached_book_listing(const KeptBooks& kept);
// A book's summary from its files (the caller uses the open book instead
// when there is one); nullptr only when memory runs out (logged).
std::shared_ptr<BookSummary> cached_book_summary(const KeptBooks& kept, const char* book);
std::shared_ptr<BookSummary> cached_book_summary(const char* installation, const char* book);

// Our own writes: a book's files were written, created, renamed or deleted
// (the listing goes too), or the whole folder changed.
void forget_cached_book(const char* installation, const char* book);
void forget_cached_books(const char* installation);

// Called by the folder watcher for each change inotify reports (name empty
// for the folder itself) and when watching stopped (everything goes).
void note_book_folder_change(const std::string& folder, const char* name, uint32_t mask);
void note_book_folders_unwatched();

}  // namespace voxal
