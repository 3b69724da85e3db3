/*
 * Small C-style helpers: byte-slice tests, copies and replacement, 32-bit decimal parsing, XML
 * entity escaping, and wall-clock time text. Slices are a pointer plus a length and need no
 * terminator, except where strlen is used; every returned char* is malloc'd and terminated, and
 * the caller frees it. The two number parsers share ParseDecimal, which reads the sign and digits
 * once and leaves range checks to each caller. Escaping takes two calls: QeshXmlEscapeLength sizes
 * the buffer and QeshXmlEscape fills it.
 */
#include "runtime/text_utils.h"

#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// ---- Slices -------------------------------------------------------------

char* QeshText_Copy(const char* text, int length) {
  // A null text copies as an empty string whatever length was given; only a non-null text with a
  // negative length is measured with strlen.
  if (text == nullptr) length = 0;
  if (length < 0) length = static_cast<int>(std::strlen(text));
  char* out = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (length > 0) std::memcpy(out, text, static_cast<size_t>(length));
  out[length] = '\0';
  return out;
}

int QeshText_StartsWith(const char* text, int length, const char* prefix, int prefix_length) {
  if (prefix_length < 0 || length < prefix_length) return 0;
  if (prefix_length == 0) return 1;
  return std::memcmp(text, prefix, static_cast<size_t>(prefix_length)) == 0 ? 1 : 0;
}

int QeshText_EndsWith(const char* text, int length, const char* suffix, int suffix_length) {
  if (suffix_length < 0 || length < suffix_length) return 0;
  if (suffix_length == 0) return 1;
  return std::memcmp(text + length - suffix_length, suffix, static_cast<size_t>(suffix_length)) ==
                 0
             ? 1
             : 0;
}

static inline unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

int QeshText_LastIndexOf(const char* text, int length, const char* pattern, int pattern_length,
                         int case_sensitive) {
  if (text == nullptr || pattern == nullptr || pattern_length < 0 || length < pattern_length) {
    return -1;
  }
  // Start positions are scanned from the last one down, so the first hit is the rightmost, e.g.
  // "." in "a.b.c" gives 3; an empty pattern returns length. Case folding covers ASCII letters
  // only.
  for (int i = length - pattern_length; i >= 0; --i) {
    bool match = true;
    for (int j = 0; j < pattern_length; ++j) {
      unsigned char a = static_cast<unsigned char>(text[i + j]);
      unsigned char b = static_cast<unsigned char>(pattern[j]);
      if (case_sensitive ? a != b : Lower(a) != Lower(b)) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return -1;
}

char* QeshText_Replace(const char* text, int length, const char* pattern, int pattern_length,
                       const char* replacement, int replacement_length) {
  if (text == nullptr || length < 0) length = 0;
  if (replacement == nullptr || replacement_length < 0) replacement_length = 0;
  if (pattern == nullptr || pattern_length <= 0) return QeshText_Copy(text, length);
  std::string out;
  out.reserve(static_cast<size_t>(length));
  int piece_start = 0;
  int i = 0;
  // Matches are taken left to right without overlap, and the scan resumes after each one, e.g.
  // "aa" in "aaa" replaced by "b" gives "ba".
  while (i <= length - pattern_length) {
    if (std::memcmp(text + i, pattern, static_cast<size_t>(pattern_length)) == 0) {
      out.append(text + piece_start, static_cast<size_t>(i - piece_start));
      out.append(replacement, static_cast<size_t>(replacement_length));
      i += pattern_length;
      piece_start = i;
    } else {
      ++i;
    }
  }
  out.append(text + piece_start, static_cast<size_t>(length - piece_start));
  return QeshText_Copy(out.data(), static_cast<int>(out.size()));
}

// Only tab, LF, CR and space count; -1 when none is present.
int QeshText_FirstWhitespace(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return i;
  }
  return -1;
}

// ---- Numbers ------------------------------------------------------------

namespace {

// Parses like the platform's strtol/strtoul with 32-bit long: leading white
// space, an optional sign, decimal digits. Sets *magnitude (saturated at
// 2^33), *negative, *stop (index of the first unused character; 0 when no
// digits were found).
struct Parsed {
  // Grows until it reaches 2^33 and then stops, which is above both 2^32 and 2^31, so an overflow
  // is still detected after saturation.
  uint64_t magnitude = 0;
  bool negative = false;
  bool digits = false;
  bool rest = false;  // characters follow the number
};

Parsed ParseDecimal(const char* text, int length) {
  Parsed p;
  if (text == nullptr || length <= 0) return p;
  // The slice is copied into a terminated buffer: an embedded zero ends it.
  size_t n = strnlen(text, static_cast<size_t>(length));
  // An embedded zero byte ends the slice through strnlen, so "12" followed by a zero byte and "x"
  // parses as 12 with nothing after it.
  size_t i = 0;
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    p.negative = text[i] == '-';
    ++i;
  }
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    p.digits = true;
    if (p.magnitude < (uint64_t{1} << 33)) p.magnitude = p.magnitude * 10 + (text[i] - '0');
    ++i;
  }
  // Without digits the conversion stops at the beginning of the text.
  p.rest = p.digits ? i < n : n > 0;
  // With no digits, rest is already true for any non-empty text, so "-" or "abc" give 0 with
  // result -1, while an empty slice gives 0 with result 0.
  if (!p.digits) p.negative = false;
  return p;
}

}  // namespace

int QeshGetLong(const char* text, int length, int32_t* value) {
  Parsed p = ParseDecimal(text, length);
  // Trailing characters make the result -1, but the parsed value is still stored.
  int result = p.rest ? -1 : 0;
  int64_t v;
  if (p.negative) {
    // The negative side allows one more than the positive, so "-2147483648" gives INT32_MIN with 0
    // while "2147483648" saturates to INT32_MAX with -1.
    if (p.magnitude > uint64_t{1} << 31) {
      v = INT32_MIN;
      result = -1;
    } else {
      v = -static_cast<int64_t>(p.magnitude);
    }
  } else if (p.magnitude > INT32_MAX) {
    v = INT32_MAX;
    result = -1;
  } else {
    v = static_cast<int64_t>(p.magnitude);
  }
  if (value != nullptr) *value = static_cast<int32_t>(v);
  return result;
}

int QeshGetLong(const char* text, int length, long* value) {
  int32_t v = 0;
  // This overload stays limited to the int32_t range whatever the width of long.
  int result = QeshGetLong(text, length, &v);
  if (value != nullptr) *value = v;
  return result;
}

int QeshGetULong(const char* text, int length, uint32_t* value) {
  Parsed p = ParseDecimal(text, length);
  int result = p.rest ? -1 : 0;
  uint32_t v;
  if (p.magnitude > UINT32_MAX) {
    v = UINT32_MAX;
    result = -1;
  } else if (p.negative) {
    // A negative number wraps modulo 2^32, e.g. "-1" stores 4294967295.
    v = static_cast<uint32_t>(0u - static_cast<uint32_t>(p.magnitude));
  } else {
    v = static_cast<uint32_t>(p.magnitude);
  }
  // Only a '-' in the first byte marks the result -1; the wrapped value is stored either way.
  if (text != nullptr && length > 0 && text[0] == '-') result = -1;
  if (value != nullptr) *value = v;
  return result;
}

int QeshGetULong(const char* text, int length, unsigned long* value) {
  uint32_t v = 0;
  int result = QeshGetULong(text, length, &v);
  if (value != nullptr) *value = v;
  return result;
}

// ---- XML escaping ---------------------------------------------------------

int QeshXmlEscapeLength(const char* text) {
  // Counts the escaped text without its terminator, e.g. "a<b" gives 6, so the buffer for
  // QeshXmlEscape needs this plus one byte.
  if (text == nullptr) return 0;
  int length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '"':
      case '\'':
        length += 6;
        break;
      case '&':
        length += 5;
        break;
      case '<':
      case '>':
        length += 4;
        break;
      default:
        length += 1;
        break;
    }
  }
  return length;
}

int QeshXmlEscape(char* out, const char* text) {
  // out must hold QeshXmlEscapeLength(text) + 1 bytes; a null text writes only the terminator and
  // returns 0.
  int n = 0;
  if (text != nullptr) {
    for (const char* p = text; *p != '\0'; ++p) {
      const char* entity = nullptr;
      switch (*p) {
        case '"':
          entity = "&quot;";
          break;
        case '\'':
          entity = "&apos;";
          break;
        case '&':
          entity = "&amp;";
          break;
        case '<':
          entity = "&lt;";
          break;
        case '>':
          entity = "&gt;";
          break;
        default:
          break;
      }
      if (entity != nullptr) {
        size_t len = std::strlen(entity);
        std::memcpy(out + n, entity, len);
        n += static_cast<int>(len);
      } else {
        out[n++] = *p;
      }
    }
  }
  out[n] = '\0';
  return n;
}

int QeshXmlUnescape(char* text) {
  if (text == nullptr) return 0;
  static const struct {
    const char* entity;
    size_t length;
    char c;
  } kEntities[] = {
      {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'},
  };
  // Rewrites in place: each entity shrinks to one byte, so the write index never passes the read
  // index.
  size_t length = std::strlen(text);
  size_t in = 0;
  size_t out = 0;
  while (in < length) {
    if (text[in] == '&') {
      bool replaced = false;
      for (const auto& e : kEntities) {
        // The remaining-length check keeps memcmp inside the string; an '&' that matches no entry,
        // numeric references included, is copied as it stands.
        if (length - in >= e.length && std::memcmp(text + in, e.entity, e.length) == 0) {
          text[out++] = e.c;
          in += e.length;
          replaced = true;
          break;
        }
      }
      // There is only one pass, so "&amp;lt;" becomes "&lt;", not "<".
      if (replaced) continue;
    }
    text[out++] = text[in++];
  }
  text[out] = '\0';
  return static_cast<int>(out);
}

// ---- Time -------------------------------------------------------------

void QeshGetTimeOfDay(struct timeval* tv) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  // Microseconds are cut to whole milliseconds, e.g. tv_nsec 123456789 gives tv_usec 123000.
  tv->tv_usec = (ts.tv_nsec / 1000000) * 1000;
}

char* QeshLocalTimeText(time_t seconds) {
  struct tm local;
  std::memset(&local, 0, sizeof(local));
  localtime_r(&seconds, &local);
  char buffer[96];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Keeps the first 19 characters, which is the whole "YYYY-MM-DDTHH:MM:SS" text for four-digit
  // years, in a malloc'd terminated string.
  char* out = static_cast<char*>(std::malloc(20));
  std::memcpy(out, buffer, 19);
  out[19] = '\0';
  return out;
}

std::string QeshText_Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf consumes a va_list, so the measuring call works on a copy and leaves the original
  // for the write.
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // The extra byte holds the terminator vsnprintf writes, and the resize removes it again; a
  // negative length from a formatting error yields an empty string.
  std::string out(static_cast<size_t>(length < 0 ? 0 : length) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(out.size() - 1);
  return out;
}
