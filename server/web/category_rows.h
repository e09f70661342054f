// The category lists of the book and global category pages: one row per
// category in name order, each row's fields numbered by the category's
// stored place so a save refers to the right entry.
#pragma once

#include "server/core/fallible.h"
#include "server/storage/layouts.h"
#include "server/web/page.h"

namespace voxal {

// Replaces the page's CATROW panel with one filled copy per category
// ([[CATNAME]], [[CATNUM]] = "CAT<place>", [[DELNUM]] = "DEL<place>").
// Returns 0, or kStatusInternalError after logging under failure_label.
int fill_category_rows(PageBuffer& page, const FallibleVector<CategoryEntry>& categories, const char* failure_label);

}  // namespace voxal
