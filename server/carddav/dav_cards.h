// The card resources of a book over CardDAV: GET/HEAD serve a contact's card,
// PUT adds or edits a contact as the desktop commands do, DELETE removes one,
// and PROPFIND lists them; group cards live only in the book's side state.
// Every change reaches the desktop sessions through the change tracking.
#pragma once

#include <vector>

#include "server/carddav/dav_common.h"

namespace voxal::dav {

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
