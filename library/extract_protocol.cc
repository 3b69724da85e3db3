#include "library/extract_protocol.h"

#include <cstring>

namespace {

// Field tags of the request.
constexpr uint16_t kRequestPath = 1;
constexpr uint16_t kRequestThumbnailBox = 2;
// Field tags of the facts.
constexpr uint16_t kFactsSize = 1;
constexpr uint16_t kFactsDetail = 2;  // a group:
constexpr uint16_t kDetailColumn = 1;
constexpr uint16_t kDetailText = 2;
constexpr uint16_t kFactsThumbnail = 3;
// Field tags of the error.
constexpr uint16_t kErrorReason = 1;

constexpr size_t kFieldHeaderSize = 6;

void PutLittleEndian(uint64_t value, int bytes, std::string* out) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t GetLittleEndian(const char* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return value;
}

// Builds a list of fields.
class FieldWriter {
 public:
  void Text(uint16_t tag, std::string_view value) {
    PutLittleEndian(tag, 2, &out_);
    PutLittleEndian(value.size(), 4, &out_);
    out_.append(value);
  }
  void Integer(uint16_t tag, int64_t value) {
    PutLittleEndian(tag, 2, &out_);
    PutLittleEndian(8, 4, &out_);
    PutLittleEndian(static_cast<uint64_t>(value), 8, &out_);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Walks a list of fields. Next() is false at the end and on a malformed
// list, which malformed() then tells.
class FieldReader {
 public:
  explicit FieldReader(std::string_view list) : rest_(list) {}
  bool Next(uint16_t* tag, std::string_view* value) {
    if (rest_.empty()) return false;
    if (rest_.size() < kFieldHeaderSize) {
      malformed_ = true;
      return false;
    }
    *tag = static_cast<uint16_t>(GetLittleEndian(rest_.data(), 2));
    uint64_t size = GetLittleEndian(rest_.data() + 2, 4);
    if (size > rest_.size() - kFieldHeaderSize) {
      malformed_ = true;
      return false;
    }
    *value = rest_.substr(kFieldHeaderSize, static_cast<size_t>(size));
    rest_.remove_prefix(kFieldHeaderSize + static_cast<size_t>(size));
    return true;
  }
  bool malformed() const { return malformed_; }

 private:
  std::string_view rest_;
  bool malformed_ = false;
};

bool ReadInteger(std::string_view value, int64_t* out) {
  if (value.size() != 8) return false;
  *out = static_cast<int64_t>(GetLittleEndian(value.data(), 8));
  return true;
}

bool ReadInt(std::string_view value, int* out) {
  int64_t wide = 0;
  if (!ReadInteger(value, &wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  *out = static_cast<int>(wide);
  return true;
}

Status Malformed(const char* what) { return Status::Error(std::string("malformed ") + what); }

}  // namespace

std::string ExtractFrame_Header(ExtractFrameType type, size_t body_size) {
  std::string header(kExtractMagic, sizeof kExtractMagic);
  header.push_back(static_cast<char>(kExtractVersion));
  header.push_back(static_cast<char>(type));
  header.append(2, '\0');
  PutLittleEndian(body_size, 4, &header);
  return header;
}

Status ExtractFrame_ParseHeader(std::string_view bytes, ExtractFrameType* type,
                                uint32_t* body_size) {
  if (bytes.size() < kExtractHeaderSize) return Malformed("frame header");
  if (std::memcmp(bytes.data(), kExtractMagic, sizeof kExtractMagic) != 0) {
    return Malformed("frame header");
  }
  const auto version = static_cast<uint8_t>(bytes[4]);
  if (version != kExtractVersion) return Status::Error("version " + std::to_string(version));
  const auto kind = static_cast<uint8_t>(bytes[5]);
  if (kind < static_cast<uint8_t>(ExtractFrameType::kRequest) ||
      kind > static_cast<uint8_t>(ExtractFrameType::kError) || bytes[6] != 0 || bytes[7] != 0) {
    return Malformed("frame header");
  }
  const uint64_t size = GetLittleEndian(bytes.data() + 8, 4);
  if (size > kExtractMaxBody) return Status::Error("oversized frame");
  *type = static_cast<ExtractFrameType>(kind);
  *body_size = static_cast<uint32_t>(size);
  return Status::Ok();
}

Status ExtractFrame_Parse(std::string_view bytes, ExtractFrameType* type, std::string_view* body,
                          size_t* frame_size) {
  *frame_size = 0;
  if (bytes.size() < kExtractHeaderSize) return Status::Ok();
  uint32_t body_size = 0;
  Status header = ExtractFrame_ParseHeader(bytes, type, &body_size);
  if (!header) return header;
  if (bytes.size() - kExtractHeaderSize < body_size) return Status::Ok();
  *body = bytes.substr(kExtractHeaderSize, body_size);
  *frame_size = kExtractHeaderSize + body_size;
  return Status::Ok();
}

std::string ExtractBody_Request(const ExtractRequest& request) {
  FieldWriter w;
  w.Text(kRequestPath, request.path);
  w.Integer(kRequestThumbnailBox, request.thumbnail_box);
  return w.Take();
}

Status ExtractBody_ParseRequest(std::string_view body, ExtractRequest* request) {
  *request = ExtractRequest();
  FieldReader r(body);
  uint16_t tag = 0;
  std::string_view value;
  while (r.Next(&tag, &value)) {
    if (tag == kRequestPath) {
      request->path = std::string(value);
    } else if (tag == kRequestThumbnailBox) {
      if (!ReadInt(value, &request->thumbnail_box) || request->thumbnail_box < 0) {
        return Malformed("request");
      }
    }
  }
  if (r.malformed()) return Malformed("request");
  return Status::Ok();
}

std::string ExtractBody_Facts(const MediaFacts& facts) {
  FieldWriter w;
  w.Integer(kFactsSize, facts.size);
  for (const auto& [column, text] : facts.details) {
    FieldWriter detail;
    detail.Integer(kDetailColumn, column);
    detail.Text(kDetailText, text);
    w.Text(kFactsDetail, detail.Take());
  }
  if (!facts.thumbnail_jpeg.empty()) w.Text(kFactsThumbnail, facts.thumbnail_jpeg);
  return w.Take();
}

Status ExtractBody_ParseFacts(std::string_view body, MediaFacts* facts) {
  *facts = MediaFacts();
  FieldReader r(body);
  uint16_t tag = 0;
  std::string_view value;
  while (r.Next(&tag, &value)) {
    switch (tag) {
      case kFactsSize:
        if (!ReadInteger(value, &facts->size) || facts->size < 0) return Malformed("facts");
        break;
      case kFactsDetail: {
        FieldReader d(value);
        int column = -1;
        std::string text;
        while (d.Next(&tag, &value)) {
          if (tag == kDetailColumn && !ReadInt(value, &column)) return Malformed("facts");
          if (tag == kDetailText) text = std::string(value);
        }
        if (d.malformed() || column < 0) return Malformed("facts");
        facts->details[column] = std::move(text);
        break;
      }
      case kFactsThumbnail:
        facts->thumbnail_jpeg = std::string(value);
        break;
      default:
        break;
    }
  }
  if (r.malformed()) return Malformed("facts");
  return Status::Ok();
}

std::string ExtractBody_Error(std::string_view reason) {
  FieldWriter w;
  w.Text(kErrorReason, reason);
  return w.Take();
}

Status ExtractBody_ParseError(std::string_view body, std::string* reason) {
  reason->clear();
  FieldReader r(body);
  uint16_t tag = 0;
  std::string_view value;
  while (r.Next(&tag, &value)) {
    if (tag == kErrorReason) *reason = std::string(value);
  }
  if (r.malformed()) return Malformed("error");
  return Status::Ok();
}
