// Export of one book as a file: the Outlook, Windows Address Book and Palm
// Desktop CSV dialects, the system's own CSV and vCard 2.1. Knows nothing of
// HTTP: the caller gets the file's bytes or a message for the result page.
// Contact texts are written as stored, in the book's character set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/core/clock.h"
#include "server/core/fallible.h"
#include "server/storage/abook.h"
#include "server/storage/countries.h"

namespace voxal {

enum ExportFormat : int {
  kExportOutlook = 0,
  kExportWab = 1,
  kExportPalm = 2,
  kExportOwn = 3,
  kExportVcard = 4,
};

constexpr size_t kExportMessageSize = 256;
// The time limit is looked at after every this many contacts.
constexpr int kExportCheckEvery = 10;
// The soft line length of quoted-printable text.
constexpr size_t kQuotedPrintableLine = 75;

// An export's bytes: grown without zero-filling, since every byte is written.
using ExportBytes = UninitializedVector<char>;

// The clocks an export reads. The limit counts from start_tick, the tick
// count (monotonic milliseconds, 32 bits) at which the request's connection
// was accepted.
struct ExportClocks {
  uint32_t start_tick = 0;
  int limit_ms = 180000;         // the "exportms" setting
  const Clock* clock = nullptr;  // ticks and the fallback REV time; nullptr: the server's clock
};
// The server's clock and the "exportms" setting, counting from start_tick.
ExportClocks server_export_clocks(uint32_t start_tick);

// The whole file for format 0..4 in output (replaced). Returns the number of
// contacts written, or -1 with a message in message (NUL-terminated, cut to
// message_size). Contacts marked private are left out unless the book shows
// private contacts. Phones are written relative to the home country of the
// exporting user (logon; nullptr or a browser logon without a user: the
// installation's default).
int export_abook(const Installation* installation, const LogonHandle* logon, const AbookData& book, int format,
                 const ExportClocks& clocks, ExportBytes& output, char* message, size_t message_size);

// The two workers behind export_abook, with the viewer already resolved.
// Every card's REV is the time of the export (the clock's UTC time).
int exportcsv(const HomeCountry& viewer, const AbookData& book, int format, const ExportClocks& clocks,
              ExportBytes& output, char* message, size_t message_size);
int export_vcf(const HomeCountry& viewer, const AbookData& book, const ExportClocks& clocks, ExportBytes& output,
               char* message, size_t message_size);

// One CSV row of the contact at index for the format's columns, CR LF at the
// end. False when the output could not grow (logged).
bool output_csvline(const HomeCountry& viewer, const AbookData& book, size_t index, int format, ExportBytes& output);

// Appends text in vCard 2.1 quoted-printable form: "=", CR and LF escaped,
// other bytes as they are, soft line breaks ("=" CR LF) keeping every line
// within 75 characters and never inside an escape. False when the output
// could not grow (logged).
bool append_quoted_printable(std::string_view text, ExportBytes& output);

}  // namespace voxal
