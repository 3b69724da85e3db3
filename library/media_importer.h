// The importer: turns one file on disk into the rows of its item. By the
// file's name it decides whether the file is media and of which kind; one
// look into the file gives the facts the rows are made of (MediaFacts); the
// metadata rules turn the facts into the item's texts; the thumbnail is kept
// in the data folder. The database itself is not touched here: the rows go
// to MediaDatabase::AddItem, which hands out the ObjectID.
//
// The facts of a file are a plain value that says everything the rows need
// of the file's contents. Whatever produces them (this process today, a
// helper process or further readers later) the rest of an import stays the
// same.
//
// Thread safety: a MediaImporter may be used from any number of threads at
// once; a PreparedFile belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/media_database.h"
#include "library/media_facts.h"
#include "library/metadata.h"
#include "runtime/status.h"

// Thumbnails fit a box of this many pixels each way.
inline constexpr int kThumbnailSize = 120;

// Looks into the file at path once, through the media extractor
// (extract_pool.h): its details and, when with_thumbnail, its preview. An
// error when the file cannot be opened as a regular file, or "failed:
// <why>" when the extractor failed on it (crashed, hung, went over a
// limit, answered garbage); a file whose contents nothing understands gives
// empty facts.
Status ReadMediaFacts(const std::string& path, bool with_thumbnail, MediaFacts* facts);

// The metadata rules applied to the facts' details (see metadata.h). An
// error when the details cannot be taken apart.
Status MetadataFromFacts(const MediaFacts& facts, std::string_view media_kind,
                         ObjectMetadata* object, ResourceMetadata* resource);

// What a file's name says: the title (the name before its last "."), the
// extension (from that "." on, ASCII letters in lower case) and the media
// kind, "image", "video" or "audio".
struct MediaFileName {
  std::string title;
  std::string ext;
  std::string kind;
};

// False when the name has no "." or its extension is no media extension.
bool ParseMediaFileName(std::string_view file_name, MediaFileName* name);

class MediaImporter {
 public:
  // Thumbnails are kept in data_folder, which must exist.
  explicit MediaImporter(std::string data_folder);

  MediaImporter(const MediaImporter&) = delete;
  MediaImporter& operator=(const MediaImporter&) = delete;

  // A file that was read and is ready to be stored: everything its rows hold
  // but the ObjectID, and its thumbnail under a name of its own, which goes
  // when the PreparedFile does, unless FillRows put it in its place.
  class PreparedFile {
   public:
    PreparedFile() = default;
    ~PreparedFile();
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;

   private:
    friend class MediaImporter;
    MediaFileName name_;
    std::string folder_;
    std::string root_folder_;
    std::string full_path_;
    ObjectMetadata object_;
    ResourceMetadata resource_;
    std::string size_;
    std::string protocol_info_;
    std::string temporary_thumbnail_;  // empty: none
  };

  // Reads folder/file_name for an item under root_folder (may be empty). An
  // error when the file is no media file by its name, or cannot be read or
  // its details cannot be taken apart; a file without a preview has no
  // thumbnail and is no error. Slow (it reads the file); run it outside
  // the database's writes.
  Status Prepare(std::string_view file_name, std::string_view folder,
                 std::string_view root_folder, PreparedFile* file);

  // The rows of the prepared file as the item with this ObjectID; puts its
  // thumbnail in its place (named after the ObjectID and the title). Quick:
  // meant for MediaDatabase::AddItem.
  void FillRows(PreparedFile* file, int object_id, ItemRows* rows) const;

  // Removes the thumbnail files that no row names: those that adds made
  // and never placed because their process died first, and placed ones
  // whose add was rolled back. named_thumbnails are the file names (without
  // folder) of every thumbnail that a resource names. Only files that this
  // importer makes, by their names, are looked at.
  void RemoveOrphanedThumbnails(const std::set<std::string>& named_thumbnails) const;

  // Removes the thumbnail files of removed items: of the resources, those
  // that are an item's own thumbnail in the data folder. Other files stay.
  void RemoveThumbnailsOf(const std::vector<RemovedResource>& resources) const;

 private:
  std::string ThumbnailPath(int object_id, std::string_view title) const;
  // True when name (without folder) is that of a thumbnail this importer
  // makes, of the item object_id when it is not empty.
  static bool IsThumbnailName(std::string_view name, std::string_view object_id);

  const std::string data_folder_;
  std::atomic<unsigned> temporary_counter_{0};
};
