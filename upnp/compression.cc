/*
 * Implements the step format in both directions. QeshCompress scans greedily for the longest
 * earlier match within the window and emits literal runs and back-references as steps.
 * QeshDecompress replays those steps into a malloc'ed buffer and rejects any step that would read
 * or write out of bounds. The three limits below are the widest values the format's fields can
 * hold, and the encoder keeps within them.
 */
#include "upnp/compression.h"

#include <cstdlib>
#include <cstring>

namespace {

// The literal count is a single byte, so a literal run that reaches this length is flushed as a
// step of its own with a zero word.
constexpr int kMaxLiterals = 255;
constexpr int kMaxLength = 63;
constexpr int kMaxDistance = 1023;
// A match shorter than this costs more as a word than as literals.
constexpr int kMinMatch = 3;

void AppendStep(std::string* out, const std::string& plain, size_t literal_begin,
                size_t literal_count, int length, int distance) {
  out->push_back(static_cast<char>(literal_count));
  out->append(plain, literal_begin, literal_count);
  // Example: length 5 and distance 10 give 10<<6|5 = 645 = 0x285, written low byte first as 0x85,
  // 0x02. A word of zero means no back-reference.
  unsigned word = static_cast<unsigned>(distance << 6) | static_cast<unsigned>(length);
  out->push_back(static_cast<char>(word & 0xFF));
  out->push_back(static_cast<char>(word >> 8));
}

}  // namespace

char* QeshDecompress(const unsigned char* compressed, int compressed_length, int plain_length) {
  if (compressed == nullptr || compressed_length < 0 || plain_length < 0) return nullptr;
  char* out = static_cast<char*>(std::malloc(static_cast<size_t>(plain_length) + 1));
  if (out == nullptr) return nullptr;
  int in = 0;
  int made = 0;
  while (made < plain_length) {
    if (in >= compressed_length) break;
    int literals = compressed[in++];
    // A count that runs past the input or past the promised plain length stops decoding, and the
    // final check then rejects the result.
    if (literals > compressed_length - in || literals > plain_length - made) break;
    std::memcpy(out + made, compressed + in, static_cast<size_t>(literals));
    in += literals;
    made += literals;
    // Decoding also stops when the literals end exactly at the last input byte, so a last step
    // without a word is accepted.
    if (compressed_length - in < 2) break;
    unsigned word = compressed[in] | (static_cast<unsigned>(compressed[in + 1]) << 8);
    in += 2;
    int length = static_cast<int>(word & 0x3F);
    int distance = static_cast<int>(word >> 6);
    if (length > 0) {
      // Distance zero would copy the byte being written, and a distance larger than what was made
      // would read before the buffer.
      if (distance > made || distance == 0 || length > plain_length - made) break;
      // Byte by byte, as the format defines it, so a reference may also
      // repeat bytes it has just produced.
      for (int i = 0; i < length; ++i, ++made) out[made] = out[made - distance];
    }
  }
  // Both ends must meet: leftover input or short output both count as damage. For example,
  // plain_length 0 decodes only from empty input.
  if (made != plain_length || in != compressed_length) {
    std::free(out);
    return nullptr;
  }
  out[plain_length] = '\0';
  return out;
}

std::string QeshCompress(const std::string& plain) {
  std::string out;
  size_t pos = 0;
  size_t literal_begin = 0;
  const size_t n = plain.size();
  while (pos < n) {
    int best_length = 0;
    int best_distance = 0;
    size_t window = pos < kMaxDistance ? pos : kMaxDistance;
    // Distances are tried from 1 upward, and only a strictly longer match replaces the best, so
    // ties go to the nearest copy. Example: "abcabcabc" gives the steps 03 'a' 'b' 'c' C3 00 and
    // 00 C3 00, and each word means length 3, distance 3.
    for (size_t distance = 1; distance <= window; ++distance) {
      size_t from = pos - distance;
      size_t limit = distance < kMaxLength ? distance : kMaxLength;  // no overlap
      if (limit > n - pos) limit = n - pos;
      size_t length = 0;
      while (length < limit && plain[from + length] == plain[pos + length]) ++length;
      if (static_cast<int>(length) > best_length) {
        best_length = static_cast<int>(length);
        best_distance = static_cast<int>(distance);
      }
    }
    size_t literal_count = pos - literal_begin;
    if (best_length >= kMinMatch) {
      AppendStep(&out, plain, literal_begin, literal_count, best_length, best_distance);
      pos += static_cast<size_t>(best_length);
      literal_begin = pos;
      continue;
    }
    ++pos;
    if (pos - literal_begin == kMaxLiterals) {
      AppendStep(&out, plain, literal_begin, kMaxLiterals, 0, 0);
      literal_begin = pos;
    }
  }
  if (pos > literal_begin) {
    AppendStep(&out, plain, literal_begin, pos - literal_begin, 0, 0);
  }
  return out;
}
