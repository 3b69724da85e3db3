// Browse and Search of the full views: the root with the three flat
// containers followed by the view tree (library/view_tree.h), its
// containers and the items they show, the errors for what does not exist,
// and what lies below a container for a Search in it.
//
// Everything is read from the tables the library keeps at every add and
// removal (ViewContainers, ViewMembers, ItemFacts), with indexed queries
// that read only the window asked for. The flat containers "1", "2", "3"
// and the items themselves are answered by CdsBrowse_Run as before.
//
// Thread safety: any thread (the pool runs them); the library is read on
// read connections of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cds/cds_browse.h"
#include "cds/cds_request.h"
#include "cds/cds_sql.h"

class CDBManager;

// The UPnP error a request of the full views gets before any answer: 701
// for a Browse of an ObjectID they do not show, 710 for a Search in one that
// is no container they show; 0 when it is answered.
int CdsViews_RequestError(CDBManager* library, const CdsRequest& request);

// Answers a Browse or Search of the full views that CdsViews_RequestError
// let through. *update_id is the UpdateID of the container browsed or
// searched when it keeps one; nullopt otherwise.
CdsBrowseCounts CdsViews_Run(CDBManager* library, const CdsRequest& request, CdsFilter filter,
                             std::string_view url_prefix, const CdsBrowseWriter& write,
                             std::optional<uint32_t>* update_id);

// For a container of the full views, the condition over `ObjectInfo AS o
// LEFT JOIN ItemFacts AS f ON f.ObjectID = o.ObjectID` that selects every
// item below it; false when there is no such container. The first form
// reads the library the content directory serves (MSL_GetMediaLibrary).
bool CdsViews_ItemsBelow(std::string_view container_id, CdsSql* where);
bool CdsViews_ItemsBelow(CDBManager* library, std::string_view container_id, CdsSql* where);
