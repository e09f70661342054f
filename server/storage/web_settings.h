// Per-book web settings: the 3072-byte display record with its banner,
// header and footer texts, stored in "<book>.wst" beside the book file.
// Reading never fails as seen by the caller: problems yield the defaults.
#pragma once

#include "server/core/fallible.h"
#include "server/storage/layouts.h"

namespace voxal {

struct AbookData;

// The record and its three texts, each held with its NUL (empty = none).
// The lengths in the record always equal the sizes of the texts.
struct WebSettingsData {
  WebSettings record;
  ByteVector banner;
  ByteVector header;
  ByteVector footer;
};

// Theme 0, the colours of a new book.
extern const char* const kDefaultColors[kColorCount];

void initialize_web_settings(WebSettingsData& settings);
void OpenWebSettingsFromDisk(WebSettingsData& settings, const char* installation, const char* book);
// Replaces the book's .wst file; false (logged) on failure.
bool save_web_settings(const AbookData& book);
void free_web_settings(WebSettingsData& settings);

// Replaces a text and its length field together; false on memory exhaustion
// (logged with label).
bool set_web_text(WebSettingsData& settings, ByteVector WebSettingsData::*text, const char* value,
                  const char* label);

}  // namespace voxal
