/*
 * Encodes and decodes the messages between the server and its extraction helpers. A frame has a
 * fixed header (magic, version byte, type byte, two zero bytes, then a 4-byte little-endian body
 * size) followed by a body. The body is a flat list of tagged fields: a 2-byte tag, a 4-byte
 * length, then the value, with integers always 8 bytes little-endian. FieldWriter builds such
 * lists and FieldReader walks them; streams and tags are nested lists carried as the value of one
 * outer field. The parsers reset their output first, skip unknown tags, and reject wrong sizes,
 * out-of-range values and truncated lists.
 */
#include "library/extract_protocol.h"

#include <cstring>

namespace {

// Field tags of the request.
constexpr uint16_t kRequestPath = 1;
constexpr uint16_t kRequestThumbnailBox = 2;
// Field tags of the facts.
enum FactsTag : uint16_t {
  // Tags count up from 1 in declaration order, so a new field goes at the end to keep the numbers
  // of the existing ones on the wire.
  kFactsSize = 1,
  kFactsContainer,
  kFactsBrand,
  kFactsTsPacketSize,
  kFactsTsTimeStamps,
  kFactsDurationMs,
  kFactsBitRate,
  kFactsWidth,
  kFactsHeight,
  kFactsStillPicture,
  kFactsStream,  // a group of StreamTag fields, one per stream
  kFactsTags,    // a group of TagsTag fields
  kFactsDateTaken,
  kFactsOrientation,
  kFactsThumbnail,
  kFactsThumbnailWidth,
  kFactsThumbnailHeight,
};
enum StreamTag : uint16_t {
  kStreamType = 1,
  kStreamCodec,
  kStreamProfile,
  kStreamLevel,
  kStreamWidth,
  kStreamHeight,
  kStreamPixelAspectNum,
  kStreamPixelAspectDen,
  kStreamFrameRateNum,
  kStreamFrameRateDen,
  kStreamSampleRate,
  kStreamChannels,
  kStreamBitsPerSample,
  kStreamBitRate,
  kStreamLanguage,
};
enum TagsTag : uint16_t {
  kTagTitle = 1,
  kTagArtist,
  kTagAlbumArtist,
  kTagAlbum,
  kTagGenre,
  kTagComposer,
  kTagDate,
  kTagTrack,
  kTagDisc,
};
// FFmpeg's own bound on the streams of a file.
constexpr size_t kMaxStreams = 1000;

// Every field of the facts travels: a field added to them needs its tag
// here, in the writer and in the parser (the sizes are those of 64-bit
// builds with libstdc++).
static_assert(sizeof(void*) != 8 || (sizeof(MediaFacts) == 448 &&
                                      sizeof(MediaStreamFacts) == 152 && sizeof(MediaTags) == 232),
              "the facts changed: carry the new field in the frames");
// Field tags of the error.
constexpr uint16_t kErrorReason = 1;

// The 2-byte tag plus the 4-byte length.
constexpr size_t kFieldHeaderSize = 6;

// Writes the low bytes of value, least significant first: 0x0102 with 2 bytes becomes 02 01.
void PutLittleEndian(uint64_t value, int bytes, std::string* out) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t GetLittleEndian(const char* p, int bytes) {
  uint64_t value = 0;
  // Each byte passes through uint8_t first, so a char with its top bit set does not sign-extend
  // into the higher bits.
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return value;
}

// Builds a list of fields.
class FieldWriter {
 public:
  // The length is the byte count, so a value may hold any bytes, including zeros; whole nested
  // lists travel this way.
  void Text(uint16_t tag, std::string_view value) {
    PutLittleEndian(tag, 2, &out_);
    PutLittleEndian(value.size(), 4, &out_);
    out_.append(value);
  }
  // Integers always carry length 8 and the two's-complement bits of value, so negative numbers
  // come back intact through ReadInteger.
  void Integer(uint16_t tag, int64_t value) {
    PutLittleEndian(tag, 2, &out_);
    PutLittleEndian(8, 4, &out_);
    PutLittleEndian(static_cast<uint64_t>(value), 8, &out_);
  }
  // Moves the built list out, so it is taken once, after the last field.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Walks a list of fields. Next() is false at the end and on a malformed
// list, which malformed() then tells.
class FieldReader {
 public:
  explicit FieldReader(std::string_view list) : rest_(list) {}
  // On success, value views into the list the reader was built on, so it lives only as long as
  // that buffer. Bytes 01 00 03 00 00 00 'a' 'b' 'c' give tag 1 and value "abc", and use up 9
  // bytes.
  bool Next(uint16_t* tag, std::string_view* value) {
    if (rest_.empty()) return false;
    if (rest_.size() < kFieldHeaderSize) {
      malformed_ = true;
      return false;
    }
    *tag = static_cast<uint16_t>(GetLittleEndian(rest_.data(), 2));
    uint64_t size = GetLittleEndian(rest_.data() + 2, 4);
    // Comparing with the bytes left after the header adds nothing to size, so a huge declared
    // length cannot wrap around; a field running past the end marks the list malformed.
    if (size > rest_.size() - kFieldHeaderSize) {
      malformed_ = true;
      return false;
    }
    *value = rest_.substr(kFieldHeaderSize, static_cast<size_t>(size));
    rest_.remove_prefix(kFieldHeaderSize + static_cast<size_t>(size));
    return true;
  }
  bool malformed() const { return malformed_; }

 private:
  std::string_view rest_;
  bool malformed_ = false;
};

// The 8 bytes are read back as unsigned and cast to signed, undoing the cast in
// FieldWriter::Integer.
bool ReadInteger(std::string_view value, int64_t* out) {
  if (value.size() != 8) return false;
  *out = static_cast<int64_t>(GetLittleEndian(value.data(), 8));
  return true;
}

// Narrows only what fits an int: 2147483648 is refused rather than wrapped.
bool ReadInt(std::string_view value, int* out) {
  int64_t wide = 0;
  if (!ReadInteger(value, &wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  *out = static_cast<int>(wide);
  return true;
}

Status Malformed(const char* what) { return Status::Error(std::string("malformed ") + what); }

}  // namespace

std::string ExtractFrame_Header(ExtractFrameType type, size_t body_size) {
  // Magic, then the version and type bytes, two zero bytes, and the body size in 4 bytes, which is
  // the layout ExtractFrame_ParseHeader checks.
  std::string header(kExtractMagic, sizeof kExtractMagic);
  header.push_back(static_cast<char>(kExtractVersion));
  header.push_back(static_cast<char>(type));
  header.append(2, '\0');
  PutLittleEndian(body_size, 4, &header);
  return header;
}

Status ExtractFrame_ParseHeader(std::string_view bytes, ExtractFrameType* type,
                                uint32_t* body_size) {
  // Refuses a short header, a wrong magic, another version, a type outside kRequest to kError,
  // nonzero padding, or a body above kExtractMaxBody, so a reader never waits to buffer an
  // unbounded body.
  if (bytes.size() < kExtractHeaderSize) return Malformed("frame header");
  if (std::memcmp(bytes.data(), kExtractMagic, sizeof kExtractMagic) != 0) {
    return Malformed("frame header");
  }
  const auto version = static_cast<uint8_t>(bytes[4]);
  if (version != kExtractVersion) return Status::Error("version " + std::to_string(version));
  const auto kind = static_cast<uint8_t>(bytes[5]);
  if (kind < static_cast<uint8_t>(ExtractFrameType::kRequest) ||
      kind > static_cast<uint8_t>(ExtractFrameType::kError) || bytes[6] != 0 || bytes[7] != 0) {
    return Malformed("frame header");
  }
  const uint64_t size = GetLittleEndian(bytes.data() + 8, 4);
  if (size > kExtractMaxBody) return Status::Error("oversized frame");
  *type = static_cast<ExtractFrameType>(kind);
  *body_size = static_cast<uint32_t>(size);
  return Status::Ok();
}

// Ok with frame_size 0 while the header or the body is still incomplete, an error as soon as a
// complete header is bad, and otherwise the body view and the total length, header included. Bytes
// beyond that length are left to the caller.
Status ExtractFrame_Parse(std::string_view bytes, ExtractFrameType* type, std::string_view* body,
                          size_t* frame_size) {
  *frame_size = 0;
  if (bytes.size() < kExtractHeaderSize) return Status::Ok();
  uint32_t body_size = 0;
  Status header = ExtractFrame_ParseHeader(bytes, type, &body_size);
  if (!header) return header;
  // bytes.size() is at least kExtractHeaderSize here, so the difference is the body bytes already
  // buffered.
  if (bytes.size() - kExtractHeaderSize < body_size) return Status::Ok();
  *body = bytes.substr(kExtractHeaderSize, body_size);
  *frame_size = kExtractHeaderSize + body_size;
  return Status::Ok();
}

std::string ExtractBody_Request(const ExtractRequest& request) {
  FieldWriter w;
  w.Text(kRequestPath, request.path);
  w.Integer(kRequestThumbnailBox, request.thumbnail_box);
  return w.Take();
}

// A repeated tag overwrites the earlier value, and a missing path leaves it empty. A thumbnail box
// that is not an 8-byte int or is negative fails, as does a broken list.
Status ExtractBody_ParseRequest(std::string_view body, ExtractRequest* request) {
  *request = ExtractRequest();
  FieldReader r(body);
  uint16_t tag = 0;
  std::string_view value;
  while (r.Next(&tag, &value)) {
    if (tag == kRequestPath) {
      request->path = std::string(value);
    } else if (tag == kRequestThumbnailBox) {
      if (!ReadInt(value, &request->thumbnail_box) || request->thumbnail_box < 0) {
        return Malformed("request");
      }
    }
  }
  if (r.malformed()) return Malformed("request");
  return Status::Ok();
}

// Writes every field, empty and zero ones included, so the parser never needs to tell absent from
// default. Each stream becomes one kFactsStream field holding its own list, the tags one
// kFactsTags field, and booleans travel as 0 or 1.
std::string ExtractBody_Facts(const MediaFacts& facts) {
  FieldWriter w;
  w.Integer(kFactsSize, facts.size);
  w.Text(kFactsContainer, facts.container);
  w.Text(kFactsBrand, facts.brand);
  w.Integer(kFactsTsPacketSize, facts.ts_packet_size);
  w.Integer(kFactsTsTimeStamps, facts.ts_time_stamps ? 1 : 0);
  w.Integer(kFactsDurationMs, facts.duration_ms);
  w.Integer(kFactsBitRate, facts.bit_rate);
  w.Integer(kFactsWidth, facts.width);
  w.Integer(kFactsHeight, facts.height);
  w.Integer(kFactsStillPicture, facts.still_picture ? 1 : 0);
  for (const MediaStreamFacts& stream : facts.streams) {
    FieldWriter g;
    g.Integer(kStreamType, static_cast<int64_t>(stream.type));
    g.Text(kStreamCodec, stream.codec);
    g.Text(kStreamProfile, stream.profile);
    g.Integer(kStreamLevel, stream.level);
    g.Integer(kStreamWidth, stream.width);
    g.Integer(kStreamHeight, stream.height);
    g.Integer(kStreamPixelAspectNum, stream.pixel_aspect_num);
    g.Integer(kStreamPixelAspectDen, stream.pixel_aspect_den);
    g.Integer(kStreamFrameRateNum, stream.frame_rate_num);
    g.Integer(kStreamFrameRateDen, stream.frame_rate_den);
    g.Integer(kStreamSampleRate, stream.sample_rate);
    g.Integer(kStreamChannels, stream.channels);
    g.Integer(kStreamBitsPerSample, stream.bits_per_sample);
    g.Integer(kStreamBitRate, stream.bit_rate);
    g.Text(kStreamLanguage, stream.language);
    w.Text(kFactsStream, g.Take());
  }
  FieldWriter t;
  t.Text(kTagTitle, facts.tags.title);
  t.Text(kTagArtist, facts.tags.artist);
  t.Text(kTagAlbumArtist, facts.tags.album_artist);
  t.Text(kTagAlbum, facts.tags.album);
  t.Text(kTagGenre, facts.tags.genre);
  t.Text(kTagComposer, facts.tags.composer);
  t.Text(kTagDate, facts.tags.date);
  t.Integer(kTagTrack, facts.tags.track);
  t.Integer(kTagDisc, facts.tags.disc);
  w.Text(kFactsTags, t.Take());
  w.Text(kFactsDateTaken, facts.date_taken);
  w.Integer(kFactsOrientation, facts.orientation);
  w.Text(kFactsThumbnail, facts.thumbnail_jpeg);
  w.Integer(kFactsThumbnailWidth, facts.thumbnail_width);
  w.Integer(kFactsThumbnailHeight, facts.thumbnail_height);
  return w.Take();
}

namespace {

// Stops at the first bad value; the type must lie between kAudio and kOther in the enum's order.
bool ParseStream(std::string_view group, MediaStreamFacts* stream) {
  FieldReader r(group);
  uint16_t tag = 0;
  std::string_view value;
  int type = 0;
  bool ok = true;
  while (ok && r.Next(&tag, &value)) {
    switch (tag) {
      case kStreamType:
        ok = ReadInt(value, &type) && type >= static_cast<int>(MediaStreamFacts::Type::kAudio) &&
             type <= static_cast<int>(MediaStreamFacts::Type::kOther);
        stream->type = static_cast<MediaStreamFacts::Type>(type);
        break;
      case kStreamCodec: stream->codec = std::string(value); break;
      case kStreamProfile: stream->profile = std::string(value); break;
      case kStreamLevel: ok = ReadInt(value, &stream->level); break;
      case kStreamWidth: ok = ReadInt(value, &stream->width); break;
      case kStreamHeight: ok = ReadInt(value, &stream->height); break;
      case kStreamPixelAspectNum: ok = ReadInt(value, &stream->pixel_aspect_num); break;
      case kStreamPixelAspectDen: ok = ReadInt(value, &stream->pixel_aspect_den); break;
      case kStreamFrameRateNum: ok = ReadInt(value, &stream->frame_rate_num); break;
      case kStreamFrameRateDen: ok = ReadInt(value, &stream->frame_rate_den); break;
      case kStreamSampleRate: ok = ReadInt(value, &stream->sample_rate); break;
      case kStreamChannels: ok = ReadInt(value, &stream->channels); break;
      case kStreamBitsPerSample: ok = ReadInt(value, &stream->bits_per_sample); break;
      case kStreamBitRate: ok = ReadInteger(value, &stream->bit_rate); break;
      case kStreamLanguage: stream->language = std::string(value); break;
      default: break;
    }
  }
  // Good only if no value failed and the nested list itself was well formed.
  return ok && !r.malformed();
}

// Same rules as ParseStream: texts are copied as they are, and track and disc must be 8-byte
// values that fit an int.
bool ParseTags(std::string_view group, MediaTags* tags) {
  FieldReader r(group);
  uint16_t tag = 0;
  std::string_view value;
  bool ok = true;
  while (ok && r.Next(&tag, &value)) {
    switch (tag) {
      case kTagTitle: tags->title = std::string(value); break;
      case kTagArtist: tags->artist = std::string(value); break;
      case kTagAlbumArtist: tags->album_artist = std::string(value); break;
      case kTagAlbum: tags->album = std::string(value); break;
      case kTagGenre: tags->genre = std::string(value); break;
      case kTagComposer: tags->composer = std::string(value); break;
      case kTagDate: tags->date = std::string(value); break;
      case kTagTrack: ok = ReadInt(value, &tags->track); break;
      case kTagDisc: ok = ReadInt(value, &tags->disc); break;
      default: break;
    }
  }
  return ok && !r.malformed();
}

// Accepts only 0 and 1, the two values ExtractBody_Facts writes.
bool ReadFlag(std::string_view value, bool* flag) {
  int64_t wide = 0;
  if (!ReadInteger(value, &wide) || (wide != 0 && wide != 1)) return false;
  *flag = wide == 1;
  return true;
}

}  // namespace

// Starts from default facts, so a field the helper left out keeps its default. Each case checks
// its value's size and range; the first failure ends the loop, and the whole answer is refused.
Status ExtractBody_ParseFacts(std::string_view body, MediaFacts* facts) {
  *facts = MediaFacts();
  FieldReader r(body);
  uint16_t tag = 0;
  std::string_view value;
  bool ok = true;
  while (ok && r.Next(&tag, &value)) {
    switch (tag) {
      // A file size below zero is refused.
      case kFactsSize: ok = ReadInteger(value, &facts->size) && facts->size >= 0; break;
      case kFactsContainer: facts->container = std::string(value); break;
      case kFactsBrand: facts->brand = std::string(value); break;
      case kFactsTsPacketSize: ok = ReadInt(value, &facts->ts_packet_size); break;
      case kFactsTsTimeStamps: ok = ReadFlag(value, &facts->ts_time_stamps); break;
      case kFactsDurationMs: ok = ReadInteger(value, &facts->duration_ms); break;
      case kFactsBitRate: ok = ReadInteger(value, &facts->bit_rate); break;
      case kFactsWidth: ok = ReadInt(value, &facts->width); break;
      case kFactsHeight: ok = ReadInt(value, &facts->height); break;
      case kFactsStillPicture: ok = ReadFlag(value, &facts->still_picture); break;
      case kFactsStream:
        // Refuses a stream beyond kMaxStreams, which bounds how many stream entries one answer can
        // add.
        ok = facts->streams.size() < kMaxStreams;
        if (ok) {
          facts->streams.emplace_back();
          ok = ParseStream(value, &facts->streams.back());
        }
        break;
      case kFactsTags: ok = ParseTags(value, &facts->tags); break;
      case kFactsDateTaken: facts->date_taken = std::string(value); break;
      case kFactsOrientation: ok = ReadInt(value, &facts->orientation); break;
      case kFactsThumbnail: facts->thumbnail_jpeg = std::string(value); break;
      case kFactsThumbnailWidth: ok = ReadInt(value, &facts->thumbnail_width); break;
      case kFactsThumbnailHeight: ok = ReadInt(value, &facts->thumbnail_height); break;
      default: break;
    }
  }
  if (!ok || r.malformed()) return Malformed("facts");
  return Status::Ok();
}

// The body is a single reason text field.
std::string ExtractBody_Error(std::string_view reason) {
  FieldWriter w;
  w.Text(kErrorReason, reason);
  return w.Take();
}

// A body without a reason field parses as Ok with an empty reason; unknown tags are skipped, and a
// repeated reason keeps the last one.
Status ExtractBody_ParseError(std::string_view body, std::string* reason) {
  reason->clear();
  FieldReader r(body);
  uint16_t tag = 0;
  std::string_view value;
  while (r.Next(&tag, &value)) {
    if (tag == kErrorReason) *reason = std::string(value);
  }
  if (r.malformed()) return Malformed("error");
  return Status::Ok();
}
