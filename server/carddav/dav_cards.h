// The card resources of a book over CardDAV: GET/HEAD serve a contact's card,
// PUT adds or edits a contact as the desktop commands do, DELETE removes one,
// and PROPFIND lists them; group cards live only in the book's side state.
// Every change reaches the desktop sessions through the change tracking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/carddav/dav_common.h"

namespace voxal::dav {

// The verdict of If-Match (strong comparison) or If-None-Match (weak) on a
// card whose entity tag is current (empty: no card). Every field line of that
// name in the header block counts, each a comma-separated list of entity
// tags, or "*" for any card.
enum class Condition { kAbsent, kMatched, kNotMatched };
Condition evaluate_condition(std::string_view headers, const char* field, const std::string& current,
                             bool weak_allowed);

// The privileges a PUT on the request's card needs: bind for a new name,
// write-content for one that exists.
unsigned put_privileges_needed(const DavContext& context);

// GET and HEAD of a card.
int answer_card_get(Request& request, DavContext& context);
int answer_card_put(Request& request, DavContext& context);
int answer_card_delete(Request& request, DavContext& context);

// The properties of the request's card (PROPFIND Depth 0); false when the
// caller cannot see it.
bool card_view(const DavContext& context, DavResourceView& view);
// Every card of the request's book the caller can see (PROPFIND Depth 1).
bool add_card_views(const DavContext& context, std::vector<DavResourceView>& views);

}  // namespace voxal::dav
