// Percent-decodes arbitrary text in place, and checks escaping round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text ends at its terminator: nothing after it may be touched.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  size_t length = strlen(text.data());
  int decoded = QeshUrl_UnescapeInPlace(text.data());
  if (decoded < 0 || static_cast<size_t>(decoded) > length) abort();

  std::string original(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  std::vector<char> escaped(static_cast<size_t>(QeshUrl_EscapedSize(original.c_str())));
  int written = QeshUrl_Escape(escaped.data(), original.c_str());
  if (static_cast<size_t>(written) != escaped.size()) abort();
  int back = QeshUrl_UnescapeInPlace(escaped.data());
  if (std::string(escaped.data(), static_cast<size_t>(back)) != original) abort();

  std::string host, path;
  uint16_t port;
  QeshUrl_Split(original.c_str(), &host, &port, &path);
  return 0;
}
