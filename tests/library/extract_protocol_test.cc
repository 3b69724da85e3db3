/*
 * Checks the extract wire format. Request, facts and error bodies must encode and parse back to
 * equal values, frames must be split off a byte stream one at a time, and bad headers or bodies
 * must fail with fixed reasons. Field and Integer rebuild the body layout by hand, so tests can
 * craft bytes the encoders would never write. SameFacts compares every member directly, so a round
 * trip is not judged only by encoding again.
 */
#include "library/extract_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool SameStream(const MediaStreamFacts& a, const MediaStreamFacts& b) {
  return a.type == b.type && a.codec == b.codec && a.profile == b.profile && a.level == b.level &&
         a.width == b.width && a.height == b.height && a.pixel_aspect_num == b.pixel_aspect_num &&
         a.pixel_aspect_den == b.pixel_aspect_den && a.frame_rate_num == b.frame_rate_num &&
         a.frame_rate_den == b.frame_rate_den && a.sample_rate == b.sample_rate &&
         a.channels == b.channels && a.bits_per_sample == b.bits_per_sample &&
         a.bit_rate == b.bit_rate && a.language == b.language;
}

// Every field, compared on its own (not through the frames).
bool SameFacts(const MediaFacts& a, const MediaFacts& b) {
  // Streams are compared index by index, so their order has to survive too.
  if (a.streams.size() != b.streams.size()) return false;
  for (size_t i = 0; i < a.streams.size(); ++i) {
    if (!SameStream(a.streams[i], b.streams[i])) return false;
  }
  const MediaTags& s = a.tags;
  const MediaTags& t = b.tags;
  return a.size == b.size && a.container == b.container && a.brand == b.brand &&
         a.ts_packet_size == b.ts_packet_size && a.ts_time_stamps == b.ts_time_stamps &&
         a.duration_ms == b.duration_ms && a.bit_rate == b.bit_rate && a.width == b.width &&
         a.height == b.height && a.still_picture == b.still_picture && s.title == t.title &&
         s.artist == t.artist && s.album_artist == t.album_artist && s.album == t.album &&
         s.genre == t.genre && s.composer == t.composer && s.date == t.date &&
         s.track == t.track && s.disc == t.disc && a.date_taken == b.date_taken &&
         a.orientation == b.orientation && a.thumbnail_jpeg == b.thumbnail_jpeg &&
         a.thumbnail_width == b.thumbnail_width && a.thumbnail_height == b.thumbnail_height;
}

std::string Frame(ExtractFrameType type, const std::string& body) {
  // The header from ExtractFrame_Header, which takes the body length, followed by the body itself.
  return ExtractFrame_Header(type, body.size()) + body;
}

// A field as the format writes it.
std::string Field(uint16_t tag, const std::string& value) {
  // Tag as two bytes, low byte first, then the length as four little-endian bytes, then the value.
  // For example Field(2, "aac") is 02 00 03 00 00 00 'a' 'a' 'c', nine bytes in all.
  std::string out{static_cast<char>(tag & 0xFF), static_cast<char>(tag >> 8)};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value.size() >> (8 * i)) & 0xFF));
  return out + value;
}

std::string Integer(int64_t v) {
  std::string out;
  // Shifting the unsigned value writes two's complement, so Integer(-1) is eight 0xFF bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  return out;
}

TEST(ExtractProtocol, RequestFactsAndErrorGoThereAndBack) {
  // The path holds a high byte and a control byte, which must come back unchanged.
  ExtractRequest request{"/media/Ann \xff\x01/a.mp3", 120};
  ExtractRequest request_back;
  ASSERT_TRUE(ExtractBody_ParseRequest(ExtractBody_Request(request), &request_back));
  EXPECT_EQ(request_back.path, request.path);
  EXPECT_EQ(request_back.thumbnail_box, 120);

  MediaFacts facts;
  // Over 32 bits, so the size has to travel as a full 64-bit integer.
  facts.size = 5'000'000'000;
  facts.container = "mov,mp4,m4a,3gp,3g2,mj2";
  facts.brand = "M4A ";
  facts.ts_packet_size = 192;
  facts.ts_time_stamps = true;
  facts.duration_ms = 215'000;
  facts.bit_rate = 320'000;
  facts.width = 4000;
  facts.height = 3000;
  facts.still_picture = true;
  MediaStreamFacts video;
  video.type = MediaStreamFacts::Type::kVideo;
  video.codec = "h264";
  video.profile = "High";
  video.level = 41;
  video.width = 1920;
  video.height = 1080;
  video.pixel_aspect_num = 1;
  video.pixel_aspect_den = 1;
  video.frame_rate_num = 30000;
  video.frame_rate_den = 1001;
  video.bit_rate = 8'000'000;
  MediaStreamFacts audio;
  audio.type = MediaStreamFacts::Type::kAudio;
  audio.codec = "aac";
  audio.sample_rate = 48000;
  audio.channels = 6;
  audio.bits_per_sample = 16;
  audio.language = "eng";
  // A default stream with every field empty must round-trip as well.
  facts.streams = {video, audio, MediaStreamFacts()};
  facts.tags = {"Song", "Ann \xff\x01", "Band", "Album", "Jazz", "Cole", "2019-05-01", 7, 2};
  facts.date_taken = "2019-05-01T10:20:30";
  facts.orientation = 6;
  // The explicit length keeps the embedded NUL, so the thumbnail is checked as binary data.
  facts.thumbnail_jpeg = std::string("\xFF\xD8\0\xFF\xD9", 5);
  facts.thumbnail_width = 120;
  facts.thumbnail_height = 90;
  MediaFacts back;
  ASSERT_TRUE(ExtractBody_ParseFacts(ExtractBody_Facts(facts), &back));
  EXPECT_TRUE(SameFacts(back, facts));
  // Encoding the parsed value again gives the same bytes.
  EXPECT_EQ(ExtractBody_Facts(back), ExtractBody_Facts(facts));
  // Nothing is left over from a value parsed before.
  MediaFacts empty;
  // Parsing into the same back that just held full facts must clear every member.
  ASSERT_TRUE(ExtractBody_ParseFacts(ExtractBody_Facts(MediaFacts()), &back));
  EXPECT_TRUE(SameFacts(back, empty));

  std::string reason;
  ASSERT_TRUE(ExtractBody_ParseError(ExtractBody_Error("no file came"), &reason));
  EXPECT_EQ(reason, "no file came");

  // Fields a reader does not know are passed over.
  MediaFacts with_unknown;
  // Tag 99 comes first, and the known fields after it must still be read.
  ASSERT_TRUE(ExtractBody_ParseFacts(Field(99, "later") + ExtractBody_Facts(facts), &with_unknown));
  EXPECT_TRUE(SameFacts(with_unknown, facts));
}

TEST(ExtractProtocol, FramesAreTakenWholeAndOneAtATime) {
  const std::string body = ExtractBody_Error("x");
  const std::string two = Frame(ExtractFrameType::kError, body) + Frame(ExtractFrameType::kFacts, "");
  ExtractFrameType type;
  std::string_view got;
  // Starting at 1 shows that the parser wrote the 0 itself.
  size_t size = 1;
  // Every cut short of the first frame asks for more.
  for (size_t cut = 0; cut < kExtractHeaderSize + body.size(); ++cut) {
    // Each prefix shorter than the first frame parses as a success with size 0, meaning wait for
    // more bytes.
    ASSERT_TRUE(ExtractFrame_Parse(std::string_view(two).substr(0, cut), &type, &got, &size));
    EXPECT_EQ(size, 0u) << cut;
  }
  // The buffer holds two frames but only the first comes back. size is the bytes used, header plus
  // body.
  ASSERT_TRUE(ExtractFrame_Parse(two, &type, &got, &size));
  EXPECT_EQ(type, ExtractFrameType::kError);
  EXPECT_EQ(got, body);
  EXPECT_EQ(size, kExtractHeaderSize + body.size());
  // The rest of the buffer yields the second frame, whose empty body uses only the header's bytes.
  ASSERT_TRUE(ExtractFrame_Parse(std::string_view(two).substr(size), &type, &got, &size));
  EXPECT_EQ(type, ExtractFrameType::kFacts);
  EXPECT_EQ(size, kExtractHeaderSize);
}

TEST(ExtractProtocol, AnythingOutOfPlaceIsMalformed) {
  const std::string good = ExtractFrame_Header(ExtractFrameType::kFacts, 10);
  auto changed = [&good](size_t at, char value) {
    std::string h = good;
    h[at] = value;
    return h;
  };
  struct {
    const char* what;
    std::string header;
    const char* reason;
  } headers[] = {
      {"magic", changed(0, 'X'), "malformed frame header"},
      {"version", changed(4, 2), "version 2"},
      {"type 0", changed(5, 0), "malformed frame header"},
      {"type 9", changed(5, 9), "malformed frame header"},
      {"reserved", changed(7, 1), "malformed frame header"},
      {"oversized", ExtractFrame_Header(ExtractFrameType::kFacts, kExtractMaxBody + 1),
       "oversized frame"},
      {"huge", ExtractFrame_Header(ExtractFrameType::kFacts, 0xFFFFFFFFu), "oversized frame"},
  };
  // Each header is the good one with a single byte changed, or with a length over kExtractMaxBody.
  // A wrong version gets its own reason.
  for (const auto& c : headers) {
    ExtractFrameType type;
    uint32_t size = 0;
    Status parsed = ExtractFrame_ParseHeader(c.header, &type, &size);
    EXPECT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.reason(), c.reason) << c.what;
  }
  ExtractFrameType type;
  uint32_t size = 0;
  // A body of exactly kExtractMaxBody is allowed, so the limit is inclusive.
  EXPECT_TRUE(ExtractFrame_ParseHeader(ExtractFrame_Header(ExtractFrameType::kFacts, kExtractMaxBody),
                                       &type, &size));

  const std::string stream_ok = Field(1, Integer(0)) + Field(2, "aac");
  std::string too_many_streams;
  // The loop runs 1001 times, giving 1001 empty stream fields, which must be rejected.
  for (int i = 0; i <= 1000; ++i) too_many_streams += Field(11, "");
  struct {
    const char* what;
    std::string body;
  } bodies[] = {
      {"a field header cut short", Field(1, Integer(1)) + "\x02"},
      {"a length past the end", Field(2, "abc").substr(0, 8)},
      {"an integer of 4 bytes", Field(1, "\x01\x02\x03\x04")},
      {"a negative size", Field(1, Integer(-1))},
      {"a width beyond int", Field(8, Integer(int64_t{1} << 40))},
      {"a flag of 2", Field(10, Integer(2))},
      {"a stream of an unknown type", Field(11, Field(1, Integer(5)))},
      {"a stream cut short", Field(11, stream_ok.substr(0, stream_ok.size() - 1))},
      {"a track number of 2 bytes", Field(12, Field(8, "\x01\x02"))},
      {"more streams than a file has", too_many_streams},
  };
  // Cases: a stray byte shorter than a field header; a length of 3 with only 2 bytes present; an
  // integer of 4 bytes instead of 8; a negative size; a width beyond int; a flag that is neither 0
  // nor 1; a nested stream of unknown type 5; a stream cut by one byte; and a 2-byte value inside
  // the nested tags. Each must give "malformed facts".
  for (const auto& c : bodies) {
    MediaFacts facts;
    Status parsed = ExtractBody_ParseFacts(c.body, &facts);
    EXPECT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.reason(), "malformed facts") << c.what;
  }
  ExtractRequest request;
  // A request whose tag 2 holds -120 is refused.
  EXPECT_FALSE(ExtractBody_ParseRequest(Field(2, Integer(-120)), &request));
  std::string reason;
  // One byte, too short for a field header, is not a valid error body.
  EXPECT_FALSE(ExtractBody_ParseError("\x01", &reason));
}

}  // namespace
