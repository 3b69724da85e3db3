// Reads arbitrary bytes as the server reads what a media extractor sends:
// frames one after another, each body parsed as facts or an error, and
// parsed facts written out and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/extract_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: any read past the answer is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string_view rest = bytes;
  for (;;) {
    ExtractFrameType type;
    std::string_view body;
    size_t frame_size = 0;
    if (!ExtractFrame_Parse(rest, &type, &body, &frame_size) || frame_size == 0) break;
    if (type == ExtractFrameType::kFacts || type == ExtractFrameType::kRequest) {
      MediaFacts facts;
      if (ExtractBody_ParseFacts(body, &facts)) {
        const std::string again = ExtractBody_Facts(facts);
        MediaFacts back;
        if (!ExtractBody_ParseFacts(again, &back) || ExtractBody_Facts(back) != again) std::abort();
      }
      ExtractRequest request;
      (void)ExtractBody_ParseRequest(body, &request);
    } else {
      std::string reason;
      (void)ExtractBody_ParseError(body, &reason);
    }
    rest.remove_prefix(frame_size);
  }
  return 0;
}
