#include "library/extract_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Frame(ExtractFrameType type, const std::string& body) {
  return ExtractFrame_Header(type, body.size()) + body;
}

// A field as the format writes it.
std::string Field(uint16_t tag, const std::string& value) {
  std::string out{static_cast<char>(tag & 0xFF), static_cast<char>(tag >> 8)};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value.size() >> (8 * i)) & 0xFF));
  return out + value;
}

std::string Integer(int64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  return out;
}

TEST(ExtractProtocol, RequestFactsAndErrorGoThereAndBack) {
  ExtractRequest request{"/media/Ann \xff\x01/a.mp3", 120};
  ExtractRequest request_back;
  ASSERT_TRUE(ExtractBody_ParseRequest(ExtractBody_Request(request), &request_back));
  EXPECT_EQ(request_back.path, request.path);
  EXPECT_EQ(request_back.thumbnail_box, 120);

  MediaFacts facts;
  facts.size = 5'000'000'000;
  facts.details = {{13, "Ann"}, {27, "0:03:35"}, {31, "?4000 x 3000?"}, {14, std::string("\0b", 2)}};
  facts.thumbnail_jpeg = std::string("\xFF\xD8\0\xFF\xD9", 5);
  MediaFacts back;
  ASSERT_TRUE(ExtractBody_ParseFacts(ExtractBody_Facts(facts), &back));
  EXPECT_EQ(back.size, facts.size);
  EXPECT_EQ(back.details, facts.details);
  EXPECT_EQ(back.thumbnail_jpeg, facts.thumbnail_jpeg);
  EXPECT_EQ(ExtractBody_Facts(back), ExtractBody_Facts(facts));

  std::string reason;
  ASSERT_TRUE(ExtractBody_ParseError(ExtractBody_Error("no file came"), &reason));
  EXPECT_EQ(reason, "no file came");

  // Fields a reader does not know are passed over.
  MediaFacts with_unknown;
  ASSERT_TRUE(ExtractBody_ParseFacts(Field(99, "later") + ExtractBody_Facts(facts), &with_unknown));
  EXPECT_EQ(with_unknown.details, facts.details);
}

TEST(ExtractProtocol, FramesAreTakenWholeAndOneAtATime) {
  const std::string body = ExtractBody_Error("x");
  const std::string two = Frame(ExtractFrameType::kError, body) + Frame(ExtractFrameType::kFacts, "");
  ExtractFrameType type;
  std::string_view got;
  size_t size = 1;
  // Every cut short of the first frame asks for more.
  for (size_t cut = 0; cut < kExtractHeaderSize + body.size(); ++cut) {
    ASSERT_TRUE(ExtractFrame_Parse(std::string_view(two).substr(0, cut), &type, &got, &size));
    EXPECT_EQ(size, 0u) << cut;
  }
  ASSERT_TRUE(ExtractFrame_Parse(two, &type, &got, &size));
  EXPECT_EQ(type, ExtractFrameType::kError);
  EXPECT_EQ(got, body);
  EXPECT_EQ(size, kExtractHeaderSize + body.size());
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
  for (const auto& c : headers) {
    ExtractFrameType type;
    uint32_t size = 0;
    Status parsed = ExtractFrame_ParseHeader(c.header, &type, &size);
    EXPECT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.reason(), c.reason) << c.what;
  }
  ExtractFrameType type;
  uint32_t size = 0;
  EXPECT_TRUE(ExtractFrame_ParseHeader(ExtractFrame_Header(ExtractFrameType::kFacts, kExtractMaxBody),
                                       &type, &size));

  const std::string detail_ok = Field(1, Integer(13)) + Field(2, "Ann");
  struct {
    const char* what;
    std::string body;
  } bodies[] = {
      {"a field header cut short", Field(1, Integer(1)) + "\x02"},
      {"a length past the end", Field(3, "abc").substr(0, 8)},
      {"an integer of 4 bytes", Field(1, "\x01\x02\x03\x04")},
      {"a negative size", Field(1, Integer(-1))},
      {"a detail without its column", Field(2, Field(2, "Ann"))},
      {"a column beyond int", Field(2, Field(1, Integer(int64_t{1} << 40)))},
      {"a detail list cut short", Field(2, detail_ok.substr(0, detail_ok.size() - 1))},
  };
  for (const auto& c : bodies) {
    MediaFacts facts;
    Status parsed = ExtractBody_ParseFacts(c.body, &facts);
    EXPECT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.reason(), "malformed facts") << c.what;
  }
  ExtractRequest request;
  EXPECT_FALSE(ExtractBody_ParseRequest(Field(2, Integer(-120)), &request));
  std::string reason;
  EXPECT_FALSE(ExtractBody_ParseError("\x01", &reason));
}

}  // namespace
