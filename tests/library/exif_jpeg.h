// Builds a JPEG file as cameras write it: the picture with a small copy of
// itself in the Exif segment (IFD1, JPEGInterchangeFormat).
#pragma once

#include <cstdint>
#include <string>

namespace libtest {

// main_jpeg and thumbnail_jpeg are complete JPEG files; the thumbnail must
// stay under 64 KiB.
inline std::string WithExifThumbnail(const std::string& main_jpeg,
                                     const std::string& thumbnail_jpeg) {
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
  le32(tiff, 8);        // IFD0
  le16(tiff, 0);        // no entries in IFD0
  le32(tiff, 14);       // IFD1 follows
  le16(tiff, 2);        // two entries in IFD1
  le16(tiff, 0x0201);   // JPEGInterchangeFormat
  le16(tiff, 4);
  le32(tiff, 1);
  le32(tiff, 44);       // the thumbnail's offset: right after IFD1
  le16(tiff, 0x0202);   // JPEGInterchangeFormatLength
  le16(tiff, 4);
  le32(tiff, 1);
  le32(tiff, static_cast<uint32_t>(thumbnail_jpeg.size()));
  le32(tiff, 0);        // no further IFD
  tiff += thumbnail_jpeg;
  std::string app1 = "\xFF\xE1";
  size_t length = 2 + 6 + tiff.size();
  app1 += static_cast<char>((length >> 8) & 0xFF);
  app1 += static_cast<char>(length & 0xFF);
  app1 += std::string("Exif\0\0", 6);
  app1 += tiff;
  return main_jpeg.substr(0, 2) + app1 + main_jpeg.substr(2);
}

}  // namespace libtest
