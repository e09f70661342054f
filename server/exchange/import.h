// Import of contacts from a file into one book: the Outlook, Windows Address
// Book, Palm Desktop, Yahoo and the system's own CSV, and vCard 2.1, 3.0 and
// 4.0. Knows nothing of HTTP. Values of a file that declares its encoding
// are converted to the book's character set. The import is all or nothing:
// on failure the book is as it was and the result holds a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/core/clock.h"
#include "server/core/fallible.h"
#include "server/storage/abook.h"
#include "server/storage/countries.h"

namespace voxal {

enum ImportSource : int {
  kImportOutlook = 0,
  kImportWab = 1,
  kImportPalm = 2,
  kImportOwn = 3,
  kImportVcard = 4,
  kImportYahoo = 5,
};

enum DuplicateRule : int {
  kDuplicatesAllow = 0,    // add every imported contact
  kDuplicatesReplace = 1,  // add it and remove the existing contact it duplicates
  kDuplicatesKeep = 2,     // leave out imported contacts that duplicate an existing one
};

constexpr size_t kImportMessageSize = 256;
constexpr int kDefaultMaxImportContacts = 100000;
// Texts longer than these are cut before they are read as phones or dates.
constexpr size_t kPhoneImportLimit = 511;
constexpr size_t kDateTextLimit = 128;
constexpr size_t kFullNameLimit = 255;

struct ImportOptions {
  int max_contacts = kDefaultMaxImportContacts;  // the "max import contacts" setting
  const Clock* clock = nullptr;                  // the import time; nullptr: the server's clock
};
// The "max import contacts" setting and the server's clock.
ImportOptions server_import_options();

// What an import did. The caller records added_ids as changed and
// removed_ids as deleted for the desktop sessions that have the book open.
struct ImportResult {
  int count = -1;  // contacts added, -1 on failure
  FallibleVector<int32_t> added_ids;
  FallibleVector<int32_t> removed_ids;
  int lossy_values = 0;   // values with characters the book's set cannot hold
  int skipped_cards = 0;  // vCards without a name
  char message[kImportMessageSize] = "";  // why it failed
};

struct ImportContext;

// Contacts read from a file, appended in place to a book's arrays after its
// own contacts (from first on), so each record is built once where it stays.
// The first kImportSizingSample records wait aside: the bytes they took
// tell how many the file holds, so the book's arrays are made large enough
// once (copying a full book's records once, not at every doubling).
// import_abitems takes them into the book; drop() undoes the reading.
struct ImportedContacts {
  ImportedContacts(UninitializedVector<AbItem>& book_items, FallibleVector<ContactTexts>& book_texts)
      : items(book_items), texts(book_texts), first(book_items.size()) {}
  ImportedContacts(const ImportedContacts&) = delete;
  ImportedContacts& operator=(const ImportedContacts&) = delete;

  size_t count() const { return items.size() - first + waiting_items.size(); }
  // A new record at the end, started as every import starts it. Throws
  // std::bad_alloc when the arrays cannot grow.
  AbItem& add(const ImportContext& context);
  // The record added last and its texts.
  AbItem& last_item() { return settled ? items.back() : waiting_items.back(); }
  ContactTexts& last_texts() { return settled ? texts.back() : waiting_texts.back(); }
  // Takes back the last record added (a card that turned out to hold none).
  void remove_last();
  // After the first records: room for the whole file at once, judged from
  // the bytes they took, and the waiting records moved in. Throws
  // std::bad_alloc.
  void expect(size_t bytes_read, size_t file_bytes, int max_contacts);
  // The waiting records moved into the book's arrays (room for at least
  // expected records in all). Throws std::bad_alloc, leaving the arrays as
  // they were.
  void settle(size_t expected = 0);
  // The book's arrays as they were before the import.
  void drop();

  UninitializedVector<AbItem>& items;
  FallibleVector<ContactTexts>& texts;
  size_t first;
  UninitializedVector<AbItem> waiting_items;
  FallibleVector<ContactTexts> waiting_texts;
  bool settled = false;  // records go straight into the book's arrays
  int lossy_values = 0;
  int skipped_cards = 0;
};
// Records read before the arrays are sized for the whole file.
constexpr size_t kImportSizingSample = 64;

// What every imported record starts with and how values are read.
struct ImportContext {
  HomeCountry viewer;
  ContactTime now;
  char username[kUsernameSize] = "";
  bool month_first = false;      // the book's date order
  char charset[24] = "";         // the book's character set
  bool utf8_book = false;        // cuts keep UTF-8 sequences whole
  int max_contacts = kDefaultMaxImportContacts;
};
ImportContext make_import_context(const Installation* installation, const LogonHandle* logon,
                                  const AbookData& book, const ImportOptions& options);

// Reads the file for source 0..5 and adds its contacts to book under the
// duplicate rule 0..2. The importer is logon (nullptr: anonymous).
ImportResult import_abook(const Installation* installation, const LogonHandle* logon, AbookData& book, int source,
                          int duplicates, std::string_view file, const ImportOptions& options = server_import_options());

// The readers behind import_abook: false with a message on failure.
// mapping[field] is the column of field 0..54 or -1; full_name_column is -1
// or the column holding whole names; first_row is the first data row (0 or
// 1). source_charset is the file's declared set or nullptr.
bool importcsvtab(std::string_view text, const int (&mapping)[55], int full_name_column, int first_row,
                  const char* source_charset, const ImportContext& context, ImportedContacts& out,
                  char* message, size_t message_size);
bool importvcf(std::string_view text, const ImportContext& context, ImportedContacts& out, char* message,
               size_t message_size);

// A new record as every import starts it: stamps, importer, home country.
bool start_import_record(const ImportContext& context, AbItem& item, ContactTexts& texts);

// Puts one text into field 0..54 of a record (cut to the field's width; a
// phone parsed, the note taken whole, private and dates read). False when
// the note could not be stored (logged).
bool import_string_to_field(const ImportContext& context, int field, std::string_view text, AbItem& item,
                            ContactTexts& texts);

// Takes the records read into book: new ids from nLastID, duplicates by
// the rule. All or nothing; false (logged, the records still to drop) when
// memory runs out.
bool import_abitems(AbookData& book, ImportedContacts& imported, int duplicates, ImportResult& result);

// Reads a date; false (nothing set) when no rule matches. A year of 0 means
// the date has none.
bool read_import_date(std::string_view text, bool month_first, int& month, int& day, int& year);

// Splits a whole name ("Smith, John Paul", "John and Mary Smith") into last,
// first and middle name. Cuts keep UTF-8 sequences whole in a UTF-8 book.
void split_full_name(std::string_view text, AbItem& item, bool utf8_book);

// Decodes quoted-printable text: every "=XX" escape; a "=" not followed by
// two hex digits stays as it is.
void decode_quoted_printable(std::string_view text, ByteVector& out);

}  // namespace voxal
