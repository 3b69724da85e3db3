// Text building blocks: operations on slices (pointer and length),
// decimal number parsing, XML escaping and unescaping, and time texts. Every
// operation that returns new text allocates it with malloc; the caller frees
// it with free(). Nothing here locks. The XML node parser is in
// runtime/xml_parser.h; the splitter QeshText_Split lives with the HTTP message.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

// ---- Slices -------------------------------------------------------------

// A terminated copy of text[0, length); a negative length copies up to the
// terminating zero. Null text gives an empty text.
char* QeshText_Copy(const char* text, int length);
// Non-zero when text[0, length) begins (ends) with the given bytes; 0 when
// the text is shorter than the prefix (suffix).
int QeshText_StartsWith(const char* text, int length, const char* prefix, int prefix_length);
int QeshText_EndsWith(const char* text, int length, const char* suffix, int suffix_length);
// The last index at which pattern occurs in text[0, length), comparing bytes
// exactly (case_sensitive != 0) or ignoring ASCII case; -1 when none, also
// when the pattern is longer than the text.
int QeshText_LastIndexOf(const char* text, int length, const char* pattern, int pattern_length,
                         int case_sensitive);
// A new terminated text: text[0, length) with every occurrence of pattern
// (found left to right, not overlapping) replaced by replacement.
char* QeshText_Replace(const char* text, int length, const char* pattern, int pattern_length,
                       const char* replacement, int replacement_length);
// The index of the first tab, line feed, carriage return or blank; -1 if none.
int QeshText_FirstWhitespace(const char* text, int length);
// printf-style formatting into a string of whatever length it needs.
std::string QeshText_Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Numbers ------------------------------------------------------------

// Converts text[0, length) as a base-10 number (leading white space allowed).
// The value is stored in every case (saturated when out of range). Returns 0,
// or -1 when characters follow the number or the value is out of range.
// An empty slice gives 0 with the value 0.
int QeshGetLong(const char* text, int length, int32_t* value);
int QeshGetLong(const char* text, int length, long* value);
// As QeshGetLong for an unsigned 32-bit value; a slice beginning with '-'
// also gives -1.
int QeshGetULong(const char* text, int length, uint32_t* value);
int QeshGetULong(const char* text, int length, unsigned long* value);

// ---- XML escaping ---------------------------------------------------------

// Length of the escaped form of the terminated text, without the terminator.
int QeshXmlEscapeLength(const char* text);
// Writes the escaped text and a terminating zero to out (which holds at least
// QeshXmlEscapeLength(text) + 1 bytes); returns the length written.
int QeshXmlEscape(char* out, const char* text);
// Replaces &quot; &apos; &amp; &lt; &gt; in place by their characters and
// terminates the shortened text; returns its new length.
int QeshXmlUnescape(char* text);

// ---- Time -------------------------------------------------------------

// Seconds since 1970 and microseconds (of millisecond resolution).
void QeshGetTimeOfDay(struct timeval* tv);
// The local calendar time of seconds as "YYYY-MM-DDTHH:MM:SS": 19 characters
// and a terminating zero, allocated with malloc.
char* QeshLocalTimeText(time_t seconds);
