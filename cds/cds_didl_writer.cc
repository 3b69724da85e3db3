/*
 * Turns a media object into one DIDL-Lite element as text meant to sit inside an XML body that is
 * itself escaped, and parses and prints the property filter that decides which optional parts are
 * written. CdsFilter_Parse turns a Filter string into bits. CdsToDidl_GetmediaObjectDidlEscaped
 * checks the object's class codes, reserves the size BoundLength estimates, and lets WriteObject
 * append the element, with AppendResource for each res and the escaping helpers for every library
 * text. The header and footer constants open and close the document around the elements, and
 * CdsCapabilities_ToText prints a filter's bits back as comma-separated names.
 */
#include "cds/cds_didl_writer.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "runtime/utf16.h"

// The three headers differ only in the namespaces they declare: dc, upnp and the default; those
// plus dlna; those plus dlna and sec. Elements below use dlna: (dlnaManaged, containerType,
// takeOut, profileID, several res attributes) and sec: (CaptionInfoEx) prefixes, so the chosen
// header has to declare every prefix its objects use.
const std::string_view kCdsDidlHeader =
    "&lt;DIDL-Lite xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
    "xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;&gt;";
const std::string_view kCdsDidlHeaderDlna =
    "&lt;DIDL-Lite xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
    "xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
    "xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;&gt;";
const std::string_view kCdsDidlHeaderFull =
    "&lt;DIDL-Lite xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
    "xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
    "xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot; "
    "xmlns:sec=&quot;http://www.sec.co.kr/&quot;&gt;";
// Starts with CRLF like each element, so the closing tag follows the last object on its own line.
const std::string_view kCdsDidlFooter = "\r\n&lt;/DIDL-Lite&gt;";

namespace {

// One Filter name and the property bits it turns on; a name whose bits are 0 is recognised but
// turns nothing on.
struct FilterToken {
  const char* text;
  CdsFilter properties;
};

// Tokens by their first letter, in the order they are tried: the first one
// that prefixes the text wins, so the bare "res" must come last.
const FilterToken kAtTokens[] = {
    {"@childCount", kCdsFilterChildCount},
    {"@searchable", kCdsFilterSearchable},
    {"@dlna:dlnaManaged", kCdsFilterDlnaManaged},
};
// ALLIP is matched only so that it maps to no property.
const FilterToken kATokens[] = {{"ALLIP", 0}};
const FilterToken kCTokens[] = {
    {"container@childCount", kCdsFilterChildCount},
    {"container@searchable", kCdsFilterSearchable},
};
const FilterToken kDTokens[] = {
    {"dc:creator", kCdsFilterCreator},
    {"dc:date", kCdsFilterDate},
};
// The longer res@ names come before the bare res, and each sets the Res bit along with its own,
// because without Res no res element is written at all.
const FilterToken kRTokens[] = {
    {"res@bitrate", kCdsFilterRes | kCdsFilterResBitrate},
    {"res@bitsPerSample", kCdsFilterRes | kCdsFilterResBitsPerSample},
    {"res@colorDepth", kCdsFilterRes | kCdsFilterResColorDepth},
    {"res@duration", kCdsFilterRes | kCdsFilterResDuration},
    {"res@nrAudioChannels", kCdsFilterRes | kCdsFilterResNrAudioChannels},
    {"res@protection", kCdsFilterRes | kCdsFilterResProtection},
    {"res@resolution", kCdsFilterRes | kCdsFilterResResolution},
    {"res@sampleFrequency", kCdsFilterRes | kCdsFilterResSampleFrequency},
    {"res@size", kCdsFilterRes | kCdsFilterResSize},
    {"res@importUri", kCdsFilterRes | kCdsFilterResImportUri},
    {"res@dlna:ifoFileURI", kCdsFilterRes | kCdsFilterResIfoFileUri},
    {"res@importIfoFileUri", kCdsFilterRes | kCdsFilterResImportIfoFileUri},
    {"res@dlna:resumeUpload", kCdsFilterRes | kCdsFilterResResumeUpload},
    {"res@dlna:uploadedSize", kCdsFilterRes | kCdsFilterResUploadedSize},
    {"res@dlna:trackTotal", kCdsFilterRes | kCdsFilterResTrackTotal},
    {"res", kCdsFilterRes},
};
const FilterToken kUTokens[] = {
    {"upnp:album", kCdsFilterAlbum},
    {"upnp:genre", kCdsFilterGenre},
    {"upnp:createClass", kCdsFilterCreateClass},
    {"upnp:searchClass", kCdsFilterSearchClass},
};

// Returns the bits of the first token that prefixes text, compared case-insensitively, or 0 when
// none does. The strnlen test rejects a text shorter than the token before comparing. Because only
// a prefix is compared, "res@sizeX" matches "res@size" and "resX" matches "res".
template <size_t N>
CdsFilter MatchToken(const FilterToken (&tokens)[N], const char* text) {
  for (const FilterToken& token : tokens) {
    size_t length = strlen(token.text);
    if (strnlen(text, length) == length && strncasecmp(text, token.text, length) == 0) {
      return token.properties;
    }
  }
  return 0;
}

// Picks the table by the name's lowered first letter; a letter without a table, or a name matching
// no entry of its table such as "dc:title", gives 0 and adds nothing.
CdsFilter MatchAt(char lower, const char* text) {
  switch (lower) {
    case '@': return MatchToken(kAtTokens, text);
    case 'a': return MatchToken(kATokens, text);
    case 'c': return MatchToken(kCTokens, text);
    case 'd': return MatchToken(kDTokens, text);
    case 'r': return MatchToken(kRTokens, text);
    case 'u': return MatchToken(kUTokens, text);
    default: return 0;
  }
}

// Texts as they may be sent: whatever the library holds (rows of an older
// build, say), well-formed UTF-8 without the characters XML forbids.
template <typename Write>
void WithXmlText(std::string_view value, Write write) {
  // A value that already qualifies is passed through uncopied; otherwise the converted copy lives
  // only while write runs, so write must not keep the view.
  if (IsXmlText(value)) {
    write(value);
  } else {
    const std::string safe = ToXmlText(value);
    write(std::string_view(safe));
  }
}

// Counts exactly what AppendEscapedXmlText produces: & becomes &amp;amp; (9), quotes &amp;quot;
// and &amp;apos; (10), angle brackets &amp;lt; and &amp;gt; (8), anything else 1. For "a<b" that
// is 1 + 8 + 1 = 10. The two must change together or BoundLength stops bounding the text.
size_t EscapedLengthOfXmlText(std::string_view value) {
  size_t length = 0;
  for (char c : value) {
    switch (c) {
      case '&': length += 9; break;
      case '"':
      case '\'': length += 10; break;
      case '<':
      case '>': length += 8; break;
      default: length += 1; break;
    }
  }
  return length;
}

// Measures the text as it will be sent, after any conversion WithXmlText makes, so the count
// matches what AppendEscaped writes.
size_t EscapedLength(std::string_view value) {
  size_t length = 0;
  WithXmlText(value, [&length](std::string_view safe) { length = EscapedLengthOfXmlText(safe); });
  return length;
}

size_t OptionalEscapedLength(const std::optional<std::string>& value) {
  return value ? EscapedLength(std::string_view(*value)) : 0;
}

// Escapes twice, once as DIDL-Lite text and once more because the DIDL-Lite document itself
// travels escaped: "<" becomes "&amp;lt;" while the surrounding markup uses "&lt;".
void AppendEscapedXmlText(std::string* out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out->append("&amp;amp;"); break;
      case '<': out->append("&amp;lt;"); break;
      case '>': out->append("&amp;gt;"); break;
      case '"': out->append("&amp;quot;"); break;
      case '\'': out->append("&amp;apos;"); break;
      default: out->push_back(c); break;
    }
  }
}

void AppendEscaped(std::string* out, std::string_view value) {
  WithXmlText(value, [out](std::string_view safe) { AppendEscapedXmlText(out, safe); });
}

// snprintf returns the length it wanted, which can exceed the buffer; then only the 63 characters
// it stored are appended, and a result of zero or less appends nothing. Each format used in this
// file fits in 64 characters for any int or int64 value.
void AppendFormat(std::string* out, const char* format, auto... values) {
  char buffer[64];
  int n = snprintf(buffer, sizeof buffer, format, values...);
  if (n > 0) out->append(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

// Optional element around an escaped value.
void AppendElement(std::string* out, std::string_view name, std::string_view value) {
  out->append("\r\n&lt;").append(name).append("&gt;");
  AppendEscaped(out, value);
  out->append("&lt;/").append(name).append("&gt;");
}

// Returns 0 for a class that can be written, else the first failing reason: no class at all, a
// major class other than 1 or 2, a class or subclass above 12, or any of the low six bits set.
int CheckClass(CdsMediaClass c) {
  if (c == 0) return kCdsDidlNoClass;
  unsigned major = CdsMediaClass_Major(c);
  if (major != 1 && major != 2) return kCdsDidlBadMajorClass;
  if (CdsMediaClass_Class(c) > 12) return kCdsDidlBadClass;
  if (CdsMediaClass_SubClass(c) > 12) return kCdsDidlBadSubClass;
  if ((c & 0x3F) != 0) return kCdsDidlBadFurtherLevel;
  return 0;
}

// Stops at the first bad entry and returns its reason; an empty list passes.
int CheckClassList(const std::vector<CdsClassEntry>& entries) {
  for (const CdsClassEntry& entry : entries) {
    // An entry of class 0 has major class 0 and is rejected as such.
    if (entry.media_class == 0) return kCdsDidlBadMajorClass;
    if (int reason = CheckClass(entry.media_class); reason != 0) return reason;
  }
  return 0;
}

// Upper bound of the written length, so that the text costs one allocation.
size_t BoundLength(const CdsMediaObject& o) {
  size_t bound = 1024;  // markup, numbers and the class text
  bound += OptionalEscapedLength(o.id) + OptionalEscapedLength(o.parent_id) + OptionalEscapedLength(o.title) +
           OptionalEscapedLength(o.creator) + OptionalEscapedLength(o.genre) + OptionalEscapedLength(o.album) +
           OptionalEscapedLength(o.artist) + OptionalEscapedLength(o.actor) + OptionalEscapedLength(o.author) +
           OptionalEscapedLength(o.ref_id) + OptionalEscapedLength(o.channel_name) +
           OptionalEscapedLength(o.date_text) + OptionalEscapedLength(o.album_art_uri) +
           OptionalEscapedLength(o.album_art_profile);
  // Each caption adds 128 for its element and attribute markup plus its escaped url and type.
  for (const CdsCaption& caption : o.captions) {
    bound += 128 + EscapedLength(std::string_view(caption.url)) +
             EscapedLength(std::string_view(caption.type));
  }
  // Each createClass or searchClass entry is counted at a flat 160 for its tag, includeDerived
  // attribute and class text.
  bound += (o.create_classes.size() + o.search_classes.size()) * 160;
  for (const std::string& value : o.take_out) bound += value.size() + 48;
  for (const std::string& value : o.genre_list) bound += EscapedLength(std::string_view(value)) + 48;
  for (const std::string& value : o.sub_class_list) bound += EscapedLength(std::string_view(value)) + 48;
  for (const CdsMediaResource& r : o.resources) {
    bound += 512 + OptionalEscapedLength(r.url) + OptionalEscapedLength(r.protocol_info) +
             OptionalEscapedLength(r.import_uri) + OptionalEscapedLength(r.ifo_file_uri) +
             OptionalEscapedLength(r.import_ifo_file_uri) + (r.protection ? r.protection->size() : 0);
  }
  return bound;
}

// Writes one element per entry, with includeDerived as 1 or 0 and the class as
// CdsMediaClass_ToText gives it; entries are expected to have passed CheckClassList.
void AppendClassList(std::string* out, const char* element,
                     const std::vector<CdsClassEntry>& entries) {
  for (const CdsClassEntry& entry : entries) {
    out->append("\r\n&lt;").append(element).append(" includeDerived=&quot;");
    out->append(entry.include_derived ? "1" : "0");
    out->append("&quot;&gt;").append(CdsMediaClass_ToText(entry.media_class));
    out->append("&lt;/").append(element).append("&gt;");
  }
}

// protocolInfo is always written, even empty; each other attribute needs its own filter bit and a
// present value: non-negative numbers, set optionals, resumeUpload only as 0 or 1. Bitrate is
// written divided by 8, so 128000 gives 16000. Duration in seconds becomes H:MM:SS.000, so 3725
// gives 1:02:05.000. The element's text is the URL.
void AppendResource(std::string* out, const CdsMediaResource& r, CdsFilter filter) {
  out->append("\r\n&lt;res protocolInfo=&quot;");
  if (r.protocol_info) AppendEscaped(out, *r.protocol_info);
  out->append("&quot;");
  if ((filter & kCdsFilterResBitrate) && r.bitrate >= 0) {
    AppendFormat(out, " bitrate=&quot;%d&quot;", r.bitrate / 8);
  }
  if ((filter & kCdsFilterResBitsPerSample) && r.bits_per_sample >= 0) {
    AppendFormat(out, " bitsPerSample=&quot;%d&quot;", r.bits_per_sample);
  }
  if ((filter & kCdsFilterResColorDepth) && r.color_depth >= 0) {
    AppendFormat(out, " colorDepth=&quot;%d&quot;", r.color_depth);
  }
  if ((filter & kCdsFilterResDuration) && r.duration >= 0) {
    AppendFormat(out, " duration=&quot;%d:%02d:%02d.000&quot;", r.duration / 3600,
                 r.duration / 60 % 60, r.duration % 60);
  }
  if ((filter & kCdsFilterResNrAudioChannels) && r.nr_audio_channels >= 0) {
    AppendFormat(out, " nrAudioChannels=&quot;%d&quot;", r.nr_audio_channels);
  }
  if ((filter & kCdsFilterResProtection) && r.protection) {
    out->append(" protection=&quot;").append(*r.protection).append("&quot;");
  }
  if ((filter & kCdsFilterResResolution) && r.resolution_x >= 0 && r.resolution_y >= 0) {
    AppendFormat(out, " resolution=&quot;%dx%d&quot;", r.resolution_x, r.resolution_y);
  }
  if ((filter & kCdsFilterResSampleFrequency) && r.sample_frequency >= 0) {
    AppendFormat(out, " sampleFrequency=&quot;%d&quot;", r.sample_frequency);
  }
  if ((filter & kCdsFilterResSize) && r.size >= 0) {
    AppendFormat(out, " size=&quot;%" PRId64 "&quot;", r.size);
  }
  if ((filter & kCdsFilterResImportUri) && r.import_uri) {
    out->append(" importUri=&quot;");
    AppendEscaped(out, *r.import_uri);
    out->append("&quot;");
  }
  if ((filter & kCdsFilterResImportIfoFileUri) && r.import_ifo_file_uri) {
    out->append(" importIfoFileUri=&quot;");
    AppendEscaped(out, *r.import_ifo_file_uri);
    out->append("&quot;");
  }
  if ((filter & kCdsFilterResIfoFileUri) && r.ifo_file_uri) {
    out->append(" dlna:ifoFileURI=&quot;");
    AppendEscaped(out, *r.ifo_file_uri);
    out->append("&quot;");
  }
  if ((filter & kCdsFilterResTrackTotal) && r.track_total >= 0) {
    AppendFormat(out, " dlna:trackTotal=&quot;%d&quot;", r.track_total);
  }
  if ((filter & kCdsFilterResResumeUpload) && (r.resume_upload == 0 || r.resume_upload == 1)) {
    AppendFormat(out, " dlna:resumeUpload=&quot;%d&quot;", r.resume_upload);
  }
  if ((filter & kCdsFilterResUploadedSize) && r.uploaded_size >= 0) {
    AppendFormat(out, " dlna:uploadedSize=&quot;%d&quot;", r.uploaded_size);
  }
  out->append("&gt;");
  if (r.url) AppendEscaped(out, *r.url);
  out->append("&lt;/res&gt;");
}

// Writes a container or item element: its attributes, then dc:title and upnp:class, which always
// appear, then the optional elements in a fixed order, the res elements and the captions. Which
// optional elements appear depends on the filter bits and on the class and subclass read from
// media_class.
void WriteObject(std::string* out, const CdsMediaObject& o, CdsFilter filter) {
  const bool container = CdsMediaClass_IsContainer(o.media_class);
  const unsigned cls = CdsMediaClass_Class(o.media_class);
  const unsigned sub = CdsMediaClass_SubClass(o.media_class);
  constexpr unsigned kAudioItem = 8, kImageItem = 9, kVideoItem = 12;
  constexpr unsigned kMusicAlbum = 1, kAudioBroadcast = 7, kPhoto = 9, kVideoBroadcast = 12;

  out->append(container ? "\r\n&lt;container" : "\r\n&lt;item");
  if (o.id) {
    out->append(" id=&quot;");
    AppendEscaped(out, *o.id);
    out->append("&quot;");
  }
  if (o.parent_id) {
    out->append(" parentID=&quot;");
    AppendEscaped(out, *o.parent_id);
    out->append("&quot;");
  }
  // Bit 0x01 of flags gives restricted and bit 0x02 searchable; restricted is always written,
  // searchable only for a container whose filter asks for it.
  out->append(" restricted=&quot;").append((o.flags & 0x01) ? "1" : "0").append("&quot;");
  if (container) {
    if (filter & kCdsFilterSearchable) {
      out->append(" searchable=&quot;").append((o.flags & 0x02) ? "1" : "0").append("&quot;");
    }
    if (filter & kCdsFilterChildCount) {
      AppendFormat(out, " childCount=&quot;%d&quot;", o.child_count);
    }
  } else if (o.ref_id && !o.ref_id->empty()) {
    out->append(" refID=&quot;");
    AppendEscaped(out, *o.ref_id);
    out->append("&quot;");
  }
  // dlnaManaged is written in hex and left out when 0.
  if ((filter & kCdsFilterDlnaManaged) && o.dlna_managed != 0) {
    AppendFormat(out, " dlna:dlnaManaged=&quot;%x&quot;", o.dlna_managed);
  }
  out->append("&gt;");

  AppendElement(out, "dc:title", o.title ? std::string_view(*o.title) : std::string_view());
  out->append("\r\n&lt;upnp:class&gt;").append(CdsMediaClass_ToText(o.media_class));
  out->append("&lt;/upnp:class&gt;");
  if (container && (filter & kCdsFilterCreateClass)) {
    AppendClassList(out, "upnp:createClass", o.create_classes);
  }
  if (container && (filter & kCdsFilterSearchClass)) {
    AppendClassList(out, "upnp:searchClass", o.search_classes);
  }
  if (container && o.tuner != 0) {
    out->append("\r\n&lt;dlna:containerType&gt;Tuner_1_0&lt;/dlna:containerType&gt;");
  }
  if (filter & kCdsFilterTakeOut) {
    for (const std::string& value : o.take_out) {
      out->append("\r\n&lt;dlna:takeOut&gt;").append(value).append("&lt;/dlna:takeOut&gt;");
    }
  }
  if ((filter & kCdsFilterCreator) && o.creator) AppendElement(out, "dc:creator", *o.creator);
  // An audio item's genre, album, artist, actor and author are written whenever present, whatever
  // the filter; a video item writes its genre list instead, and only with the genre bit.
  if (cls == kAudioItem) {
    if (o.genre) AppendElement(out, "upnp:genre", *o.genre);
    if (o.album) AppendElement(out, "upnp:album", *o.album);
    if (o.artist) AppendElement(out, "upnp:artist", *o.artist);
    if (o.actor) AppendElement(out, "upnp:actor", *o.actor);
    if (o.author) AppendElement(out, "upnp:author", *o.author);
  } else if (cls == kVideoItem && (filter & kCdsFilterGenre)) {
    for (const std::string& value : o.genre_list) AppendElement(out, "upnp:genre", value);
  }
  if (!container && o.original_track_number >= 0) {
    out->append("\r\n&lt;upnp:originalTrackNumber&gt;")
        .append(std::to_string(o.original_track_number))
        .append("&lt;/upnp:originalTrackNumber&gt;");
  }
  if (!container && o.album_art_uri) {
    out->append("\r\n&lt;upnp:albumArtURI");
    if (o.album_art_profile) {
      out->append(" dlna:profileID=&quot;");
      AppendEscaped(out, *o.album_art_profile);
      out->append("&quot;");
    }
    out->append("&gt;");
    AppendEscaped(out, *o.album_art_uri);
    out->append("&lt;/upnp:albumArtURI&gt;");
  }
  // Only objects whose class is kAudioItem, kImageItem or kVideoItem get a date, and only with the
  // date bit. date_text wins when present; otherwise a positive numeric date is formatted in local
  // time as YYYY-MM-DDTHH:MM:SS, and nothing is written if localtime_r fails.
  if ((cls == kAudioItem || cls == kImageItem || cls == kVideoItem) &&
      (filter & kCdsFilterDate) && o.date_text) {
    AppendElement(out, "dc:date", *o.date_text);
  } else if ((cls == kAudioItem || cls == kImageItem || cls == kVideoItem) &&
             (filter & kCdsFilterDate) && o.date > 0) {
    time_t seconds = static_cast<time_t>(o.date);
    struct tm local;
    if (localtime_r(&seconds, &local) != nullptr) {
      char text[64];
      snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
      out->append("\r\n&lt;dc:date&gt;").append(text).append("&lt;/dc:date&gt;");
    }
  }
  // sub_class_list is read by subclass: genres for kMusicAlbum and albums for kPhoto, each behind
  // its filter bit; the broadcast subclasses write channel name and number instead.
  if (sub == kMusicAlbum && (filter & kCdsFilterGenre)) {
    for (const std::string& value : o.sub_class_list) AppendElement(out, "upnp:genre", value);
  } else if (sub == kPhoto && (filter & kCdsFilterAlbum)) {
    for (const std::string& value : o.sub_class_list) AppendElement(out, "upnp:album", value);
  } else if (sub == kAudioBroadcast || sub == kVideoBroadcast) {
    if ((filter & kCdsFilterChannelName) && o.channel_name) {
      AppendElement(out, "upnp:channelName", *o.channel_name);
    }
    if ((filter & kCdsFilterChannelNr) && o.channel_nr >= 0) {
      AppendFormat(out, "\r\n&lt;upnp:channelNr&gt;%d&lt;/upnp:channelNr&gt;", o.channel_nr);
    }
  }
  // The Res bit gates every res element; each attribute also needs its own bit, which is why a
  // res@ name in the filter sets both.
  if (filter & kCdsFilterRes) {
    for (const CdsMediaResource& r : o.resources) AppendResource(out, r, filter);
  }
  // Captions are written whatever the filter says.
  for (const CdsCaption& caption : o.captions) {
    out->append("\r\n&lt;sec:CaptionInfoEx sec:type=&quot;");
    AppendEscaped(out, caption.type);
    out->append("&quot;&gt;");
    AppendEscaped(out, caption.url);
    out->append("&lt;/sec:CaptionInfoEx&gt;");
  }
  out->append(container ? "\r\n&lt;/container&gt;" : "\r\n&lt;/item&gt;");
}

}  // namespace

// Reads a comma-separated Filter: at the first letter or @ of each name it adds that name's bits,
// then skips to the next comma; spaces and other characters before a name are passed over. A *
// outside a name adds every property. For "dc:title, res@size" the first name adds nothing and the
// second adds Res and ResSize. A null filter gives 0.
CdsFilter CdsFilter_Parse(const char* filter) {
  CdsFilter result = 0;
  if (filter == nullptr) return result;
  bool skipping = false;
  for (const char* p = filter; *p != '\0'; ++p) {
    if (skipping) {
      if (*p == ',') skipping = false;
      continue;
    }
    char lower = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (lower == '*') {
      result |= kCdsFilterAll;
    } else if (lower == '@' || (lower >= 'a' && lower <= 'z')) {
      skipping = true;
      result |= MatchAt(lower, p);
    }
  }
  return result;
}

// object and reason must not be null. The class is checked first, and for a container its
// createClass and searchClass lists too, but only when the filter will write them. On success
// reason gets the text's length; otherwise it gets the check's code, or kCdsDidlNoMemory when
// allocating the text throws, and nothing is returned.
std::optional<std::string> CdsToDidl_GetmediaObjectDidlEscaped(const CdsMediaObject* object,
                                                               CdsFilter filter, int* reason) {
  int check = CheckClass(object->media_class);
  if (check == 0 && CdsMediaClass_IsContainer(object->media_class)) {
    if (filter & kCdsFilterCreateClass) check = CheckClassList(object->create_classes);
    if (check == 0 && (filter & kCdsFilterSearchClass)) {
      check = CheckClassList(object->search_classes);
    }
  }
  if (check != 0) {
    *reason = check;
    return std::nullopt;
  }
  try {
    std::string text;
    text.reserve(BoundLength(*object));
    WriteObject(&text, *object, filter);
    *reason = static_cast<int>(text.size());
    return text;
  } catch (const std::bad_alloc&) {
    fputs("!!! malloc failed in CdsToDidl_GetmediaObjectDidlEscaped() !!!\r\n", stderr);
    *reason = kCdsDidlNoMemory;
    return std::nullopt;
  }
}

// Joins with commas, in the table's order, the name of every entry whose bits meet properties.
// Each entry tests only its own bit, so Res plus ResSize gives "res,res@size" and ResSize alone
// gives "res@size"; the creator bit stands for "dc:title,dc:creator".
std::string CdsCapabilities_ToText(CdsFilter properties) {
  static const FilterToken kNames[] = {
      {"dc:title,dc:creator", kCdsFilterCreator},
      {"@childCount", kCdsFilterChildCount},
      {"@searchable", kCdsFilterSearchable},
      {"@dlna:dlnaManaged", kCdsFilterDlnaManaged},
      {"upnp:createClass", kCdsFilterCreateClass},
      {"upnp:searchClass", kCdsFilterSearchClass},
      {"upnp:album", kCdsFilterAlbum},
      {"upnp:genre", kCdsFilterGenre},
      {"res", kCdsFilterRes},
      {"res@bitrate", kCdsFilterResBitrate},
      {"res@bitsPerSample", kCdsFilterResBitsPerSample},
      {"res@colorDepth", kCdsFilterResColorDepth},
      {"res@duration", kCdsFilterResDuration},
      {"res@protection", kCdsFilterResProtection},
      {"res@resolution", kCdsFilterResResolution},
      {"res@sampleFrequency", kCdsFilterResSampleFrequency},
      {"res@nrAudioChannels", kCdsFilterResNrAudioChannels},
      {"res@size", kCdsFilterResSize},
      {"res@importUri", kCdsFilterResImportUri},
      {"res@dlna:ifoFileURI", kCdsFilterResIfoFileUri},
      {"res@importIfoFileUri", kCdsFilterResImportIfoFileUri},
      {"res@dlna:resumeUpload", kCdsFilterResResumeUpload},
      {"res@dlna:uploadedSize", kCdsFilterResUploadedSize},
      {"res@dlna:trackTotal", kCdsFilterResTrackTotal},
  };
  std::string text;
  for (const FilterToken& name : kNames) {
    if ((properties & name.properties) == 0) continue;
    if (!text.empty()) text.push_back(',');
    text.append(name.text);
  }
  return text;
}
