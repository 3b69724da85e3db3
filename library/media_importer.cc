#include "library/media_importer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "library/library_log.h"
#include "library/media_formats.h"
#include "library/extract_pool.h"

namespace {

// Longest file name most Linux file systems take.
constexpr size_t kMaxFileNameBytes = 255;
// Thumbnails made before their item has an ObjectID:
// ".thumbnail-<pid>-<n>.jpg" in the data folder.
constexpr char kTemporaryThumbnailPrefix[] = ".thumbnail-";

struct MediaKind {
  const char* ext;
  const char* kind;
};

// Which files are media, by lower-case extension.
constexpr MediaKind kMediaKinds[] = {
    {".jpg", "image"}, {".png", "image"}, {".bmp", "image"}, {".tif", "image"},
    {".gif", "image"}, {".wmv", "video"}, {".mpg", "video"}, {".mpeg", "video"},
    {".asf", "video"}, {".avi", "video"}, {".mp4", "video"}, {".mp3", "audio"},
    {".wav", "audio"}, {".pcm", "audio"}, {".aac", "audio"}, {".wma", "audio"},
};

// Size in bytes as decimal text; "-1" when the file cannot be opened.
std::string FileSizeText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "-1";
  struct stat st;
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return "-1";
  return std::to_string(static_cast<long long>(st.st_size));
}

// The longest prefix of text, at most max bytes, that ends on a whole UTF-8
// character.
std::string_view Utf8Prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace

Status ReadMediaFacts(const std::string& path, bool with_thumbnail, MediaFacts* facts) {
  Status read = ExtractPool::Shared().Extract(path, with_thumbnail ? kThumbnailSize : 0, facts);
  if (!read && read.reason().rfind("failed: ", 0) == 0) {
    LibraryDiagnostic("[DMS] dms-extract: %s: %s", path.c_str(), read.reason().c_str() + 8);
  }
  return read;
}

Status MetadataFromFacts(const MediaFacts& facts, std::string_view media_kind,
                         ObjectMetadata* object, ResourceMetadata* resource) {
  auto read = [&facts](int column, std::string* text) {
    auto it = facts.details.find(column);
    *text = it != facts.details.end() ? it->second : std::string();
    return true;
  };
  if (!ReadMetadataFromDetails(read, media_kind, object, resource)) {
    return Status::Error("the dimensions text cannot be taken apart");
  }
  return Status::Ok();
}

bool ParseMediaFileName(std::string_view file_name, MediaFileName* name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file_name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const MediaKind& kind : kMediaKinds) {
    if (ext != kind.ext) continue;
    name->title = std::string(file_name.substr(0, dot));
    name->ext = std::move(ext);
    name->kind = kind.kind;
    return true;
  }
  return false;
}

MediaImporter::MediaImporter(std::string data_folder) : data_folder_(std::move(data_folder)) {}

MediaImporter::PreparedFile::~PreparedFile() {
  if (!temporary_thumbnail_.empty()) ::unlink(temporary_thumbnail_.c_str());
}

Status MediaImporter::Prepare(std::string_view file_name, std::string_view folder,
                              std::string_view root_folder, PreparedFile* file) {
  if (!ParseMediaFileName(file_name, &file->name_)) return Status::Error("not a media file");
  file->folder_ = std::string(folder);
  file->root_folder_ = std::string(root_folder);
  file->full_path_ = JoinPath(folder, file_name);

  // One look into the file serves the metadata and the thumbnail.
  MediaFacts facts;
  Status read = ReadMediaFacts(file->full_path_, true, &facts);
  if (read) read = MetadataFromFacts(facts, file->name_.kind, &file->object_, &file->resource_);
  if (!read) {
    LibraryDiagnostic("[CDBManager::GetMetadata] Fail to GetMetadata !!!");
    return read;
  }
  file->size_ = std::to_string(facts.size);
  file->protocol_info_ = BuildProtocolInfo(file->name_.ext);

  // The preview is stored before the ObjectID is known, under a name of its
  // own, so that slow writing never holds up other adds and removals.
  if (facts.thumbnail_jpeg.empty()) {
    LibraryDiagnostic("generate thumbnail fail!!");
    return Status::Ok();
  }
  std::string temporary = data_folder_ + "/" + kTemporaryThumbnailPrefix +
                          std::to_string(getpid()) + "-" +
                          std::to_string(temporary_counter_++) + ".jpg";
  if (WriteWholeFile(temporary, facts.thumbnail_jpeg)) {
    file->temporary_thumbnail_ = std::move(temporary);
  } else {
    // No resource may name a thumbnail file that is not there.
    ::unlink(temporary.c_str());
  }
  return Status::Ok();
}

void MediaImporter::FillRows(PreparedFile* file, int object_id, ItemRows* rows) const {
  const std::string id = std::to_string(object_id);
  const std::string& kind = file->name_.kind;
  rows->parent_id = kind == "video" ? "2" : kind == "audio" ? "1" : "3";
  rows->upnp_class = kind == "video"   ? "object.item.videoItem"
                     : kind == "audio" ? "object.item.audioItem"
                                       : "object.item.imageItem";
  rows->title = file->name_.title;
  rows->root_folder_path = file->root_folder_;
  rows->folder_path = file->folder_;
  rows->real_path = file->full_path_;
  rows->creator = file->object_.creator;
  rows->artist = file->object_.artist;
  rows->actor = file->object_.actor;
  rows->genre = file->object_.genre;
  rows->album = file->object_.album;
  rows->author = file->object_.author;
  rows->ext = file->name_.ext;
  rows->resources.push_back(ItemRows::Resource{
      file->full_path_, "/" + id + "/" + id + file->name_.ext, file->protocol_info_, file->size_,
      file->resource_.duration, file->resource_.resolution_x, file->resource_.resolution_y,
      file->name_.ext});

  if (file->temporary_thumbnail_.empty()) return;
  std::string temporary = std::move(file->temporary_thumbnail_);
  file->temporary_thumbnail_.clear();
  const std::string thumbnail = ThumbnailPath(object_id, file->name_.title);
  if (::rename(temporary.c_str(), thumbnail.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  rows->files.push_back(thumbnail);
  const std::string size = std::to_string(kThumbnailSize);
  rows->resources.push_back(ItemRows::Resource{thumbnail, "/" + id + "/" + id + "_TN.jpg",
                                               BuildProtocolInfo(".jpg"), FileSizeText(thumbnail),
                                               "", size, size, ".jpg"});
}

std::string MediaImporter::ThumbnailPath(int object_id, std::string_view title) const {
  std::string prefix = std::to_string(object_id) + "_";
  const std::string suffix = "_TN.jpg";
  // A long title would make a file name the file system refuses.
  size_t room = kMaxFileNameBytes - prefix.size() - suffix.size();
  return data_folder_ + "/" + prefix + std::string(Utf8Prefix(title, room)) + suffix;
}

bool MediaImporter::IsThumbnailName(std::string_view name, std::string_view object_id) {
  // "<ObjectID>_<title>_TN.jpg" (see ThumbnailPath).
  constexpr std::string_view kSuffix = "_TN.jpg";
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits >= name.size() || name[digits] != '_') return false;
  if (!object_id.empty() && name.substr(0, digits) != object_id) return false;
  return name.size() >= digits + 1 + kSuffix.size() &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

void MediaImporter::RemoveOrphanedThumbnails(const std::set<std::string>& named_thumbnails) const {
  DIR* dir = ::opendir(data_folder_.c_str());
  if (dir == nullptr) return;
  const size_t prefix_size = sizeof kTemporaryThumbnailPrefix - 1;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    const std::string path = data_folder_ + "/" + std::string(name);
    if (name.substr(0, prefix_size) == kTemporaryThumbnailPrefix) {
      // Those of a process that still runs are being made right now.
      long pid = std::atol(std::string(name.substr(prefix_size)).c_str());
      if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
        ::unlink(path.c_str());
      }
      continue;
    }
    if (!IsThumbnailName(name, "") || named_thumbnails.count(std::string(name)) != 0) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

void MediaImporter::RemoveThumbnailsOf(const std::vector<RemovedResource>& resources) const {
  for (const RemovedResource& res : resources) {
    const std::string& id = res.object_id;
    if (res.virtual_path != "/" + id + "/" + id + "_TN.jpg") continue;
    size_t slash = res.real_path.rfind('/');
    if (slash == std::string::npos || res.real_path.compare(0, slash, data_folder_) != 0 ||
        slash != data_folder_.size()) {
      continue;
    }
    if (IsThumbnailName(std::string_view(res.real_path).substr(slash + 1), id)) {
      ::unlink(res.real_path.c_str());
    }
  }
}
