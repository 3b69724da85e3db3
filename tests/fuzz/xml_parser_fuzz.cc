// Feeds arbitrary bytes to the XML node parser the way the SOAP dispatcher
// does: parse, check the nesting, read the inner text of every start node,
// free the list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A copy of exactly the input, so that any read past the range is caught.
  std::vector<char> text(data, data + size);
  const char* base = text.empty() ? "" : text.data();
  QeshXMLNode* first = QeshParseXML(base, 0, static_cast<int>(size));
  QeshProcessXMLNodeList(first);
  volatile unsigned sum = 0;
  for (QeshXMLNode* node = first; node != nullptr; node = node->next) {
    if (!node->start) continue;
    const char* inner = nullptr;
    int length = QeshReadInnerXML(node, &inner);
    if (length > 0) {
      // Touch both ends of the inner text.
      sum = sum + static_cast<unsigned char>(inner[0]) + static_cast<unsigned char>(inner[length - 1]);
    }
    if (node->parent != nullptr) sum = sum + static_cast<unsigned>(node->parent->name_length);
    if (node->closing != nullptr) sum = sum + static_cast<unsigned>(node->closing->name_length);
  }
  QeshDestructXMLNodeList(first);
  return 0;
}
