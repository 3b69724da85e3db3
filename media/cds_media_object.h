// Media objects: one content-directory container or item held in memory while
// an answer is written, its resources (one res element each), and the packed
// 16-bit media class code that both the content directory and the media
// library use.
//
// The media model sits below both the content directory and the media
// library and includes nothing of either.
//
// Ownership: whoever calls CdsMediaObject_New owns the object and frees it
// with CdsMediaObject_Release (a CdsMediaObjectPtr does that by itself). An
// object owns its texts, its class lists and its resources. A text that is
// absent (std::nullopt) is not written; an empty text is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Packed class code; the low 16 bits are used:
//   bits 14-15 major class, 10-13 class, 6-9 sub class, 0-5 always 0.
using CdsMediaClass = uint32_t;

// Codes the system uses, with their class texts.
inline constexpr CdsMediaClass kCdsClassContainer = 0x4000;          // object.container
inline constexpr CdsMediaClass kCdsClassStorageFolder = 0x5400;      // ~.container.storageFolder
inline constexpr CdsMediaClass kCdsClassPlaylistContainer = 0x5000;  // ~.container.playlistContainer
inline constexpr CdsMediaClass kCdsClassItem = 0x8000;               // object.item
inline constexpr CdsMediaClass kCdsClassAudioItem = 0xA000;          // object.item.audioItem
inline constexpr CdsMediaClass kCdsClassImageItem = 0xA400;          // object.item.imageItem
inline constexpr CdsMediaClass kCdsClassPlaylistItem = 0xA800;       // object.item.playlistItem
inline constexpr CdsMediaClass kCdsClassVideoItem = 0xB000;          // object.item.videoItem

inline constexpr unsigned CdsMediaClass_Major(CdsMediaClass c) { return (c >> 14) & 0x3; }
inline constexpr unsigned CdsMediaClass_Class(CdsMediaClass c) { return (c >> 10) & 0xF; }
inline constexpr unsigned CdsMediaClass_SubClass(CdsMediaClass c) { return (c >> 6) & 0xF; }
inline constexpr bool CdsMediaClass_IsContainer(CdsMediaClass c) { return (c & 0x4000) != 0; }

// 0 when every level of the code names something; -2 for an invalid major
// class (3), -3 for an invalid class (13-15), -4 for an invalid sub class
// (13-15). The first invalid level decides.
int CdsMediaClass_Validate(CdsMediaClass c);

// The upnp:class text: major name, then ".class" and ".subclass" for the
// levels that are not 0. Empty when the code is invalid or has no major
// class.
std::string CdsMediaClass_ToText(CdsMediaClass c);

// Name tables of the three levels; nullptr for 0 and for invalid values.
const char* CdsMediaClass_MajorName(unsigned major);
const char* CdsMediaClass_ClassName(unsigned cls);
const char* CdsMediaClass_SubClassName(unsigned sub);

// Fields are named after the DIDL-Lite elements and attributes they write.

// One res element. Integer properties hold -1 for "unknown, not written",
// except resume_upload, which starts at 0 and is written only when 0 or 1.
struct CdsMediaResource {
  std::optional<std::string> url;
  std::optional<std::string> protocol_info;
  std::optional<std::string> import_uri;
  std::optional<std::string> ifo_file_uri;
  std::optional<std::string> import_ifo_file_uri;
  int resolution_x = -1;
  int resolution_y = -1;
  int duration = -1;  // seconds
  int bitrate = -1;   // bits per second
  int color_depth = -1;
  int64_t size = -1;  // bytes
  int bits_per_sample = -1;
  int sample_frequency = -1;  // Hz
  int nr_audio_channels = -1;
  std::optional<std::string> protection;
  int track_total = -1;
  int resume_upload = 0;
  int uploaded_size = -1;
};

// One upnp:createClass or upnp:searchClass entry of a container.
struct CdsClassEntry {
  bool include_derived = false;
  CdsMediaClass media_class = 0;
};

// One sec:CaptionInfoEx element of a video: a subtitle file's URL and its
// format ("srt", "ass", "vtt", "smi").
struct CdsCaption {
  std::string url;
  std::string type;
};

// One container or item.
struct CdsMediaObject {
  std::optional<std::string> id;
  std::optional<std::string> parent_id;
  std::optional<std::string> title;
  std::optional<std::string> creator;
  std::optional<std::string> genre;
  std::optional<std::string> album;
  std::optional<std::string> artist;
  std::optional<std::string> actor;
  std::optional<std::string> author;
  CdsMediaClass media_class = 0;  // bit 14 set: container
  uint8_t flags = 0;              // bit 0 restricted, bit 1 searchable
  uint32_t dlna_managed = 0;      // 0: absent
  std::vector<std::string> take_out;
  int child_count = 0;                // containers
  std::optional<std::string> ref_id;  // items
  int tuner = 0;
  std::vector<CdsClassEntry> create_classes;
  std::vector<CdsClassEntry> search_classes;
  int64_t date = 0;                     // seconds since 1970 UTC; 0 or less: unknown
  std::vector<std::string> genre_list;  // videoItem upnp:genre values
  // Sub class musicAlbum: its upnp:genre values; photo: its upnp:album values.
  std::vector<std::string> sub_class_list;
  std::optional<std::string> channel_name;  // audio/videoBroadcast
  int channel_nr = 0;                       // audio/videoBroadcast
  std::vector<CdsMediaResource> resources;  // in the order appended
  std::string real_path;                    // file behind an item; never written out
  // Items of the full views only; absent, empty or -1: not written.
  std::optional<std::string> date_text;  // dc:date as given, instead of `date`
  int original_track_number = -1;        // upnp:originalTrackNumber
  std::optional<std::string> album_art_uri;      // upnp:albumArtURI
  std::optional<std::string> album_art_profile;  // its dlna:profileID
  std::vector<CdsCaption> captions;              // sec:CaptionInfoEx, after the res elements
};

// A zeroed object, owned by the caller.
CdsMediaObject* CdsMediaObject_New();

// A resource with every text absent, resume_upload 0 and every other integer
// property -1.
CdsMediaResource CdsMediaResource_New();

// Appends the resource at the end of the object's resource list.
void CdsMediaObject_AppendResource(CdsMediaObject* object, CdsMediaResource resource);

// Frees the object with its resources. nullptr is ignored.
void CdsMediaObject_Release(CdsMediaObject* object);

// Owns an object and releases it when it goes out of scope.
struct CdsMediaObjectReleaser {
  void operator()(CdsMediaObject* object) const { CdsMediaObject_Release(object); }
};
using CdsMediaObjectPtr = std::unique_ptr<CdsMediaObject, CdsMediaObjectReleaser>;
