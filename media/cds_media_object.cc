/*
 * Turns the numeric parts of a CdsMediaClass into UPnP class text through three name tables, and
 * allocates and frees media objects. Entry 0 of each table is null, meaning that part is absent.
 */
#include "media/cds_media_object.h"

namespace {

const char* const kMajorNames[] = {nullptr, "object.container", "object.item"};

const char* const kClassNames[] = {
    nullptr,         "album",         "genre",         "person",    "playlistContainer",
    "storageFolder", "storageSystem", "storageVolume", "audioItem", "imageItem",
    "playlistItem",  "textItem",      "videoItem"};

const char* const kSubClassNames[] = {
    nullptr,       "musicAlbum",     "photoAlbum",     "movieGenre", "musicGenre",
    "musicArtist", "audioBook",      "audioBroadcast", "musicTrack", "photo",
    "movie",       "musicVideoClip", "videoBroadcast"};

// An index past the table gives null instead of reading beyond it.
template <size_t N>
const char* NameAt(const char* const (&table)[N], unsigned index) {
  return index < N ? table[index] : nullptr;
}

}  // namespace

const char* CdsMediaClass_MajorName(unsigned major) { return NameAt(kMajorNames, major); }
const char* CdsMediaClass_ClassName(unsigned cls) { return NameAt(kClassNames, cls); }
const char* CdsMediaClass_SubClassName(unsigned sub) { return NameAt(kSubClassNames, sub); }

int CdsMediaClass_Validate(CdsMediaClass c) {
  // Each negative code names the bad part. The major table has 3 entries and the class and
  // subclass tables 13 each, so major 3 or a part of 13 or more has no name.
  if (CdsMediaClass_Major(c) == 3) return -2;
  if (CdsMediaClass_Class(c) >= 13) return -3;
  if (CdsMediaClass_SubClass(c) >= 13) return -4;
  return 0;
}

std::string CdsMediaClass_ToText(CdsMediaClass c) {
  const char* major = CdsMediaClass_MajorName(CdsMediaClass_Major(c));
  // A major of 0, an out-of-range major or an invalid class gives empty text. A null class or
  // subclass just leaves its part out: major 2, class 8 and subclass 8 give
  // "object.item.audioItem.musicTrack".
  if (major == nullptr || CdsMediaClass_Validate(c) != 0) return {};
  std::string text = major;
  if (const char* cls = CdsMediaClass_ClassName(CdsMediaClass_Class(c))) {
    text += '.';
    text += cls;
  }
  if (const char* sub = CdsMediaClass_SubClassName(CdsMediaClass_SubClass(c))) {
    text += '.';
    text += sub;
  }
  return text;
}

// An object from this function is freed with CdsMediaObject_Release, which uses delete.
CdsMediaObject* CdsMediaObject_New() { return new CdsMediaObject(); }

CdsMediaResource CdsMediaResource_New() { return CdsMediaResource(); }

// The resource is taken by value and moved into the object's list.
void CdsMediaObject_AppendResource(CdsMediaObject* object, CdsMediaResource resource) {
  object->resources.push_back(std::move(resource));
}

void CdsMediaObject_Release(CdsMediaObject* object) { delete object; }
