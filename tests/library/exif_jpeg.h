// Builds a JPEG file as cameras write it: the picture with a small copy of
// itself in the Exif segment (IFD1, JPEGInterchangeFormat).
#pragma once

#include <cstdint>
#include <string>

namespace libtest {

// main_jpeg and thumbnail_jpeg are complete JPEG files; the thumbnail must
// stay under 64 KiB. An empty thumbnail gives an Exif segment without one.
// orientation 0 leaves the Orientation tag out; an empty date_taken
// ("YYYY:MM:DD HH:MM:SS", as cameras write it) the Exif IFD.
inline std::string WithExifThumbnail(const std::string& main_jpeg,
                                     const std::string& thumbnail_jpeg, int orientation = 0,
                                     const std::string& date_taken = "") {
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
  const bool dated = !date_taken.empty();
  const uint32_t entries0 = (orientation != 0 ? 1 : 0) + (dated ? 1 : 0);
  const uint32_t exif_ifd = 8 + 2 + 12 * entries0 + 4;
  // The Exif IFD: one entry, then the date's 20 bytes.
  const uint32_t after_exif = exif_ifd + (dated ? 2 + 12 + 4 + 20 : 0);
  le16(tiff, entries0);
  if (orientation != 0) {
    le16(tiff, 0x0112);  // Orientation, one SHORT
    le16(tiff, 3);
    le32(tiff, 1);
    le16(tiff, static_cast<uint32_t>(orientation));
    le16(tiff, 0);
  }
  if (dated) {
    le16(tiff, 0x8769);  // ExifIFDPointer, one LONG
    le16(tiff, 4);
    le32(tiff, 1);
    le32(tiff, exif_ifd);
  }
  const uint32_t ifd1 = after_exif;
  std::string exif;
  if (dated) {
    le16(exif, 1);
    le16(exif, 0x9003);  // DateTimeOriginal, ASCII
    le16(exif, 2);
    le32(exif, 20);
    le32(exif, exif_ifd + 2 + 12 + 4);
    le32(exif, 0);
    std::string date = date_taken;
    date.resize(19, ' ');
    exif += date;
    exif += '\0';
  }
  if (thumbnail_jpeg.empty()) {
    le32(tiff, 0);  // no IFD1
    tiff += exif;
  } else {
    le32(tiff, ifd1);
    tiff += exif;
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
