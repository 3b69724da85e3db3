// The tree of the full views: its fixed containers (Folders, Music with
// Artists, Albums, Genres and Recently added, Pictures by date and by
// folder, Videos by folder and recently added), the containers made for what
// the library holds (a folder, an artist, an album, a genre, a year, a
// month), and where each item sits among them.
//
// A container's ObjectID is derived from what it shows, never from the
// order things were added: a fixed container has a fixed name ("MA" for
// Artists), a made one the prefix of its kind, a dot and 16 hexadecimal
// digits of a 64-bit FNV-1a hash of its key (the folder's path; the artist's
// name; album artist and album). So an ID stays the same across restarts,
// rescans and unrelated additions, and a removed container comes back under
// its old ID. An item shown in a view is a reference: its ID there is the
// container's ID, "$" and the item's own ObjectID, which is its refID.
//
// Pure functions on values; the library stores what they give
// (MediaDatabase, the tables ViewContainers and ViewMembers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the tree reads of one item.
struct ViewItem {
  std::string kind;  // "audio", "video", "image"
  std::string title;  // as shown: the tag title, else the file's name without extension
  std::string file_name;  // with its extension
  std::string artist;
  std::string album_artist;
  std::string album;
  std::string genre;
  std::string date;  // "YYYY[-MM[-DD[THH:MM:SS]]]", empty: unknown
  int track = -1;    // -1: unknown
  int disc = -1;
  std::string folder;  // the folder holding the file
  std::string root;    // the shared folder it was found below; may be empty
  bool album_art = false;  // a folder's album art picture: in no view
};

// A container of the tree. Class is its upnp:class text.
struct ViewContainer {
  std::string id;
  std::string parent_id;
  std::string title;
  std::string upnp_class;
  std::string sort_key;  // its place among its parent's containers
};

// One place of an item: the containers from the first one below a fixed
// container down to the one that holds the item, and the item's sort key
// there.
struct ViewPlacement {
  std::vector<ViewContainer> path;
  std::string sort_key;
};

// The fixed containers, parents before children; the tops' parent is the
// root "0".
const std::vector<ViewContainer>& ViewTree_FixedContainers();

// True for a fixed container, the root and the flat containers "1", "2"
// and "3": containers that stay when they are empty.
bool ViewTree_IsFixed(std::string_view id);

// Every place of the item (none for album art).
std::vector<ViewPlacement> ViewTree_Place(const ViewItem& item);

// The kind ("audio", "video") of the items that a "Recently added"
// container lists, newest first; empty for any other container.
std::string_view ViewTree_RecentKind(std::string_view container_id);
// How many items a "Recently added" container lists at most.
inline constexpr int kViewTreeRecentItems = 100;

// The fixed containers that list every item of a kind below them through
// their made containers, and the flat container of that kind: an addition
// or removal of such an item changes the "Recently added" container and
// the flat one ("1" audio, "2" video, "3" image).
std::vector<std::string> ViewTree_ContainersOfKind(std::string_view kind);

// Splits a reference ("<container>$<ObjectID>") into its parts; false when
// the text is no reference.
bool ViewTree_SplitReference(std::string_view id, std::string* container, std::string* object_id);

// Sort key of a text in natural order, compared byte by byte: Unicode's
// default collation, so that accented letters sort with their base letter
// ("Évasion" between "Eva" and "Ewan"), case ignored, runs of digits by
// their value ("Track 2" before "Track 10"); at most max_size bytes (200
// for the tree's own keys).
std::string ViewTree_NaturalKey(std::string_view text, size_t max_size = 200);
// Names the collation ViewTree_NaturalKey makes keys by, with its version:
// keys made under another name order differently.
std::string ViewTree_CollationName();
