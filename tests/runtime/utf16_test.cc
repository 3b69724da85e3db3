// Texts from the disk and from tags made fit for XML, and paths of any bytes
// through UTF-16 and back.
#include "runtime/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The UTF-8 form of the replacement character; in the cases below, each ill-formed byte becomes
// one, so the 3-byte surrogate gives three.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(XmlText, InvalidBytesBecomeReplacementsAndForbiddenCharactersGo) {
  struct Case {
    std::string in;
    std::string valid;  // ToValidUtf8
    std::string xml;    // ToXmlText
  } cases[] = {
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {"bad\xFF\xFE", "bad" + kReplacement + kReplacement, "bad" + kReplacement + kReplacement},
      {"\x01\x1F\x7F tab\t lf\n cr\r", "\x01\x1F\x7F tab\t lf\n cr\r", "\x7F tab\t lf\n cr\r"},
      {"cut \xE6\x97", "cut " + kReplacement + kReplacement, "cut " + kReplacement + kReplacement},
      {"overlong \xC0\xAF", "overlong " + kReplacement + kReplacement,
       "overlong " + kReplacement + kReplacement},
      {"surrogate \xED\xA0\x80", "surrogate " + kReplacement + kReplacement + kReplacement,
       "surrogate " + kReplacement + kReplacement + kReplacement},
      {"noncharacters \xEF\xBF\xBE\xEF\xBF\xBF", "noncharacters \xEF\xBF\xBE\xEF\xBF\xBF",
       "noncharacters "},
      {"astral \xF0\x9F\x8E\xB5", "astral \xF0\x9F\x8E\xB5", "astral \xF0\x9F\x8E\xB5"},
      {std::string("nul\0end", 7), std::string("nul\0end", 7), "nulend"},
  };
  // ToValidUtf8 keeps control characters, NUL and noncharacters. ToXmlText also drops C0 controls
  // other than tab, LF and CR, drops NUL and U+FFFE/U+FFFF, but keeps 0x7F.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToXmlText(c.in), c.xml);
    EXPECT_TRUE(IsXmlText(ToXmlText(c.in)));
    // IsXmlText holds exactly when ToXmlText would leave the input unchanged; "bad\xFF\xFE" fails
    // it because its conversion differs.
    EXPECT_EQ(IsXmlText(c.in), c.in == c.xml);
  }
}

TEST(PathUtf16, EveryByteComesBack) {
  const std::string paths[] = {
      "/music/plain.mp3",
      "/music/\xC3\xA9t\xC3\xA9/\xF0\x9F\x8E\xB5.mp3",
      "/music/latin1 \xE9t\xE9.mp3",
      "/music/" + std::string(251, '\xFE') + ".mp3",
      "/\x80\xBF\xC0\xFF/\xED\xA0\x80/\xF0\x9F\x8E\xB5\xFF",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Each path must come back byte for byte, including lone high bytes, a surrogate encoding and
    // a long run of 0xFE.
    EXPECT_EQ(PathFromUtf16(PathToUtf16(path)), path);
  }
  // Well-formed names travel as plain UTF-16.
  EXPECT_EQ(PathToUtf16("/\xC3\xA9"), u"/\u00E9");
  // A well-formed UTF-16 path decodes just as an ordinary UTF-16 to UTF-8 conversion would.
  EXPECT_EQ(PathFromUtf16(u"/\u00E9\U0001F3B5"), Utf16ToUtf8(u"/\u00E9\U0001F3B5"));
  // A byte escaped as a lone surrogate is no text for anyone else.
  EXPECT_EQ(Utf16ToUtf8(PathToUtf16("a\xFF")), "a" + kReplacement);
}

}  // namespace
