/*
 * Holds a parsed or built HTTP head in QeshPacket and provides text and URL helpers around it.
 * Texts either point into the caller's buffer, as QeshPacket_Parse leaves them, or are malloc'd
 * copies, depending on owns_start_line (which also covers the body), owns_version and each field's
 * owned flag. Fields sit in a linked list in arrival order and in a key table for lookup by name.
 * Serialization walks the key table. The setters copy their input and switch the affected texts to
 * owned, so a packet can outlive its buffer. The free-standing helpers split, trim and fold text,
 * and escape, unescape and split URLs.
 */
#include "http/packet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/key_table.h"

namespace {

// Values of 1600 bytes or more are written in 800-byte pieces joined by CR LF and a space.
constexpr int kFoldThreshold = 1600;
constexpr int kFoldPiece = 800;
constexpr char kFoldSeparator[] = "\r\n ";

// Always adds a NUL after the copy. The caller releases it with free.
char* CopyText(const char* text, int length) {
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (length > 0) memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = '\0';
  return copy;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Leading decimal digits of a text, 0 when there are none.
int LeadingDecimal(const char* text, int length) {
  long value = 0;
  for (int i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 0x7fffffff) return 0x7fffffff;
  }
  return static_cast<int>(value);
}

// Appends a field whose texts the caller has prepared (owned or in place).
QeshPacketField* AppendField(QeshPacket* packet, char* name, int name_length, char* value,
                             int value_length, int owned) {
  auto* field = new QeshPacketField;
  field->name = name;
  field->name_length = name_length;
  field->value = value;
  field->value_length = value_length;
  field->owned = owned;
  if (packet->last_field == nullptr) {
    packet->first_field = field;
  } else {
    packet->last_field->next = field;
  }
  packet->last_field = field;
  // The key table entry maps the name to the field record, and QeshPacket_FieldValue and
  // QeshPacket_Serialize reach fields through it.
  QeshKeyTable_AddEntry(packet->lookup, name, name_length, field);
  return field;
}

void MakeFieldOwned(QeshPacketField* field) {
  if (field->owned) return;
  // A field whose value is about to grow must own both its texts first. realloc may only be called
  // on a malloc'd block.
  field->name = CopyText(field->name, field->name_length);
  field->value = CopyText(field->value, field->value_length);
  field->owned = 1;
}

struct Line {
  char* start;
  int length;
  // False only for the last line, when it runs to the end of the buffer. Such a line has no byte
  // behind it for a NUL.
  bool terminated;  // a CR LF follows inside the buffer
};

}  // namespace

QeshPacket::QeshPacket() { lookup = QeshKeyTable_Create(1); }

QeshPacket::~QeshPacket() {
  QeshPacketField* field = first_field;
  while (field != nullptr) {
    QeshPacketField* next = field->next;
    if (field->owned) {
      free(field->name);
      free(field->value);
    }
    delete field;
    field = next;
  }
  if (owns_start_line) {
    free(method);
    // When full_path is set, it is the block freed instead of path.
    free(full_path != nullptr ? full_path : path);
    free(status_text);
    // The body is freed under owns_start_line because its ownership goes with the start line.
    free(body);
  }
  if (owns_version) free(version);
  QeshKeyTable_Destroy(lookup);
}

QeshPacket* QeshPacket_New() {
  auto* packet = new QeshPacket;
  packet->owns_start_line = 1;
  // The version points at a literal while owns_version stays 0, so the destructor never frees it.
  // QeshPacket_SetProtocolVersion replaces it with a copy.
  packet->version = const_cast<char*>("1.0");
  packet->version_length = 3;
  return packet;
}

void QeshPacket_Free(QeshPacket* packet) { delete packet; }

QeshPacket* QeshPacket_Parse(char* buffer, int length) {
  if (buffer == nullptr || length <= 0) return nullptr;

  // The head: lines up to the first empty one. Nothing after it is looked at.
  std::vector<Line> lines;
  int position = 0;
  while (position <= length) {
    char* start = buffer + position;
    int end = position;
    while (end + 1 < length && !(buffer[end] == '\r' && buffer[end + 1] == '\n')) ++end;
    // No CR LF before the end: the rest of the buffer is the last line, not terminated. Example:
    // "GET / HTTP/1.1\r\n\r\n" (18 bytes) gives line [0, 14), then an empty line at 16 that ends
    // the head.
    if (end + 1 >= length) {
      lines.push_back({start, length - position, false});
      break;
    }
    lines.push_back({start, end - position, true});
    // An empty first line does not end the head. The empty start line that results later fails the
    // two-word check.
    if (end == position && lines.size() > 1) break;  // the empty line ends the head
    position = end + 2;
  }

  Line first = lines[0];
  // Splits on single spaces, so two spaces in a row produce an empty word.
  QeshTokenList words = QeshText_Split(first.start, first.length, " ", 1);
  auto word = [&](size_t i) { return const_cast<char*>(words[i].data); };
  char* line_end = first.start + first.length;

  auto* packet = new QeshPacket;
  if (first.length >= 5 && memcmp(first.start, "HTTP/", 5) == 0) {
    if (words.size() < 2) {
      delete packet;
      return nullptr;
    }
    // The version is the text after the last '/' of "HTTP/1.1".
    char* slash = static_cast<char*>(memrchr(word(0), '/', static_cast<size_t>(words[0].length)));
    packet->version = slash + 1;
    packet->version_length = static_cast<int>(word(0) + words[0].length - packet->version);
    // Only the leading digits count, so a code like "abc" reads as 0.
    packet->status_code = LeadingDecimal(words[1].data, words[1].length);
    if (words.size() >= 3) {
      packet->status_text = word(2);
      packet->status_text_length = words[2].length;
    } else {
      // Without a reason text, status_text is an empty text at the end of the line, so it is never
      // null.
      packet->status_text = line_end;
      packet->status_text_length = 0;
    }
  } else {
    if (words.size() < 2) {
      delete packet;
      return nullptr;
    }
    packet->method = word(0);
    packet->method_length = words[0].length;
    packet->path = word(1);
    packet->path_length = words[1].length;
    packet->status_code = -1;
    const QeshToken& last = words.back();
    const char* slash =
        static_cast<const char*>(memrchr(last.data, '/', static_cast<size_t>(last.length)));
    packet->version = const_cast<char*>(slash != nullptr ? slash + 1 : last.data);
    packet->version_length = static_cast<int>(last.data + last.length - packet->version);
  }

  if (first.terminated) {
    // Terminate the start-line texts in place, over the space or CR after each.
    auto terminate = [](char* text, int text_length) {
      if (text != nullptr) text[text_length] = '\0';
    };
    if (packet->status_code == -1) {
      terminate(packet->method, packet->method_length);
      terminate(packet->path, packet->path_length);
    } else {
      terminate(packet->status_text, packet->status_text_length);
    }
    terminate(packet->version, packet->version_length);
  } else {
    // The start line runs to the end of the buffer: there is no byte behind
    // it to terminate it in place, so the packet keeps copies.
    packet->owns_start_line = 1;
    packet->owns_version = 1;
    if (packet->method != nullptr) packet->method = CopyText(packet->method, packet->method_length);
    if (packet->path != nullptr) packet->path = CopyText(packet->path, packet->path_length);
    if (packet->status_text != nullptr) {
      packet->status_text = CopyText(packet->status_text, packet->status_text_length);
    }
    packet->version = CopyText(packet->version, packet->version_length);
  }

  QeshPacketField* latest = nullptr;
  bool previous_skipped = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    Line line = lines[i];
    if (line.length == 0) break;
    // A line that starts with a blank continues the previous field. It is dropped instead when the
    // previous line was skipped for lacking a colon.
    if (IsBlank(line.start[0]) && (latest != nullptr || previous_skipped)) {
      if (previous_skipped) continue;
      MakeFieldOwned(latest);
      // Only the first blank is dropped. Value "a" followed by the line " b" becomes "ab".
      int extra = line.length - 1;
      latest->value = static_cast<char*>(
          realloc(latest->value, static_cast<size_t>(latest->value_length + extra) + 1));
      memcpy(latest->value + latest->value_length, line.start + 1, static_cast<size_t>(extra));
      latest->value_length += extra;
      latest->value[latest->value_length] = '\0';
      continue;
    }
    char* colon = static_cast<char*>(memchr(line.start, ':', static_cast<size_t>(line.length)));
    // A line without a colon is skipped, together with any continuation lines after it.
    if (colon == nullptr) {
      previous_skipped = true;
      continue;
    }
    previous_skipped = false;
    char* name = line.start;
    int name_length = static_cast<int>(colon - line.start);
    char* value = colon + 1;
    // The value is trimmed of blanks on both ends. The name is kept exactly as written.
    int value_length = QeshText_TrimBlanks(&value, static_cast<int>(line.start + line.length - value));
    // The field stays in place only when a byte inside the buffer follows the value to take its
    // NUL. Writing a NUL over the colon ends the name. The unterminated last line gets copies
    // instead.
    if (value + value_length < buffer + length) {
      *colon = '\0';
      value[value_length] = '\0';
      latest = AppendField(packet, name, name_length, value, value_length, 0);
    } else {
      latest = AppendField(packet, CopyText(name, name_length), name_length,
                           CopyText(value, value_length), value_length, 1);
    }
  }
  return packet;
}

std::string QeshPacket_Serialize(const QeshPacket* packet) {
  std::string out;
  out.reserve(256);
  if (packet->status_code == -1) {
    out.append(packet->method, static_cast<size_t>(packet->method_length));
    out += ' ';
    out.append(packet->path, static_cast<size_t>(packet->path_length));
    out += " HTTP/";
    out.append(packet->version, static_cast<size_t>(packet->version_length));
  } else {
    out += "HTTP/";
    out.append(packet->version, static_cast<size_t>(packet->version_length));
    out += ' ';
    out += std::to_string(packet->status_code);
    out += ' ';
    out.append(packet->status_text, static_cast<size_t>(packet->status_text_length));
  }
  out += "\r\n";

  QeshKeyTableEnumerator* cursor = QeshKeyTable_GetEnumerator(packet->lookup);
  while (QeshKeyTable_MoveNext(cursor) == 0) {
    const char* name;
    int name_length;
    void* data;
    QeshKeyTable_GetValue(cursor, &name, &name_length, &data);
    auto* field = static_cast<QeshPacketField*>(data);
    out.append(name, static_cast<size_t>(name_length));
    out += ": ";
    // Example: a 2000-byte value is written as 800 + 800 + 400 bytes with two separators, 2006
    // bytes in all, the size QeshText_FoldedSize reserves.
    if (field->value_length >= kFoldThreshold) {
      size_t at = out.size();
      out.resize(at + static_cast<size_t>(QeshText_FoldedSize(field->value_length, 3, kFoldPiece)));
      int written = QeshText_Fold(field->value, field->value_length, kFoldSeparator, 3, kFoldPiece,
                                  out.data() + at);
      out.resize(at + static_cast<size_t>(written));
    } else {
      out.append(field->value, static_cast<size_t>(field->value_length));
    }
    out += "\r\n";
  }
  QeshKeyTable_DestroyEnumerator(cursor);
  out += "\r\n";
  if (packet->body != nullptr && packet->body_length > 0) {
    out.append(packet->body, static_cast<size_t>(packet->body_length));
  }
  return out;
}

QeshPacket* QeshPacket_Copy(const QeshPacket* source) {
  QeshPacket* copy = QeshPacket_New();
  // is_copy tells the reader that every text is owned, so the copy is neither copied again nor
  // shifted when the buffer moves.
  copy->is_copy = 1;
  copy->peer_address = source->peer_address;
  copy->local_address = source->local_address;
  if (source->method != nullptr) copy->method = CopyText(source->method, source->method_length);
  copy->method_length = source->method_length;
  if (source->path != nullptr) copy->path = CopyText(source->path, source->path_length);
  copy->path_length = source->path_length;
  copy->status_code = source->status_code;
  if (source->status_text != nullptr) {
    copy->status_text = CopyText(source->status_text, source->status_text_length);
  }
  copy->status_text_length = source->status_text_length;
  if (source->version != nullptr) {
    // Goes through the setter so the copy owns its version instead of pointing at the literal set
    // by QeshPacket_New.
    QeshPacket_SetProtocolVersion(copy, source->version, source->version_length);
  }
  for (QeshPacketField* field = source->first_field; field != nullptr; field = field->next) {
    // Fields are re-added in list order, each with owned copies of its name and value.
    QeshPacket_AddField(copy, field->name, field->name_length, field->value, field->value_length);
  }
  return copy;
}

void QeshPacket_SetRequestLine(QeshPacket* packet, const char* method, int method_length,
                               const char* path, int path_length) {
  if (packet->owns_start_line) {
    free(packet->method);
    free(packet->full_path != nullptr ? packet->full_path : packet->path);
  }
  packet->full_path = nullptr;
  // owns_start_line covers method, path, status text and body together. Before setting it, the
  // texts that still point into a buffer get copies.
  if (!packet->owns_start_line) {
    // The other start-line texts point into a buffer: give the packet its own.
    if (packet->status_text != nullptr) {
      packet->status_text = CopyText(packet->status_text, packet->status_text_length);
    }
    if (packet->body != nullptr) {
      char* body = static_cast<char*>(malloc(static_cast<size_t>(packet->body_length) + 1));
      memcpy(body, packet->body, static_cast<size_t>(packet->body_length));
      packet->body = body;
    }
  }
  packet->method = CopyText(method, method_length);
  packet->method_length = method_length;
  packet->path = CopyText(path, path_length);
  packet->path_length = path_length;
  packet->owns_start_line = 1;
}

void QeshPacket_SetStatus(QeshPacket* packet, int status_code, const char* text, int length) {
  packet->status_code = status_code;
  if (packet->owns_start_line) free(packet->status_text);
  packet->status_text = CopyText(text, length);
  packet->status_text_length = length;
  // As in QeshPacket_SetRequestLine, the remaining start-line texts and the body are copied before
  // the start line is marked as owned.
  if (!packet->owns_start_line) {
    if (packet->method != nullptr) packet->method = CopyText(packet->method, packet->method_length);
    if (packet->path != nullptr) packet->path = CopyText(packet->path, packet->path_length);
    packet->full_path = nullptr;
    if (packet->body != nullptr) {
      char* body = static_cast<char*>(malloc(static_cast<size_t>(packet->body_length) + 1));
      memcpy(body, packet->body, static_cast<size_t>(packet->body_length));
      packet->body = body;
    }
    packet->owns_start_line = 1;
  }
}

void QeshPacket_SetProtocolVersion(QeshPacket* packet, const char* version, int length) {
  // The copy is made before the old text is freed, so passing the packet's own version still
  // works.
  char* copy = CopyText(version, length);
  if (packet->owns_version) free(packet->version);
  packet->version = copy;
  packet->version_length = length;
  packet->owns_version = 1;
}

void QeshPacket_SetBody(QeshPacket* packet, const char* body, int length) {
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (length > 0) memcpy(copy, body, static_cast<size_t>(length));
  copy[length] = '\0';
  if (packet->owns_start_line) {
    free(packet->body);
  } else {
    // Ownership of the start line and body goes together.
    QeshPacket_SetStatus(packet, packet->status_code, packet->status_text,
                         packet->status_text_length);
    free(packet->body);
  }
  packet->body = copy;
  packet->body_length = length;
}

void QeshPacket_AddField(QeshPacket* packet, const char* name, int name_length, const char* value,
                         int value_length) {
  AppendField(packet, CopyText(name, name_length), name_length, CopyText(value, value_length),
              value_length, 1);
}

void QeshPacket_RemoveField(QeshPacket* packet, const char* name, int name_length) {
  // Only the lookup entry is removed. The field record stays in the list until the packet is
  // freed.
  QeshKeyTable_DeleteEntry(packet->lookup, name, name_length);
}

char* QeshPacket_FieldValue(QeshPacket* packet, const char* name, int name_length) {
  auto* field =
      static_cast<QeshPacketField*>(QeshKeyTable_GetEntry(packet->lookup, name, name_length));
  if (field == nullptr) return nullptr;
  // In-place values end on the byte after them, and owned copies have a byte from CopyText, so the
  // NUL has room either way.
  if (field->value_length != 0) field->value[field->value_length] = '\0';
  return field->value;
}

QeshTokenList QeshText_Split(const char* text, int length, const char* delimiter,
                             int delimiter_length) {
  QeshTokenList tokens;
  // A delimiter of length zero or less leaves the whole text as one token.
  if (delimiter_length <= 0) {
    tokens.push_back({text, length});
    return tokens;
  }
  int token_start = 0;
  int i = 0;
  while (i + delimiter_length <= length) {
    if (memcmp(text + i, delimiter, static_cast<size_t>(delimiter_length)) == 0) {
      tokens.push_back({text + token_start, i - token_start});
      i += delimiter_length;
      token_start = i;
    } else {
      ++i;
    }
  }
  // There is always a final token. "a  b" split on " " gives "a", "", "b", and an empty text gives
  // one empty token.
  tokens.push_back({text + token_start, length - token_start});
  return tokens;
}

int QeshText_TrimBlanks(const char** start, int length) {
  const char* text = *start;
  // Only spaces and tabs are trimmed. The start pointer moves past the leading ones.
  while (length > 0 && IsBlank(*text)) {
    ++text;
    --length;
  }
  while (length > 0 && IsBlank(text[length - 1])) --length;
  *start = text;
  return length;
}

int QeshText_TrimBlanks(char** start, int length) {
  const char* text = *start;
  length = QeshText_TrimBlanks(&text, length);
  *start = const_cast<char*>(text);
  return length;
}

int QeshText_FoldedSize(int length, int separator_length, int piece_size) {
  if (piece_size <= 0 || length <= piece_size) return length;
  // Example: length 2000, piece 800 and separator 3 give 3 pieces and 2000 + 2 * 3 = 2006.
  int pieces = (length + piece_size - 1) / piece_size;
  return length + (pieces - 1) * separator_length;
}

int QeshText_Fold(const char* value, int length, const char* separator, int separator_length,
                  int piece_size, char* out) {
  // A piece size of zero or less writes the value as a single piece.
  if (piece_size <= 0) piece_size = length > 0 ? length : 1;
  int written = 0;
  for (int at = 0; at < length; at += piece_size) {
    if (at > 0) {
      memcpy(out + written, separator, static_cast<size_t>(separator_length));
      written += separator_length;
    }
    int piece = length - at < piece_size ? length - at : piece_size;
    memcpy(out + written, value + at, static_cast<size_t>(piece));
    written += piece;
  }
  return written;
}

namespace {

bool IsUrlSafe(unsigned char c) {
  // Letters, digits and the listed punctuation pass unchanged. Every other byte is written as '%'
  // and two hex digits.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '$': case '*': case '+': case '-': case '.': case '/':
    case ':': case ';': case '=': case '?': case '@': case '_':
      return true;
    default:
      return false;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The output needs QeshUrl_EscapedSize(text) bytes. The returned count includes the NUL, so "a b"
// gives "a%20b" and 6.
int QeshUrl_Escape(char* out, const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  int written = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (IsUrlSafe(*p)) {
      out[written++] = static_cast<char>(*p);
    } else {
      out[written++] = '%';
      out[written++] = kHex[*p >> 4];
      out[written++] = kHex[*p & 0x0f];
    }
  }
  out[written++] = '\0';
  return written;
}

int QeshUrl_EscapedSize(const char* text) {
  // Starts at 1 for the NUL, then counts 1 per safe byte and 3 per escaped byte.
  int size = 1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    size += IsUrlSafe(*p) ? 1 : 3;
  }
  return size;
}

int QeshUrl_UnescapeInPlace(char* text) {
  int read = 0;
  int written = 0;
  while (text[read] != '\0') {
    // Both characters after the '%' must exist; the walk never passes the NUL.
    if (text[read] == '%' && text[read + 1] != '\0' && text[read + 2] != '\0') {
      int value = 0;
      for (int k = 1; k <= 2; ++k) {
        int digit = HexValue(text[read + k]);
        if (digit < 0) break;
        value = value * 16 + digit;
      }
      text[written++] = static_cast<char>(value);
      read += 3;
    } else {
      text[written++] = text[read++];
    }
  }
  return written;
}

void QeshUrl_Split(const char* url, std::string* host, uint16_t* port, std::string* path) {
  std::string_view text(url);
  // rfind uses the last "://", and the text after it is host, port and path.
  size_t scheme = text.rfind("://");
  if (scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  size_t slash = text.find('/');
  std::string_view host_port = text.substr(0, slash);
  *path = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash));
  size_t first_colon = host_port.find(':');
  if (first_colon == std::string_view::npos) {
    *host = std::string(host_port);
    *port = 80;
    return;
  }
  *host = std::string(host_port.substr(0, first_colon));
  std::string_view port_text = host_port.substr(host_port.rfind(':') + 1);
  *port = static_cast<uint16_t>(LeadingDecimal(port_text.data(), static_cast<int>(port_text.size())));
}
