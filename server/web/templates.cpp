/*
 * Finds a template by id, scanning the table until an entry whose bytes pointer is null.
 */
#include "server/web/templates.h"

namespace voxal {

std::string_view find_template(int id) {
  for (const EmbeddedTemplate* entry = kEmbeddedTemplates; entry->bytes != nullptr; ++entry) {
    if (entry->id == id) return std::string_view(entry->bytes, entry->size);
  }
  return {};
}

}  // namespace voxal
