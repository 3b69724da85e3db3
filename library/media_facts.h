// The facts of one media file: what a single look into it tells. A plain
// value, made by the media extractor (extract/, a process of its own) and
// read by the importer (media_importer.h) and the metadata rules
// (metadata.h). Nothing in it points into a reader or a decoder, so a value
// made in one process is read in another (extract_protocol.h carries it).
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct MediaFacts {
  // Size of the file in bytes.
  int64_t size = 0;
  // Detail texts by column number (the kColumn... numbers of
  // extract/media_probe.h); a column that is absent has an empty text.
  std::map<int, std::string> details;
  // The preview fitting the asked box as JPEG bytes; empty when the file
  // has nothing to show or none was asked for.
  std::string thumbnail_jpeg;
};
