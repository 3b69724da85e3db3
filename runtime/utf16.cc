/*
 * Converts between UTF-8 and UTF-16 and checks or repairs UTF-8 for storage and XML, all on top of
 * one strict decoder, DecodeUtf8. That decoder rejects overlong forms, surrogates and code points
 * above U+10FFFF, and on failure it moves exactly one byte forward, so every loop that calls it
 * keeps making progress. The check functions (IsValidUtf8, IsXmlText) let ToValidUtf8 and
 * ToXmlText return the input unchanged when it already fits, and Repaired rebuilds it otherwise.
 * Paths take their own route: each byte that fails to decode travels as a lone surrogate from
 * U+DC80 to U+DCFF, and PathFromUtf16 turns that surrogate back into the same byte.
 */
#include "runtime/utf16.h"

#include <cstdint>

namespace {

// Writes cp as one to four bytes, chosen by its size. For example, U+00E9 becomes 0xC3 0xA9
// (0xC0|0x03, 0x80|0x29). There is no range check, so callers pass only decoded code points,
// U+FFFD, non-surrogate UTF-16 units or Latin-1 bytes.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at text[i]; advances i. Returns false (and skips
// one byte) on a malformed, overlong or surrogate sequence.
bool DecodeUtf8(std::string_view text, size_t& i, uint32_t& cp) {
  // Reads the byte as unsigned, so that comparisons against 0x80 and above work where char is
  // signed.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point this length may carry, and anything below it is an overlong
    // form. For example, C0 80 decodes to 0, which is below 0x80, so it is rejected.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // A sequence cut off by the end of the text fails here, before any continuation byte is read
  // past the end.
  if (i + len > text.size()) {
    ++i;
    return false;
  }
  // Each continuation byte must have the form 10xxxxxx and adds six bits to cp.
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

// A code point that XML 1.0 lets a document hold.
bool IsXmlChar(uint32_t cp) {
  // Surrogates never reach this check, because DecodeUtf8 already rejects them.
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// A code point from U+10000 up is split into a surrogate pair. For example, U+1F600 minus 0x10000
// is 0xF600, which gives 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
void AppendUtf16(std::u16string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// Text as well-formed UTF-8: every byte outside a well-formed sequence
// becomes U+FFFD; for xml, the characters XML forbids are left out.
std::string Repaired(std::string_view text, bool xml) {
  std::string out;
  // The extra 16 bytes leave some room for replacements, each of which turns one byte into three.
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    uint32_t cp;
    if (!DecodeUtf8(text, i, cp)) {
      AppendUtf8(out, 0xFFFD);
    } else if (!xml || IsXmlChar(cp)) {
      // A well-formed character is copied as its original bytes rather than re-encoded. In xml
      // mode, a forbidden character is dropped simply by appending nothing.
      out.append(text, start, i - start);
    }
  }
  return out;
}

// Lone surrogates that carry a byte of a path that is not UTF-8.
constexpr uint32_t kEscapedByteFirst = 0xDC80;
// The 128 units from U+DC80 to U+DCFF stand for the bytes 0x80 to 0xFF, one to one.
constexpr uint32_t kEscapedByteLast = 0xDCFF;

}  // namespace

// A high surrogate followed by a low one combines into a single code point. For example, D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      uint32_t low = text[++i];
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp;
    // A failed decode skips exactly one byte, so each bad byte yields one U+FFFD.
    if (!DecodeUtf8(text, i, cp)) cp = 0xFFFD;
    AppendUtf16(out, cp);
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  uint32_t cp;
  while (i < text.size()) {
    if (!DecodeUtf8(text, i, cp)) return false;
  }
  return true;
}

// Latin-1 maps each byte to the code point of the same value, so 0xE9 becomes C3 A9. The reserve
// is doubled because no byte grows beyond two.
std::string ToUtf8FromUtf8OrLatin1(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string ToValidUtf8(std::string_view text) {
  return IsValidUtf8(text) ? std::string(text) : Repaired(text, false);
}

bool IsXmlText(std::string_view text) {
  size_t i = 0;
  uint32_t cp;
  while (i < text.size()) {
    // Printable ASCII, most of any text, needs no decoding.
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    // Bytes below 0x20 still go through the decoder and IsXmlChar, which lets tab, LF and CR pass
    // and rejects every other control.
    if (byte >= 0x20 && byte < 0x80) {
      ++i;
      continue;
    }
    if (!DecodeUtf8(text, i, cp) || !IsXmlChar(cp)) return false;
  }
  return true;
}

std::string ToXmlText(std::string_view text) {
  return IsXmlText(text) ? std::string(text) : Repaired(text, true);
}
// A byte that fails to decode becomes kEscapedByteFirst - 0x80 + byte. For example, 0x80 becomes
// U+DC80 and 0xFF becomes U+DCFF.
std::u16string PathToUtf16(std::string_view path) {
  std::u16string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    size_t start = i;
    uint32_t cp;
    if (DecodeUtf8(path, i, cp)) {
      AppendUtf16(out, cp);
    } else {
      // DecodeUtf8 skipped one byte, which is at least 0x80: ASCII always decodes.
      out += static_cast<char16_t>(kEscapedByteFirst - 0x80 +
                                   static_cast<unsigned char>(path[start]));
    }
  }
  return out;
}

std::string PathFromUtf16(std::u16string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t begin = 0;
  // The loop runs up to i == size, so the text after the last escaped unit is flushed in the same
  // way as each earlier segment.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && (path[i] < kEscapedByteFirst || path[i] > kEscapedByteLast)) continue;
    // The escaped byte is a lone surrogate only when no high surrogate pairs it.
    if (i < path.size() && i > 0 && path[i - 1] >= 0xD800 && path[i - 1] <= 0xDBFF) continue;
    out += Utf16ToUtf8(path.substr(begin, i - begin));
    // The unit is mapped back to its byte. For example, 0xDCFF - 0xDC80 + 0x80 = 0xFF.
    if (i < path.size()) out += static_cast<char>(path[i] - kEscapedByteFirst + 0x80);
    begin = i + 1;
  }
  return out;
}
