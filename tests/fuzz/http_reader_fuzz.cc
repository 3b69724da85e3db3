// Feeds arbitrary bytes to a message reader the way a connection does: in
// pieces of varying size, feeding again while bytes are consumed, moving
// the unread bytes to the front of the buffer now and then, with a handler
// that takes varying amounts and pauses. Server and client side.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "http/http_reader.h"
#include "http/packet.h"

namespace {

struct Driver {
  const uint8_t* choices;
  size_t choice_count;
  size_t next_choice = 0;
  uint8_t Choice() { return choice_count == 0 ? 0 : choices[next_choice++ % choice_count]; }
};

void Handler(QeshHttpReader*, QeshPacket* head, char* buffer, int* begin, int end, int done, void* user1,
             void*, int* pause) {
  auto* driver = static_cast<Driver*>(user1);
  if (head == nullptr) __builtin_trap();  // never called without a message
  // Touch every byte offered so that the sanitizers see stale pointers.
  volatile char sink = 0;
  for (int i = *begin; i < end; ++i) sink = static_cast<char>(sink ^ buffer[i]);
  if (head->path != nullptr) sink = static_cast<char>(sink ^ head->path[0]);
  for (QeshPacketField* f = head->first_field; f != nullptr; f = f->next) {
    if (f->name_length > 0) sink = static_cast<char>(sink ^ f->name[0]);
    if (f->value_length > 0) sink = static_cast<char>(sink ^ f->value[f->value_length - 1]);
  }
  uint8_t choice = driver->Choice();
  int available = end - *begin;
  if (available > 0) *begin += (choice & 3) == 0 ? 0 : (choice & 3) == 1 ? available : available / 2;
  if (choice & 0x80) *pause = 1;
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int server_side = data[0] & 1;
  size_t choice_count = data[1] % 16;
  if (size < 2 + choice_count) return 0;
  Driver driver{data + 2, choice_count};
  const uint8_t* stream = data + 2 + choice_count;
  size_t stream_size = size - 2 - choice_count;

  QeshHttpReader* reader = QeshHttpReader_Create(server_side, Handler, &driver, nullptr);
  reader->max_body = 1 << 16;
  reader->head_only = data[0] & 2;
  std::vector<char> buffer(stream_size + 1);
  size_t begin = 0, end = 0, offered = 0;
  while (offered < stream_size) {
    size_t piece = 1 + driver.Choice() % 64;
    if (piece > stream_size - offered) piece = stream_size - offered;
    memcpy(buffer.data() + end, stream + offered, piece);
    end += piece;
    offered += piece;
    while (begin < end) {
      int consumed = 0, pause = 0;
      int result = QeshHttpReader_Feed(reader, buffer.data() + begin, static_cast<int>(end - begin), &consumed, &pause);
      if (result != kQeshHttpReaderOk) {
        QeshHttpReader_Destroy(reader);
        return 0;
      }
      if (consumed < 0 || static_cast<size_t>(consumed) > end - begin) __builtin_trap();
      begin += static_cast<size_t>(consumed);
      if (reader->finished) QeshHttpReader_Reset(reader);
      if (consumed == 0) break;
    }
    if (driver.Choice() & 0x40 && begin > 0) {
      // The connection compacts its buffer: pointers into it must follow.
      memmove(buffer.data(), buffer.data() + begin, end - begin);
      QeshHttpReader_BufferMoved(reader, -static_cast<ptrdiff_t>(begin));
      memset(buffer.data() + (end - begin), 0x5a, begin);
      end -= begin;
      begin = 0;
    }
  }
  QeshHttpReader_Destroy(reader);
  return 0;
}
