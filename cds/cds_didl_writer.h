// DIDL-Lite writer: turns one media object into the text of its container or
// item element, ready to be placed inside the SOAP Result argument of a Browse
// or Search answer. The DIDL-Lite document travels as the text content of an
// XML element, so its markup is written already escaped ("&lt;", "&quot;")
// and every text value is escaped twice ("&" becomes "&amp;amp;"). A text
// value is always sent as well-formed UTF-8 without the characters XML 1.0
// forbids (ToXmlText), whatever the object holds.
//
// A filter (parsed from the Filter argument) selects the optional properties.
// The same property set, turned back into text, is the capability list of
// GetSearchCapabilities and GetSortCapabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/cds_media_object.h"

// One bit per optional property.
using CdsFilter = uint32_t;

enum : CdsFilter {
  kCdsFilterCreator = 1u << 0,
  kCdsFilterDate = 1u << 1,
  kCdsFilterChildCount = 1u << 2,
  kCdsFilterSearchable = 1u << 3,
  kCdsFilterDlnaManaged = 1u << 4,
  kCdsFilterCreateClass = 1u << 5,
  kCdsFilterSearchClass = 1u << 6,
  kCdsFilterAlbum = 1u << 7,
  kCdsFilterGenre = 1u << 8,
  kCdsFilterRes = 1u << 9,
  kCdsFilterResBitrate = 1u << 10,
  kCdsFilterResBitsPerSample = 1u << 11,
  kCdsFilterResColorDepth = 1u << 12,
  kCdsFilterResDuration = 1u << 13,
  kCdsFilterResNrAudioChannels = 1u << 14,
  kCdsFilterResProtection = 1u << 15,
  kCdsFilterResResolution = 1u << 16,
  kCdsFilterResSampleFrequency = 1u << 17,
  kCdsFilterResSize = 1u << 18,
  kCdsFilterResImportUri = 1u << 19,
  kCdsFilterResIfoFileUri = 1u << 20,
  kCdsFilterResImportIfoFileUri = 1u << 21,
  kCdsFilterResResumeUpload = 1u << 22,
  kCdsFilterResUploadedSize = 1u << 23,
  kCdsFilterResTrackTotal = 1u << 24,
  kCdsFilterChannelName = 1u << 25,
  kCdsFilterChannelNr = 1u << 26,
  kCdsFilterTakeOut = 1u << 27,
  kCdsFilterAll = (1u << 28) - 1,
  // The properties that need the dlna namespace in the document header.
  kCdsFilterDlnaProperties = kCdsFilterDlnaManaged | kCdsFilterResIfoFileUri |
                             kCdsFilterResResumeUpload | kCdsFilterResUploadedSize |
                             kCdsFilterResTrackTotal | kCdsFilterTakeOut,
};

// Escaped document header without and with the dlna namespace, and footer.
// The full views' header declares the dlna and the sec namespace
// (upnp:albumArtURI's dlna:profileID, sec:CaptionInfoEx) whatever the filter.
extern const std::string_view kCdsDidlHeader;
extern const std::string_view kCdsDidlHeaderDlna;
extern const std::string_view kCdsDidlHeaderFull;
extern const std::string_view kCdsDidlFooter;

// Reasons for an object that cannot be written.
enum {
  kCdsDidlNoClass = -1,          // class 0
  kCdsDidlBadMajorClass = -2,    // major class not container or item
  kCdsDidlBadClass = -3,         // class level above 12
  kCdsDidlBadSubClass = -4,      // sub class above 12
  kCdsDidlBadFurtherLevel = -5,  // any of bits 0-5 set
  kCdsDidlNoMemory = -6,
};

// The properties named by a Filter text ("*" selects every one). An absent
// or empty text gives the empty set.
CdsFilter CdsFilter_Parse(const char* filter);

// True when the filter selects a property of the dlna namespace.
inline bool CdsFilter_HasDlna(CdsFilter filter) { return (filter & kCdsFilterDlnaProperties) != 0; }

// The escaped element of one object. The elements of the full views
// (upnp:originalTrackNumber, upnp:albumArtURI, sec:CaptionInfoEx, a dc:date
// text) are written whenever the object has them, as the artist and album of
// an audio item are. On success *reason is the text length
// (at least 1); otherwise no text is returned and *reason is one of the
// negative reasons above.
std::optional<std::string> CdsToDidl_GetmediaObjectDidlEscaped(const CdsMediaObject* object,
                                                               CdsFilter filter, int* reason);

// The comma-separated property names of a capability set; empty for none.
std::string CdsCapabilities_ToText(CdsFilter properties);
