// Conversions between the UTF-16 texts that the control channel and the
// directory watcher hand over and the UTF-8 used everywhere inside, and the
// checks that keep a text from the disk or from tags fit to be stored and
// sent in XML.
#pragma once

#include <string>
#include <string_view>

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// True when text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Text that may be in Latin-1 (as old ID3v1 tags are) as UTF-8: well-formed
// UTF-8 is kept, anything else is read as Latin-1.
std::string ToUtf8FromUtf8OrLatin1(std::string_view text);

// Text as well-formed UTF-8: every byte that is not part of a well-formed
// sequence becomes U+FFFD.
std::string ToValidUtf8(std::string_view text);

// True when text is well-formed UTF-8 holding only characters that XML 1.0
// allows (no C0 control but tab, line feed and carriage return; no U+FFFE,
// U+FFFF).
bool IsXmlText(std::string_view text);

// Text fit for an XML document: well-formed UTF-8 (as ToValidUtf8) without
// the characters XML 1.0 forbids, which are left out.
std::string ToXmlText(std::string_view text);

// A file path through UTF-16 and back without loss: a byte that is not part
// of a well-formed UTF-8 sequence travels as the lone surrogate U+DC80 to
// U+DCFF (which well-formed UTF-8 never holds) and comes back as that byte.
// A UTF-16 path without such surrogates converts as Utf16ToUtf8 does.
std::u16string PathToUtf16(std::string_view path);
std::string PathFromUtf16(std::u16string_view path);
