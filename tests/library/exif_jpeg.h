// Builds a JPEG file as cameras write it: the picture with a small copy of
// itself in the Exif segment (IFD1, JPEGInterchangeFormat).
#pragma once

#include <cstdint>
#include <string>

namespace libtest {

// main_jpeg and thumbnail_jpeg are complete JPEG files; the thumbnail must
// stay under 64 KiB. An empty thumbnail gives an Exif segment without one.
// orientation 0 leaves the Orientation tag out.
inline std::string WithExifThumbnail(const std::string& main_jpeg,
                                     const std::string& thumbnail_jpeg, int orientation = 0) {
  auto le16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto le32 = [&le16](std::string& s, uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
  };
  std::string tiff = "II";
  le16(tiff, 42);
  le32(tiff, 8);  // IFD0
  const uint32_t entries0 = orientation != 0 ? 1 : 0;
  le16(tiff, entries0);
  if (orientation != 0) {
    le16(tiff, 0x0112);  // Orientation, one SHORT
    le16(tiff, 3);
    le32(tiff, 1);
    le16(tiff, static_cast<uint32_t>(orientation));
    le16(tiff, 0);
  }
  const uint32_t ifd1 = 8 + 2 + 12 * entries0 + 4;
  if (thumbnail_jpeg.empty()) {
    le32(tiff, 0);  // no IFD1
  } else {
    le32(tiff, ifd1);
    le16(tiff, 2);       // two entries in IFD1
    le16(tiff, 0x0201);  // JPEGInterchangeFormat
    le16(tiff, 4);
    le32(tiff, 1);
    le32(tiff, ifd1 + 30);  // the thumbnail's offset: right after IFD1
    le16(tiff, 0x0202);     // JPEGInterchangeFormatLength
    le16(tiff, 4);
    le32(tiff, 1);
    le32(tiff, static_cast<uint32_t>(thumbnail_jpeg.size()));
    le32(tiff, 0);  // no further IFD
    tiff += thumbnail_jpeg;
  }
  std::string app1 = "\xFF\xE1";
  size_t length = 2 + 6 + tiff.size();
  app1 += static_cast<char>((length >> 8) & 0xFF);
  app1 += static_cast<char>(length & 0xFF);
  app1 += std::string("Exif\0\0", 6);
  app1 += tiff;
  return main_jpeg.substr(0, 2) + app1 + main_jpeg.substr(2);
}

}  // namespace libtest
