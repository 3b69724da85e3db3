/*
 * Finds the files that belong beside a media file in its folder, going by their names alone: it
 * picks a folder's album art picture and lists a video's subtitles. Both searches read the folder
 * once through ForEachName and test each name cheaply first. Only a candidate that passes is
 * checked with stat, and one that is not a non-empty regular file is skipped. Album art is ranked
 * by its stem's index in kArtStems, with ties going to the smaller name. Subtitle names are split
 * by ParseSubtitleName and the results are sorted by path.
 */
#include "library/side_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "library/media_formats.h"

namespace {

// Lowers ASCII letters only; bytes of multi-byte UTF-8 characters stay as they are, so name
// matching ignores case for ASCII alone.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Album art names by their priority: the stem (lower case) and whether any
// text may follow it ("AlbumArtSmall", "AlbumArt_{GUID}_Large").
struct ArtStem {
  const char* stem;
  bool prefix;
};
// The array order is the priority, so index 0 ("cover") beats all others. Only "albumart" accepts
// trailing text: "albumartsmall.jpg" ranks 4, while "covers.jpg" ranks nowhere.
constexpr ArtStem kArtStems[] = {
    {"cover", false}, {"folder", false}, {"front", false}, {"album", false}, {"albumart", true},
};

// The priority of an album art name (index into kArtStems); -1 for others.
int ArtRank(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  // dot == 0 rejects a name that is only an extension, such as ".jpg".
  if (dot == std::string_view::npos || dot == 0) return -1;
  const std::string ext = Lower(file_name.substr(dot));
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png") return -1;
  const std::string stem = Lower(file_name.substr(0, dot));
  for (size_t i = 0; i < std::size(kArtStems); ++i) {
    const std::string_view candidate = kArtStems[i].stem;
    // The stem has already been lowered, so "AlbumArt_{X}_Large.JPG" gives "albumart_{x}_large",
    // which matches the prefix entry.
    if (stem == candidate ||
        (kArtStems[i].prefix && stem.compare(0, candidate.size(), candidate) == 0)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Calls visit(name) for every entry of the folder but "." and "..".
template <typename Visit>
void ForEachName(const std::string& folder, Visit visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // readdir returns entries in no fixed order, so each caller picks or sorts among them itself to
  // get a stable result.
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") visit(name);
  }
  ::closedir(dir);
}

bool IsRegularFile(const std::string& path, long long* size) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as one, with the target's
  // size; *size is written only on success.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<long long>(st.st_size);
  return true;
}

bool IsLanguageCode(std::string_view text) {
  // Accepts 2 to 8 ASCII letters, hyphens or underscores, such as "en", "pt-BR" or "zh_Hant"; any
  // digit makes it false, so "720p" is no language.
  if (text.size() < 2 || text.size() > 8) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

bool IsAlbumArtName(std::string_view file_name) { return ArtRank(file_name) >= 0; }

std::string FindAlbumArt(const std::string& folder) {
  int best_rank = -1;
  std::string best;
  ForEachName(folder, [&](std::string_view name) {
    const int rank = ArtRank(name);
    // A smaller rank is better: skip names that are not album art and any rank worse than the best
    // so far.
    if (rank < 0 || (best_rank >= 0 && rank > best_rank)) return;
    // Among equal ranks the byte-wise smallest name is kept, so the result does not depend on
    // readdir order; the stat below is reached only by a possible winner.
    if (rank == best_rank && name >= best) return;
    long long size = 0;
    // A directory named "cover.jpg", or an empty picture, is passed over, which lets a
    // worse-ranked picture win.
    if (!IsRegularFile(folder + "/" + std::string(name), &size) || size == 0) return;
    best_rank = rank;
    best = std::string(name);
  });
  return best.empty() ? std::string() : folder + "/" + best;
}

bool ParseSubtitleName(std::string_view file_name, SubtitleName* name) {
  const size_t dot = file_name.rfind('.');
  // file_name[0] == '.' rejects hidden files such as ".Movie.srt", which also covers a dot at
  // index 0.
  if (dot == std::string_view::npos || dot == 0 || file_name[0] == '.') return false;
  const std::string ext = Lower(file_name.substr(dot));
  // The extension is lowered first, so ".SRT" counts; SubtitleMimeType decides which extensions
  // are subtitles, and a null result means none.
  if (SubtitleMimeType(ext) == nullptr) return false;
  std::string_view stem = file_name.substr(0, dot);
  name->ext = ext;
  name->language.clear();
  // Only the last dotted part of the stem is tried as a language. "Movie.2019.en.srt" gives base
  // "Movie.2019" and language "en". In "Movie.2019.srt" the part "2019" has digits, so the whole
  // stem is the base.
  const size_t language_dot = stem.rfind('.');
  if (language_dot != std::string_view::npos && language_dot > 0 &&
      IsLanguageCode(stem.substr(language_dot + 1))) {
    name->language = std::string(stem.substr(language_dot + 1));
    name->base = std::string(stem.substr(0, language_dot));
  } else {
    name->base = std::string(stem);
  }
  return true;
}

bool IsUnfitSubtitle(const std::string& path) {
  long long size = 0;
  // A path that does not exist or cannot be stat'ed counts as unfit too.
  return !IsRegularFile(path, &size) || size == 0 || size > kMaxSubtitleBytes;
}

std::vector<SubtitleFile> FindSubtitles(const std::string& folder, std::string_view video_base,
                                        std::vector<std::string>* too_large) {
  std::vector<SubtitleFile> found;
  ForEachName(folder, [&](std::string_view entry) {
    // Cheap tests first: most names of a folder do not start with the base.
    if (entry.size() <= video_base.size() || entry.compare(0, video_base.size(), video_base) != 0) {
      return;
    }
    SubtitleFile file;
    if (!ParseSubtitleName(entry, &file.name)) return;
    // "Movie.en.srt" is Movie's in English, and "Movie.en" itself may be a
    // video whose subtitle "Movie.en.srt" is: both take it.
    const bool whole = file.name.language.empty() ? file.name.base == video_base
                                                  : file.name.base == video_base ||
                                                        file.name.base + "." +
                                                                file.name.language ==
                                                            video_base;
    if (!whole) return;
    // The match came from base + "." + language, so the language text is part of the video's own
    // name. For video_base "Movie.en", the file "Movie.en.srt" parses as base "Movie" and language
    // "en", and is rewritten to base "Movie.en" with no language.
    if (file.name.base != video_base) {
      file.name.base = std::string(video_base);
      file.name.language.clear();
    }
    file.path = folder + "/" + std::string(entry);
    long long size = 0;
    if (!IsRegularFile(file.path, &size) || size == 0) return;
    // Oversized files are reported to the caller; empty ones are dropped without a report.
    if (size > kMaxSubtitleBytes) {
      if (too_large != nullptr) too_large->push_back(file.path);
      return;
    }
    found.push_back(std::move(file));
  });
  // All paths share the folder, so this is name order: "Movie.en.srt" comes before "Movie.srt"
  // because 'e' < 's'.
  std::sort(found.begin(), found.end(),
            [](const SubtitleFile& a, const SubtitleFile& b) { return a.path < b.path; });
  return found;
}
