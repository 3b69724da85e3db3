/*
 * Tests head parsing, building, copying and serializing of packets, plus the text and URL helpers
 * they use. A parsed packet points into the text it was parsed from and writes terminators there,
 * so Parsed keeps that text in its own string for the packet's lifetime. QeshPacket_Copy makes a
 * packet that no longer depends on that text. PacketPtr releases every packet through
 * QeshPacket_Free.
 */
#include "http/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct PacketDeleter {
  // Lets std::unique_ptr release packets through QeshPacket_Free.
  void operator()(QeshPacket* p) const { QeshPacket_Free(p); }
};
using PacketPtr = std::unique_ptr<QeshPacket, PacketDeleter>;

// Parses a head kept in a buffer of its own, which the packet points into.
struct Parsed {
  // buffer is declared before packet, so it is built first and destroyed last, after the packet
  // that points into it.
  explicit Parsed(const std::string& text) : buffer(text) {
    packet.reset(QeshPacket_Parse(buffer.data(), static_cast<int>(buffer.size())));
  }
  std::string buffer;
  PacketPtr packet;
};

// Builds a std::string from the pointer and length pairs a packet stores.
std::string Text(const char* data, int length) { return std::string(data, static_cast<size_t>(length)); }

std::string Value(QeshPacket* packet, const char* name) {
  const char* value = QeshPacket_FieldValue(packet, name, static_cast<int>(strlen(name)));
  return value == nullptr ? "<none>" : value;
}

int FieldCount(const QeshPacket* packet) {
  int count = 0;
  // Fields form a singly linked list starting at first_field.
  for (QeshPacketField* f = packet->first_field; f != nullptr; f = f->next) ++count;
  return count;
}

TEST(PacketParse, RequestLineFieldsAndInPlaceTerminators) {
  // The method and path are NUL-terminated in place, which lets STREQ read them directly. The
  // version is kept without "HTTP/". Bytes after the blank line are not attached as body, and
  // status_code is -1 for a request.
  Parsed p("GET /a/b?x=1 HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nX-Empty:\r\n\r\nBODY");
  ASSERT_NE(p.packet, nullptr);
  QeshPacket* packet = p.packet.get();
  EXPECT_EQ(Text(packet->method, packet->method_length), "GET");
  EXPECT_EQ(Text(packet->path, packet->path_length), "/a/b?x=1");
  EXPECT_EQ(Text(packet->version, packet->version_length), "1.1");
  EXPECT_EQ(packet->status_code, -1);
  EXPECT_STREQ(packet->method, "GET");
  EXPECT_STREQ(packet->path, "/a/b?x=1");
  EXPECT_EQ(Value(packet, "host"), "10.0.0.1:8080");
  EXPECT_EQ(Value(packet, "X-EMPTY"), "");
  EXPECT_EQ(Value(packet, "Body"), "<none>");
  EXPECT_EQ(FieldCount(packet), 2);
  EXPECT_EQ(packet->body, nullptr);
}

// Only the third space-separated word becomes the status text, so "Not Found" keeps "Not". A
// response has no method.
TEST(PacketParse, StatusLineKeepsOnlyTheThirdWordAsText) {
  Parsed p("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(p.packet, nullptr);
  EXPECT_EQ(p.packet->status_code, 404);
  EXPECT_EQ(Text(p.packet->status_text, p.packet->status_text_length), "Not");
  EXPECT_EQ(Text(p.packet->version, p.packet->version_length), "1.1");
  EXPECT_EQ(p.packet->method, nullptr);
}

TEST(PacketParse, UnusableStartLines) {
  // A one-word line, a line without a status code, an empty head and an unterminated single word
  // all fail to parse.
  for (const char* text : {"GARBAGE\r\n\r\n", "HTTP/1.1\r\n\r\n", "\r\n\r\n", "GET"}) {
    Parsed p(text);
    EXPECT_EQ(p.packet, nullptr) << text;
  }
}

TEST(PacketParse, EdgeCasesOfLinesAndWords) {
  // Bare LF line ends: the whole head is the start line; no fields.
  Parsed bare("GET / HTTP/1.1\nHost: a\n\n");
  ASSERT_NE(bare.packet, nullptr);
  EXPECT_EQ(FieldCount(bare.packet.get()), 0);

  // Two spaces between method and path: an empty path.
  Parsed spaces("GET  /x HTTP/1.1\r\n\r\n");
  ASSERT_NE(spaces.packet, nullptr);
  EXPECT_EQ(spaces.packet->path_length, 0);
  EXPECT_EQ(Text(spaces.packet->version, spaces.packet->version_length), "1.1");

  // The name is not trimmed; a line without a colon is skipped, and so is a
  // continuation right after it.
  Parsed odd("GET / HTTP/1.1\r\nHost : x\r\nno colon here\r\n continued\r\nA: 1\r\n\r\n");
  ASSERT_NE(odd.packet, nullptr);
  // The name keeps its trailing space, so only "Host " finds the value.
  EXPECT_EQ(Value(odd.packet.get(), "Host "), "x");
  EXPECT_EQ(Value(odd.packet.get(), "Host"), "<none>");
  EXPECT_EQ(Value(odd.packet.get(), "A"), "1");
  EXPECT_EQ(FieldCount(odd.packet.get()), 2);

  // A start line with no line end at all still parses (the packet keeps copies).
  Parsed unterminated("M-SEARCH * HTTP/1.1");
  ASSERT_NE(unterminated.packet, nullptr);
  EXPECT_STREQ(unterminated.packet->version, "1.1");
  EXPECT_STREQ(unterminated.packet->path, "*");
}

// A folded line is joined with its first blank or tab dropped and nothing put in its place, giving
// "onetwothree". Serializing writes the joined value on one line.
TEST(PacketParse, ContinuationLinesJoinWithoutTheirFirstBlank) {
  Parsed p("NOTIFY / HTTP/1.1\r\nX-Long: one\r\n two\r\n\tthree\r\nY: y\r\n\r\n");
  ASSERT_NE(p.packet, nullptr);
  EXPECT_EQ(Value(p.packet.get(), "x-long"), "onetwothree");
  std::string out = QeshPacket_Serialize(p.packet.get());
  EXPECT_NE(out.find("X-Long: onetwothree\r\n"), std::string::npos) << out;
  EXPECT_EQ(Value(p.packet.get(), "Y"), "y");
}

TEST(PacketParse, DuplicateFieldsKeepBothLinesAndTheLatestValue) {
  // Both lines stay in the field list, but lookup returns the latest value. Serializing writes one
  // line with the first line's name spelling and that latest value.
  Parsed p("HTTP/1.1 200 OK\r\nContent-Type: a\r\ncontent-type: b\r\n\r\n");
  ASSERT_NE(p.packet, nullptr);
  EXPECT_EQ(FieldCount(p.packet.get()), 2);
  EXPECT_EQ(Value(p.packet.get(), "CONTENT-TYPE"), "b");
  EXPECT_EQ(QeshPacket_Serialize(p.packet.get()), "HTTP/1.1 200 OK\r\nContent-Type: b\r\n\r\n");
}

// A request gets the version it is given. A new response with no version set serializes as
// HTTP/1.0.
TEST(PacketBuild, NewPacketSerializesRequestAndResponse) {
  PacketPtr request(QeshPacket_New());
  QeshPacket_SetRequestLine(request.get(), "NOTIFY", 6, "/event", 6);
  QeshPacket_SetProtocolVersion(request.get(), "1.1", 3);
  QeshPacket_AddField(request.get(), "HOST", 4, "1.2.3.4:5", 9);
  QeshPacket_SetBody(request.get(), "xyz", 3);
  EXPECT_EQ(QeshPacket_Serialize(request.get()), "NOTIFY /event HTTP/1.1\r\nHOST: 1.2.3.4:5\r\n\r\nxyz");

  PacketPtr response(QeshPacket_New());
  QeshPacket_SetStatus(response.get(), 200, "OK", 2);
  EXPECT_EQ(QeshPacket_Serialize(response.get()), "HTTP/1.0 200 OK\r\n\r\n");
}

// A removed field vanishes from lookup and serializing. QeshPacket_Copy still brings it back with
// value 5 and marks the copy with is_copy 1.
TEST(PacketBuild, RemovedFieldIsGoneUntilCopied) {
  PacketPtr packet(QeshPacket_New());
  QeshPacket_SetStatus(packet.get(), 200, "OK", 2);
  QeshPacket_AddField(packet.get(), "Content-Length", 14, "5", 1);
  QeshPacket_AddField(packet.get(), "EXT", 3, "", 0);
  QeshPacket_RemoveField(packet.get(), "content-length", 14);
  EXPECT_EQ(Value(packet.get(), "Content-Length"), "<none>");
  EXPECT_EQ(QeshPacket_Serialize(packet.get()), "HTTP/1.0 200 OK\r\nEXT: \r\n\r\n");
  PacketPtr copy(QeshPacket_Copy(packet.get()));
  EXPECT_EQ(copy->is_copy, 1);
  EXPECT_EQ(Value(copy.get(), "Content-Length"), "5");
}

TEST(PacketBuild, CopyOfParsedHeadOutlivesItsBuffer) {
  PacketPtr copy;
  {
    Parsed p("POST /ctl HTTP/1.1\r\nSOAPACTION: \"urn:x#Browse\"\r\nA: 1\r\na: 2\r\n\r\n");
    ASSERT_NE(p.packet, nullptr);
    copy.reset(QeshPacket_Copy(p.packet.get()));
    // Overwriting the text before its string is destroyed shows that the copy reads none of it.
    memset(p.buffer.data(), 'Z', p.buffer.size());
  }
  EXPECT_STREQ(copy->method, "POST");
  EXPECT_STREQ(copy->path, "/ctl");
  EXPECT_EQ(Value(copy.get(), "soapaction"), "\"urn:x#Browse\"");
  EXPECT_EQ(Value(copy.get(), "A"), "2");
  // The copy keeps both A lines, for three fields, while lookup returns the later value 2.
  EXPECT_EQ(FieldCount(copy.get()), 3);
}

TEST(PacketSerialize, LongValuesFoldFrom1600Bytes) {
  for (int length : {801, 1599, 1600, 2401}) {
    PacketPtr packet(QeshPacket_New());
    QeshPacket_SetStatus(packet.get(), 200, "OK", 2);
    std::string value(static_cast<size_t>(length), 'v');
    QeshPacket_AddField(packet.get(), "X", 1, value.data(), length);
    std::string out = QeshPacket_Serialize(packet.get());
    size_t folds = 0;
    for (size_t at = out.find("\r\n "); at != std::string::npos; at = out.find("\r\n ", at + 1)) ++folds;
    // Values shorter than 1600 bytes stay on one line. From 1600 they are folded every 800 bytes:
    // 1600 gives (2399/800)-1 = 1 fold, and 2401 gives (3200/800)-1 = 3.
    size_t expected = length >= 1600 ? static_cast<size_t>((length + 799) / 800 - 1) : 0;
    EXPECT_EQ(folds, expected) << length;
  }
}

TEST(TextHelpers, SplitTrimFold) {
  // Splitting empty text gives one empty token, not none.
  QeshTokenList empty = QeshText_Split("", 0, ",", 1);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].length, 0);

  const char* text = "a,,b,";
  // An empty middle part and a trailing separator each give an empty token, so "a,,b," yields four
  // tokens.
  QeshTokenList tokens = QeshText_Split(text, 5, ",", 1);
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(Text(tokens[0].data, tokens[0].length), "a");
  EXPECT_EQ(tokens[1].length, 0);
  EXPECT_EQ(Text(tokens[2].data, tokens[2].length), "b");
  EXPECT_EQ(tokens[3].length, 0);

  const char* blanks = " \t x y \t";
  const char* start = blanks;
  // TrimBlanks moves start past leading spaces and tabs and returns the length left after trailing
  // ones are dropped.
  int length = QeshText_TrimBlanks(&start, 8);
  EXPECT_EQ(Text(start, length), "x y");

  char out[32];
  // The separator goes after every 3 bytes but not at the end, giving 7 + 2*3 = 13 bytes, which
  // FoldedSize predicts.
  int written = QeshText_Fold("abcdefg", 7, "\r\n ", 3, 3, out);
  EXPECT_EQ(Text(out, written), "abc\r\n def\r\n g");
  EXPECT_EQ(written, QeshText_FoldedSize(7, 3, 3));
}

TEST(UrlHelpers, EscapeAndSize) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"$*+-./:;=?@_AZaz09", "$*+-./:;=?@_AZaz09"},
      {"&#%~!", "%26%23%25%7E%21"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[64];
    // Letters, digits and $*+-./:;=?@_ pass unchanged. Every other byte, each UTF-8 byte on its
    // own, becomes % with two uppercase hex digits. The return value counts the terminating NUL,
    // and EscapedSize gives the same count so a buffer can be sized first.
    int written = QeshUrl_Escape(out, c.in);
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(written, static_cast<int>(strlen(c.out)) + 1);
    EXPECT_EQ(QeshUrl_EscapedSize(c.in), written);
  }
}

TEST(UrlHelpers, UnescapeInPlace) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a%2Fb", "a/b"},
      {"%zz", std::string(1, '\0')},
      {"%4", "%4"},      // too short to decode: kept
      {"ab%", "ab%"},
      {"%41%4a%4A", "AJJ"},
      {"%C3%A9x", "\xC3\xA9x"},
      {"%4z", std::string(1, '\x04')},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    // Decodes in place and returns the new length. A % with fewer than two characters after it is
    // kept as written, and hex digits of either case decode.
    int length = QeshUrl_UnescapeInPlace(text.data());
    EXPECT_EQ(std::string(text.data(), static_cast<size_t>(length)), c.out) << c.in;
  }
}

TEST(UrlHelpers, Split) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://192.168.1.5/x/y", "192.168.1.5", 80, "/x/y"},
      {"http://10.0.0.1:49152", "10.0.0.1", 49152, ""},
      {"10.0.0.2:5000/a:b", "10.0.0.2", 5000, "/a:b"},
      {"http://x://h:1/p", "h", 1, "/p"},
  };
  for (const Case& c : cases) {
    std::string host, path;
    uint16_t port = 0;
    QeshUrl_Split(c.url, &host, &port, &path);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

}  // namespace
