// The library side of Browse and Search: picks the query for a request,
// builds a media object for every row of the requested window and writes
// each as DIDL-Lite through the caller's writer as soon as it is made.
//
// Only the window costs work: the matches are counted by the database, and
// only the window's rows are read, with their resources in one query per
// batch and one file stat per item. The answer is the same as building every
// matching row would give: an object that cannot be written is counted in
// TotalMatches and skipped, and the next match takes its place in the window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cds/cds_didl_writer.h"
#include "cds/cds_request.h"
#include "library/views.h"

class CDBManager;

struct CdsBrowseCounts {
  uint32_t returned = 0;  // NumberReturned
  uint32_t matched = 0;   // TotalMatches
};

// Receives one object's escaped DIDL-Lite text; false when the answer can no
// longer be written (nothing more is made then).
using CdsBrowseWriter = std::function<bool(std::string&& didl)>;

// Runs the request against the library. url_prefix is what precedes a
// resource's VirtualPath in its URL ("http://<address>:<port>/content").
//
// The flat views show the items of the extensions they take in, as the
// ObjectInfo and ResInfo rows have them. The full views show every item but
// the pictures that serve as album art, each with its facts: tag title,
// people, album, genre, track number, date, a music track's, photo's or
// video's class, the MIME type and profile of its contents, the res
// attributes the facts know, the thumbnail's real size, album art and
// subtitles. An item without facts (stored by an older build) is shown as
// the flat views show it. The full views' Search reads the whole criteria
// grammar (cds/cds_search_criteria.h) and finds the items below its
// container; their Search and their Browse of a container's children follow
// the SortCriteria (cds/cds_sort_criteria.h), ObjectID order otherwise. The
// flat views ignore the SortCriteria and the container of a Search.
CdsBrowseCounts CdsBrowse_Run(CDBManager* library, const CdsRequest& request, CdsFilter filter,
                              std::string_view url_prefix, Views views,
                              const CdsBrowseWriter& write);

// An item as a view shows it: the item whose ObjectID is object_id, written
// with this id, parentID and refID (empty: none).
struct CdsBrowseShownItem {
  std::string object_id;
  std::string id;
  std::string parent_id;
  std::string ref_id;
};

// Writes the items as the full views show them, in the order given, adding
// to counts->returned; an item that is gone or cannot be written is
// skipped. False once the writer refused.
bool CdsBrowse_WriteItems(CDBManager* library, const std::vector<CdsBrowseShownItem>& items,
                          CdsFilter filter, std::string_view url_prefix,
                          const CdsBrowseWriter& write, CdsBrowseCounts* counts);

// A request answered with a UPnP error instead of a result.
struct CdsRefusal {
  int code;
  const char* description;
};

// Whether the request is refused, checked before its answer begins. The
// full views refuse a Search whose criteria do not compile (708
// "Unsupported or invalid search criteria") or whose ContainerID is no
// container (710 "No such container"); the flat views refuse nothing.
std::optional<CdsRefusal> CdsBrowse_Refusal(const CdsRequest& request, Views views);

// The text of a title search: what lies between the first and the last
// double quote of the criteria (everything after a single one; the whole
// text without any).
std::string CdsBrowse_TitleSearchText(std::string_view criteria);

// The resource URL prefix for an address in network order and a port.
std::string CdsBrowse_UrlPrefix(uint32_t address, uint16_t port);
