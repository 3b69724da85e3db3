// Parses arbitrary bytes as an HTTP head, then exercises what callers do
// with a parsed packet: lookups, copies and serialization.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "http/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size buffer: any read or write past the message is caught.
  std::vector<char> buffer(data, data + size);
  QeshPacket* packet = QeshPacket_Parse(buffer.data(), static_cast<int>(buffer.size()));
  if (packet == nullptr) return 0;
  QeshPacket_FieldValue(packet, "host", 4);
  QeshPacket_FieldValue(packet, "Content-Length", 14);
  for (QeshPacketField* f = packet->first_field; f != nullptr; f = f->next) {
    QeshPacket_FieldValue(packet, f->name, f->name_length);
  }
  std::string out = QeshPacket_Serialize(packet);
  QeshPacket* copy = QeshPacket_Copy(packet);
  QeshPacket_RemoveField(copy, "host", 4);
  std::string copied = QeshPacket_Serialize(copy);
  QeshPacket_Free(copy);
  QeshPacket_Free(packet);
  return 0;
}
