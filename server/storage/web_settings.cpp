/*
 * Builds, loads and saves a book's web settings: a WebSettings record plus banner, header and
 * footer texts, each held as a byte vector that ends in its NUL. initialize_web_settings sets the
 * defaults through default_record. OpenWebSettingsFromDisk starts from those defaults and replaces
 * them only when the whole file reads. save_web_settings writes an 8-byte head, the record and the
 * non-empty texts through an AtomicFile. sync_lengths runs after every change, so the record's
 * three length fields match the vector sizes and its address fields are 0.
 */
#include "server/storage/web_settings.h"

#include <cstring>
#include <new>

#include "server/core/event_log.h"
#include "server/core/file_util.h"
#include "server/storage/abook.h"
#include "server/storage/book_summaries.h"
#include "server/storage/installations.h"

namespace voxal {

// Indexed by colour slot; default_record copies each entry into both the current and the custom
// colour arrays.
const char* const kDefaultColors[kColorCount] = {
    "#F0E8CF", "#000000", "#AA8E55", "#000099", "#C0C0C0", "#000000", "#FFFFFF", "#000000",
    "#E6E6E6", "#FAF8ED", "#000000", "#800000", "#000080", "#111111", "#FAF8ED", "#000000",
    "#999966", "#AA8E55", "#000000", "#FF0000", "#0000FF", "#800000"};

namespace {

// Stored with its NUL, so the default banner vector is 10 bytes and nBannerLen becomes 10.
constexpr char kDefaultBanner[] = "[[ABOOK]]";

// The lengths count the NUL, so a banner "Hi" held as 3 bytes gives nBannerLen 3. An empty vector
// gives 0, which the reader treats as no text.
void sync_lengths(WebSettingsData& settings) {
  settings.record.nBannerLen = static_cast<int32_t>(settings.banner.size());
  settings.record.nHeaderLen = static_cast<int32_t>(settings.header.size());
  settings.record.nFooterLen = static_cast<int32_t>(settings.footer.size());
  settings.record.banner_address = 0;
  settings.record.header_address = 0;
  settings.record.footer_address = 0;
}

void default_record(WebSettings& r) {
  // Zeroing first leaves every field not set below at 0; the later loops put -1 into
  // old_list_order and both reserved arrays.
  memset(&r, 0, sizeof r);
  for (int i = 0; i < kOldListColumns; ++i) r.old_list_order[i] = -1;
  r.nSearchCount = 20;
  r.nListCount = 10;
  r.bSearchNewWindow = 1;
  r.bEditNewWindow = 0;
  r.nDateFormat = 1;
  r.bPromptDelete = 1;
  r.nMapServer = 2;
  r.bLinksNewWindow = 1;
  r.nTheme = 0;
  for (int i = 0; i < kColorCount; ++i) {
    copy_field(r.szColor[i], sizeof r.szColor[i], kDefaultColors[i]);
    copy_field(r.szCustomColor[i], sizeof r.szCustomColor[i], kDefaultColors[i]);
  }
  copy_field(r.szCharset, sizeof r.szCharset, "windows-1252");
  static const int kFontSizes[kFontAreas] = {24, 12, 10, 10, 14, 10, 10, 12, 10};
  for (int i = 0; i < kFontAreas; ++i) {
    copy_field(r.szFontName[i], sizeof r.szFontName[i], "arial");
    r.nFontSize[i] = kFontSizes[i];
  }
  r.dwEditorOptions = 8;
  r.dwAlphaFilter = 1;
  for (int& value : r.reserved3) value = -1;
  r.wDelAllPerm = 4;
  r.wExportPerm = 2;
  for (int i = 0; i < kEditorSections; ++i) {
    r.nEditorOrder[i] = i;
    r.bEditorShown[i] = 1;
  }
  for (int i = 0; i < kListColumns; ++i) {
    r.nListOrder[i] = i;
    // Only columns 0, 4, 8, 12 and 13 start shown, and every column starts at its own index in the
    // order.
    r.bListShown[i] = (i == 0 || i == 4 || i == 8 || i == 12 || i == 13) ? 1 : 0;
  }
  for (int& value : r.reserved6) value = -1;
}

}  // namespace

bool set_web_text(WebSettingsData& settings, ByteVector WebSettingsData::*text, const char* value,
                  const char* label) {
  // A null or empty value gives an empty vector without a NUL, meaning no text; any other string
  // is stored with its NUL, so "Hi" takes 3 bytes.
  size_t length = value == nullptr ? 0 : strlen(value);
  try {
    ByteVector replacement;
    if (length > 0) replacement.assign(value, value + length + 1);
    // The replacement is complete before the old text is touched, so on bad_alloc the text and its
    // length field stay as they were.
    settings.*text = std::move(replacement);
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(length + 1));
    return false;
  }
  sync_lengths(settings);
  return true;
}

void initialize_web_settings(WebSettingsData& settings) {
  default_record(settings.record);
  settings.header.clear();
  settings.footer.clear();
  settings.banner.clear();
  try {
    // On failure the banner stays empty and the failure is only logged; the rest of the settings
    // still hold their defaults.
    settings.banner.assign(kDefaultBanner, kDefaultBanner + sizeof kDefaultBanner);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("initialize_web_settings", static_cast<long long>(sizeof kDefaultBanner));
  }
  sync_lengths(settings);
}

void free_web_settings(WebSettingsData& settings) {
  // Swapping with a fresh vector gives the memory back, which clear() need not do; the length
  // fields then become 0.
  ByteVector().swap(settings.banner);
  ByteVector().swap(settings.header);
  ByteVector().swap(settings.footer);
  sync_lengths(settings);
}

void OpenWebSettingsFromDisk(WebSettingsData& settings, const char* installation, const char* book) {
  // Starting from defaults means every early return leaves the caller with default settings. A
  // missing file or a read error returns without a log entry, while bad contents are logged.
  initialize_web_settings(settings);
  char file_name[kBookNameSize + 8];
  snprintf(file_name, sizeof file_name, "%s.wst", book);
  char path[kPathSize];
  if (!build_installation_path(path, installation, file_name)) {
    LogEvent("Failed to validate web settings file for opening: %s : %s", installation, file_name);
    return;
  }
  ByteVector contents;
  ReadResult result = read_whole_file(path, contents);
  if (result == ReadResult::kNotFound || result == ReadResult::kReadError) return;
  if (result == ReadResult::kNoMemory) {
    LogAllocFailure("OpenWebSettingsFromDisk", 0);
    return;
  }
  size_t position = 0;
  auto take = [&](void* dest, size_t count) {
    // position never passes contents.size(), so the subtraction cannot wrap and a short file just
    // yields false.
    if (count > contents.size() - position) return false;
    memcpy(dest, contents.data() + position, count);
    position += count;
    return true;
  };
  char head[8];
  int32_t version = 0;
  // The head is 8 bytes: "ws" in the first two and a 32-bit version at offset 4 in host byte
  // order, accepted from 1 to 3. save_web_settings always writes 3.
  if (!take(head, 8) || memcmp(head, "ws", 2) != 0 || (memcpy(&version, head + 4, 4), version < 1) ||
      version > 3) {
    LogEvent("Unable to read web settings file (1): %s", path);
    return;
  }
  WebSettings record;
  default_record(record);
  if (version == 1) {
    // A version-1 record is shorter: only kWebSettingsSizeV1 bytes are read, and the rest of the
    // record keeps what default_record set.
    if (!take(&record, kWebSettingsSizeV1)) {
      LogEvent("Unable to read web settings file (2a): %s", path);
      return;
    }
  } else if (!take(&record, sizeof record)) {
    LogEvent("Unable to read web settings file (2b): %s", path);
    return;
  }
  // Before version 3 the list columns sat in old_list_shown and old_list_order. They move to the
  // new arrays, and the old ones go back to 0 and -1 as default_record leaves them. Columns from
  // kOldListColumns on start hidden, in index order.
  if (version < 3) {
    for (int i = 0; i < kOldListColumns; ++i) {
      record.bListShown[i] = record.old_list_shown[i];
      record.nListOrder[i] = record.old_list_order[i];
      record.old_list_shown[i] = 0;
      record.old_list_order[i] = -1;
    }
    for (int i = kOldListColumns; i < kListColumns; ++i) {
      record.bListShown[i] = 0;
      record.nListOrder[i] = i;
    }
  }
  // A field with all bits set gets the same default default_record gives it: 8 and 1.
  if (record.dwEditorOptions == 0xFFFFFFFFu) record.dwEditorOptions = 8;
  if (record.dwAlphaFilter == 0xFFFFFFFFu) record.dwAlphaFilter = 1;
  // Forcing the last byte to NUL bounds the charset even when the file filled the whole field; an
  // empty charset falls back to the default.
  record.szCharset[sizeof record.szCharset - 1] = '\0';
  if (record.szCharset[0] == '\0') copy_field(record.szCharset, sizeof record.szCharset, "windows-1252");

  // The three texts; each length is checked against what the file holds
  // before anything is allocated.
  WebSettingsData loaded;
  // The texts go into a separate object, so settings changes only after all three have read; any
  // failure puts settings back to defaults instead.
  loaded.record = record;
  struct TextStep {
    int32_t length;
    ByteVector WebSettingsData::*text;
    const char* label;
    const char* message;
  };
  const TextStep steps[3] = {
      {record.nBannerLen, &WebSettingsData::banner, "OpenWebSettingsFromDisk (3)",
       "Unable to read web settings file (3): %s"},
      {record.nHeaderLen, &WebSettingsData::header, "OpenWebSettingsFromDisk (4)",
       "Unable to read web settings file (4): %s"},
      {record.nFooterLen, &WebSettingsData::footer, "OpenWebSettingsFromDisk (5)",
       "Unable to read web settings file (5): %s"},
  };
  for (const TextStep& step : steps) {
    // A length below 1 means no text, and that vector stays empty.
    if (step.length < 1) continue;
    size_t length = static_cast<size_t>(step.length);
    // The length is checked against the bytes that remain before any allocation, so a huge length
    // in a damaged file costs no memory.
    if (length > contents.size() - position) {
      LogEvent(step.message, path);
      initialize_web_settings(settings);
      return;
    }
    try {
      (loaded.*step.text).assign(contents.data() + position, contents.data() + position + length);
    } catch (const std::bad_alloc&) {
      LogAllocFailure(step.label, static_cast<long long>(length));
      initialize_web_settings(settings);
      return;
    }
    // The pages print these as strings: the last byte is always the end.
    (loaded.*step.text)[length - 1] = '\0';
    position += length;
  }
  // This sets the length fields from the vector sizes, which here equal the lengths just read.
  sync_lengths(loaded);
  settings = std::move(loaded);
}

bool save_web_settings(const AbookData& book) {
  char file_name[kBookNameSize + 8];
  snprintf(file_name, sizeof file_name, "%s.wst", book.szAbookName);
  char path[kPathSize];
  if (!build_installation_path(path, book.szInstallation, file_name)) {
    LogEvent("Failed to validate web settings file for writing: %s : %s", book.szInstallation, file_name);
    return false;
  }
  // Each early return below comes before commit() is called and reports false.
  AtomicFile file;
  if (!file.open(path)) {
    LogEvent("Failed to open web settings file for writing: %s", path);
    return false;
  }
  // Version 3 at offset 4, the newest version OpenWebSettingsFromDisk accepts.
  const char head[8] = {'w', 's', 0, 0, 3, 0, 0, 0};
  if (!file.write(head, sizeof head)) {
    LogEvent("Unable to save web settings file (1): %s", path);
    return false;
  }
  WebSettings record = book.web.record;
  // The lengths are taken from the vectors, not from the stored record, so the file's lengths
  // always match the bytes written after it.
  record.nBannerLen = static_cast<int32_t>(book.web.banner.size());
  record.nHeaderLen = static_cast<int32_t>(book.web.header.size());
  record.nFooterLen = static_cast<int32_t>(book.web.footer.size());
  record.banner_address = record.header_address = record.footer_address = 0;
  if (!file.write(&record, sizeof record)) {
    LogEvent("Unable to save web settings file (2): %s", path);
    return false;
  }
  const ByteVector* texts[3] = {&book.web.banner, &book.web.header, &book.web.footer};
  static const char* const kMessages[3] = {"Unable to save web settings file (3): %s",
                                           "Unable to save web settings file (4): %s",
                                           "Unable to save web settings file (5): %s"};
  for (int i = 0; i < 3; ++i) {
    // An empty text writes nothing, and its length of 0 makes the reader skip it.
    if (!texts[i]->empty() && !file.write(texts[i]->data(), texts[i]->size())) {
      LogEvent(kMessages[i], path);
      return false;
    }
  }
  const bool committed = file.commit();
  // The cached book is forgotten whether or not the commit succeeded.
  forget_cached_book(book.szInstallation, book.szAbookName);
  if (!committed) {
    LogEvent("Unable to replace web settings file: %s", path);
    return false;
  }
  return true;
}

}  // namespace voxal
