/*
 * Both entry points open a probe, one on a descriptor and one on a path, and hand it to FromProbe.
 * FromProbe copies the probe's facts and, when the box is positive and a picture both extracts and
 * encodes, adds a JPEG preview with its size.
 */
#include "extract/file_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "extract/media_probe.h"

namespace {

constexpr int kThumbnailQuality = 85;

// The only error is a probe that did not open. A failed picture or failed encoding still returns
// Ok, and the width and height stay as the probe's facts had them.
Status FromProbe(std::unique_ptr<MediaProbe> probe, int thumbnail_box, MediaFacts* facts) {
  if (!probe) return Status::Error("cannot open the file");
  *facts = probe->facts();
  RgbBitmap bitmap;
  if (thumbnail_box > 0 && probe->ExtractPicture(thumbnail_box, thumbnail_box, &bitmap) &&
      EncodeJpeg(bitmap, kThumbnailQuality, &facts->thumbnail_jpeg)) {
    facts->thumbnail_width = bitmap.width;
    facts->thumbnail_height = bitmap.height;
  }
  return Status::Ok();
}

}  // namespace

Status FileFacts_Read(int fd, const std::string& path, int thumbnail_box, MediaFacts* facts) {
  return FromProbe(MediaProbe::OpenDescriptor(fd, path), thumbnail_box, facts);
}

Status FileFacts_ReadPath(const std::string& path, int thumbnail_box, MediaFacts* facts) {
  return FromProbe(MediaProbe::Open(path), thumbnail_box, facts);
}
