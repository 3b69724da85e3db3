/*
 * Turns probed media facts into detail-column texts, and reads such texts back into object and
 * resource metadata through a caller-supplied reader. For items other than videos, SplitDimensions
 * takes the width and height out of the dimensions text.
 */
#include "library/metadata.h"

#include "library/media_probe.h"

namespace {

// "?W x H?": the marker, width, " x ", height, marker. px is the first "x".
bool SplitDimensions(const std::string& text, std::string* x, std::string* y) {
  // For "?640 x 480?", px is 5 and x takes the 3 characters from index 1 ("640"). y runs from
  // index 7 up to the closing "?" at 10 ("480").
  size_t px = text.find('x');
  // A closing marker that is missing or misplaced leaves y empty, but the split still succeeds.
  if (px == std::string::npos || px + 1 >= text.size() || px < 2) return false;
  *x = text.substr(1, px - 2);
  size_t last = text.rfind('?');
  size_t from = px + 2;
  *y = (last != std::string::npos && last > from) ? text.substr(from, last - from) : std::string();
  return true;
}

}  // namespace

std::string DetailOfFacts(const MediaFacts& facts, int column) {
  // A video's frame sizes: not those of a single picture.
  const bool moving = !facts.still_picture && facts.width > 0 &&
                      facts.FirstStream(MediaStreamFacts::Type::kVideo) != nullptr;
  switch (column) {
    case MediaProbe::kColumnArtist:
      return facts.tags.artist;
    case MediaProbe::kColumnAlbum:
      return facts.tags.album;
    case MediaProbe::kColumnGenre:
      return facts.tags.genre;
    case MediaProbe::kColumnComposer:
      return facts.tags.composer;
    case MediaProbe::kColumnDuration:
      return FormatDuration(facts.duration_ms);
    case MediaProbe::kColumnDimensions:
      // A width of zero or less gives an empty text, which ReadMetadataFromDetails accepts as no
      // dimensions.
      if (facts.width <= 0) return {};
      return "?" + std::to_string(facts.width) + " x " + std::to_string(facts.height) + "?";
    case MediaProbe::kColumnFrameHeight:
      return moving ? std::to_string(facts.height) : std::string();
    case MediaProbe::kColumnFrameWidth:
      return moving ? std::to_string(facts.width) : std::string();
    default:
      return {};
  }
}

bool ReadMetadataFromDetails(const ItemDetailReader& read, std::string_view media_kind,
                             ObjectMetadata* object, ResourceMetadata* resource) {
  std::string text;
  // The first failed read returns at once, and fields filled before it stay. Column 13 is read
  // three times: for actor, creator and artist.
  if (!read(14, &object->album)) return false;
  if (!read(219, &object->author)) return false;
  if (!read(13, &object->actor)) return false;
  if (!read(13, &object->creator)) return false;
  if (!read(13, &object->artist)) return false;
  if (!read(16, &object->genre)) return false;
  if (!read(27, &resource->duration)) return false;

  if (media_kind == "video") {
    int found = 0;
    // Keeps the first two texts of one to four characters: the first goes to resolution_y, the
    // second to resolution_x. With fewer than two, the rest stay untouched.
    for (int column = 280; column <= 299 && found < 2; ++column) {
      if (!read(column, &text)) return false;
      if (text.empty() || text.size() > 4) continue;
      (found == 0 ? resource->resolution_y : resource->resolution_x) = text;
      ++found;
    }
    return true;
  }
  if (!read(31, &text)) return false;
  if (text.empty()) return true;
  return SplitDimensions(text, &resource->resolution_x, &resource->resolution_y);
}

bool GetItemDetail(const std::string& folder, const std::string& file_name, int column,
                   std::string* text) {
  std::unique_ptr<MediaProbe> probe = MediaProbe::Open(JoinPath(folder, file_name));
  // On failure *text is left as it was.
  if (!probe) return false;
  *text = probe->Detail(column);
  return true;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // An empty folder gives "/name"; "/media/" with "a.mp3" gives "/media/a.mp3".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}
