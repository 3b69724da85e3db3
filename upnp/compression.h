// The compact format in which the stored description texts are kept: a run
// of steps, each a count of literal bytes, the literals, and a 16-bit
// little-endian back-reference word (length in the low 6 bits, distance in the
// upper 10). QeshCompress is the encoder that produced the stored texts; the
// server itself only decompresses.
#pragma once

#include <string>

// Decodes `compressed_length` bytes into a new malloc'ed buffer of
// plain_length + 1 bytes ending in a zero; the caller frees it. Returns null
// when the data does not decode to exactly plain_length bytes within its own
// length (a damaged text is never half-served).
char* QeshDecompress(const unsigned char* compressed, int compressed_length, int plain_length);

// Encodes plain text so that QeshDecompress gives it back. Back-references
// never overlap the bytes they produce (distance >= length).
std::string QeshCompress(const std::string& plain);
