/*
 * Answers Browse and Search for the full views. Resolve sorts an ObjectID into one of these: the
 * root "0", a flat container "1"–"3", a shown item, a reference to an item inside a view
 * container, or a ViewContainers row. CdsViews_Run dispatches on that result. Flat containers and
 * items go to CdsBrowse_Run; the root and view containers list their children here; a reference
 * writes its single item. Child windows are read with LIMIT and OFFSET or, for large containers
 * paged deeply, cut from per-version lists kept in a small most-recently-used cache. Search is
 * scoped by CdsViews_ItemsBelow, which builds a bound condition for the items under a container.
 */
#include "cds/cds_views.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cds/cds_sort_criteria.h"
#include "cds/media_server_logic.h"
#include "library/db_manager.h"
#include "library/view_tree.h"
#include "media/cds_media_object.h"
#include "runtime/thread_checks.h"

namespace {

// What an ObjectID names in the full views.
enum class Named { kNothing, kRoot, kFlatContainer, kViewContainer, kItem, kReference };

// Only the fields that match `what` are filled: container for kViewContainer, the two reference
// parts for kReference. The rest stay empty.
struct Resolved {
  Named what = Named::kNothing;
  DBRow container;  // kViewContainer: its ViewContainers row
  std::string reference_container, reference_object;  // kReference
};

// The three flat lists are recognised by their text alone, with no query.
bool IsFlatContainer(std::string_view id) { return id == "1" || id == "2" || id == "3"; }

// An ObjectID as the library writes it: decimal, no sign, no leading zero.
bool IsObjectNumber(std::string_view id) {
  // At most 18 digits keeps the value below 2^63. "0" alone passes, but "01" does not.
  if (id.empty() || id.size() > 18 || (id[0] == '0' && id.size() > 1)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Exists(CDBManager* library, const std::string& sql, const std::vector<std::string>& params) {
  DBRows rows;
  // A failed query counts as absent, the same as no rows.
  return library->Query(sql, params, &rows) && !rows.empty();
}

// The ViewContainers row of a container of the tree (not the UpdateID rows
// of the flat containers).
bool ViewContainerRow(CDBManager* library, std::string_view id, DBRow* row) {
  DBRows rows;
  if (!library->Query("SELECT * FROM ViewContainers WHERE ContainerID = ? AND ParentID <> '';",
                      {std::string(id)}, &rows) ||
      rows.empty() || rows[0].size() <= kViewContainersUpdateID) {
    return false;
  }
  *row = std::move(rows[0]);
  return true;
}

// Lists the newest items of one Kind by descending ObjectID. It is reused as a subquery for
// membership, counting, windows and Search conditions, so all of them agree on the same set.
constexpr char kRecentItems[] =
    "SELECT ObjectID FROM ItemFacts WHERE Kind = ? ORDER BY ObjectID DESC LIMIT 100";
// Ties the literal LIMIT to the view tree's constant; changing one without the other fails the
// build.
static_assert(kViewTreeRecentItems == 100, "kRecentItems lists this many");

// An item is shown when it has Type 'item' and is not flagged as album art. IS NOT 1 also passes a
// NULL AlbumArt, such as an item with no ItemFacts row under the LEFT JOIN.
bool IsShownItem(CDBManager* library, const std::string& object_id) {
  return Exists(library,
                "SELECT 1 FROM ObjectInfo LEFT JOIN ItemFacts ON ItemFacts.ObjectID = "
                "ObjectInfo.ObjectID WHERE ObjectInfo.ObjectID = ? AND ObjectInfo.Type = 'item' "
                "AND ItemFacts.AlbumArt IS NOT 1;",
                {object_id});
}

bool IsMember(CDBManager* library, const std::string& container, const std::string& object_id) {
  // For a recent container, membership is tested against kRecentItems rather than ViewMembers.
  const std::string_view recent_kind = ViewTree_RecentKind(container);
  if (!recent_kind.empty()) {
    return Exists(library,
                  std::string("SELECT 1 FROM (") + kRecentItems + ") WHERE ObjectID = ?;",
                  {std::string(recent_kind), object_id});
  }
  return Exists(library, "SELECT 1 FROM ViewMembers WHERE ObjectID = ? AND ContainerID = ?;",
                {object_id, container});
}

// Checks run in this order: fixed IDs, numeric IDs, references (split by ViewTree_SplitReference),
// then a ViewContainers lookup. A numeric ID that is not a shown item stays kNothing and does not
// fall through to the container lookup. A reference needs three things: a numeric object,
// membership in the named container, and a shown item.
Resolved Resolve(CDBManager* library, const std::string& id) {
  Resolved resolved;
  if (id == "0") {
    resolved.what = Named::kRoot;
  } else if (IsFlatContainer(id)) {
    resolved.what = Named::kFlatContainer;
  } else if (IsObjectNumber(id)) {
    if (IsShownItem(library, id)) resolved.what = Named::kItem;
  } else if (ViewTree_SplitReference(id, &resolved.reference_container,
                                     &resolved.reference_object)) {
    if (IsObjectNumber(resolved.reference_object) &&
        IsMember(library, resolved.reference_container, resolved.reference_object) &&
        IsShownItem(library, resolved.reference_object)) {
      resolved.what = Named::kReference;
    }
  } else if (ViewContainerRow(library, id, &resolved.container)) {
    resolved.what = Named::kViewContainer;
  }
  return resolved;
}

bool IsContainer(Named what) {
  return what == Named::kRoot || what == Named::kFlatContainer || what == Named::kViewContainer;
}

uint32_t CountOf(CDBManager* library, const std::string& sql,
                 const std::vector<std::string>& params) {
  DBRows rows;
  if (!library->Query(sql, params, &rows) || rows.empty() || rows[0].empty()) return 0;
  // Text that does not parse gives 0 through strtoul. The result is cast down to 32 bits.
  return static_cast<uint32_t>(std::strtoul(rows[0][0].c_str(), nullptr, 10));
}

// How many containers and items a view container holds.
struct ChildCounts {
  uint32_t containers = 0;
  uint32_t items = 0;
};

// Counts come from the stored Containers and Items columns, and a missing row gives zeros. For a
// recent container, the item count is replaced by a live count of kRecentItems.
ChildCounts ChildrenOf(CDBManager* library, const std::string& id) {
  ChildCounts counts;
  DBRows rows;
  if (library->Query("SELECT Containers, Items FROM ViewContainers WHERE ContainerID = ?;", {id},
                     &rows) &&
      !rows.empty() && rows[0].size() >= 2) {
    counts.containers = static_cast<uint32_t>(std::strtoul(rows[0][0].c_str(), nullptr, 10));
    counts.items = static_cast<uint32_t>(std::strtoul(rows[0][1].c_str(), nullptr, 10));
  }
  const std::string_view recent_kind = ViewTree_RecentKind(id);
  if (!recent_kind.empty()) {
    counts.items = CountOf(library, std::string("SELECT COUNT(*) FROM (") + kRecentItems + ");",
                           {std::string(recent_kind)});
  }
  return counts;
}

// The children of the large view containers, in order, kept while the
// library stays unchanged: paging far into a container then costs its own
// rows only, where an OFFSET would step over every child before the page.
// Tied to the read connection's version, as the flat lists are
// (cds_browse.cc).
struct ChildList {
  // Compared by address, so lists from two libraries are never shared.
  const CDBManager* library = nullptr;
  std::string key;  // statement and values
  // The read version the list was taken at. After any change a lookup misses, and the stale entry
  // ages out of the cache.
  std::string version;
  // Shared with callers, so an entry dropped from the cache stays alive while a window is still
  // being cut from it.
  std::shared_ptr<const std::vector<std::string>> ids;
};

// Containers with fewer children, and windows that start before this, are
// read with LIMIT and OFFSET on the indexes.
constexpr uint32_t kListedFrom = 2000;
// Once more lists than this are kept, the least recently used one is dropped.
constexpr size_t kChildListsKept = 8;
QeshMutex g_item_lists_lock{QeshLockRank::kViewItemLists};
std::list<ChildList> g_child_lists;  // most recently used first

// The first column of every row of sql (with params), kept per version.
std::shared_ptr<const std::vector<std::string>> ListOf(CDBManager* library,
                                                       const std::string& sql,
                                                       const std::vector<std::string>& params,
                                                       const std::string& version) {
  std::string key = sql;
  // A NUL goes before each value so that different splits give different keys. For example, values
  // ("a","bc") give "...\0a\0bc" while ("ab","c") give "...\0ab\0c".
  for (const std::string& param : params) key += '\0' + param;
  {
    std::lock_guard<QeshMutex> guard(g_item_lists_lock);
    for (auto it = g_child_lists.begin(); it != g_child_lists.end(); ++it) {
      if (it->library == library && it->key == key && it->version == version) {
        // A hit moves to the front, keeping the list in most-recently-used order.
        g_child_lists.splice(g_child_lists.begin(), g_child_lists, it);
        return it->ids;
      }
    }
  }
  // The query runs without the lock held, so lookups by other threads do not wait on it.
  DBRows rows;
  const bool read = library->Query(sql, params, &rows);
  auto ids = std::make_shared<std::vector<std::string>>();
  ids->reserve(rows.size());
  for (DBRow& row : rows) {
    if (!row.empty()) ids->push_back(std::move(row[0]));
  }
  // A failed read is returned but not kept, so the next call queries again.
  if (!read) return ids;
  std::lock_guard<QeshMutex> guard(g_item_lists_lock);
  g_child_lists.push_front(ChildList{library, std::move(key), version, ids});
  if (g_child_lists.size() > kChildListsKept) g_child_lists.pop_back();
  return ids;
}

// The window [start, start + count) (count 0: to the end) of the first
// column of sql's rows (with params): read with LIMIT and OFFSET when
// `direct`, else cut from the kept list.
DBRows WindowOf(CDBManager* library, const std::string& sql, std::vector<std::string> params,
                uint32_t start, uint32_t count, bool direct) {
  DBRows rows;
  if (direct) {
    // The limit and offset are appended after the caller's values, matching the order of the two
    // placeholders added to the SQL. A count of 0 becomes "-1", meaning "to the end".
    params.push_back(count == 0 ? "-1" : std::to_string(count));
    params.push_back(std::to_string(start));
    library->Query(sql + " LIMIT ? OFFSET ?;", params, &rows);
    return rows;
  }
  std::shared_ptr<const std::vector<std::string>> all =
      ListOf(library, sql + ";", params, library->database()->ReadVersion());
  // The window is clamped to the list. For example, 150 ids with start 140 and count 20 give end
  // 150 and 10 rows. A start past the end gives no rows.
  const size_t end = count == 0 ? all->size() : std::min<size_t>(all->size(), start + size_t{count});
  for (size_t i = start; i < end; ++i) rows.push_back({(*all)[i]});
  return rows;
}

CdsMediaClass ContainerClass(const std::string& text) {
  static const std::pair<const char*, CdsMediaClass> kClasses[] = {
      {"object.container.storageFolder", kCdsClassStorageFolder},
      {"object.container.person.musicArtist", 0x4D40},
      {"object.container.album.musicAlbum", 0x4440},
      {"object.container.genre.musicGenre", 0x4900},
  };
  for (const auto& [name, code] : kClasses) {
    if (text == name) return code;
  }
  // Class texts not in the table fall back to a plain container.
  return kCdsClassContainer;
}

// Writes one container; false once the writer refused.
bool WriteContainer(CDBManager* library, const std::string& id, const std::string& parent_id,
                    const std::string& title, const std::string& upnp_class, CdsFilter filter,
                    const CdsBrowseWriter& write, CdsBrowseCounts* counts) {
  CdsMediaObjectPtr object(CdsMediaObject_New());
  object->id = id;
  object->parent_id = parent_id;
  object->title = title;
  object->media_class = ContainerClass(upnp_class);
  object->flags = 0x01 | 0x02;  // restricted, searchable
  if (filter & kCdsFilterChildCount) {
    // The root counts the three flat containers plus its tree tops; for example, two rows with
    // ParentID '0' give 5.
    if (id == "0") {
      object->child_count = static_cast<int>(
          3 + CountOf(library, "SELECT COUNT(*) FROM ViewContainers WHERE ParentID = '0';", {}));
    } else {
      const ChildCounts children = ChildrenOf(library, id);
      object->child_count = static_cast<int>(children.containers + children.items);
    }
  }
  int reason = 0;
  std::optional<std::string> didl =
      CdsToDidl_GetmediaObjectDidlEscaped(object.get(), filter, &reason);
  // An object that fails to serialise is skipped, but the function returns true so the caller goes
  // on. Only written objects add to returned.
  if (!didl || reason < 1) {
    fprintf(stderr, "_MSL_ProcessQueue() failed to serialize object %s. Reason=%d.\r\n",
            id.c_str(), reason);
    return true;
  }
  ++counts->returned;
  return write(std::move(*didl));
}

bool WriteContainerRow(CDBManager* library, const DBRow& row, CdsFilter filter,
                       const CdsBrowseWriter& write, CdsBrowseCounts* counts) {
  // Every caller passes a row longer than kViewContainersUpdateID.
  return WriteContainer(library, row[kViewContainersContainerID], row[kViewContainersParentID],
                        row[kViewContainersTitle], row[kViewContainersClass], filter, write,
                        counts);
}

// The client's order for a view container's items (CdsSort_Compile), before
// the container's own; empty when no key is honoured and the container's
// own order holds.
std::string SortOrder(const std::string& sort_criteria) { return CdsSort_Compile(sort_criteria); }

// Uses the same count-0 convention as WindowOf.
std::string LimitText(uint32_t count) { return count == 0 ? "-1" : std::to_string(count); }

// The children of a view container: its containers, then its items, each
// in their sort order, the window read with LIMIT and OFFSET on the indexes.
CdsBrowseCounts BrowseViewChildren(CDBManager* library, const std::string& id,
                                   const CdsRequest& request, CdsFilter filter,
                                   std::string_view url_prefix, const CdsBrowseWriter& write) {
  CdsBrowseCounts counts;
  const ChildCounts children = ChildrenOf(library, id);
  counts.matched = children.containers + children.items;
  // The index runs over containers first, then items. For example, with 5 containers and 12 items,
  // start 7 skips every container and begins the items at 2.
  uint32_t start = request.starting_index;
  const uint32_t wanted = request.requested_count;
  // How many more objects may be written; 0 means no bound when the client asked for everything.
  // It shrinks as counts.returned grows.
  auto left = [&] { return wanted == 0 ? 0u : wanted - counts.returned; };
  if (start < children.containers) {
    // Only IDs are windowed here. The full rows are then fetched in one IN query and written in
    // the window's order, because IN gives no order.
    DBRows ids = WindowOf(
        library, "SELECT ContainerID FROM ViewContainers WHERE ParentID = ? ORDER BY SortKey, "
                 "ContainerID", {id}, start, left(),
        children.containers < kListedFrom || start < kListedFrom);
    std::string in;
    std::vector<std::string> params;
    for (const DBRow& row : ids) {
      if (row.empty()) continue;
      in += in.empty() ? "?" : ", ?";
      params.push_back(row[0]);
    }
    DBRows rows;
    if (!params.empty()) {
      library->Query("SELECT * FROM ViewContainers WHERE ContainerID IN (" + in + ");", params,
                     &rows);
    }
    std::unordered_map<std::string, const DBRow*> by_id;
    for (const DBRow& row : rows) {
      if (row.size() > kViewContainersUpdateID) by_id[row[kViewContainersContainerID]] = &row;
    }
    for (const std::string& child : params) {
      auto found = by_id.find(child);
      // An ID whose row is gone or too short is skipped; it does not fail the page.
      if (found == by_id.end()) continue;
      // The writer refused, so stop with what has been counted so far.
      if (!WriteContainerRow(library, *found->second, filter, write, &counts)) return counts;
    }
    // The containers covered the window's start, so the items begin from their first one.
    start = 0;
  } else {
    start -= children.containers;
  }
  // Stops when the page is full or the start lies beyond the items.
  if ((wanted != 0 && counts.returned >= wanted) || start >= children.items) return counts;
  DBRows rows;
  const std::string_view recent_kind = ViewTree_RecentKind(id);
  const std::string order = SortOrder(request.sort_criteria);
  const bool direct = children.items < kListedFrom || start < kListedFrom;
  // A recent container reads straight from kRecentItems, newest first, and ignores the client's
  // order.
  if (!recent_kind.empty()) {
    library->Query(std::string("SELECT ObjectID FROM (") + kRecentItems + ") LIMIT ? OFFSET ?;",
                   {std::string(recent_kind), LimitText(left()), std::to_string(start)}, &rows);
  } else if (!order.empty()) {
    // The client's order, then the container's own. Sorted anew for each
    // window of a small container; a large one keeps its list.
    rows = WindowOf(library,
                    "SELECT m.ObjectID FROM ViewMembers AS m JOIN ObjectInfo AS o ON o.ObjectID = "
                    "m.ObjectID LEFT JOIN ItemFacts AS f ON f.ObjectID = o.ObjectID LEFT JOIN "
                    "ItemSortKeys AS k ON k.ObjectID = o.ObjectID WHERE m.ContainerID = ? ORDER "
                    "BY " + order + ", m.SortKey, m.ObjectID",
                    {id}, start, left(), children.items < kListedFrom);
  } else {
    rows = WindowOf(library,
                    "SELECT ObjectID FROM ViewMembers WHERE ContainerID = ? ORDER BY SortKey, "
                    "ObjectID",
                    {id}, start, left(), direct);
  }
  std::vector<CdsBrowseShownItem> items;
  items.reserve(rows.size());
  for (const DBRow& row : rows) {
    if (row.empty()) continue;
    // Each item is listed under a composite ID built from the container ID, "$" and the object ID,
    // with this container as its parent.
    items.push_back(CdsBrowseShownItem{row[0], id + "$" + row[0], id, row[0]});
  }
  CdsBrowse_WriteItems(library, items, filter, url_prefix, write, &counts);
  return counts;
}

// The root's children: the three flat containers, then the tops of the tree.
CdsBrowseCounts BrowseRootChildren(CDBManager* library, const CdsRequest& request,
                                   CdsFilter filter, std::string_view url_prefix,
                                   const CdsBrowseWriter& write) {
  CdsBrowseCounts counts;
  DBRows tops;
  // Every top is read each time; the window is applied while writing.
  library->Query("SELECT * FROM ViewContainers WHERE ParentID = '0' ORDER BY SortKey;", {}, &tops);
  const char* const kFlat[] = {"1", "2", "3"};
  counts.matched = static_cast<uint32_t>(3 + tops.size());
  bool writing = true;
  for (uint32_t index = request.starting_index; writing && index < counts.matched; ++index) {
    if (request.requested_count != 0 && counts.returned >= request.requested_count) break;
    // Indexes 0–2 are the flat containers, each written through a metadata Browse of its own ID.
    // Index 3 and up map to tops[index - 3].
    if (index < 3) {
      CdsRequest metadata;
      metadata.kind = kCdsBrowseMetadata;
      metadata.object_id = kFlat[index];
      CdsBrowse_Run(library, metadata, filter, url_prefix, Views::kFull,
                    [&](std::string&& didl) {
                      // Counts and forwards each object, and keeps the writer's answer so the loop
                      // stops once it refuses.
                      ++counts.returned;
                      writing = write(std::move(didl));
                      return writing;
                    });
    } else if (tops[index - 3].size() > kViewContainersUpdateID) {
      writing = WriteContainerRow(library, tops[index - 3], filter, write, &counts);
    }
  }
  return counts;
}

// Unlike ViewContainerRow, there is no ParentID filter here, so rows with an empty ParentID are
// found too. Gives nullopt when there is no row.
std::optional<uint32_t> UpdateIdOf(CDBManager* library, const std::string& id) {
  DBRows rows;
  if (!library->Query("SELECT UpdateID FROM ViewContainers WHERE ContainerID = ?;", {id}, &rows) ||
      rows.empty() || rows[0].empty()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(std::strtoul(rows[0][0].c_str(), nullptr, 10));
}

}  // namespace

int CdsViews_RequestError(CDBManager* library, const CdsRequest& request) {
  // Without a library no error is reported; the run that follows then returns empty counts.
  if (library == nullptr) return 0;
  MediaDatabase::ReadScope scope(library->database());
  const Named what = Resolve(library, request.object_id).what;
  // Search on anything but a container gives 710. Any other request on an unresolved ID gives 701.
  if (request.kind == kCdsSearch) return IsContainer(what) ? 0 : 710;
  return what == Named::kNothing ? 701 : 0;
}

CdsBrowseCounts CdsViews_Run(CDBManager* library, const CdsRequest& request, CdsFilter filter,
                             std::string_view url_prefix, const CdsBrowseWriter& write,
                             std::optional<uint32_t>* update_id) {
  CdsBrowseCounts counts;
  *update_id = std::nullopt;
  if (library == nullptr) return counts;
  MediaDatabase::ReadScope scope(library->database());
  const Resolved resolved = Resolve(library, request.object_id);
  // Only containers report an UpdateID, and for them it may still be none when no ViewContainers
  // row exists.
  if (IsContainer(resolved.what)) *update_id = UpdateIdOf(library, request.object_id);

  if (request.kind == kCdsSearch) {
    CdsRequest scoped = request;
    // Narrows the request to the items below the object and runs the flat search. An ID that is
    // not a container ends with empty counts.
    if (!CdsViews_ItemsBelow(library, request.object_id, &scoped.within)) return counts;
    return CdsBrowse_Run(library, scoped, filter, url_prefix, Views::kFull, write);
  }
  const bool children = request.kind == kCdsBrowseDirectChildren;
  switch (resolved.what) {
    case Named::kNothing:
      return counts;
    case Named::kFlatContainer:
    case Named::kItem:
      return CdsBrowse_Run(library, request, filter, url_prefix, Views::kFull, write);
    case Named::kRoot:
      if (children) return BrowseRootChildren(library, request, filter, url_prefix, write);
      counts.matched = 1;
      // Metadata is one object, so only a window starting at 0 includes it; matched stays 1 either
      // way.
      if (request.starting_index == 0) {
        WriteContainer(library, "0", "-1", "root", "object.container.storageFolder", filter,
                       write, &counts);
      }
      return counts;
    case Named::kViewContainer:
      if (children) {
        return BrowseViewChildren(library, request.object_id, request, filter, url_prefix, write);
      }
      counts.matched = 1;
      if (request.starting_index == 0) {
        WriteContainerRow(library, resolved.container, filter, write, &counts);
      }
      return counts;
    case Named::kReference:
      // A reference names an item, which has no children.
      if (children) return counts;
      counts.matched = 1;
      if (request.starting_index == 0) {
        CdsBrowse_WriteItems(library,
                             {CdsBrowseShownItem{resolved.reference_object, request.object_id,
                                                 resolved.reference_container,
                                                 resolved.reference_object}},
                             filter, url_prefix, write, &counts);
      }
      return counts;
  }
  return counts;
}

bool CdsViews_ItemsBelow(std::string_view container_id, CdsSql* where) {
  // Uses the process library set through MSL_SetMediaLibrary.
  return CdsViews_ItemsBelow(MSL_GetMediaLibrary(), container_id, where);
}

bool CdsViews_ItemsBelow(CDBManager* library, std::string_view container_id, CdsSql* where) {
  const std::string id(container_id);
  // The root and flat containers need no database, so they work even without a library. The root
  // takes every item; a flat container takes its direct children by ParentID.
  if (id == "0") {
    *where = {"o.Type = 'item'", {}};
    return true;
  }
  if (IsFlatContainer(id)) {
    *where = {"o.ParentID = ?", {id}};
    return true;
  }
  if (library == nullptr) return false;
  MediaDatabase::ReadScope scope(library->database());
  DBRow row;
  if (!ViewContainerRow(library, id, &row)) return false;
  const std::string_view recent_kind = ViewTree_RecentKind(id);
  if (!recent_kind.empty()) {
    *where = {std::string("o.ObjectID IN (") + kRecentItems + ")", {std::string(recent_kind)}};
    return true;
  }
  *where = {"o.ObjectID IN (WITH RECURSIVE below(id) AS (VALUES(?) UNION SELECT "
            "ViewContainers.ContainerID FROM ViewContainers JOIN below ON "
            "ViewContainers.ParentID = below.id) SELECT ViewMembers.ObjectID FROM ViewMembers "
            "WHERE ViewMembers.ContainerID IN below)",
            {id}};
  return true;
}
