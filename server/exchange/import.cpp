#include "server/exchange/import.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/exchange/charset.h"
#include "server/exchange/csv_rows.h"
#include "server/exchange/fields.h"
#include "server/storage/contact_text.h"
#include "server/storage/logons.h"

namespace voxal {

namespace {

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr size_t kNameWordLimit = 79;

template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

void set_message(char* message, size_t size, const char* format, const char* text = "", int number = 0) {
  if (message != nullptr && size > 0) snprintf(message, size, format, text, number);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// --- Dates ---

int days_in_month(int month, int year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A date without a year may be 29 February.
  const bool leap = year == 0 || (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool valid_date(int month, int day, int year) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(month, year) && year >= 0 && year <= 9999;
}

// A year as written: below 100 it is 20yy below 40, else 19yy, except that
// four zeros mean no year.
int full_year(std::string_view digits, int value) {
  if (digits.size() == 4 && value == 0) return 0;
  if (value < 100) return value + (value < 40 ? 2000 : 1900);
  return value;
}

// The digits of text as a number; -1 when text is empty, holds another
// character or is too long to be part of a date.
int number_of(std::string_view text) {
  if (text.empty() || text.size() > 4) return -1;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool take_date(int month, int day, int year, int& out_month, int& out_day, int& out_year) {
  if (!valid_date(month, day, year)) return false;
  out_month = month;
  out_day = day;
  out_year = year;
  return true;
}

bool read_named_month(std::string_view text, int& month, int& day, int& year) {
  static constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  // "%s %d, %d": a word, the day, a comma and the year.
  const size_t space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  std::string word(text.substr(0, space));
  std::string_view rest = text.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t day_end = 0;
  while (day_end < rest.size() && is_digit(rest[day_end])) ++day_end;
  const int day_value = number_of(rest.substr(0, day_end));
  if (day_value < 0 || day_end >= rest.size() || rest[day_end] != ',') return false;
  rest.remove_prefix(day_end + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t year_end = 0;
  while (year_end < rest.size() && is_digit(rest[year_end])) ++year_end;
  const std::string_view year_digits = rest.substr(0, year_end);
  const int year_value = number_of(year_digits);
  if (year_value < 0) return false;
  for (int m = 0; m < 12; ++m) {
    if (FindNoCase(word.c_str(), kMonths[m]) != nullptr) {
      return take_date(m + 1, day_value, full_year(year_digits, year_value), month, day, year);
    }
  }
  return false;
}

// --- Full names ---

bool joins_names(std::string_view word) {
  return same_text_no_case(word, "and") || word == "&" || same_text_no_case(word, "or");
}

// In a UTF-8 book a cut keeps sequences whole: half a character would make
// the field invalid UTF-8, which a CardDAV card of it could not carry.
template <size_t N>
void set_name(char (&destination)[N], std::string_view text, bool utf8_book) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const size_t limit = std::min(kNameWordLimit, N - 1);
  text = text.substr(0, utf8_book ? utf8_cut(text, limit) : limit);
  std::memcpy(destination, text.data(), text.size());
  destination[text.size()] = '\0';
}

std::string join_words(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) {
    if (!text.empty()) text += ' ';
    text += words[i];
  }
  return text;
}

// --- Records ---

void copy_cut(const ImportContext& context, std::span<char> destination, std::string_view text) {
  size_t length = std::min(text.size(), destination.size() - 1);
  if (context.utf8_book) length = utf8_cut(text, destination.size() - 1);
  std::memcpy(destination.data(), text.data(), length);
  destination[length] = '\0';
}

// The name index of a book: a hash of last, first and middle name per
// contact, sorted, so each imported contact finds its duplicate in log time.
uint64_t name_hash(const AbItem& item) {
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](std::string_view text) {
    for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    hash = (hash ^ 0xFFu) * 1099511628211ull;  // ends the part, so "ab"+"c" differs from "a"+"bc"
  };
  mix(field(item.szLastName));
  mix(field(item.szFirstName));
  mix(field(item.szMiddleName));
  return hash;
}

bool same_name(const AbItem& a, const AbItem& b) {
  return field(a.szLastName) == field(b.szLastName) && field(a.szFirstName) == field(b.szFirstName) &&
         field(a.szMiddleName) == field(b.szMiddleName);
}

struct NameKey {
  uint64_t hash;
  uint32_t index;
  bool operator<(const NameKey& other) const {
    return hash != other.hash ? hash < other.hash : index < other.index;
  }
};

// The first contact of the book with item's name, or -1.
long find_duplicate(const AbookData& book, const FallibleVector<NameKey>& index, const AbItem& item) {
  const uint64_t hash = name_hash(item);
  for (auto it = std::lower_bound(index.begin(), index.end(), NameKey{hash, 0}); it != index.end() && it->hash == hash;
       ++it) {
    if (same_name(book.contacts[it->index], item)) return static_cast<long>(it->index);
  }
  return -1;
}

const char* dialect_name(int source) {
  switch (source) {
    case kImportWab: return "Windows Address Book";
    case kImportYahoo: return "Yahoo";
    default: return "Outlook";
  }
}

const char* const* dialect_columns(int source) {
  switch (source) {
    case kImportWab: return kWabNames;
    case kImportYahoo: return kYahooNames;
    default: return kOutlookNames;
  }
}

}  // namespace

// --- Public pieces ---

ImportOptions server_import_options() {
  ImportOptions options;
  options.max_contacts = settings().max_import_contacts;
  return options;
}

ImportContext make_import_context(const Installation* installation, const LogonHandle* logon,
                                  const AbookData& book, const ImportOptions& options) {
  ImportContext context;
  context.viewer = get_home_country(installation, logon);
  const Clock& source = options.clock != nullptr ? *options.clock : clock();
  const SystemTime now = system_time_from_unix_ms(source.unix_ms(), false);
  context.now = ContactTime{now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute, now.wSecond};
  if (logon != nullptr) copy_field(context.username, logon->block.szUsername);
  context.month_first = book.web.record.nDateFormat != 0;
  copy_field(context.charset, book.web.record.szCharset);
  if (context.charset[0] == '\0') copy_field(context.charset, kDefaultCharset);
  context.utf8_book = is_utf8_name(context.charset);
  context.max_contacts = options.max_contacts;
  return context;
}

bool start_import_record(const ImportContext& context, AbItem& item, ContactTexts& texts) {
  if (!initialize_new_abitem(item, texts)) return false;
  item.stCreated = context.now;
  item.stModified = context.now;
  copy_field(item.szModifiedBy, context.username);
  for (auto& country : item.szCountry) copy_field(country, context.viewer.name);
  return true;
}

bool read_import_date(std::string_view text, bool month_first, int& month, int& day, int& year) {
  text = text.substr(0, kDateTextLimit);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty()) return false;

  // Month and day: "7/3" is 3 July, without a year.
  if (text.size() <= 5 && std::count(text.begin(), text.end(), '/') == 1) {
    const size_t slash = text.find('/');
    return take_date(number_of(text.substr(0, slash)), number_of(text.substr(slash + 1)), 0, month, day, year);
  }
  if (read_named_month(text, month, day, year)) return true;
  // "--MMDD" and "--MM-DD": a vCard date without a year.
  if (text.size() >= 6 && text.substr(0, 2) == "--") {
    std::string_view rest = text.substr(2);
    if (rest.size() == 4) return take_date(number_of(rest.substr(0, 2)), number_of(rest.substr(2)), 0, month, day, year);
    if (rest.size() == 5 && rest[2] == '-') {
      return take_date(number_of(rest.substr(0, 2)), number_of(rest.substr(3)), 0, month, day, year);
    }
    return false;
  }
  if (!is_digit(text[0])) return false;
  // "YYYY-MM-DD", also with a time after it.
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-' && (text.size() == 10 || text[10] == 'T')) {
    const std::string_view year_digits = text.substr(0, 4);
    const int year_value = number_of(year_digits);
    if (year_value < 0) return false;
    return take_date(number_of(text.substr(5, 2)), number_of(text.substr(8, 2)), full_year(year_digits, year_value),
                     month, day, year);
  }
  // Runs of digits.
  std::string_view runs[4];
  int count = 0;
  for (size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (count == 4) return false;
    runs[count++] = text.substr(i, end - i);
    i = end;
  }
  if (count == 3) {
    int values[3];
    for (int i = 0; i < 3; ++i) {
      values[i] = number_of(runs[i]);
      if (values[i] < 0) return false;
    }
    const int day_first[3] = {1, 0, 2}, month_first_order[3] = {0, 1, 2};  // positions of month, day, year
    const int* orders[2] = {month_first ? month_first_order : day_first, month_first ? day_first : month_first_order};
    for (const int* order : orders) {
      if (take_date(values[order[0]], values[order[1]], full_year(runs[order[2]], values[order[2]]), month, day,
                    year)) {
        return true;
      }
    }
    return take_date(values[1], values[2], full_year(runs[0], values[0]), month, day, year);
  }
  if (count == 1 && runs[0].size() == text.size()) {
    if (text.size() == 6) {
      return take_date(number_of(text.substr(2, 2)), number_of(text.substr(4, 2)),
                       full_year(text.substr(0, 2), number_of(text.substr(0, 2))), month, day, year);
    }
    if (text.size() == 8) {
      return take_date(number_of(text.substr(4, 2)), number_of(text.substr(6, 2)),
                       full_year(text.substr(0, 4), number_of(text.substr(0, 4))), month, day, year);
    }
  }
  return false;
}

void split_full_name(std::string_view text, AbItem& item, bool utf8_book) {
  std::string name = collapse_white_space(text.substr(0, utf8_book ? utf8_cut(text, kFullNameLimit) : kFullNameLimit));
  const size_t comma = name.find(',');
  const bool last_first = comma != std::string::npos;
  if (last_first) name[comma] = ' ';
  std::vector<std::string> words;
  for (size_t start = 0; start < name.size();) {
    size_t end = name.find(' ', start);
    if (end == std::string::npos) end = name.size();
    if (end > start) words.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  const size_t count = words.size();
  if (count == 0) return;
  // The given names: from word `from` on, every "and", "&" or "or" joins the
  // word after it. Returns the index after them.
  auto given_names = [&](size_t from, size_t limit) {
    size_t end = from + 1;
    while (end + 1 < limit && joins_names(words[end])) end += 2;
    return end;
  };
  if (last_first) {
    set_name(item.szLastName, words[0], utf8_book);
    if (count == 2) set_name(item.szFirstName, words[1], utf8_book);
    if (count == 3) {
      set_name(item.szFirstName, words[1], utf8_book);
      set_name(item.szMiddleName, words[2], utf8_book);
    }
    if (count > 3) {
      const size_t end = given_names(1, count);
      set_name(item.szFirstName, join_words(words, 1, end), utf8_book);
      set_name(item.szMiddleName, join_words(words, end, count), utf8_book);
    }
    return;
  }
  if (count == 1) {
    set_name(item.szFirstName, words[0], utf8_book);
  } else if (count == 2) {
    set_name(item.szFirstName, words[0], utf8_book);
    set_name(item.szLastName, words[1], utf8_book);
  } else if (count == 3) {
    set_name(item.szFirstName, words[0], utf8_book);
    set_name(item.szMiddleName, words[1], utf8_book);
    set_name(item.szLastName, words[2], utf8_book);
  } else {
    set_name(item.szLastName, words[count - 1], utf8_book);
    const size_t end = given_names(0, count - 1);
    set_name(item.szFirstName, join_words(words, 0, end), utf8_book);
    set_name(item.szMiddleName, join_words(words, end, count - 1), utf8_book);
  }
}

bool import_string_to_field(const ImportContext& context, int field_number, std::string_view text, AbItem& item,
                            ContactTexts& texts) {
  if (field_number >= kFieldPhone0 && field_number <= kFieldPhone11) {
    const int slot = field_number - kFieldPhone0;
    const ParsedPhone phone = parse_phone(context.viewer, text.substr(0, kPhoneImportLimit));
    item.nPhoneCountry[slot] = phone.country_id;
    copy_field(item.szPhoneArea[slot], phone.area_code);
    copy_field(item.szPhone[slot], phone.number);
    return true;
  }
  switch (field_number) {
    case kFieldNotes:
      try {
        // Sized, then copied in one go: inserting a range into a vector with
        // our allocator copies it byte by byte.
        texts.note.resize(text.size() + 1);
        if (!text.empty()) std::memcpy(texts.note.data(), text.data(), text.size());
        texts.note.back() = '\0';
      } catch (const std::bad_alloc&) {
        LogAllocFailure("import_string_to_field", static_cast<long long>(text.size() + 1));
        return false;
      }
      item.nNoteLen = static_cast<int32_t>(texts.note.size());
      return true;
    case kFieldPrivate:
      item.bPrivate = (text.size() > 3 && strncasecmp(text.data(), "TRUE", 4) == 0) || (!text.empty() && text[0] == '1');
      return true;
    case kFieldBirthday:
    case kFieldAnniversary: {
      int month, day, year;
      if (read_import_date(text, context.month_first, month, day, year)) {
        if (field_number == kFieldBirthday) {
          item.nBirthMonth = month, item.nBirthDay = day, item.nBirthYear = year;
        } else {
          item.nAnnivMonth = month, item.nAnnivDay = day, item.nAnnivYear = year;
        }
      }
      return true;
    }
    default: {
      std::span<char> destination = text_field(item, field_number);
      if (!destination.empty()) copy_cut(context, destination, text);
      return true;
    }
  }
}

bool importcsvtab(std::string_view text, const int (&mapping)[kFieldCount], int full_name_column, int first_row,
                  const char* source_charset, const ImportContext& context, ImportedContacts& out, char* message,
                  size_t message_size) {
  CharsetConverter converter(source_charset != nullptr ? source_charset : context.charset, context.charset);
  CsvRowReader reader(text);
  CsvRow row;
  ByteVector converted;
  int row_number = 0;
  try {
    for (;;) {
      const CsvRowReader::Step step = reader.next(row);
      if (step == CsvRowReader::Step::kEnd) break;
      if (step == CsvRowReader::Step::kNoMemory) {
        set_message(message, message_size, "%sMemory allocation import error");
        return false;
      }
      if (step == CsvRowReader::Step::kUnterminated) {
        set_message(message, message_size, "%sThe quoted value that opens on line %d is never closed.", "",
                    reader.line());
        return false;
      }
      if (row_number++ < first_row) continue;
      if (out.count() >= static_cast<size_t>(std::max(context.max_contacts, 0))) {
        set_message(message, message_size, "%sThe file holds more than %d contacts, the most one import may add.", "",
                    context.max_contacts);
        return false;
      }
      if (out.count() == kImportSizingSample) out.expect(reader.offset(), text.size(), context.max_contacts);
      AbItem& item = out.add(context);
      ContactTexts& texts = out.last_texts();
      auto value = [&](size_t column) {
        std::string_view raw = row.field(column);
        if (!converter.active()) return raw;
        if (converter.convert(raw, converted)) ++out.lossy_values;
        return std::string_view(converted.data(), converted.size());
      };
      for (int n = 0; n < kFieldCount; ++n) {
        if (mapping[n] < 0 || static_cast<size_t>(mapping[n]) >= row.size()) continue;
        if (!import_string_to_field(context, n, value(static_cast<size_t>(mapping[n])), item, texts)) {
          set_message(message, message_size, "%sMemory allocation import error");
          return false;
        }
      }
      if (full_name_column >= 0 && static_cast<size_t>(full_name_column) < row.size() && item.szLastName[0] == '\0' &&
          item.szFirstName[0] == '\0' && item.szMiddleName[0] == '\0') {
        split_full_name(value(static_cast<size_t>(full_name_column)), item, context.utf8_book);
      }
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("importcsvtab", static_cast<long long>((out.count() + 1) * sizeof(AbItem)));
    set_message(message, message_size, "%sMemory allocation import error");
    return false;
  }
  return true;
}

bool import_abitems(AbookData& book, ImportedContacts& imported, int duplicates, ImportResult& result) {
  const size_t existing = imported.first;
  const size_t count = imported.count();
  FallibleVector<NameKey> index;
  FallibleVector<char> keep;    // per imported record
  FallibleVector<char> remove;  // per existing contact
  size_t kept = 0, removed = 0;
  try {
    imported.settle();
    if (duplicates != kDuplicatesAllow) {
      index.reserve(existing);
      for (size_t i = 0; i < existing; ++i) index.push_back(NameKey{name_hash(book.contacts[i]), static_cast<uint32_t>(i)});
      std::sort(index.begin(), index.end());
      remove.assign(existing, 0);
    }
    keep.assign(count, 1);
    for (size_t i = 0; i < count; ++i) {
      const long duplicate =
          duplicates == kDuplicatesAllow ? -1 : find_duplicate(book, index, book.contacts[existing + i]);
      if (duplicate >= 0 && duplicates == kDuplicatesKeep) keep[i] = 0;
      if (duplicate >= 0 && duplicates == kDuplicatesReplace && !remove[static_cast<size_t>(duplicate)]) {
        remove[static_cast<size_t>(duplicate)] = 1;
        ++removed;
      }
      kept += keep[i];
    }
    // Every allocation happens before the book changes, so a failure leaves
    // it as it was once the records read are dropped.
    result.added_ids.reserve(kept);
    result.removed_ids.reserve(removed);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("import_abitems", static_cast<long long>((existing + kept) * sizeof(AbItem)));
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!keep[i]) continue;
    AbItem& item = book.contacts[existing + i];
    const ContactTexts& texts = book.texts[existing + i];
    item.nID = ++book.header.nLastID;
    item.note_address = 0;
    item.extra_address = 0;
    item.nNoteLen = static_cast<int32_t>(texts.note.size());
    item.nExtraLen = static_cast<int32_t>(texts.extra.size());
    result.added_ids.push_back(item.nID);
  }
  if (removed > 0 || kept < count) {
    // One compaction pass keeps the remaining contacts in book order.
    size_t target = 0;
    for (size_t i = 0; i < book.contacts.size(); ++i) {
      const bool dropped = i < existing ? duplicates != kDuplicatesAllow && remove[i] : !keep[i - existing];
      if (dropped) {
        if (i < existing) result.removed_ids.push_back(book.contacts[i].nID);
        continue;
      }
      if (target != i) {
        book.contacts[target] = book.contacts[i];
        book.texts[target] = std::move(book.texts[i]);
      }
      ++target;
    }
    book.contacts.resize(target);
    book.texts.resize(target);
    invalidate_contact_index(book);
  }
  imported.first = book.contacts.size();
  if (kept > 0 || removed > 0) book.bDirty = true;
  result.count = static_cast<int>(kept);
  return true;
}

namespace {

template <class Items, class Texts>
AbItem& add_record(Items& items, Texts& texts, const ImportContext& context) {
  // Room in both arrays first, so they can never end up out of step;
  // growth stays geometric.
  if (items.size() == items.capacity()) items.reserve(items.size() * 2 + 64);
  if (texts.size() == texts.capacity()) texts.reserve(texts.size() * 2 + 64);
  items.emplace_back();
  texts.emplace_back();
  AbItem& item = items.back();
  try {
    // The note's first byte is made here, so running out of memory reaches
    // the reader's handler and is logged once, with the reader's label.
    texts.back().note.assign(1, '\0');
  } catch (const std::bad_alloc&) {
    items.pop_back();
    texts.pop_back();
    throw;
  }
  start_import_record(context, item, texts.back());
  return item;
}

}  // namespace

AbItem& ImportedContacts::add(const ImportContext& context) {
  if (settled) return add_record(items, texts, context);
  if (waiting_items.capacity() == 0) {
    waiting_items.reserve(kImportSizingSample);
    waiting_texts.reserve(kImportSizingSample);
  }
  return add_record(waiting_items, waiting_texts, context);
}

void ImportedContacts::remove_last() {
  if (settled) {
    items.pop_back();
    texts.pop_back();
  } else {
    waiting_items.pop_back();
    waiting_texts.pop_back();
  }
}

void ImportedContacts::expect(size_t bytes_read, size_t file_bytes, int max_contacts) {
  if (bytes_read == 0 || count() == 0) return;
  size_t estimate = file_bytes / bytes_read * count() + file_bytes % bytes_read * count() / bytes_read;
  estimate += estimate / 8 + 16;
  estimate = std::min(estimate, static_cast<size_t>(std::max(max_contacts, 0)) + 1);
  settle(estimate);
}

void ImportedContacts::settle(size_t expected) {
  if (settled) return;
  const size_t waiting = waiting_items.size();
  // Without an estimate, the arrays grow as they would one by one.
  const size_t wanted = expected > 0 ? first + std::max(expected, waiting)
                                     : std::max(first + waiting, first * 2 + 64);
  if (first + waiting > items.capacity() || expected > 0) {
    if (wanted > items.capacity()) items.reserve(wanted);
  }
  if (first + waiting > texts.capacity() || expected > 0) {
    if (wanted > texts.capacity()) texts.reserve(wanted);
  }
  // Neither can throw now: there is room, and records and texts move.
  for (size_t i = 0; i < waiting; ++i) {
    items.push_back(waiting_items[i]);
    texts.push_back(std::move(waiting_texts[i]));
  }
  waiting_items.clear();
  waiting_texts.clear();
  settled = true;
}

void ImportedContacts::drop() {
  items.resize(first);
  texts.resize(first);
  waiting_items.clear();
  waiting_texts.clear();
}

ImportResult import_abook(const Installation* installation, const LogonHandle* logon, AbookData& book, int source,
                          int duplicates, std::string_view file, const ImportOptions& options) {
  ImportResult result;
  if (source < kImportOutlook || source > kImportYahoo) {
    set_message(result.message, sizeof result.message, "%sUnknown import source");
    return result;
  }
  if (duplicates < kDuplicatesAllow || duplicates > kDuplicatesKeep) duplicates = kDuplicatesAllow;
  if (file.find('\0') != std::string_view::npos) {
    set_message(result.message, sizeof result.message,
                "%sThe file holds NUL bytes: it is not a text file (UTF-16 files must be saved as UTF-8).");
    return result;
  }
  const ImportContext context = make_import_context(installation, logon, book, options);
  // A UTF-8 byte-order mark declares the file's encoding, whoever wrote it.
  const char* file_charset = nullptr;
  if (file.substr(0, 3) == kUtf8Bom) {
    file.remove_prefix(3);
    file_charset = "UTF-8";
  }

  ImportedContacts imported(book.contacts, book.texts);
  bool read;
  if (source == kImportVcard) {
    read = importvcf(file, context, imported, result.message, sizeof result.message);
  } else {
    int mapping[kFieldCount];
    std::fill(std::begin(mapping), std::end(mapping), -1);
    int full_name_column = -1, first_row = 1;
    CsvRowReader reader(file);
    CsvRow first;
    const CsvRowReader::Step step = reader.next(first);
    if (step == CsvRowReader::Step::kNoMemory) {
      set_message(result.message, sizeof result.message, "%sMemory allocation import error");
      return result;
    }
    if (step == CsvRowReader::Step::kUnterminated) {
      set_message(result.message, sizeof result.message, "%sThe quoted value that opens on line %d is never closed.",
                  "", reader.line());
      return result;
    }
    if (source == kImportOwn) {
      for (int n = 0; n < kFieldCount; ++n) mapping[n] = n;
    } else if (source == kImportPalm) {
      first_row = 0;
      const size_t columns = first.size();
      if (columns != kPalmShortColumns && columns != kPalmLongColumns) {
        set_message(result.message, sizeof result.message,
                    "%sA Palm Desktop file has 21 or 42 columns; its first row has %d.", "", static_cast<int>(columns));
        return result;
      }
      const int* palm = columns == kPalmShortColumns ? kPalmShortMapping : kPalmLongMapping;
      for (size_t column = 0; column < columns; ++column) {
        if (palm[column] >= 0) mapping[palm[column]] = static_cast<int>(column);
      }
    } else {
      const char* const* names = dialect_columns(source);
      bool known = false;
      for (size_t column = first.size(); column-- > 0;) {  // the first matching column wins
        const std::string_view name = first.field(column);
        for (int n = 0; n < kFieldCount; ++n) {
          if (std::strcmp(names[n], kNoColumn) != 0 && same_text_no_case(name, names[n])) {
            mapping[n] = static_cast<int>(column);
            known = true;
          }
        }
        if (source == kImportWab && same_text_no_case(name, "Name")) {
          full_name_column = static_cast<int>(column);
          known = true;
        }
      }
      if (!known) {
        set_message(result.message, sizeof result.message, "The first row names none of the %s columns.",
                    dialect_name(source));
        return result;
      }
    }
    read = importcsvtab(file, mapping, full_name_column, first_row, file_charset, context, imported, result.message,
                        sizeof result.message);
  }
  if (!read) {
    imported.drop();
    return result;
  }
  result.lossy_values = imported.lossy_values;
  result.skipped_cards = imported.skipped_cards;
  if (!import_abitems(book, imported, duplicates, result)) {
    imported.drop();
    set_message(result.message, sizeof result.message, "%sMemory allocation import error");
    result.count = -1;
    result.added_ids.clear();
    result.removed_ids.clear();
  }
  return result;
}

}  // namespace voxal
