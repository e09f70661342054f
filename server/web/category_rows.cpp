#include "server/web/category_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "server/core/event_log.h"
#include "server/core/status.h"

namespace voxal {

int fill_category_rows(PageBuffer& page, const FallibleVector<CategoryEntry>& categories, const char* failure_label) {
  PageBuffer row_template;
  size_t position = 0;
  if (!panel_remove_and_copy(page, "<!-- CATROW -->", row_template, position)) return kStatusInternalError;
  std::vector<size_t> order;
  try {
    order.resize(categories.size());
  } catch (const std::bad_alloc&) {
    LogAllocFailure(failure_label, static_cast<long long>(categories.size() * sizeof(size_t)));
    return kStatusInternalError;
  }
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::strncmp(categories[a].szName, categories[b].szName, kCategoryNameSize) < 0;
  });
  AppendBuffer rows;
  for (size_t at : order) {
    PageBuffer row;
    char cat[24];
    char del[24];
    std::snprintf(cat, sizeof cat, "CAT%zu", at);
    std::snprintf(del, sizeof del, "DEL%zu", at);
    const std::string name(categories[at].szName, strnlen(categories[at].szName, kCategoryNameSize));
    if (append_to_buffer(row, row_template.view()) != 0 || field_merge_text(row, "[[CATNAME]]", name) != 0 ||
        field_merge(row, "[[CATNUM]]", cat) != 0 || field_merge(row, "[[DELNUM]]", del) != 0 ||
        append_to_buffer(rows, row.view()) != 0) {
      LogAllocFailure(failure_label, static_cast<long long>(row_template.size()));
      return kStatusInternalError;
    }
  }
  if (!insert_str_with_resize(page, position, rows.view())) return kStatusInternalError;
  return 0;
}

}  // namespace voxal
