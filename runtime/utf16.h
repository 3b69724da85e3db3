// Conversions between the UTF-16 texts that the control channel and the
// directory watcher hand over and the UTF-8 used everywhere inside.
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
