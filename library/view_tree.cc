/*
 * Works out the container tree of the full views and where each library item sits in it.
 * ViewTree_Place turns one ViewItem into placements: every item but album art gets a folder path
 * under "F". Audio also gets artist, album and genre paths under "MA", "MB" and "MG"; images get
 * folder and date paths under "PF" and "PD"; videos get a folder path under "VF". MadeId gives
 * each made container an ID by chaining FNV-1a over its key parts. Every title gets a sort key
 * from ViewTree_NaturalKey, which uses one ICU root collator, or an ASCII fallback when that
 * cannot be opened.
 */
#include "library/view_tree.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace {

// These are the upnp:class texts given to made containers.
constexpr char kFolderClass[] = "object.container.storageFolder";
constexpr char kArtistClass[] = "object.container.person.musicArtist";
constexpr char kAlbumClass[] = "object.container.album.musicAlbum";
constexpr char kGenreClass[] = "object.container.genre.musicGenre";

// Shown for a missing tag or date; its key differs from every text a tag
// can hold, and it sorts after them (no collation key starts with 0xFF).
constexpr char kUnknownTitle[] = "Unknown";
constexpr char kUnknownKey[] = "\x01";
constexpr char kUnknownSort[] = "\xFF\xFF";

// 64-bit FNV-1a with its standard offset basis and prime; the hash parameter lets a caller chain
// several texts into one hash.
uint64_t Fnv1a(std::string_view text, uint64_t hash = 14695981039346656037ull) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// prefix "." and the hash of the key's parts (each ended by a unit separator).
std::string MadeId(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  uint64_t hash = 14695981039346656037ull;
  for (std::string_view part : parts) {
    hash = Fnv1a(part, hash);
    // The 0x1f byte after each part keeps ("ab", "c") and ("a", "bc") from hashing alike.
    hash = Fnv1a("\x1f", hash);
  }
  char text[24];
  // %016llx pads to 16 lowercase hex digits, so a made ID is the prefix, a dot and 16 digits; the
  // 24-byte buffer holds that and the terminator.
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(prefix) + "." + text;
}

struct Named {
  std::string key;    // what the ID is made from
  std::string title;  // what is shown
  std::string sort;
};

// Every missing tag maps to the same key, so for example all of an artist's items without an album
// fall into one "Unknown" album.
Named NameOf(const std::string& text) {
  if (text.empty()) return {kUnknownKey, kUnknownTitle, kUnknownSort};
  return {text, text, ViewTree_NaturalKey(text)};
}

// Trailing slashes are dropped except for a lone "/": "/music/rock/" gives "rock", "/" gives "/",
// and a text without a slash is returned whole.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

// The containers of the item's folder below `top`: its shared folder (or the
// folder itself when it lies outside one), then each folder down to its own.
std::vector<ViewContainer> FolderPath(std::string_view prefix, std::string_view top,
                                      const ViewItem& item) {
  std::string_view folder = item.folder;
  std::string_view root = item.root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // The root holds the folder only at a path boundary: root "/music" holds "/music" and "/music/a"
  // but not "/musical", and root "/" holds every absolute folder.
  const bool inside = !root.empty() && folder.substr(0, root.size()) == root &&
                      (folder.size() == root.size() || folder[root.size()] == '/' ||
                       root == "/");
  // A folder outside its root, or one with an empty root, becomes its own top, giving a path of
  // one container.
  if (!inside) root = folder;
  std::vector<ViewContainer> path;
  std::string parent(top);
  std::string_view current = root;
  // Each step extends current to the folder's next '/', adding one container per path component.
  // With root "/m" and folder "/m/a/b", this gives "/m" under top, then "/m/a", then "/m/a/b".
  // Because the prefix is part of the hash, the same folder gets different IDs under "F", "PF" and
  // "VF".
  for (;;) {
    std::string id = MadeId(prefix, {current});
    std::string title(BaseName(current));
    path.push_back(ViewContainer{id, parent, title, kFolderClass, ViewTree_NaturalKey(title)});
    parent = std::move(id);
    if (current.size() >= folder.size()) break;
    size_t next = folder.find('/', current.size() + 1);
    current = folder.substr(0, next == std::string_view::npos ? folder.size() : next);
  }
  return path;
}

std::string TrackKey(const ViewItem& item) {
  char numbers[32];
  // The key is 4 disc digits, 6 track digits, then the title key, so byte order sorts by disc,
  // then track, then title: disc 1, track 3 gives "0001000003". An unknown or out-of-range disc
  // becomes 0, and such a track becomes 999999, which puts it after the numbered tracks of its
  // disc.
  snprintf(numbers, sizeof numbers, "%04d%06d", item.disc >= 0 && item.disc < 10000 ? item.disc : 0,
           item.track >= 0 && item.track < 1000000 ? item.track : 999999);
  return numbers + ViewTree_NaturalKey(item.title);
}

// Adds three placements: Artists/artist/album, Albums/album and Genres/genre/artist/album. Album
// IDs hash the artist key with the album key, so same-named albums of two artists stay apart.
void PlaceMusic(const ViewItem& item, std::vector<ViewPlacement>* places) {
  // An album belongs to its album artist, so that a compilation stays one
  // album; the artist tag stands in where there is none.
  const Named artist = NameOf(!item.album_artist.empty() ? item.album_artist : item.artist);
  const Named album = NameOf(item.album);
  const Named genre = NameOf(item.genre);
  const std::string track = TrackKey(item);

  const std::string artist_id = MadeId("MA", {artist.key});
  places->push_back(ViewPlacement{
      {ViewContainer{artist_id, "MA", artist.title, kArtistClass, artist.sort},
       ViewContainer{MadeId("MAA", {artist.key, album.key}), artist_id, album.title, kAlbumClass,
                     album.sort}},
      track});
  // Under "MB", the artist's sort key follows a 0x1f, so albums of the same name are ordered by
  // artist.
  places->push_back(ViewPlacement{
      {ViewContainer{MadeId("MB", {artist.key, album.key}), "MB", album.title, kAlbumClass,
                     album.sort + "\x1f" + artist.sort}},
      track});
  const std::string genre_id = MadeId("MG", {genre.key});
  const std::string genre_artist_id = MadeId("MGA", {genre.key, artist.key});
  places->push_back(ViewPlacement{
      {ViewContainer{genre_id, "MG", genre.title, kGenreClass, genre.sort},
       ViewContainer{genre_artist_id, genre_id, artist.title, kArtistClass, artist.sort},
       ViewContainer{MadeId("MGAA", {genre.key, artist.key, album.key}), genre_artist_id,
                     album.title, kAlbumClass, album.sort}},
      track});
}

bool Digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

void PlacePicture(const ViewItem& item, std::vector<ViewPlacement>* places) {
  const std::string name_key = ViewTree_NaturalKey(item.title);
  std::string_view date = item.date;
  // A year needs four leading digits, and a month needs '-' and two digits after it; "2021-7"
  // gives only a year.
  const bool has_year = date.size() >= 4 && Digits(date.substr(0, 4));
  const bool has_month = has_year && date.size() >= 7 && date[4] == '-' && Digits(date.substr(5, 2));
  if (!has_year) {
    // Without a year, the picture goes into one "Unknown" container under "PD".
    places->push_back(ViewPlacement{
        {ViewContainer{MadeId("PY", {kUnknownKey}), "PD", kUnknownTitle, kFolderClass,
                       kUnknownSort}},
        name_key});
    return;
  }
  const std::string year(date.substr(0, 4));
  ViewContainer year_container{MadeId("PY", {year}), "PD", year, kFolderClass, year};
  // Pictures sort by the whole date text, then by name, so within a month they follow day and
  // time.
  const std::string sort = std::string(date) + "\x1f" + name_key;
  if (!has_month) {
    places->push_back(ViewPlacement{{year_container}, sort});
    return;
  }
  const std::string month(date.substr(0, 7));
  places->push_back(ViewPlacement{
      {year_container,
       ViewContainer{MadeId("PM", {month}), year_container.id, month, kFolderClass, month}},
      sort});
}

}  // namespace

// The sort keys "1" to "4" order siblings by their listed place, not by title; the function-local
// static is built once.
const std::vector<ViewContainer>& ViewTree_FixedContainers() {
  static const std::vector<ViewContainer> fixed = {
      {"F", "0", "Folders", kFolderClass, "1"},
      {"M", "0", "Music", kFolderClass, "2"},
      {"P", "0", "Pictures", kFolderClass, "3"},
      {"V", "0", "Videos", kFolderClass, "4"},
      {"MA", "M", "Artists", kFolderClass, "1"},
      {"MB", "M", "Albums", kFolderClass, "2"},
      {"MG", "M", "Genres", kFolderClass, "3"},
      {"MR", "M", "Recently added", kFolderClass, "4"},
      {"PD", "P", "By date", kFolderClass, "1"},
      {"PF", "P", "By folder", kFolderClass, "2"},
      {"VF", "V", "By folder", kFolderClass, "1"},
      {"VR", "V", "Recently added", kFolderClass, "2"},
  };
  return fixed;
}

std::vector<ViewPlacement> ViewTree_Place(const ViewItem& item) {
  std::vector<ViewPlacement> places;
  if (item.album_art) return places;
  const std::string file_key = ViewTree_NaturalKey(item.file_name);
  places.push_back(ViewPlacement{FolderPath("F", "F", item), file_key});
  if (item.kind == "audio") {
    PlaceMusic(item, &places);
  } else if (item.kind == "image") {
    places.push_back(ViewPlacement{FolderPath("PF", "PF", item), file_key});
    PlacePicture(item, &places);
  } else if (item.kind == "video") {
    places.push_back(ViewPlacement{FolderPath("VF", "VF", item), file_key});
  }
  return places;
}

bool ViewTree_IsFixed(std::string_view id) {
  // The root "0" and the flat containers "1", "2" and "3" are not in the fixed list but still
  // count as fixed.
  if (id == "0" || id == "1" || id == "2" || id == "3") return true;
  for (const ViewContainer& fixed : ViewTree_FixedContainers()) {
    if (fixed.id == id) return true;
  }
  return false;
}

std::string_view ViewTree_RecentKind(std::string_view container_id) {
  if (container_id == "MR") return "audio";
  if (container_id == "VR") return "video";
  return {};
}

std::vector<std::string> ViewTree_ContainersOfKind(std::string_view kind) {
  // Each list holds the kind's "Recently added" container, if any, then its flat container; images
  // have no recent container.
  if (kind == "audio") return {"MR", "1"};
  if (kind == "video") return {"VR", "2"};
  if (kind == "image") return {"3"};
  return {};
}

bool ViewTree_SplitReference(std::string_view id, std::string* container, std::string* object_id) {
  size_t dollar = id.rfind('$');
  // Splits at the last '$'. The part after it must be non-empty digits, and the part before must
  // be non-empty: "MA.x$45" splits, while "x$" and "$5" do not.
  if (dollar == std::string_view::npos || dollar == 0 || !Digits(id.substr(dollar + 1))) {
    return false;
  }
  *container = std::string(id.substr(0, dollar));
  *object_id = std::string(id.substr(dollar + 1));
  return true;
}

namespace {

// The collation of every sort key: Unicode's default order (the root of
// CLDR, as ICU gives it), accents after letters ("Ete" < "Été" < "Etre"),
// case ignored, runs of digits by their value. Opened once; ICU allows
// any number of threads to make keys with one collator.
const UCollator* Collator() {
  // If opening fails, the collator stays null for the whole process, and every key is built by
  // AsciiNaturalKey.
  static const UCollator* const collator = [] {
    UErrorCode error = U_ZERO_ERROR;
    UCollator* opened = ucol_open("", &error);
    if (U_FAILURE(error)) return static_cast<UCollator*>(nullptr);
    // Secondary strength tells base letters and accents apart but ignores case.
    ucol_setStrength(opened, UCOL_SECONDARY);
    ucol_setAttribute(opened, UCOL_NUMERIC_COLLATION, UCOL_ON, &error);
    return opened;
  }();
  return collator;
}

// Without ICU's data: ASCII letters without case, digits by their value.
std::string AsciiNaturalKey(std::string_view text, size_t max_size) {
  // A digit run has its leading zeros dropped, then is padded to 20 digits: "2" becomes 19 zeros
  // and "2", which sorts before "10". "000" keeps one "0", and a run of 20 or more digits goes in
  // unpadded.
  constexpr size_t kNumberWidth = 20;
  std::string key;
  // max_size is tested only when a step begins, so a digit run can carry the key past it.
  for (size_t i = 0; i < text.size() && key.size() < max_size;) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      size_t end = i;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      size_t first = i;
      while (first + 1 < end && text[first] == '0') ++first;
      const size_t digits = end - first;
      if (digits < kNumberWidth) key.append(kNumberWidth - digits, '0');
      key.append(text.substr(first, digits));
      i = end;
      continue;
    }
    // Bytes other than ASCII capitals, including those of UTF-8 characters, are copied unchanged.
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    ++i;
  }
  return key;
}

}  // namespace

std::string ViewTree_NaturalKey(std::string_view text, size_t max_size) {
  const UCollator* collator = Collator();
  std::string key;
  if (collator == nullptr) {
    key = AsciiNaturalKey(text, max_size);
  } else {
    // Nearly every character adds at least a byte to a key: the text
    // past four times the key's size does not change a key cut to it.
    text = text.substr(0, 4 * max_size);
    // UTF-8 text never yields more UTF-16 units than it has bytes, so text.size() + 1 units always
    // fit.
    std::vector<UChar> units(text.size() + 1);
    int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8Lenient(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), &error);
    // A failed conversion falls back to the ASCII key.
    if (U_FAILURE(error)) return AsciiNaturalKey(text, max_size);
    // The buffer is one byte over max_size. ucol_getSortKey returns the full length the key needs,
    // and a larger result triggers a second call with a buffer that size; the final resize cuts it
    // to max_size.
    std::vector<uint8_t> bytes(max_size + 1);
    int32_t needed = ucol_getSortKey(collator, units.data(), length, bytes.data(),
                                     static_cast<int32_t>(bytes.size()));
    if (needed > static_cast<int32_t>(bytes.size())) {
      bytes.resize(static_cast<size_t>(needed));
      needed = ucol_getSortKey(collator, units.data(), length, bytes.data(), needed);
    }
    // The key ends in a zero byte, its only one.
    if (needed > 0) key.assign(reinterpret_cast<const char*>(bytes.data()), needed - 1);
  }
  if (key.size() > max_size) key.resize(max_size);
  return key;
}

// Gives "icu root secondary numeric " followed by the collator's dotted version, or "ascii natural
// 1" when no collator could be opened.
std::string ViewTree_CollationName() {
  const UCollator* collator = Collator();
  if (collator == nullptr) return "ascii natural 1";
  UVersionInfo version;
  ucol_getVersion(collator, version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return std::string("icu root secondary numeric ") + text;
}

