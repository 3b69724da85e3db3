// Files that belong to a media file beside it in its folder: the album art
// picture of a folder of music (cover.jpg, folder.jpg, front.jpg,
// album.jpg, AlbumArt*.jpg, any letter case, .jpeg and .png too) and the
// subtitles of a video ("Movie.srt", "Movie.en.srt", "Movie.eng.srt"; SubRip,
// ASS/SSA, WebVTT, SAMI). Only names are looked at; what such a file holds
// is read by whoever serves or decodes it.
//
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True for a name that makes a picture a folder's album art.
bool IsAlbumArtName(std::string_view file_name);

// The full path of the folder's album art picture, the first by the order
// above (a name the order does not tell apart: the smallest in byte order);
// empty when there is none.
std::string FindAlbumArt(const std::string& folder);

struct SubtitleName {
  std::string base;      // the video's name without its extension: "Movie"
  std::string language;  // "en", "eng"; empty when the name gives none
  std::string ext;       // lower case with its ".": ".srt"
};

// Takes a subtitle file's name apart; false for a name that is no
// subtitle's (wrong extension, hidden, nothing before the extension).
bool ParseSubtitleName(std::string_view file_name, SubtitleName* name);

struct SubtitleFile {
  std::string path;
  SubtitleName name;
};

// The subtitles beside the video whose name without extension is
// video_base, in name order. Files larger than kMaxSubtitleBytes are left
// out (no subtitle is that large), their paths put in *too_large when given.
std::vector<SubtitleFile> FindSubtitles(const std::string& folder, std::string_view video_base,
                                        std::vector<std::string>* too_large = nullptr);

// True when the subtitle file at path is empty or larger than
// kMaxSubtitleBytes (or no regular file at all).
bool IsUnfitSubtitle(const std::string& path);

inline constexpr long long kMaxSubtitleBytes = 16ll << 20;
