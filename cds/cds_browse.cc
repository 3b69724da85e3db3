#include "cds/cds_browse.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cds/cds_search_criteria.h"
#include "cds/cds_sort_criteria.h"
#include "cds/cds_views.h"
#include "media/cds_media_object.h"
#include "http/packet.h"
#include "library/db_manager.h"
#include "library/media_formats.h"
#include "runtime/thread_checks.h"

namespace {


struct ClassSearch {
  const char* criteria;
  const char* upnp_class;
};

// Tested in this order; the first that the criteria contain decides.
const ClassSearch kClassSearches[] = {
    {"upnp:class derivedfrom \"object.item.imageItem\" and @refID exists false",
     "object.item.imageItem"},
    {"upnp:class derivedfrom \"object.item.audioItem\" and @refID exists false",
     "object.item.audioItem"},
    {"upnp:class derivedfrom \"object.item.videoItem\" and @refID exists false",
     "object.item.videoItem"},
    {"upnp:class derivedfrom \"object.item.imageItem\"", "object.item.imageItem"},
    {"upnp:class derivedfrom \"object.item.audioItem\"", "object.item.audioItem"},
    {"upnp:class derivedfrom \"object.item.videoItem\"", "object.item.videoItem"},
};

// The matching rows of a request: a condition on ObjectInfo and its values.
// A joined selection names its columns through the aliases of the full
// views' join (o: ObjectInfo, f: ItemFacts) and may have an order of its
// own; its matches are listed in that order, then by ObjectID.
struct Selection {
  Selection() = default;
  Selection(std::string condition, std::vector<std::string> values)
      : where(std::move(condition)), params(std::move(values)) {}

  std::string where;
  std::vector<std::string> params;
  bool joined = false;
  std::string order;  // ORDER BY terms before the ObjectID; joined only
  // Joined only: the tables (kCdsJoin unless set) and the ObjectID that
  // breaks ties (o.ObjectID unless set).
  std::string from;
  std::string tie;
  // Where the matches come in an index's order: how many there are, read
  // from the library, so that a window near the start is read on its own
  // (from its first row on) rather than every match listed first.
  std::string count_sql;
};

// The window of a selection whose matches an index orders is read on its
// own below this StartingIndex, and from the listed matches beyond it.
constexpr uint32_t kIndexedWindowsBelow = 5000;

Selection RequestSelection(const CdsRequest& request) {
  switch (request.kind) {
    case kCdsBrowseMetadata:
      return {"ObjectInfo.ObjectID = ?", {request.object_id}};
    case kCdsBrowseDirectChildren:
      return {"ObjectInfo.ParentID = ?", {request.object_id}};
    default:
      break;
  }
  // Search never returns the three top containers (their parent is "0").
  // Columns are named with their table: the resources are read with a join.
  for (const ClassSearch& search : kClassSearches) {
    if (request.search_criteria.find(search.criteria) != std::string::npos) {
      return {"ObjectInfo.UPnPClass = ? AND ObjectInfo.ParentID IS NOT '0'", {search.upnp_class}};
    }
  }
  return {"ObjectInfo.Title LIKE ? AND ObjectInfo.ParentID IS NOT '0'",
          {"%" + CdsBrowse_TitleSearchText(request.search_criteria) + "%"}};
}

// The items each view shows: the flat views those of the extensions they
// take in (a library filled by the full views holds more), the full views
// all but the pictures that serve as album art.
const std::string& ViewCondition(Views views) {
  static const std::string flat = [] {
    std::string list;
    for (const std::string& ext : FlatMediaExtensions()) {
      list += (list.empty() ? "'" : ", '") + ext + "'";
    }
    return " AND (ObjectInfo.Type = 'container' OR ObjectInfo.Ext IN (" + list + "))";
  }();
  static const std::string full =
      " AND ObjectInfo.ObjectID NOT IN (SELECT ObjectID FROM ItemFacts WHERE AlbumArt = 1)";
  return views == Views::kFull ? full : flat;
}

// The full views' Search, and their Browse of a container's children in
// a requested order: joined selections, with the criteria compiled by
// CdsSearch_Compile and the order by CdsSort_Compile. Search finds the
// items below its container (nothing for one that is not a container: the
// request was refused before, see CdsBrowse_Refusal).
std::optional<Selection> FullSelection(const CdsRequest& request) {
  static const std::string kShown =
      "o.ObjectID NOT IN (SELECT ObjectID FROM ItemFacts WHERE AlbumArt = 1)";
  Selection selection;
  selection.joined = true;
  selection.order = CdsSort_Compile(request.sort_criteria);
  if (request.kind == kCdsSearch) {
    // The views name what lies below the container when they hand the
    // request on; otherwise it is looked up here.
    CdsSql below = request.within, criteria;
    if (below.sql.empty() && !CdsViews_ItemsBelow(request.object_id, &below)) {
      below = CdsSql{"0", {}};
    }
    if (!CdsSearch_Compile(request.search_criteria, &criteria)) criteria = CdsSql{"0", {}};
    selection.where = "o.Type = 'item' AND " + kShown + " AND (" + below.sql + ") AND (" +
                      criteria.sql + ")";
    selection.params = std::move(below.params);
    for (std::string& param : criteria.params) selection.params.push_back(std::move(param));
    return selection;
  }
  if (request.kind != kCdsBrowseDirectChildren) return std::nullopt;
  // The items a flat container shows are those with sort keys, and the
  // library counts them. In ObjectID order they come in the order of the
  // index of ObjectInfo's parents; sorted by a stored key first (title,
  // date, track number), in the order of its index; in any other order,
  // sorted.
  selection.params = {request.object_id};
  const std::string count =
      "SELECT Items FROM ViewContainers WHERE ContainerID = ? AND ParentID = '';";
  if (selection.order.empty()) {
    selection.from =
        "ObjectInfo AS o JOIN ItemSortKeys AS k ON k.ObjectID = o.ObjectID LEFT JOIN ItemFacts "
        "AS f ON f.ObjectID = o.ObjectID";
    selection.where = "o.ParentID = ?";
    selection.count_sql = count;
    return selection;
  }
  // An order of stored keys alone reads nothing else (a key's row goes
  // with its item).
  const bool keys_only = selection.order.find("o.") == std::string::npos &&
                         selection.order.find("f.") == std::string::npos;
  selection.from = keys_only ? "ItemSortKeys AS k"
                             : "ItemSortKeys AS k JOIN ObjectInfo AS o ON o.ObjectID = k.ObjectID "
                               "LEFT JOIN ItemFacts AS f ON f.ObjectID = o.ObjectID";
  selection.where = "k.ParentID = ?";
  selection.tie = "k.ObjectID";
  if (selection.order.rfind("k.", 0) == 0) selection.count_sql = count;
  return selection;
}

Selection SelectionOf(const CdsRequest& request, Views views) {
  if (views == Views::kFull) {
    if (std::optional<Selection> full = FullSelection(request)) return std::move(*full);
  }
  Selection selection = RequestSelection(request);
  selection.where += ViewCondition(views);
  return selection;
}

// The C library's decimal conversion: leading blanks, a sign, the digits;
// 0 when there are none; saturated when out of range.
int64_t DecimalPrefix(const std::string& text) {
  errno = 0;
  long long value = strtoll(text.c_str(), nullptr, 10);
  return value;
}

int ClampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// "H:MM:SS" (or any part of it) in seconds; parts after the third are ignored.
int DurationSeconds(const std::string& text) {
  static const int kFactors[] = {3600, 60, 1};
  int64_t total = 0;
  size_t begin = 0;
  for (int part = 0; part < 3 && begin <= text.size(); ++part) {
    size_t end = text.find(':', begin);
    if (end == std::string::npos) end = text.size();
    total += ClampToInt(DecimalPrefix(text.substr(begin, end - begin))) *
             static_cast<int64_t>(kFactors[part]);
    begin = end + 1;
  }
  return ClampToInt(total);
}

CdsMediaObject* BuildContainer(const DBRow& row) {
  CdsMediaObject* o = CdsMediaObject_New();
  o->id = row[kObjectInfoObjectID];
  o->parent_id = row[kObjectInfoParentID];
  o->title = row[kObjectInfoTitle];
  o->media_class = kCdsClassStorageFolder;
  o->dlna_managed = 3;
  for (CdsMediaClass c :
       {kCdsClassAudioItem, kCdsClassImageItem, kCdsClassVideoItem, kCdsClassContainer}) {
    o->create_classes.push_back({true, c});
  }
  return o;
}

// Reads the modification times of a request's files. The items of a page
// mostly share a folder, so the folder is opened once for the request and
// each file looked up in it, rather than every path walked from the root.
class FileDates {
 public:
  FileDates() = default;
  ~FileDates() {
    if (folder_fd_ >= 0) close(folder_fd_);
  }
  FileDates(const FileDates&) = delete;
  FileDates& operator=(const FileDates&) = delete;

  // 0 when the file cannot be read.
  int64_t Of(const std::string& real_path, const std::string& folder) {
    struct stat st;
    const bool inside = !folder.empty() && real_path.size() > folder.size() + 1 &&
                        real_path.compare(0, folder.size(), folder) == 0 &&
                        real_path[folder.size()] == '/' &&
                        real_path.find('/', folder.size() + 1) == std::string::npos;
    if (inside && folder != folder_) {
      if (folder_fd_ >= 0) close(folder_fd_);
      folder_fd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      folder_ = folder;
    }
    if (inside && folder_fd_ >= 0) {
      const char* name = real_path.c_str() + folder.size() + 1;
      return fstatat(folder_fd_, name, &st, 0) == 0 ? st.st_mtime : 0;
    }
    return stat(real_path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }

 private:
  std::string folder_;
  int folder_fd_ = -1;
};

// The file date is only read when the filter will write it (dates != null).
CdsMediaObject* BuildItem(const DBRow& row, FileDates* dates) {
  CdsMediaObject* o = CdsMediaObject_New();
  o->id = row[kObjectInfoObjectID];
  o->parent_id = row[kObjectInfoParentID];
  o->title = row[kObjectInfoTitle];
  o->real_path = row[kObjectInfoRealPath];
  o->creator = row[kObjectInfoCreator];
  o->genre = row[kObjectInfoGenre];
  o->album = row[kObjectInfoAlbum];
  o->artist = row[kObjectInfoArtist];
  o->actor = row[kObjectInfoActor];
  o->author = row[kObjectInfoAuthor];
  o->media_class = GetMediaClass(row[kObjectInfoExt].c_str());
  o->dlna_managed = 4;
  unsigned level = CdsMediaClass_Class(o->media_class);
  if (dates != nullptr && (level == 8 || level == 9 || level == 12)) {  // audio, image, video items
    int64_t date = dates->Of(o->real_path, row[kObjectInfoFolderPath]);
    if (date != 0) o->date = date;
  }
  return o;
}

// The URL of a file served under the virtual path, percent-escaped.
std::string ResourceUrl(std::string_view url_prefix, const std::string& virtual_path) {
  std::string url(url_prefix);
  url += virtual_path;
  std::string escaped(static_cast<size_t>(QeshUrl_EscapedSize(url.c_str())), '\0');
  int written = QeshUrl_Escape(escaped.data(), url.c_str());
  escaped.resize(written > 0 ? static_cast<size_t>(written) - 1 : 0);
  return escaped;
}

CdsMediaResource ResourceOf(const DBRow& row, std::string_view url_prefix) {
  CdsMediaResource r = CdsMediaResource_New();
  r.protocol_info = row[kResInfoProtocolInfo];
  r.size = DecimalPrefix(row[kResInfoSize]);
  r.duration = DurationSeconds(row[kResInfoDuration]);
  r.resolution_x = ClampToInt(DecimalPrefix(row[kResInfoResolutionX]));
  r.resolution_y = ClampToInt(DecimalPrefix(row[kResInfoResolutionY]));
  r.url = ResourceUrl(url_prefix, row[kResInfoVirtualPath]);
  return r;
}

void AppendResource(CdsMediaObject* o, const DBRow& row, std::string_view url_prefix) {
  CdsMediaObject_AppendResource(o, ResourceOf(row, url_prefix));
}

// A row of the full views: ObjectInfo's columns, then ItemFacts' (empty
// when the item has no facts).
constexpr size_t kFactsAt = kObjectInfoUPnPClass + 1;

bool HasFacts(const DBRow& row) {
  return row.size() >= kFactsAt + kItemFactsColumnCount &&
         !row[kFactsAt + kItemFactsObjectID].empty();
}

const std::string& Fact(const DBRow& row, ItemFactsColumn column) {
  return row[kFactsAt + column];
}

// A known number of the facts; -1 when unknown.
int FactNumber(const DBRow& row, ItemFactsColumn column) {
  const std::string& text = Fact(row, column);
  return text.empty() ? -1 : ClampToInt(DecimalPrefix(text));
}

CdsMediaClass ClassOfText(const std::string& text, CdsMediaClass otherwise) {
  for (CdsMediaClass c : {kCdsClassAudioItem | (8u << 6), kCdsClassImageItem | (9u << 6),
                          kCdsClassVideoItem, kCdsClassAudioItem, kCdsClassImageItem}) {
    if (CdsMediaClass_ToText(c) == text) return c;
  }
  return otherwise;
}

// dc:date of a tag date: a whole day at least ("2019" is "2019-01-01").
std::string DidlDate(const std::string& date) {
  if (date.size() == 4) return date + "-01-01";
  if (date.size() == 7) return date + "-01";
  return date;
}

std::optional<std::string> Present(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The item as the full views show it (see CdsBrowse_Run).
void BuildFullItem(CdsMediaObject* o, const DBRow& row, const std::vector<DBRow>* resources,
                   const std::vector<DBRow>* side_files, std::string_view url_prefix,
                   FileDates* dates) {
  if (!Fact(row, kItemFactsTitle).empty()) o->title = Fact(row, kItemFactsTitle);
  o->media_class = ClassOfText(Fact(row, kItemFactsUPnPClass), o->media_class);
  const unsigned level = CdsMediaClass_Class(o->media_class);
  o->artist = Present(Fact(row, kItemFactsArtist));
  o->creator = o->artist ? o->artist : Present(Fact(row, kItemFactsAlbumArtist));
  o->album = Present(Fact(row, kItemFactsAlbum));
  o->genre = Present(Fact(row, kItemFactsGenre));
  o->actor.reset();
  o->author.reset();
  if (level == 12 && o->genre) o->genre_list.push_back(*o->genre);
  o->original_track_number = FactNumber(row, kItemFactsTrackNumber);
  if (!Fact(row, kItemFactsDate).empty()) {
    o->date_text = DidlDate(Fact(row, kItemFactsDate));
  } else if (dates != nullptr) {
    int64_t date = dates->Of(o->real_path, row[kObjectInfoFolderPath]);
    if (date != 0) o->date = date;
  }

  const CdsMediaClass media_class = o->media_class;
  const int duration_ms = FactNumber(row, kItemFactsDurationMs);
  std::optional<std::string> thumbnail_url;
  for (size_t i = 0; resources != nullptr && i < resources->size(); ++i) {
    const DBRow& res = (*resources)[i];
    if (res.size() <= kResInfoResolutionY) continue;
    CdsMediaResource r = ResourceOf(res, url_prefix);
    if (i == 0) {
      r.protocol_info =
          BuildProtocolInfo(Fact(row, kItemFactsMimeType), Fact(row, kItemFactsProfile), media_class);
      r.duration = duration_ms >= 0 ? duration_ms / 1000 : -1;
      r.bitrate = FactNumber(row, kItemFactsBitrate);
      r.sample_frequency = FactNumber(row, kItemFactsSampleRate);
      r.nr_audio_channels = FactNumber(row, kItemFactsChannels);
      r.bits_per_sample = FactNumber(row, kItemFactsBitsPerSample);
      const bool sized = level == 9 || level == 12;
      r.resolution_x = sized ? FactNumber(row, kItemFactsWidth) : -1;
      r.resolution_y = sized ? FactNumber(row, kItemFactsHeight) : -1;
    } else {
      // The thumbnail, with its real size.
      r.protocol_info = BuildProtocolInfo("image/jpeg", "JPEG_TN", kCdsClassImageItem);
      r.duration = -1;
      const int width = FactNumber(row, kItemFactsThumbnailWidth);
      const int height = FactNumber(row, kItemFactsThumbnailHeight);
      if (width > 0 && height > 0) {
        r.resolution_x = width;
        r.resolution_y = height;
      }
      thumbnail_url = r.url;
    }
    CdsMediaObject_AppendResource(o, std::move(r));
  }
  std::optional<std::string> folder_art;
  for (size_t i = 0; side_files != nullptr && i < side_files->size(); ++i) {
    const DBRow& file = (*side_files)[i];
    if (file.size() <= kItemFilesSize) continue;
    const std::string url = ResourceUrl(url_prefix, file[kItemFilesVirtualPath]);
    if (file[kItemFilesRole] == "albumart") {
      folder_art = url;
    } else if (file[kItemFilesRole] == "subtitle" && level == 12) {
      CdsMediaResource r = CdsMediaResource_New();
      r.protocol_info = "http-get:*:" + file[kItemFilesMimeType] + ":*";
      r.size = DecimalPrefix(file[kItemFilesSize]);
      r.url = url;
      CdsMediaObject_AppendResource(o, std::move(r));
      const std::string& path = file[kItemFilesVirtualPath];
      o->captions.push_back(CdsCaption{url, path.substr(path.rfind('.') + 1)});
    }
  }
  if (level == 8 || level == 12) {
    o->album_art_uri = thumbnail_url ? thumbnail_url : folder_art;
    if (o->album_art_uri) o->album_art_profile = "JPEG_TN";
  }
}

bool IsContainerRow(const DBRow& row) { return row[kObjectInfoType] == "container"; }

// The rows of one piece of a window: a condition on ObjectInfo and its
// values. A list in ObjectID order is read as the selection's rows from the
// piece's first ObjectID to its last, with one short statement; a list in
// an order of its own as the piece's ObjectIDs.
struct Window {
  std::string where;
  std::vector<std::string> params;
};

Window WindowOf(const Selection& selection, const std::vector<std::string>& ids, size_t begin,
                size_t end) {
  Window window;
  if (!selection.joined) {
    window.where = selection.where + " AND ObjectInfo.ObjectID BETWEEN ? AND ?";
    window.params = selection.params;
    window.params.push_back(ids[begin]);
    window.params.push_back(ids[end - 1]);
    return window;
  }
  window.where = "ObjectInfo.ObjectID IN (";
  for (size_t i = begin; i < end; ++i) {
    window.where += i == begin ? "?" : ", ?";
    window.params.push_back(ids[i]);
  }
  window.where += ")";
  return window;
}

// The window's rows, in ObjectID order. The full views read each item's
// facts with it.
DBRows FetchObjects(CDBManager* library, const Window& window, Views views) {
  DBRows rows;
  const char* columns =
      views == Views::kFull
          ? "SELECT ObjectInfo.*, ItemFacts.* FROM ObjectInfo LEFT JOIN ItemFacts ON "
            "ItemFacts.ObjectID = ObjectInfo.ObjectID WHERE "
          : "SELECT * FROM ObjectInfo WHERE ";
  library->Query(columns + window.where + " ORDER BY ObjectInfo.ObjectID;", window.params, &rows);
  return rows;
}

// The files served beside the window's items (full views), by ObjectID text.
std::unordered_map<std::string, std::vector<DBRow>> FetchSideFiles(CDBManager* library,
                                                                   const Window& window) {
  DBRows rows;
  library->Query("SELECT ItemFiles.* FROM ObjectInfo JOIN ItemFiles ON ItemFiles.ObjectID = "
                 "ObjectInfo.ObjectID WHERE " + window.where +
                     " ORDER BY ObjectInfo.ObjectID, ItemFiles.rowid;",
                 window.params, &rows);
  std::unordered_map<std::string, std::vector<DBRow>> files;
  for (DBRow& file : rows) {
    std::string parent = file[kItemFilesObjectID];
    files[parent].push_back(std::move(file));
  }
  return files;
}

// The resources of the same window, by ObjectID text, each in ResInfo order.
std::unordered_map<std::string, std::vector<DBRow>> FetchResources(CDBManager* library,
                                                                   const Window& window) {
  DBRows rows;
  library->Query("SELECT ResInfo.* FROM ObjectInfo JOIN ResInfo ON ResInfo.ParentID = "
                 "ObjectInfo.ObjectID WHERE " + window.where +
                     " AND ObjectInfo.Type IS NOT 'container' ORDER BY ObjectInfo.ObjectID, "
                     "ResInfo.rowid;",
                 window.params, &rows);
  std::unordered_map<std::string, std::vector<DBRow>> resources;
  for (DBRow& res : rows) {
    std::string parent = res[kResInfoParentID];
    resources[parent].push_back(std::move(res));
  }
  return resources;
}

// Rows read in ObjectID order, put in the order of ids[begin, end).
void PutInListOrder(const std::vector<std::string>& ids, size_t begin, size_t end, DBRows* rows) {
  std::unordered_map<std::string, size_t> place;
  for (size_t i = begin; i < end; ++i) place.emplace(ids[i], i);
  std::stable_sort(rows->begin(), rows->end(), [&place](const DBRow& a, const DBRow& b) {
    auto at = [&place](const DBRow& row) {
      auto found = row.empty() ? place.end() : place.find(row[kObjectInfoObjectID]);
      return found != place.end() ? found->second : SIZE_MAX;
    };
    return at(a) < at(b);
  });
}

// The ObjectIDs that match a selection, in database order. Paging through a
// large container asks for the same list again and again, so the lists of
// the latest selections are kept while the library stays unchanged: a page
// then costs its own rows only, however far into the container it lies.
// A list is tied to the read connection whose version it was checked
// against (the version's text up to its first ':').
struct MatchList {
  const CDBManager* library = nullptr;
  std::string key;      // condition and values
  std::string version;  // the library's state when the list was read
  std::shared_ptr<const std::vector<std::string>> ids;
};

constexpr size_t kMatchListsKept = 16;
// ObjectIDs read at once from a list in an order of its own.
constexpr size_t kListPiece = 200;
QeshMutex g_match_lists_lock{QeshLockRank::kBrowseMatchLists};
std::list<MatchList> g_match_lists;  // most recently used first

bool SameConnection(const std::string& a, const std::string& b) {
  return a.compare(0, a.find(':'), b, 0, b.find(':')) == 0;
}

// The statement that lists a selection's matches in order.
std::string ListSql(const Selection& selection) {
  if (!selection.joined) {
    return "SELECT ObjectID FROM ObjectInfo WHERE " + selection.where + " ORDER BY ObjectID";
  }
  const std::string tie = selection.tie.empty() ? "o.ObjectID" : selection.tie;
  return "SELECT " + tie + " FROM " + (selection.from.empty() ? kCdsJoin : selection.from) +
         " WHERE " + selection.where + " ORDER BY " +
         (selection.order.empty() ? "" : selection.order + ", ") + tie;
}

// The matches in order; with kept_only, only a list kept from before
// (nullptr when there is none).
std::shared_ptr<const std::vector<std::string>> MatchingIds(CDBManager* library,
                                                            const Selection& selection,
                                                            const std::string& version,
                                                            bool kept_only = false) {
  const std::string sql = ListSql(selection) + ";";
  std::string key = sql;
  for (const std::string& param : selection.params) key += '\0' + param;
  {
    std::lock_guard<QeshMutex> guard(g_match_lists_lock);
    for (auto it = g_match_lists.begin(); it != g_match_lists.end(); ++it) {
      if (it->library != library || it->key != key || !SameConnection(it->version, version)) {
        continue;
      }
      if (it->version != version) {
        g_match_lists.erase(it);
        break;
      }
      g_match_lists.splice(g_match_lists.begin(), g_match_lists, it);
      return it->ids;
    }
  }
  if (kept_only) return nullptr;
  DBRows rows;
  const bool read = library->Query(sql, selection.params, &rows);
  auto ids = std::make_shared<std::vector<std::string>>();
  ids->reserve(rows.size());
  for (DBRow& row : rows) {
    if (!row.empty()) ids->push_back(std::move(row[0]));
  }
  if (!read) return ids;  // no matches this time, and none kept for the next page
  std::lock_guard<QeshMutex> guard(g_match_lists_lock);
  g_match_lists.push_front(MatchList{library, std::move(key), version, ids});
  if (g_match_lists.size() > kMatchListsKept) g_match_lists.pop_back();
  return ids;
}

}  // namespace

std::optional<CdsRefusal> CdsBrowse_Refusal(const CdsRequest& request, Views views) {
  if (views != Views::kFull || request.kind != kCdsSearch) return std::nullopt;
  CdsSql sql;
  if (!CdsSearch_Compile(request.search_criteria, &sql)) {
    return CdsRefusal{708, "Unsupported or invalid search criteria"};
  }
  if (!CdsViews_ItemsBelow(request.object_id, &sql)) {
    return CdsRefusal{710, "No such container"};
  }
  return std::nullopt;
}

std::string CdsBrowse_TitleSearchText(std::string_view criteria) {
  size_t first = criteria.find('"');
  if (first == std::string_view::npos) return std::string(criteria);
  size_t last = criteria.rfind('"');
  if (last == first) return std::string(criteria.substr(first + 1));
  return std::string(criteria.substr(first + 1, last - first - 1));
}

std::string CdsBrowse_UrlPrefix(uint32_t address, uint16_t port) {
  char text[INET_ADDRSTRLEN] = "";
  struct in_addr in;
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  char prefix[64];
  snprintf(prefix, sizeof prefix, "http://%s:%u/content", text, static_cast<unsigned>(port));
  return prefix;
}

CdsBrowseCounts CdsBrowse_Run(CDBManager* library, const CdsRequest& request, CdsFilter filter,
                              std::string_view url_prefix, Views views,
                              const CdsBrowseWriter& write) {
  CdsBrowseCounts counts;
  if (library == nullptr) return counts;
  // One connection for the whole request: the version describes what its
  // queries read.
  MediaDatabase::ReadScope scope(library->database());
  const std::string version = library->database()->ReadVersion();
  const Selection selection = SelectionOf(request, views);
  std::shared_ptr<const std::vector<std::string>> ids;
  if (request.kind == kCdsBrowseMetadata) {
    // One object at most: no list to keep.
    DBRows rows;
    library->Query("SELECT ObjectID FROM ObjectInfo WHERE " + selection.where + ";",
                   selection.params, &rows);
    auto one = std::make_shared<std::vector<std::string>>();
    for (DBRow& row : rows) one->push_back(std::move(row[0]));
    ids = std::move(one);
  } else if (!selection.count_sql.empty() && request.starting_index < kIndexedWindowsBelow) {
    ids = MatchingIds(library, selection, version, /*kept_only=*/true);
  } else {
    ids = MatchingIds(library, selection, version);
  }
  // ids[i] is the match at base + i; total, how many there are.
  size_t base = 0;
  size_t total = ids != nullptr ? ids->size() : 0;
  if (ids == nullptr) {
    // The window alone, in the index's order, and the count of matches.
    DBRows rows;
    library->Query(selection.count_sql, selection.params, &rows);
    total = !rows.empty() && !rows[0].empty() ? std::strtoull(rows[0][0].c_str(), nullptr, 10) : 0;
    rows.clear();
    std::vector<std::string> params = selection.params;
    params.push_back(request.requested_count == 0 ? "-1"
                                                  : std::to_string(request.requested_count));
    params.push_back(std::to_string(request.starting_index));
    library->Query(ListSql(selection) + " LIMIT ? OFFSET ?;", params, &rows);
    auto window = std::make_shared<std::vector<std::string>>();
    for (DBRow& row : rows) {
      if (!row.empty()) window->push_back(std::move(row[0]));
    }
    ids = std::move(window);
    base = request.starting_index;
  }
  counts.matched = static_cast<uint32_t>(total);

  FileDates dates;
  // Rows are read from the start of the window until it is full; a row that
  // cannot be written leaves its place to the next one.
  size_t next = request.starting_index;
  const bool unlimited = request.requested_count == 0;
  while (next < total && (unlimited || counts.returned < request.requested_count)) {
    if (next - base >= ids->size()) {
      // Past the window read on its own (rows that could not be written, or
      // fewer matches than counted): the whole list from here on.
      if (base == 0) break;
      ids = MatchingIds(library, selection, version);
      base = 0;
      total = ids->size();
      counts.matched = static_cast<uint32_t>(total);
      continue;
    }
    size_t wanted = unlimited ? total - next : request.requested_count - counts.returned;
    size_t end = std::min(base + ids->size(), next + wanted);
    // A list in an order of its own is read a bounded piece at a time.
    if (selection.joined) end = std::min(end, next + kListPiece);
    const Window window = WindowOf(selection, *ids, next - base, end - base);
    DBRows rows = FetchObjects(library, window, views);
    if (selection.joined) PutInListOrder(*ids, next - base, end - base, &rows);
    auto resources = FetchResources(library, window);
    std::unordered_map<std::string, std::vector<DBRow>> side_files;
    if (views == Views::kFull) side_files = FetchSideFiles(library, window);
    next = end;
    for (const DBRow& row : rows) {
      if (row.size() <= kObjectInfoUPnPClass) continue;
      CdsMediaObjectPtr object;
      if (IsContainerRow(row)) {
        object.reset(BuildContainer(row));
        if ((filter & kCdsFilterChildCount) && views == Views::kFull) {
          // The full views count the items of a flat container as they go.
          DBRows stored;
          library->Query(
              "SELECT Items FROM ViewContainers WHERE ContainerID = ? AND ParentID = '';",
              {row[kObjectInfoObjectID]}, &stored);
          object->child_count =
              !stored.empty() && !stored[0].empty() ? std::atoi(stored[0][0].c_str()) : 0;
        } else if (filter & kCdsFilterChildCount) {
          Selection children{"ObjectInfo.ParentID = ?" + ViewCondition(views),
                             {row[kObjectInfoObjectID]}};
          object->child_count = static_cast<int>(MatchingIds(library, children, version)->size());
        }
      } else if (views == Views::kFull && HasFacts(row)) {
        FileDates* item_dates = (filter & kCdsFilterDate) != 0 ? &dates : nullptr;
        object.reset(BuildItem(row, nullptr));
        auto found = resources.find(row[kObjectInfoObjectID]);
        auto files = side_files.find(row[kObjectInfoObjectID]);
        BuildFullItem(object.get(), row, found != resources.end() ? &found->second : nullptr,
                      files != side_files.end() ? &files->second : nullptr, url_prefix,
                      item_dates);
      } else {
        object.reset(BuildItem(row, (filter & kCdsFilterDate) != 0 ? &dates : nullptr));
        auto found = resources.find(row[kObjectInfoObjectID]);
        if (found != resources.end()) {
          for (const DBRow& res : found->second) {
            if (res.size() > kResInfoResolutionY) AppendResource(object.get(), res, url_prefix);
          }
        }
      }
      int reason = 0;
      std::optional<std::string> didl =
          CdsToDidl_GetmediaObjectDidlEscaped(object.get(), filter, &reason);
      if (!didl || reason < 1) {
        fprintf(stderr, "_MSL_ProcessQueue() failed to serialize object %s. Reason=%d.\r\n",
                row[kObjectInfoObjectID].c_str(), reason);
        continue;
      }
      ++counts.returned;
      if (!write(std::move(*didl))) return counts;
    }
  }
  return counts;
}

namespace {

// Items of a view read with one set of statements.
constexpr size_t kShownItemsPerRead = 256;

bool WriteShownItems(CDBManager* library, const CdsBrowseShownItem* items, size_t count,
                     CdsFilter filter, std::string_view url_prefix, const CdsBrowseWriter& write,
                     CdsBrowseCounts* counts, FileDates* file_dates) {
  // One read of the items' rows, resources and side files, as for a window
  // of a list in an order of its own.
  Window window{"ObjectInfo.ObjectID IN (", {}};
  for (const CdsBrowseShownItem& item : std::span(items, count)) {
    window.where += window.params.empty() ? "?" : ", ?";
    window.params.push_back(item.object_id);
  }
  window.where += ")" + ViewCondition(Views::kFull);
  DBRows rows = FetchObjects(library, window, Views::kFull);
  auto resources = FetchResources(library, window);
  auto side_files = FetchSideFiles(library, window);
  std::unordered_map<std::string, const DBRow*> by_id;
  for (const DBRow& row : rows) {
    if (row.size() > kObjectInfoUPnPClass && !IsContainerRow(row)) {
      by_id[row[kObjectInfoObjectID]] = &row;
    }
  }
  for (const CdsBrowseShownItem& item : std::span(items, count)) {
    auto found_row = by_id.find(item.object_id);
    if (found_row == by_id.end()) continue;
    const DBRow& row = *found_row->second;
    FileDates* item_dates = (filter & kCdsFilterDate) != 0 ? file_dates : nullptr;
    CdsMediaObjectPtr object(BuildItem(row, HasFacts(row) ? nullptr : item_dates));
    auto found = resources.find(item.object_id);
    if (HasFacts(row)) {
      auto files = side_files.find(item.object_id);
      BuildFullItem(object.get(), row, found != resources.end() ? &found->second : nullptr,
                    files != side_files.end() ? &files->second : nullptr, url_prefix, item_dates);
    } else if (found != resources.end()) {
      for (const DBRow& res : found->second) {
        if (res.size() > kResInfoResolutionY) AppendResource(object.get(), res, url_prefix);
      }
    }
    object->id = item.id;
    object->parent_id = item.parent_id;
    if (!item.ref_id.empty()) object->ref_id = item.ref_id;
    int reason = 0;
    std::optional<std::string> didl =
        CdsToDidl_GetmediaObjectDidlEscaped(object.get(), filter, &reason);
    if (!didl || reason < 1) {
      fprintf(stderr, "_MSL_ProcessQueue() failed to serialize object %s. Reason=%d.\r\n",
              item.id.c_str(), reason);
      continue;
    }
    ++counts->returned;
    if (!write(std::move(*didl))) return false;
  }
  return true;
}

}  // namespace

bool CdsBrowse_WriteItems(CDBManager* library, const std::vector<CdsBrowseShownItem>& items,
                          CdsFilter filter, std::string_view url_prefix,
                          const CdsBrowseWriter& write, CdsBrowseCounts* counts) {
  if (library == nullptr) return true;
  MediaDatabase::ReadScope scope(library->database());
  FileDates dates;
  for (size_t at = 0; at < items.size(); at += kShownItemsPerRead) {
    const size_t count = std::min(kShownItemsPerRead, items.size() - at);
    if (!WriteShownItems(library, items.data() + at, count, filter, url_prefix, write, counts,
                         &dates)) {
      return false;
    }
  }
  return true;
}
