/*
 * Checks the text and time helpers of the runtime against fixed inputs: slice-based integer
 * parsing with range clamping, XML escaping of the five entities and its in-place reverse,
 * copying, searching and replacing within length-bounded text, and the wall-clock and local-time
 * readers. Strings the helpers return are heap blocks that the tests release with free().
 */
#include "runtime/text_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Copies a string returned by a helper into a std::string and releases the original with free(),
// so each check compares values without leaking the block.
std::string Take(char* p) {
  std::string s(p);
  free(p);
  return s;
}

TEST(Numbers, GetLongBasics) {
  int32_t v = -1;
  EXPECT_EQ(QeshGetLong("123", 3, &v), 0);
  EXPECT_EQ(v, 123);
  EXPECT_EQ(QeshGetLong("-45", 3, &v), 0);
  EXPECT_EQ(v, -45);
  EXPECT_EQ(QeshGetLong("  +7", 4, &v), 0);
  EXPECT_EQ(v, 7);
  // A non-digit after the digits makes the call fail, yet the digits read before it are still
  // stored: "12a" leaves 12.
  EXPECT_EQ(QeshGetLong("12a", 3, &v), -1);
  EXPECT_EQ(v, 12);
  // Only the slice counts.
  EXPECT_EQ(QeshGetLong("12a", 2, &v), 0);
  EXPECT_EQ(v, 12);
}

TEST(Numbers, GetLongEdges) {
  int32_t v = 99;
  // An empty slice counts as success and stores 0.
  EXPECT_EQ(QeshGetLong("", 0, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(QeshGetLong("2147483647", 10, &v), 0);
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(QeshGetLong("-2147483648", 11, &v), 0);
  EXPECT_EQ(v, INT32_MIN);
  // Out of range fails but clamps: one past INT32_MAX stores INT32_MAX, and one below INT32_MIN
  // stores INT32_MIN.
  EXPECT_EQ(QeshGetLong("2147483648", 10, &v), -1);
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(QeshGetLong("-2147483649", 11, &v), -1);
  EXPECT_EQ(v, INT32_MIN);
  EXPECT_EQ(QeshGetLong("99999999999999999999999", 23, &v), -1);
  EXPECT_EQ(QeshGetLong("abc", 3, &v), -1);
  // Text with no digits at all fails and stores 0.
  EXPECT_EQ(v, 0);
  // Leading blanks are skipped, as "  +7" showed, but a lone blank, a lone sign or a trailing
  // blank ("5 ") fails.
  EXPECT_EQ(QeshGetLong(" ", 1, &v), -1);
  EXPECT_EQ(QeshGetLong("-", 1, &v), -1);
  EXPECT_EQ(QeshGetLong("5 ", 2, &v), -1);
  long lv = 0;
  // The same call also accepts a long target.
  EXPECT_EQ(QeshGetLong("-17", 3, &lv), 0);
  EXPECT_EQ(lv, -17);
}

TEST(Numbers, GetULongEdges) {
  uint32_t v = 1;
  // The unsigned reader rejects a minus sign instead of wrapping it.
  EXPECT_EQ(QeshGetULong("-5", 2, &v), -1);
  EXPECT_EQ(QeshGetULong("12a", 3, &v), -1);
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(QeshGetULong("4294967295", 10, &v), 0);
  EXPECT_EQ(v, 4294967295u);
  // One past UINT32_MAX fails and stores UINT32_MAX.
  EXPECT_EQ(QeshGetULong("4294967296", 10, &v), -1);
  EXPECT_EQ(v, 4294967295u);
  EXPECT_EQ(QeshGetULong("", 0, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(QeshGetULong(" 0042", 5, &v), 0);
  EXPECT_EQ(v, 42u);
  unsigned long lv = 0;
  EXPECT_EQ(QeshGetULong("3000000000", 10, &lv), 0);
  EXPECT_EQ(lv, 3000000000ul);
}

TEST(XmlEscape, RoundTrip) {
  const char* text = "a&<b";
  // The length excludes the terminator: "a" 1, "&amp;" 5, "&lt;" 4, "b" 1, so 11.
  EXPECT_EQ(QeshXmlEscapeLength(text), 1 + 5 + 4 + 1);
  char out[64];
  EXPECT_EQ(QeshXmlEscape(out, text), 11);
  EXPECT_STREQ(out, "a&amp;&lt;b");
  // Decodes in place and returns the new length.
  EXPECT_EQ(QeshXmlUnescape(out), 4);
  EXPECT_STREQ(out, "a&<b");
}

TEST(XmlEscape, AllFive) {
  const char* text = "\"'&<>x";
  char out[64];
  int n = QeshXmlEscape(out, text);
  EXPECT_EQ(n, QeshXmlEscapeLength(text));
  EXPECT_EQ(n, 6 + 6 + 5 + 4 + 4 + 1);
  EXPECT_STREQ(out, "&quot;&apos;&amp;&lt;&gt;x");
  EXPECT_EQ(QeshXmlUnescape(out), 6);
  EXPECT_STREQ(out, text);
}

TEST(XmlEscape, UnescapeLeavesOthers) {
  char a[] = "&nbsp; &amp &lt;&#65;&am";
  QeshXmlUnescape(a);
  // Only the five named entities ending in ';' are decoded; "&nbsp;", "&amp" without ';', "&#65;"
  // and the cut-off "&am" stay as they are.
  EXPECT_STREQ(a, "&nbsp; &amp <&#65;&am");
  char b[] = "&";
  EXPECT_EQ(QeshXmlUnescape(b), 1);
  char c[] = "&amp;amp;";
  QeshXmlUnescape(c);
  EXPECT_STREQ(c, "&amp;");  // one pass only
  char e[] = "";
  EXPECT_EQ(QeshXmlEscapeLength(e), 0);
  char out[4];
  EXPECT_EQ(QeshXmlEscape(out, e), 0);
  EXPECT_STREQ(out, "");
}

TEST(Text, CopyStartsEnds) {
  EXPECT_EQ(Take(QeshText_Copy("hello", 3)), "hel");
  EXPECT_EQ(Take(QeshText_Copy("hello", -1)), "hello");
  EXPECT_TRUE(QeshText_StartsWith("hello", 5, "he", 2));
  // A prefix longer than the text gives false.
  EXPECT_FALSE(QeshText_StartsWith("he", 2, "hello", 5));
  EXPECT_FALSE(QeshText_StartsWith("hello", 5, "eh", 2));
  EXPECT_TRUE(QeshText_EndsWith("hello", 5, "llo", 3));
  EXPECT_FALSE(QeshText_EndsWith("lo", 2, "llo", 3));
  EXPECT_FALSE(QeshText_EndsWith("hello", 5, "LLO", 3));
}

TEST(Text, LastIndexOf) {
  // The last argument set means case-sensitive: "bc" is found at 4, its later place, while "BC" is
  // not; with 0, "bC" matches "Bc" at 4.
  EXPECT_EQ(QeshText_LastIndexOf("abcabc", 6, "bc", 2, 1), 4);
  EXPECT_EQ(QeshText_LastIndexOf("abcabc", 6, "BC", 2, 1), -1);
  EXPECT_EQ(QeshText_LastIndexOf("abcaBc", 6, "bC", 2, 0), 4);
  EXPECT_EQ(QeshText_LastIndexOf("ab", 2, "abc", 3, 1), -1);
  EXPECT_EQ(QeshText_LastIndexOf("abc", 3, "abc", 3, 1), 0);
  EXPECT_EQ(QeshText_LastIndexOf("abc", 3, "x", 1, 1), -1);
}

TEST(Text, ReplaceAndWhitespace) {
  EXPECT_EQ(Take(QeshText_Replace("a.b.c", 5, ".", 1, "::", 2)), "a::b::c");
  // Matches are replaced left to right without overlap: the first "aa" becomes "b" and the lone
  // "a" left over stays, giving "ba".
  EXPECT_EQ(Take(QeshText_Replace("aaa", 3, "aa", 2, "b", 1)), "ba");
  EXPECT_EQ(Take(QeshText_Replace("xyz", 3, "q", 1, "r", 1)), "xyz");
  EXPECT_EQ(Take(QeshText_Replace("..", 2, ".", 1, "", 0)), "");
  EXPECT_EQ(Take(QeshText_Replace("a b", 3, " ", 1, "%20", 3)), "a%20b");
  EXPECT_EQ(QeshText_FirstWhitespace("abc def", 7), 3);
  EXPECT_EQ(QeshText_FirstWhitespace("abc\tdef", 7), 3);
  // '\r' counts as whitespace, so the answer is 2.
  EXPECT_EQ(QeshText_FirstWhitespace("ab\r\n", 4), 2);
  EXPECT_EQ(QeshText_FirstWhitespace("abc", 3), -1);
  // Only the given length is searched: the blank at index 3 lies outside it.
  EXPECT_EQ(QeshText_FirstWhitespace("abc d", 3), -1);
}

TEST(Time, TimeOfDayAndLocalText) {
  struct timeval tv;
  QeshGetTimeOfDay(&tv);
  EXPECT_GT(tv.tv_sec, 1600000000);
  // The microseconds come in whole milliseconds.
  EXPECT_EQ(tv.tv_usec % 1000, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  // The zone is fixed so that the local-time text is the same on every host.
  setenv("TZ", "UTC", 1);
  tzset();
  char* text = QeshLocalTimeText(0);
  EXPECT_STREQ(text, "1970-01-01T00:00:00");
  // The text has the form YYYY-MM-DDTHH:MM:SS, 19 characters.
  EXPECT_EQ(strlen(text), 19u);
  free(text);
  text = QeshLocalTimeText(1700000000);
  EXPECT_STREQ(text, "2023-11-14T22:13:20");
  free(text);
}

}  // namespace
