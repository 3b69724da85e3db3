// Descriptive texts of a media file, taken from its detail texts (the
// columns that a desktop file manager shows) by fixed rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "library/media_facts.h"

// People and album texts of an item (ObjectInfo columns).
struct ObjectMetadata {
  std::string creator;
  std::string artist;
  std::string actor;
  std::string genre;
  std::string album;
  std::string author;
};

// Texts of the item's file resource (ResInfo columns). Bit rate, bits per
// sample and sample frequency have places in the table but no source.
struct ResourceMetadata {
  std::string duration;  // "H:MM:SS"
  std::string resolution_x;
  std::string resolution_y;
};

// Reads one detail column into *text; false when the detail source fails.
using ItemDetailReader = std::function<bool(int column, std::string* text)>;

// Applies the metadata rules to the detail texts that read() gives: people
// and album from columns 13, 14, 16 and 219, the duration from 27, and the
// resolution from the first two short texts of 280..299 for a "video", or
// from the "?W x H?" text of column 31 otherwise. False when a read fails or
// the dimensions text cannot be taken apart; what was filled until then stays.
bool ReadMetadataFromDetails(const ItemDetailReader& read, std::string_view media_kind,
                             ObjectMetadata* object, ResourceMetadata* resource);

// The detail text of one column (MediaProbe::kColumn...) that the facts
// give: the tags, the duration "H:MM:SS", the picture's dimensions
// "?W x H?" (any picture: a photo's or a video's) and a video's frame height
// and width. Empty when the facts have no value for the column.
std::string DetailOfFacts(const MediaFacts& facts, int column);

// The detail text of one column of folder/file_name (probes the file on
// every call; use MediaProbe to read many columns). False when the file
// cannot be opened.
bool GetItemDetail(const std::string& folder, const std::string& file_name, int column,
                   std::string* text);

// folder + "/" + name, without doubling a separator that folder ends with.
std::string JoinPath(std::string_view folder, std::string_view name);
