/*
 * Turns a connection's bytes into HTTP messages, one step per QeshHttpReader_Feed. Until the head
 * is complete, Feed looks for CR LF CR LF, parses the head in place and lets FrameBody choose how
 * the body is delimited: a known length, chunked, or until the connection closes. After that,
 * chunked bodies go through FeedChunks, one size line, data piece, CR LF or trailer line per call,
 * and other bodies are offered straight from the buffer. Every handler call goes through
 * CallHandler, which counts nesting so that a Reset or Destroy made inside the handler runs only
 * after it returns. A head that outlives one feed is copied by KeepOwnHead, and
 * QeshHttpReader_BufferMoved shifts a head that still points into the buffer.
 */
#include "http/http_reader.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/packet.h"

namespace {

// A chunk size line or a trailer line longer than this is refused: nothing
// legitimate comes near it, and it would otherwise pile up unconsumed.
constexpr int kMaxChunkLine = 4096;
// All trailer lines of one message together.
constexpr int kMaxTrailerBytes = 16384;

// Compares case-blind and at exact length. It serves for field values too: a Transfer-Encoding
// value is tested against "chunked" here.
bool NameIs(const char* name, int length, const char* expected) {
  int expected_length = static_cast<int>(strlen(expected));
  return length == expected_length && strncasecmp(name, expected, static_cast<size_t>(length)) == 0;
}

// Reads at most 16 characters of the version as a decimal number, so "1.1" gives 1.1. A missing
// version gives 0, which every caller treats like 1.0 or older.
double VersionNumber(const QeshPacket* head) {
  if (head->version == nullptr || head->version_length <= 0) return 0;
  std::string text(head->version, static_cast<size_t>(head->version_length < 16 ? head->version_length : 16));
  return strtod(text.c_str(), nullptr);
}

// Index of the CR LF that ends the first line, or -1.
int FindLineEnd(const char* bytes, int count) {
  // Stops one byte early so that bytes[i + 1] stays inside count.
  for (int i = 0; i + 1 < count; ++i) {
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') return i;
  }
  return -1;
}

// Reads hex digits up to the first other character, so "1a " gives 26. The value is capped at 2^40
// so that long digit runs cannot overflow.
int64_t ParseHexSize(const char* text, int length) {
  int64_t value = 0;
  for (int i = 0; i < length; ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * 16 + digit;
    if (value > (int64_t{1} << 40)) return int64_t{1} << 40;
  }
  return value;
}

// Appends the codings of a Transfer-Encoding value ("gzip, chunked"),
// without blanks; empty list members are skipped.
void AppendCodings(const char* value, int length, std::vector<std::string_view>* codings) {
  // "gzip, chunked" yields "gzip" and "chunked". ", ,chunked" yields only "chunked", because blank
  // members are skipped.
  std::string_view rest(value, static_cast<size_t>(length));
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view coding = rest.substr(0, comma);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (!coding.empty()) codings->push_back(coding);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Reads a Content-Length value; -1 when it is not a plain decimal number.
int64_t ParseContentLength(const char* text, int length) {
  // Any sign, blank or other non-digit gives -1, so "+5" and " 5" are both bad lengths.
  if (length <= 0) return -1;
  int64_t value = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
    // Values are capped at 2^40 rather than allowed to overflow. The max_body check or the int
    // clamp in FrameBody then acts on the capped value.
    if (value > (int64_t{1} << 40)) return int64_t{1} << 40;
  }
  return value;
}

// Clears only the per-message state. The handler, user pointers, addresses, limits and the
// in_handler count survive for the next message on the connection.
void ResetNow(QeshHttpReader* reader) {
  if (reader->message != nullptr) QeshPacket_Free(reader->message);
  reader->message = nullptr;
  reader->chunk.reset();
  reader->head_complete = 0;
  reader->chunked = 0;
  reader->close_seen = 0;
  reader->length_unknown = 0;
  reader->body_remaining = 0;
  reader->head_length = 0;
  reader->finished = 0;
  reader->reset_pending = 0;
}

// Calls the handler; returns false when the reader was destroyed inside it
// (the caller must return at once without touching it).
bool CallHandler(QeshHttpReader* reader, char* buffer, int* begin, int end, int done, int* pause) {
  ++reader->in_handler;
  reader->handler(reader, reader->message, buffer, begin, end, done, reader->user1, reader->user2,
                  pause);
  --reader->in_handler;
  // Only the outermost return carries out pending work. A nested call still has callers above it
  // that use the reader.
  if (reader->in_handler == 0) {
    if (reader->destroy_pending) {
      reader->destroy_pending = 0;
      QeshHttpReader_Destroy(reader);
      return false;
    }
    // The reset is delayed until the handler has returned, so the head and chunk state it was
    // given stay valid throughout the call.
    if (reader->reset_pending) ResetNow(reader);
  }
  return true;
}

// The body continues in later feeds: the connection's buffer will be reused,
// so the head must stop pointing into it.
void KeepOwnHead(QeshHttpReader* reader) {
  // A copy already owns all its texts.
  if (reader->message == nullptr || reader->message->is_copy) return;
  QeshPacket* copy = QeshPacket_Copy(reader->message);
  QeshPacket_Free(reader->message);
  reader->message = copy;
}

// Server side: a request target naming this very server becomes its path.
void StripOwnAbsoluteUrl(QeshHttpReader* reader, QeshPacket* head) {
  if (head->path == nullptr || head->path_length <= 7 ||
      strncmp(head->path, "http://", 7) != 0) {
    return;
  }
  std::string url(head->path, static_cast<size_t>(head->path_length));
  std::string host;
  uint16_t port;
  std::string path;
  // QeshUrl_Split gives the host, the port (80 when none is written) and the path from the first
  // '/'.
  QeshUrl_Split(url.c_str(), &host, &port, &path);
  char own[INET_ADDRSTRLEN] = {0};
  in_addr address{};
  address.s_addr = reader->own_address;
  inet_ntop(AF_INET, &address, own, sizeof own);
  // The host is compared with the dotted form of own_address, so a target naming this server by a
  // host name is left unchanged.
  if (host != own || port != reader->own_port) return;
  memmove(head->path, path.data(), path.size());
  head->path_length = static_cast<int>(path.size());
  head->path[head->path_length] = '\0';
}

// Decides how the body of the freshly parsed head is delimited. Returns a
// refusal or kQeshHttpReaderOk; sets *skip for an interim response.
int FrameBody(QeshHttpReader* reader, bool* skip) {
  QeshPacket* head = reader->message;
  // The defaults mean "until close". Fields found below narrow them.
  reader->length_unknown = 1;
  reader->body_remaining = -1;
  reader->chunked = 0;
  reader->close_seen = 0;
  bool bad_length = false;
  bool lengths_differ = false;
  bool length_seen = false;
  std::vector<std::string_view> codings;  // of every Transfer-Encoding field, in order
  bool coding_seen = false;
  for (QeshPacketField* f = head->first_field; f != nullptr; f = f->next) {
    if (NameIs(f->name, f->name_length, "transfer-encoding")) {
      coding_seen = true;
      AppendCodings(f->value, f->value_length, &codings);
      // A field whose whole value is "chunked" sets chunked at once, and this is the only way a
      // client-side reader sets it. Coding lists are judged below, and only on the server side.
      if (NameIs(f->value, f->value_length, "chunked")) {
        reader->chunked = 1;
        reader->length_unknown = 0;
      }
    } else if (NameIs(f->name, f->name_length, "connection") &&
               NameIs(f->value, f->value_length, "close")) {
      reader->close_seen = 1;
    } else if (NameIs(f->name, f->name_length, "content-length")) {
      int64_t length = ParseContentLength(f->value, f->value_length);
      // Compares with the length the previous field left. A bad earlier value was stored as 0.
      if (length_seen && length != reader->body_remaining) lengths_differ = true;
      length_seen = true;
      reader->length_unknown = 0;
      bad_length = bad_length || length < 0;
      // A bad value is stored as 0 and refused only on the server side, at the bad_length check
      // below.
      reader->body_remaining = length < 0 ? 0 : length;
    }
  }
  if (reader->server_side) {
    // A request whose length two fields give differently, or a length and
    // a transfer coding both, cannot be read safely: the server would frame
    // it unlike another that reads it.
    if (lengths_differ || (coding_seen && length_seen)) return kQeshHttpReaderBadFraming;
    if (coding_seen) {
      // Chunked must be the last coding, and only there; anything before it
      // is a coding this server cannot undo. HTTP/1.0 has no codings.
      const auto chunked = [](std::string_view c) { return NameIs(c.data(), static_cast<int>(c.size()), "chunked"); };
      // Example: "chunked, chunked" counts two and is refused. "chunked, gzip" does not end in
      // chunked. "gzip, chunked" passes here and is refused as an unknown coding on the next line.
      if (VersionNumber(head) <= 1.0 || codings.empty() || !chunked(codings.back()) ||
          std::count_if(codings.begin(), codings.end(), chunked) != 1) {
        return kQeshHttpReaderBadFraming;
      }
      if (codings.size() > 1) return kQeshHttpReaderUnknownCoding;
      reader->chunked = 1;
      reader->length_unknown = 0;
    }
  }
  // An HTTP/1.1 message with no length, no chunked coding and no Connection: close has an empty
  // body. Under 1.0 it stays -1, read until close.
  if (VersionNumber(head) > 1.0 && !reader->chunked && !reader->close_seen &&
      reader->length_unknown) {
    reader->body_remaining = 0;
  }
  // An unwanted 1xx response is consumed and reset by Feed without reaching the handler. The real
  // response follows in a later feed.
  if (head->status_code >= 100 && head->status_code <= 199 && !reader->want_interim) {
    *skip = true;
    return kQeshHttpReaderOk;
  }
  // 204 and 304 responses never have a body, whatever their fields say.
  if (head->status_code == 204 || head->status_code == 304) {
    reader->body_remaining = 0;
    reader->chunked = 0;
  }
  // A request is never read until close. Without a length or chunked coding, its body is empty.
  if (reader->server_side && reader->body_remaining == -1 && !reader->chunked) {
    reader->body_remaining = 0;
  }
  // The response to a HEAD request carries the fields but no body.
  if (!reader->server_side && reader->head_only) {
    reader->body_remaining = 0;
    reader->chunked = 0;
  }
  // Chunked bodies skip the size checks here. FeedChunks checks each chunk size, and the held
  // bytes, as they come.
  if (reader->chunked) return kQeshHttpReaderOk;
  if (bad_length && reader->server_side) return kQeshHttpReaderBadFraming;
  if (reader->max_body > 0 && reader->body_remaining > reader->max_body) {
    return kQeshHttpReaderBodyTooBig;
  }
  // Clamped because the feed arithmetic uses int offsets into the buffer.
  if (reader->body_remaining > 0x7fffffff) reader->body_remaining = 0x7fffffff;
  return kQeshHttpReaderOk;
}

// Consumes at most one unit per call and relies on Feed being called again while anything was
// consumed. Returning with nothing consumed means "wait for more bytes".
int FeedChunks(QeshHttpReader* reader, char* bytes, int count, int* consumed, int* pause) {
  QeshHttpChunkState* state = reader->chunk.get();
  switch (state->step) {
    case QeshHttpChunkState::kSizeLine: {
      int line_end = FindLineEnd(bytes, count);
      // An incomplete line waits for more bytes, unless the unread bytes already exceed the line
      // limit without holding a CR LF.
      if (line_end < 0) return count > kMaxChunkLine ? kQeshHttpReaderBadFraming : kQeshHttpReaderOk;
      if (line_end > kMaxChunkLine) return kQeshHttpReaderBadFraming;
      // Chunk extensions after ';' are ignored. Only the hex size before the ';' is read.
      const char* semicolon = static_cast<const char*>(memchr(bytes, ';', static_cast<size_t>(line_end)));
      int size_length = semicolon != nullptr ? static_cast<int>(semicolon - bytes) : line_end;
      state->left = ParseHexSize(bytes, size_length);
      // Compared against max_body one chunk at a time.
      if (reader->max_body > 0 && state->left > reader->max_body) return kQeshHttpReaderBodyTooBig;
      *consumed = line_end + 2;
      // A size of 0 marks the last chunk. The trailer lines and the final empty line come next.
      state->step = state->left == 0 ? QeshHttpChunkState::kTrailer : QeshHttpChunkState::kData;
      return kQeshHttpReaderOk;
    }
    case QeshHttpChunkState::kData: {
      // Example: 10 bytes left in the chunk and 25 bytes available give a piece of 10. The other
      // 15 bytes are the CR LF and what follows.
      int piece = state->left < count ? static_cast<int>(state->left) : count;
      int begin = 0;
      // With nothing held, the piece is offered straight from the connection buffer. Only what the
      // handler leaves is copied into held.
      if (state->held.empty()) {
        if (!CallHandler(reader, bytes, &begin, piece, 0, pause)) {
          *consumed = piece;
          return kQeshHttpReaderOk;
        }
        // Reset inside the handler dropped the chunk state, so state must not be touched any more.
        if (reader->chunk.get() != state) {  // reset inside the handler
          *consumed = piece;
          return kQeshHttpReaderOk;
        }
        if (begin < piece) state->held.insert(state->held.end(), bytes + begin, bytes + piece);
      } else {
        // Grows with 32 KiB of slack so that a handler taking nothing does not force a
        // reallocation on every piece.
        if (state->held.capacity() - state->held.size() < static_cast<size_t>(piece)) {
          state->held.reserve(state->held.size() + static_cast<size_t>(piece) + 32768);
        }
        state->held.insert(state->held.end(), bytes, bytes + piece);
        int end = static_cast<int>(state->held.size());
        // Held bytes and the new piece are offered together. The begin the handler returns tells
        // how many leading bytes to erase.
        if (!CallHandler(reader, state->held.data(), &begin, end, 0, pause)) {
          *consumed = piece;
          return kQeshHttpReaderOk;
        }
        if (reader->chunk.get() != state) {
          *consumed = piece;
          return kQeshHttpReaderOk;
        }
        state->held.erase(state->held.begin(), state->held.begin() + begin);
      }
      *consumed = piece;
      state->left -= piece;
      if (state->left == 0) state->step = QeshHttpChunkState::kDataEnd;
      // Bytes the handler keeps leaving pile up in held. Past max_body the message is refused.
      if (reader->max_body > 0 && static_cast<int64_t>(state->held.size()) > reader->max_body) {
        return kQeshHttpReaderBodyTooBig;
      }
      return kQeshHttpReaderOk;
    }
    case QeshHttpChunkState::kDataEnd:
      // Waits until both bytes of the CR LF after the chunk data have arrived. Their values are
      // not checked.
      if (count < 2) return kQeshHttpReaderOk;
      *consumed = 2;
      state->step = QeshHttpChunkState::kSizeLine;
      return kQeshHttpReaderOk;
    case QeshHttpChunkState::kTrailer: {
      int line_end = FindLineEnd(bytes, count);
      if (line_end < 0) return count > kMaxChunkLine ? kQeshHttpReaderBadFraming : kQeshHttpReaderOk;
      // Trailer lines are counted against kMaxTrailerBytes and dropped. The handler never sees
      // them.
      if (line_end > 0) {
        state->trailer_bytes += line_end + 2;
        if (state->trailer_bytes > kMaxTrailerBytes) return kQeshHttpReaderBadFraming;
        *consumed = line_end + 2;
        return kQeshHttpReaderOk;
      }
      *consumed = 2;
      // The chunk state goes with the message; keep the held bytes alive
      // through the final call.
      std::unique_ptr<QeshHttpChunkState> done_state = std::move(reader->chunk);
      reader->finished = 1;
      int begin = 0;
      // With nothing held, buffer is bytes and the range is [0, 0), so the completing call carries
      // an empty body.
      char* buffer = done_state->held.empty() ? bytes : done_state->held.data();
      // The result is ignored because nothing of the reader is touched after this call.
      CallHandler(reader, buffer, &begin, static_cast<int>(done_state->held.size()), -1, pause);
      return kQeshHttpReaderOk;
    }
  }
  return kQeshHttpReaderOk;
}

}  // namespace

QeshHttpReader* QeshHttpReader_Create(int server_side, QeshHttpReader_Handler handler,
                                      void* user1, void* user2) {
  auto* reader = new QeshHttpReader;
  reader->server_side = server_side;
  reader->handler = handler;
  reader->user1 = user1;
  reader->user2 = user2;
  // Server-side readers get the default body limit. Client-side readers start with none.
  reader->max_body = server_side ? kQeshHttpDefaultMaxBody : 0;
  return reader;
}

void QeshHttpReader_Destroy(QeshHttpReader* reader) {
  if (reader == nullptr) return;
  // Called from inside the handler: the reader is deleted by CallHandler once the outermost
  // handler call returns.
  if (reader->in_handler > 0) {
    reader->destroy_pending = 1;
    return;
  }
  if (reader->message != nullptr) QeshPacket_Free(reader->message);
  delete reader;
}

void QeshHttpReader_Reset(QeshHttpReader* reader) {
  if (reader->in_handler > 0) {
    reader->reset_pending = 1;
    return;
  }
  ResetNow(reader);
}

int QeshHttpReader_ReadsUntilClose(const QeshHttpReader* reader) {
  // True only between a complete head and the end of its message, for a body that is neither
  // chunked nor of known length.
  return reader->head_complete && !reader->finished && !reader->chunked &&
         reader->body_remaining == -1;
}

int QeshHttpReader_Feed(QeshHttpReader* reader, char* bytes, int count, int* consumed, int* pause) {
  *consumed = 0;
  *pause = 0;
  // A finished message takes nothing more until it is reset.
  if (count <= 0 || reader->finished) return kQeshHttpReaderOk;

  if (!reader->head_complete) {
    // Fewer than four bytes cannot hold CR LF CR LF.
    if (count < 4) return kQeshHttpReaderOk;
    int limit = count < kQeshHttpMaxHead ? count : kQeshHttpMaxHead;
    int end = -1;
    for (int p = 0; p + 4 <= limit; ++p) {
      if (bytes[p] == '\r' && bytes[p + 1] == '\n' && bytes[p + 2] == '\r' && bytes[p + 3] == '\n') {
        end = p;
        break;
      }
    }
    // Refused only once the unread bytes reach the bound with no head end inside it. Until then,
    // Feed waits for more bytes.
    if (end < 0) return count >= kQeshHttpMaxHead ? kQeshHttpReaderHeadTooBig : kQeshHttpReaderOk;
    reader->head_length = end + 4;
    QeshPacket* head = QeshPacket_Parse(bytes, reader->head_length);
    if (head == nullptr) return kQeshHttpReaderBadHead;
    // A server reads requests and a client responses; the other kind has
    // no method and path (or no status) for the owner to act on.
    if ((head->status_code == -1) != (reader->server_side != 0)) {
      QeshPacket_Free(head);
      return kQeshHttpReaderBadHead;
    }
    head->peer_address = reader->peer_address;
    if (!reader->server_side) head->local_address = reader->local_address;
    // Rewrites the path before FrameBody and the handler see the head.
    if (reader->server_side) StripOwnAbsoluteUrl(reader, head);
    reader->message = head;
    reader->head_complete = 1;

    bool skip = false;
    int framing = FrameBody(reader, &skip);
    if (framing != kQeshHttpReaderOk) return framing;
    if (skip) {
      *consumed = reader->head_length;
      ResetNow(reader);
      return kQeshHttpReaderOk;
    }

    int head_length = reader->head_length;
    int begin = head_length;
    // For a chunked body, the handler first gets the head with the empty range [head_length,
    // head_length). Only the head is consumed, and the chunks are parsed on the next feed.
    if (reader->chunked) {
      reader->chunk = std::make_unique<QeshHttpChunkState>();
      reader->chunk->held.reserve(32768);
      if (!CallHandler(reader, bytes, &begin, head_length, 0, pause)) {
        *consumed = head_length;
        return kQeshHttpReaderOk;
      }
      *consumed = head_length;
      // The chunk bytes come in later feeds, so the head must not keep pointing into this buffer.
      KeepOwnHead(reader);
      return kQeshHttpReaderOk;
    }
    // The whole body is already here: one completing call. Example: a 100-byte head,
    // Content-Length 20 and count 130 give end_index 120, and 10 bytes are left for the next
    // message.
    if (reader->body_remaining >= 0 && count - head_length >= reader->body_remaining) {
      int end_index = head_length + static_cast<int>(reader->body_remaining);
      reader->finished = 1;
      CallHandler(reader, bytes, &begin, end_index, -1, pause);
      *consumed = end_index;
      return kQeshHttpReaderOk;
    }
    // The body continues in later feeds (or until the connection closes).
    if (!CallHandler(reader, bytes, &begin, count, 0, pause)) {
      *consumed = count;
      return kQeshHttpReaderOk;
    }
    // begin is clamped to [head_length, count], so a handler that takes nothing still consumes the
    // head.
    if (begin < head_length) begin = head_length;
    if (begin > count) begin = count;
    *consumed = begin;
    // The handler may have reset the reader, which clears head_complete. In that case there is no
    // body count to update.
    if (reader->head_complete && !reader->finished) {
      // Only taken body bytes are counted. Example: head 100, length 200, count 150, all taken:
      // begin is 150 and 150 bytes remain. A value of -1 is left as it is.
      if (reader->body_remaining > 0) reader->body_remaining -= begin - head_length;
      KeepOwnHead(reader);
    }
    return kQeshHttpReaderOk;
  }

  if (reader->chunk != nullptr) return FeedChunks(reader, bytes, count, consumed, pause);

  int begin = 0;
  // A body read until close is never completed on this path. Every call passes done = 0.
  if (reader->body_remaining == -1) {
    if (CallHandler(reader, bytes, &begin, count, 0, pause)) {
      *consumed = begin < 0 ? 0 : (begin > count ? count : begin);
    } else {
      *consumed = count;
    }
    return kQeshHttpReaderOk;
  }
  // The rest of the body fits in the unread bytes. Anything after end_index belongs to the next
  // message.
  if (count >= reader->body_remaining) {
    int end_index = static_cast<int>(reader->body_remaining);
    reader->finished = 1;
    CallHandler(reader, bytes, &begin, end_index, -1, pause);
    *consumed = end_index;
    return kQeshHttpReaderOk;
  }
  if (!CallHandler(reader, bytes, &begin, count, 0, pause)) {
    *consumed = count;
    return kQeshHttpReaderOk;
  }
  if (begin < 0) begin = 0;
  if (begin > count) begin = count;
  *consumed = begin;
  // head_complete is checked again because a reset inside the handler already cleared the
  // counters.
  if (reader->head_complete && !reader->finished) reader->body_remaining -= begin;
  return kQeshHttpReaderOk;
}

void QeshHttpReader_BufferMoved(QeshHttpReader* reader, ptrdiff_t displacement) {
  QeshPacket* head = reader->message;
  if (head == nullptr || head->is_copy || displacement == 0) return;
  // The arithmetic goes through uintptr_t. A negative displacement wraps around to the same
  // address, modulo the pointer width.
  auto shift = [displacement](char*& text) {
    if (text != nullptr) {
      text = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(text) +
                                     static_cast<uintptr_t>(displacement));
    }
  };
  // Texts the packet owns are not in the buffer, so they are left alone.
  if (!head->owns_start_line) {
    if (head->status_code == -1) {
      shift(head->method);
      shift(head->path);
    } else {
      shift(head->status_text);
    }
  }
  if (!head->owns_version) shift(head->version);
  for (QeshPacketField* f = head->first_field; f != nullptr; f = f->next) {
    if (!f->owned) {
      shift(f->name);
      shift(f->value);
    }
  }
}
