// The page templates and the style sheet, built into the program from
// server/web/templates/ at build time and looked up by their resource id
// (a file "245_control_panel.html" is id 245).
#pragma once

#include <cstddef>
#include <string_view>

namespace voxal {

struct EmbeddedTemplate {
  int id;
  const char* bytes;  // NUL-terminated; size excludes the NUL
  size_t size;
  const char* file_name;
};

// The table ends with an entry whose id is 0.
extern const EmbeddedTemplate kEmbeddedTemplates[];

// The template's bytes, or an empty view when no template has that id.
std::string_view find_template(int id);

}  // namespace voxal
