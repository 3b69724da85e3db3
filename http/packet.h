// One HTTP message, request or response, received or to be sent; plus the
// small text and URL helpers that the HTTP and UPnP code share.
//
// A parsed packet does not copy the message: its texts point into the
// caller's buffer, in which the parser writes NUL terminators, so that buffer
// must outlive the packet. Packets made by QeshPacket_New and QeshPacket_Copy
// own copies of everything they hold. Owned texts are allocated with malloc.
//
// The headers are held twice: the field list keeps every line in order,
// duplicates included; the case-insensitive lookup table keeps one entry per
// name (the name as first written, the latest field of that name). Lookup,
// removal and serialization use the table; code that must see every line
// walks the field list.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct QeshKeyTable;

struct QeshPacketField {
  char* name = nullptr;
  int name_length = 0;
  char* value = nullptr;
  int value_length = 0;
  int owned = 0;  // name and value are this field's own malloc'ed copies
  QeshPacketField* next = nullptr;
};

struct QeshPacket {
  QeshPacket();
  ~QeshPacket();
  QeshPacket(const QeshPacket&) = delete;
  QeshPacket& operator=(const QeshPacket&) = delete;

  char* method = nullptr;
  int method_length = 0;
  char* path = nullptr;
  int path_length = 0;
  // Set when the leading path segment was cut off an owned path: the
  // allocation that holds the path, freed instead of it.
  char* full_path = nullptr;
  int status_code = -1;  // -1 for a request
  char* status_text = nullptr;
  int status_text_length = 0;
  char* version = nullptr;  // the text after "HTTP/"
  int version_length = 0;
  char* body = nullptr;
  int body_length = 0;
  int owns_start_line = 0;  // method, path (or full_path), status text, body
  int owns_version = 0;
  int is_copy = 0;
  QeshPacketField* first_field = nullptr;
  QeshPacketField* last_field = nullptr;
  sockaddr_in peer_address{};    // sender of a received message (zero: unknown)
  uint32_t local_address = 0;    // network order; 0 when not known
  QeshKeyTable* lookup = nullptr;  // name -> QeshPacketField* (latest of that name)
};

// An empty owning packet: status -1, version "1.0".
QeshPacket* QeshPacket_New();
// Parses a head in place; null when the start line is unusable (a request
// line of one word, a status line without a status code).
QeshPacket* QeshPacket_Parse(char* buffer, int length);
// The serialized message (start line, fields from the lookup table, empty
// line, body). std::string keeps the NUL after the bytes.
std::string QeshPacket_Serialize(const QeshPacket* packet);
void QeshPacket_Free(QeshPacket* packet);
// An owning copy: start line, addresses and every field in list order; not
// the body.
QeshPacket* QeshPacket_Copy(const QeshPacket* packet);

void QeshPacket_SetRequestLine(QeshPacket* packet, const char* method, int method_length,
                               const char* path, int path_length);
void QeshPacket_SetStatus(QeshPacket* packet, int status_code, const char* text, int length);
void QeshPacket_SetProtocolVersion(QeshPacket* packet, const char* version, int length);
// Copies the bytes as the body (owned by the packet).
void QeshPacket_SetBody(QeshPacket* packet, const char* body, int length);
void QeshPacket_AddField(QeshPacket* packet, const char* name, int name_length, const char* value,
                         int value_length);
// Takes the name out of lookups and serialization; the field list keeps the
// lines, so a copy brings the name back.
void QeshPacket_RemoveField(QeshPacket* packet, const char* name, int name_length);
// The value of the name, NUL-terminated in place, or null when absent.
char* QeshPacket_FieldValue(QeshPacket* packet, const char* name, int name_length);

// One piece of a split text: points into the text that was split.
struct QeshToken {
  const char* data;
  int length;
};
using QeshTokenList = std::vector<QeshToken>;

// Splits at every occurrence of the delimiter; always at least one token.
QeshTokenList QeshText_Split(const char* text, int length, const char* delimiter,
                             int delimiter_length);
// Moves *start past leading SP/HT and returns the length without trailing ones.
int QeshText_TrimBlanks(char** start, int length);
int QeshText_TrimBlanks(const char** start, int length);
// Writes the value in pieces of piece_size joined by the separator; returns
// the length written. `out` needs QeshText_FoldedSize bytes.
int QeshText_Fold(const char* value, int length, const char* separator, int separator_length,
                  int piece_size, char* out);
int QeshText_FoldedSize(int length, int separator_length, int piece_size);

// Percent-escapes every byte but letters, digits and $*+-./:;=?@_ ; returns
// the bytes written including the NUL terminator.
int QeshUrl_Escape(char* out, const char* text);
// The size QeshUrl_Escape needs for the text, terminator included.
int QeshUrl_EscapedSize(const char* text);
// Decodes %XX in place and returns the new length (no terminator written).
// A '%' followed by fewer than two characters is kept as it stands.
int QeshUrl_UnescapeInPlace(char* text);
// Splits scheme://host[:port]/path; port 80 when none, path empty when none.
void QeshUrl_Split(const char* url, std::string* host, uint16_t* port, std::string* path);
