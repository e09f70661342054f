// What the list and search pages share: request parameters for the list
// logic, the Add link, the book's banner, header, footer and background,
// the sort markers, the logon or logoff panel, and the table of results
// with its paging links and count line.
#pragma once

#include <string>
#include <string_view>

#include "server/core/request.h"
#include "server/web/contact_list.h"
#include "server/web/page.h"
#include "server/web/prologue.h"

namespace voxal {

// The request's parameters through get_param (its address rules included).
class RequestParameters : public ParameterSource {
 public:
  explicit RequestParameters(const Request& request) : request_(request) {}
  const char* get(const char* name) const override;

 private:
  const Request& request_;
};

// Merges [[ADD]] (or removes ADDPANEL), the banner, header and footer
// (cleaned of active content) or their panels, the background, [[ABOOK]],
// [[SORTIDX]], [[SORTASC]], [[USERNAME]] and the logon or logoff panel with
// [[NEXTCMD]] = next_command_prefix followed by the book. 0 or 11.
int merge_book_page_frame(PageBuffer& page, const PageCaller& caller, int sort_position, bool ascending,
                          std::string_view next_command_prefix);

// The results: with rows, [[HEADERROW]], [[CONTACTROWS]], the four paging
// links to paging_base followed by the row, and "Showing ..."; without,
// NAVIGATION, RESULTS and NAVIGATION2 removed and [[COUNTRESULTS]] =
// empty_text. Contact texts are merged last, so they never meet a marker.
int merge_results(PageBuffer& page, const PageSpan& span, const std::string& header_row,
                  const std::string& contact_rows, std::string_view paging_base, std::string_view empty_text);

}  // namespace voxal
