// HTML written by book administrators (descriptions, banners, headers,
// footers) passes through here before it enters a page: parsed as HTML5,
// only formatting and layout elements and harmless attributes are kept,
// scripts and active content are dropped, and the result is well-formed.
#pragma once

#include <string_view>

#include "server/web/page.h"

namespace voxal {

// Writes the cleaned HTML into out (replacing what it held). False when
// memory runs out (the caller logs with its own label).
bool sanitize_html(std::string_view html, PageBuffer& out);

// True when every element and attribute of html (parsed as a fragment) is
// one sanitize_html keeps. Used by the tests and the fuzz target.
bool html_has_only_allowed_content(std::string_view html);

}  // namespace voxal
