/*
 * Turns one file found in a shared folder into the database rows that describe it, in two stages.
 * Prepare works before an ObjectID exists: it filters by name and hidden folders, probes the file
 * once for facts and a thumbnail, and identifies it for both views. It also collects album art and
 * subtitle side files and writes the thumbnail under a temporary name in the data folder.
 * FillRows, given the assigned ObjectID, builds the item, resource and side-file rows and renames
 * the thumbnail to "<id>_<title>_TN.jpg". A PreparedFile that never reaches FillRows deletes its
 * temporary thumbnail when destroyed, and the two Remove methods clear thumbnail files that no row
 * names.
 */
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
#include "library/media_probe.h"
#include "library/side_files.h"

namespace {

constexpr int kThumbnailQuality = 85;
// Longest file name most Linux file systems take.
constexpr size_t kMaxFileNameBytes = 255;
// Thumbnails made before their item has an ObjectID:
// ".thumbnail-<pid>-<n>.jpg" in the data folder.
constexpr char kTemporaryThumbnailPrefix[] = ".thumbnail-";

// Size in bytes as decimal text; "-1" when the file cannot be opened.
std::string FileSizeText(const std::string& path) {
  // O_NONBLOCK keeps open from waiting should the path be a FIFO. The size comes from fstat on
  // that descriptor, and a failed open or fstat both give "-1".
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
  // Steps back over UTF-8 continuation bytes (10xxxxxx), starting at the first byte left out. For
  // "aé" (61 C3 A9) and max 2, byte 2 is a continuation byte, so n drops to 1 and "a" is returned
  // rather than half of "é".
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Success needs the open, a full write and the close to all work. Buffered data may fail only at
// fclose, so its result counts too; a partial file stays on disk for the caller to unlink.
bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  return ok;
}

// Zero and negative values both become "", so unknown and absent numbers leave their column empty.
std::string Number(int64_t value) { return value > 0 ? std::to_string(value) : std::string(); }

// Returns false rather than reading past the end when fewer than count characters remain.
bool Digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// A tag's date in the one form the library keeps: "YYYY", "YYYY-MM",
// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS", whichever of it the tag gives
// ("2019-05-01 10:20:30", "2019/05/01" and "2019-05-01T10:20:30Z" too).
// Empty when the text does not start with a year.
std::string NormalizedDate(std::string_view text) {
  // Each part is kept only if the one before it was whole. "2019/05/01 10:20:30" grows from "2019"
  // to "2019-05" to "2019-05-01" to "2019-05-01T10:20:30", while "2019-5-1" stops at "2019". The
  // time needs at least 19 characters, which also keeps indexes 13 and 16 in range, and a trailing
  // "Z" is dropped.
  if (!Digits(text, 0, 4)) return {};
  std::string date(text.substr(0, 4));
  auto separator = [&text](size_t at) {
    return at < text.size() && (text[at] == '-' || text[at] == '/' || text[at] == '.');
  };
  if (!separator(4) || !Digits(text, 5, 2)) return date;
  date += "-" + std::string(text.substr(5, 2));
  if (!separator(7) || !Digits(text, 8, 2)) return date;
  date += "-" + std::string(text.substr(8, 2));
  if (text.size() >= 19 && (text[10] == 'T' || text[10] == ' ') && Digits(text, 11, 2) &&
      text[13] == ':' && Digits(text, 14, 2) && text[16] == ':' && Digits(text, 17, 2)) {
    date += "T" + std::string(text.substr(11, 8));
  }
  return date;
}

std::string FrameRateText(const MediaStreamFacts& stream) {
  // Empty for a zero or negative denominator; otherwise the exact fraction, e.g. "30000/1001".
  if (stream.frame_rate_den <= 0) return {};
  return std::to_string(stream.frame_rate_num) + "/" + std::to_string(stream.frame_rate_den);
}

// The ItemFacts row of a file (the ObjectID left to AddItem).
std::vector<std::string> FactsRow(const MediaFacts& facts, const MediaFormat& full,
                                  bool album_art) {
  // Every column starts empty. The row holds the full-view identification, so flat-view answers
  // never reach it.
  std::vector<std::string> row(kItemFactsColumnCount);
  const MediaStreamFacts* audio = facts.FirstStream(MediaStreamFacts::Type::kAudio);
  const MediaStreamFacts* video = facts.FirstStream(MediaStreamFacts::Type::kVideo);
  row[kItemFactsKind] = full.kind;
  row[kItemFactsUPnPClass] = CdsMediaClass_ToText(full.media_class);
  row[kItemFactsMimeType] = full.mime;
  row[kItemFactsProfile] = full.profile;
  row[kItemFactsContainer] = facts.container;
  row[kItemFactsTitle] = facts.tags.title;
  row[kItemFactsArtist] = facts.tags.artist;
  row[kItemFactsAlbumArtist] = facts.tags.album_artist;
  row[kItemFactsAlbum] = facts.tags.album;
  row[kItemFactsGenre] = facts.tags.genre;
  row[kItemFactsComposer] = facts.tags.composer;
  row[kItemFactsDate] = NormalizedDate(facts.tags.date);
  // A tag date that is missing, or does not begin with a year, falls back to the date the picture
  // was taken.
  if (row[kItemFactsDate].empty()) row[kItemFactsDate] = facts.date_taken;
  row[kItemFactsTrackNumber] = Number(facts.tags.track);
  row[kItemFactsDiscNumber] = Number(facts.tags.disc);
  // Unlike the columns filled through Number, a duration of 0 is written as "0"; only a negative
  // value means unknown.
  row[kItemFactsDurationMs] = facts.duration_ms >= 0 ? std::to_string(facts.duration_ms) : "";
  // A single audio stream's own rate says more than the file's, which counts
  // the tags and cover art too.
  const bool audio_only = audio != nullptr && video == nullptr && !facts.still_picture;
  row[kItemFactsBitrate] =
      Number(audio_only && audio->bit_rate > 0 ? audio->bit_rate : facts.bit_rate);
  if (audio != nullptr) {
    row[kItemFactsSampleRate] = Number(audio->sample_rate);
    row[kItemFactsChannels] = Number(audio->channels);
    row[kItemFactsBitsPerSample] = Number(audio->bits_per_sample);
    row[kItemFactsAudioCodec] = audio->codec;
  }
  row[kItemFactsWidth] = Number(facts.width);
  row[kItemFactsHeight] = Number(facts.height);
  if (video != nullptr) {
    row[kItemFactsFrameRate] = FrameRateText(*video);
    row[kItemFactsVideoCodec] = video->codec;
  }
  row[kItemFactsDateTaken] = facts.date_taken;
  // Written for still pictures and JPEG files even when it is 0, and left empty for everything
  // else.
  row[kItemFactsOrientation] = facts.still_picture || facts.container == "jpeg"
                                   ? std::to_string(facts.orientation)
                                   : "";
  row[kItemFactsAlbumArt] = album_art ? "1" : "";
  return row;
}

// FNV-1a of a text, as 16 hexadecimal digits: a file name for it.
std::string HashName(std::string_view text) {
  // "%016llx" zero-pads to 16 digits so every name has the same length; out holds those digits
  // plus the NUL.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

}  // namespace

// Only a file the probe cannot open is an error. The thumbnail fields are set only when both
// extracting the picture and encoding it succeed, and either failing still returns Ok.
Status ReadMediaFacts(const std::string& path, bool with_thumbnail, MediaFacts* facts) {
  std::unique_ptr<MediaProbe> probe = MediaProbe::Open(path);
  if (!probe) return Status::Error("cannot open the file");
  *facts = probe->facts();
  RgbBitmap bitmap;
  if (with_thumbnail && probe->ExtractPicture(kThumbnailSize, kThumbnailSize, &bitmap) &&
      EncodeJpeg(bitmap, kThumbnailQuality, &facts->thumbnail_jpeg)) {
    facts->thumbnail_width = bitmap.width;
    facts->thumbnail_height = bitmap.height;
  }
  return Status::Ok();
}

Status MetadataFromFacts(const MediaFacts& facts, std::string_view media_kind,
                         ObjectMetadata* object, ResourceMetadata* resource) {
  // The reader never fails, so an error here comes from ReadMetadataFromDetails taking a column
  // apart.
  auto read = [&facts](int column, std::string* text) {
    *text = DetailOfFacts(facts, column);
    return true;
  };
  if (!ReadMetadataFromDetails(read, media_kind, object, resource)) {
    return Status::Error("the dimensions text cannot be taken apart");
  }
  return Status::Ok();
}

bool ParseMediaFileName(std::string_view file_name, MediaFileName* name, Views views) {
  // The extension is everything from the last dot, and only ASCII A–Z are lower-cased. For
  // example, "live.set.MP3" gives title "live.set" and ext ".mp3"; a name without a dot, or with
  // an extension the views leave out, is rejected.
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file_name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const char* kind = MediaKindOfExtension(ext, views);
  if (kind == nullptr) return false;
  name->title = std::string(file_name.substr(0, dot));
  name->ext = std::move(ext);
  name->kind = kind;
  return true;
}

// A name starting with "." is hidden, and so is a file any of whose folders below the root starts
// with "."; the root's own path is never looked at. With root "/home/u/.music/", folder
// "/home/u/.music/x" leaves "/x" and is not hidden, while "/home/u/.music/.cache/x" is. A folder
// equal to the root or outside it is never hidden by its folder.
bool IsHiddenFile(std::string_view file_name, std::string_view folder,
                  std::string_view root_folder) {
  if (!file_name.empty() && file_name[0] == '.') return true;
  if (root_folder.empty()) return false;
  while (!root_folder.empty() && root_folder.back() == '/') root_folder.remove_suffix(1);
  if (folder.size() <= root_folder.size() || folder.compare(0, root_folder.size(), root_folder) != 0 ||
      folder[root_folder.size()] != '/') {
    return false;
  }
  return folder.substr(root_folder.size()).find("/.") != std::string_view::npos;
}

MediaImporter::MediaImporter(std::string data_folder, Views views)
    : data_folder_(std::move(data_folder)), views_(views) {}

// FillRows empties temporary_thumbnail_ once it has taken the file, so this removes only
// thumbnails of files that were prepared but never filled.
MediaImporter::PreparedFile::~PreparedFile() {
  if (!temporary_thumbnail_.empty()) ::unlink(temporary_thumbnail_.c_str());
}

// The pid keeps names from different processes apart, and RemoveOrphanedThumbnails reads it back
// to tell whether the writer still runs. The counter, shared with AlbumArtFor, keeps one
// importer's names apart.
std::string MediaImporter::TemporaryPath() {
  return data_folder_ + "/" + kTemporaryThumbnailPrefix + std::to_string(getpid()) + "-" +
         std::to_string(temporary_counter_++) + ".jpg";
}

Status MediaImporter::Prepare(std::string_view file_name, std::string_view folder,
                              std::string_view root_folder, PreparedFile* file,
                              const std::function<bool(const std::string& path)>& may_share) {
  // With no may_share function, every path counts as shared.
  auto shared = [&may_share](const std::string& path) { return !may_share || may_share(path); };
  // Name checks come before any file access, so files that are not wanted are never opened.
  if (!ParseMediaFileName(file_name, &file->name_, views_)) {
    return Status::Error("not a media file");
  }
  if (IsHiddenFile(file_name, folder, root_folder)) return Status::Error("hidden");
  file->folder_ = std::string(folder);
  file->root_folder_ = std::string(root_folder);
  file->full_path_ = JoinPath(folder, file_name);

  // One look into the file serves identification, tags, metadata and the
  // thumbnail.
  MediaFacts facts;
  Status read = ReadMediaFacts(file->full_path_, true, &facts);
  if (!read) {
    LibraryDiagnostic("[CDBManager::GetMetadata] Fail to GetMetadata !!!");
    return read;
  }
  if (facts.size == 0) return Status::Error("empty");
  MediaFormat full;
  // The full identification runs for every file, and its failure ends the import for both views.
  Status identified = IdentifyFull(facts, file->name_.ext, &full);
  if (!identified) return identified;
  // The flat views' answers for the files they take in; a file only the
  // full views take in is typed by its contents in both places.
  MediaFormat flat = full;
  // For a flat extension, name_.kind stays the extension's kind and protocolInfo takes the table's
  // answers. For a full-only extension, kind is replaced by the contents' kind and protocolInfo
  // uses the full MIME type and profile.
  if (FlatMediaKind(file->name_.ext) != nullptr) {
    identified = IdentifyFlat(facts, file->name_.ext, &flat);
    if (!identified) return identified;
  } else {
    file->name_.kind = full.kind;
  }
  // Reads metadata with name_.kind, which for flat files may differ from full.kind.
  read = MetadataFromFacts(facts, file->name_.kind, &file->object_, &file->resource_);
  if (!read) {
    LibraryDiagnostic("[CDBManager::GetMetadata] Fail to GetMetadata !!!");
    return read;
  }
  file->size_ = std::to_string(facts.size);
  file->protocol_info_ = BuildProtocolInfo(flat.mime, flat.profile, flat.media_class);
  const bool album_art = full.kind == "image" && IsAlbumArtName(file_name);
  file->facts_ = FactsRow(facts, full, album_art);

  // A track without a picture of its own shows its folder's.
  if (full.kind == "audio" && facts.thumbnail_jpeg.empty()) {
    PreparedFile::SideFile art;
    const std::string art_path = FindAlbumArt(file->folder_);
    // Album art is added only when folder art is found, may be shared and AlbumArtFor succeeds;
    // any failure just leaves the track without it.
    if (!art_path.empty() && shared(art_path) && AlbumArtFor(art_path, &art)) {
      file->side_files_.push_back(std::move(art));
    }
  }
  if (full.kind == "video") {
    // Subtitles are numbered from 1 in the order FindSubtitles returns them, counting only shared
    // ones, so the suffixes run "_1.srt", "_2.vtt" and so on without gaps.
    int n = 0;
    std::vector<std::string> too_large;
    for (const SubtitleFile& subtitle :
         FindSubtitles(file->folder_, file->name_.title, &too_large)) {
      if (!shared(subtitle.path)) continue;
      PreparedFile::SideFile side;
      side.role = "subtitle";
      side.real_path = subtitle.path;
      side.virtual_suffix = "_" + std::to_string(++n) + subtitle.name.ext;
      side.mime = SubtitleMimeType(subtitle.name.ext);
      side.language = subtitle.name.language;
      file->side_files_.push_back(std::move(side));
    }
    for (const std::string& path : too_large) {
      LibraryDiagnostic("[CDBManager::AddFile] subtitle larger than %lld bytes left out: %s",
                        kMaxSubtitleBytes, path.c_str());
    }
  }

  // The preview is stored before the ObjectID is known, under a name of its
  // own, so that slow writing never holds up other adds and removals.
  if (facts.thumbnail_jpeg.empty()) {
    LibraryDiagnostic("generate thumbnail fail!!");
    return Status::Ok();
  }
  // A failed write leaves a partial file, which is unlinked so no resource can name it.
  std::string temporary = TemporaryPath();
  if (WriteWholeFile(temporary, facts.thumbnail_jpeg)) {
    file->temporary_thumbnail_ = std::move(temporary);
    file->thumbnail_width_ = facts.thumbnail_width;
    file->thumbnail_height_ = facts.thumbnail_height;
  } else {
    // No resource may name a thumbnail file that is not there.
    ::unlink(temporary.c_str());
  }
  return Status::Ok();
}

// The cache name hashes the art path, size and modification time with NUL separators, so changed
// or replaced art gets a new file while unchanged art is made once and reused. A cached file
// counts only if it probes with a positive width. After writing, the file is opened again, so
// width, height and size come from the stored JPEG rather than the bitmap.
bool MediaImporter::AlbumArtFor(const std::string& art_path, PreparedFile::SideFile* art) {
  struct stat st;
  if (::stat(art_path.c_str(), &st) != 0) return false;
  // One picture per folder picture and version of it, shared by the tracks.
  const std::string path = data_folder_ + "/art-" +
                           HashName(art_path + '\0' + std::to_string(st.st_size) + '\0' +
                                    std::to_string(static_cast<long long>(st.st_mtime))) +
                           ".jpg";
  std::unique_ptr<MediaProbe> made = MediaProbe::Open(path);
  if (!made || made->facts().width <= 0) {
    RgbBitmap bitmap;
    std::string jpeg;
    if (!ExtractThumbnail(art_path, kAlbumArtSize, kAlbumArtSize, &bitmap) ||
        !EncodeJpeg(bitmap, kThumbnailQuality, &jpeg)) {
      return false;
    }
    // Tracks of the folder read at the same time make it side by side; the
    // last rename wins, and every one is whole.
    const std::string temporary = TemporaryPath();
    // The rename replaces the path in one step, so readers see either the old file or the whole
    // new one; the temporary is unlinked if the write or the rename fails.
    if (!WriteWholeFile(temporary, jpeg) || ::rename(temporary.c_str(), path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
    made = MediaProbe::Open(path);
    if (!made) return false;
  }
  art->role = "albumart";
  art->real_path = path;
  art->virtual_suffix = "_AA.jpg";
  art->mime = "image/jpeg";
  art->width = made->facts().width;
  art->height = made->facts().height;
  art->size = made->facts().size;
  return true;
}
// Must follow a successful Prepare, and takes the temporary thumbnail away from file. The parent
// is "2" for video, "1" for audio and "3" for anything else. Virtual paths are "/<id>/<id>" plus a
// suffix: with ObjectID 42 and ".mp3", the main resource is "/42/42.mp3", album art
// "/42/42_AA.jpg", the first subtitle "/42/42_1.srt" and the thumbnail "/42/42_TN.jpg".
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
  rows->facts = file->facts_;
  for (const PreparedFile::SideFile& side : file->side_files_) {
    std::vector<std::string> row(kItemFilesColumnCount);
    row[kItemFilesRole] = side.role;
    row[kItemFilesRealPath] = side.real_path;
    row[kItemFilesVirtualPath] = "/" + id + "/" + id + side.virtual_suffix;
    row[kItemFilesMimeType] = side.mime;
    row[kItemFilesLanguage] = side.language;
    row[kItemFilesWidth] = Number(side.width);
    row[kItemFilesHeight] = Number(side.height);
    row[kItemFilesSize] = Number(side.size);
    rows->item_files.push_back(std::move(row));
  }

  if (file->temporary_thumbnail_.empty()) return;
  std::string temporary = std::move(file->temporary_thumbnail_);
  // Cleared after the move so the destructor can never unlink the renamed file, nor act again on a
  // temporary unlinked below.
  file->temporary_thumbnail_.clear();
  const std::string thumbnail = ThumbnailPath(object_id, file->name_.title);
  // If the rename fails, the item gets no thumbnail resource, no file row and no thumbnail size.
  if (::rename(temporary.c_str(), thumbnail.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  rows->files.push_back(thumbnail);
  // Thumbnail sizes go only into a facts row that exists.
  if (!rows->facts.empty()) {
    rows->facts[kItemFactsThumbnailWidth] = Number(file->thumbnail_width_);
    rows->facts[kItemFactsThumbnailHeight] = Number(file->thumbnail_height_);
  }
  // The resource gives kThumbnailSize as both width and height, while the facts row above holds
  // the measured size; its protocolInfo is that of ".jpg".
  const std::string size = std::to_string(kThumbnailSize);
  rows->resources.push_back(ItemRows::Resource{thumbnail, "/" + id + "/" + id + "_TN.jpg",
                                               BuildProtocolInfo(".jpg"), FileSizeText(thumbnail),
                                               "", size, size, ".jpg"});
}

// For ObjectID 42, the prefix "42_" and suffix "_TN.jpg" leave 255 − 3 − 7 = 245 bytes for the
// title, cut on a character boundary.
std::string MediaImporter::ThumbnailPath(int object_id, std::string_view title) const {
  std::string prefix = std::to_string(object_id) + "_";
  const std::string suffix = "_TN.jpg";
  // A long title would make a file name the file system refuses.
  size_t room = kMaxFileNameBytes - prefix.size() - suffix.size();
  return data_folder_ + "/" + prefix + std::string(Utf8Prefix(title, room)) + suffix;
}

// Leading digits, "_", then an ending of "_TN.jpg"; an empty object_id accepts any id. The length
// check keeps the suffix clear of the "_" after the digits: "42_TN.jpg" is 9 bytes, under 2 + 1 +
// 7 = 10, so it fails, while "42__TN.jpg" with an empty title passes.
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

// Temporaries are judged by whether their process still runs; named thumbnails by whether their
// bare file name is in named_thumbnails.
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
    // "." and ".." fail the name test. lstat keeps symlinks and directories with thumbnail-shaped
    // names out of the unlink.
    if (!IsThumbnailName(name, "") || named_thumbnails.count(std::string(name)) != 0) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

// A resource's file is deleted only when three things agree. Its virtual path must be the
// thumbnail path of its own ObjectID. Its real path must lie directly in the data folder, not in a
// subfolder or a folder that merely shares the prefix. Its file name must have that id's thumbnail
// form.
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
