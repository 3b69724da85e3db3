// The importer: turns one file on disk into the rows of its item. Its name
// says whether it is a candidate (an extension the views take in) and not
// hidden; one look into the file gives the facts (media_facts.h), which say
// whether it is media at all and what it is (media_formats.h): in the flat
// views' terms, kept in ObjectInfo and ResInfo, and in the full views',
// kept with its tags and streams beside them; the metadata rules turn the
// facts into the flat item's texts; the thumbnail, and the album art of a
// track without a picture of its own, are kept in the data folder;
// subtitles beside a video are noted. The database itself is not touched
// here: the rows go to MediaDatabase::AddItem, which hands out the
// ObjectID.
//
// Both views store the same rows for a file; they differ only in which
// files they take in (the full views take more), so a library made with
// one serves the other.
//
// Thread safety: a MediaImporter may be used from any number of threads at
// once; a PreparedFile belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/media_database.h"
#include "library/media_facts.h"
#include "library/media_formats.h"
#include "library/metadata.h"
#include "library/views.h"
#include "runtime/status.h"

// Thumbnails fit a box of this many pixels each way; album art pictures
// made from a folder's picture one of kAlbumArtSize.
inline constexpr int kThumbnailSize = 120;
inline constexpr int kAlbumArtSize = 160;

// Looks into the file at path once: its facts and, when with_thumbnail, its
// preview. An error when the file cannot be opened as a regular file; a
// file whose contents nothing understands gives facts without a container.
Status ReadMediaFacts(const std::string& path, bool with_thumbnail, MediaFacts* facts);

// The metadata rules applied to the facts' details (see metadata.h). An
// error when the details cannot be taken apart.
Status MetadataFromFacts(const MediaFacts& facts, std::string_view media_kind,
                         ObjectMetadata* object, ResourceMetadata* resource);

// What a file's name says: the title (the name before its last "."), the
// extension (from that "." on, ASCII letters in lower case) and the media
// kind the name promises, "image", "video" or "audio".
struct MediaFileName {
  std::string title;
  std::string ext;
  std::string kind;
};

// False when the name has no "." or its extension is no media extension of
// the views.
bool ParseMediaFileName(std::string_view file_name, MediaFileName* name,
                        Views views = Views::kFlat);

// True when the file is hidden: its name starts with ".", or a folder
// between root_folder (not itself) and it does. With an empty root only the
// name counts.
bool IsHiddenFile(std::string_view file_name, std::string_view folder,
                  std::string_view root_folder);

class MediaImporter {
 public:
  // Thumbnails are kept in data_folder, which must exist. The views decide
  // which extensions make candidates.
  MediaImporter(std::string data_folder, Views views);

  MediaImporter(const MediaImporter&) = delete;
  MediaImporter& operator=(const MediaImporter&) = delete;

  Views views() const { return views_; }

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
    // A file served beside the item, whose virtual path needs the ObjectID.
    struct SideFile {
      std::string role;  // "subtitle", "albumart"
      std::string real_path;
      std::string virtual_suffix;  // after "/<id>/<id>": "_1.srt", "_AA.jpg"
      std::string mime;
      std::string language;
      int width = 0;
      int height = 0;
      int64_t size = 0;
    };
    MediaFileName name_;
    std::string folder_;
    std::string root_folder_;
    std::string full_path_;
    ObjectMetadata object_;
    ResourceMetadata resource_;
    std::string size_;
    std::string protocol_info_;
    std::vector<std::string> facts_;  // the ItemFacts row
    std::vector<SideFile> side_files_;
    std::string temporary_thumbnail_;  // empty: none
    int thumbnail_width_ = 0;
    int thumbnail_height_ = 0;
  };

  // Reads folder/file_name for an item under root_folder (may be empty). An
  // error when the file is no candidate by its name ("not a media file"), is
  // "hidden", "empty" or "not media" by its contents, or cannot be read or
  // its details cannot be taken apart; a file without a preview has no
  // thumbnail and is no error. The files beside it (album art, subtitles)
  // are read or noted only where may_share says yes (empty: anywhere). Slow
  // (it reads the file); run it outside the database's writes.
  Status Prepare(std::string_view file_name, std::string_view folder,
                 std::string_view root_folder, PreparedFile* file,
                 const std::function<bool(const std::string& path)>& may_share = nullptr);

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
  // The album art picture made from the folder's picture at art_path (made
  // once, kept in the data folder); false when it cannot be made.
  bool AlbumArtFor(const std::string& art_path, PreparedFile::SideFile* art);
  // A new name in the data folder for a file being made.
  std::string TemporaryPath();
  // True when name (without folder) is that of a thumbnail this importer
  // makes, of the item object_id when it is not empty.
  static bool IsThumbnailName(std::string_view name, std::string_view object_id);

  const std::string data_folder_;
  const Views views_;
  std::atomic<unsigned> temporary_counter_{0};
};
