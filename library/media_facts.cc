#include "library/media_facts.h"

#include <cstdio>

const MediaStreamFacts* MediaFacts::FirstStream(MediaStreamFacts::Type type) const {
  for (const MediaStreamFacts& stream : streams) {
    if (stream.type == type) return &stream;
  }
  return nullptr;
}

int MediaFacts::CountStreams(MediaStreamFacts::Type type) const {
  int count = 0;
  for (const MediaStreamFacts& stream : streams) count += stream.type == type ? 1 : 0;
  return count;
}

bool MediaFacts::IsMedia() const {
  if (container.empty()) return false;
  if (still_picture) return width > 0 && height > 0;
  // A demuxer picked by the name alone reports a stream in bytes of any
  // kind, but one without a sample rate or a frame size plays nothing.
  for (const MediaStreamFacts& stream : streams) {
    if (stream.type == MediaStreamFacts::Type::kAudio && stream.sample_rate > 0 &&
        stream.channels > 0) {
      return true;
    }
    if (stream.type == MediaStreamFacts::Type::kVideo && stream.width > 0 && stream.height > 0) {
      return true;
    }
  }
  return false;
}

std::string FormatDuration(int64_t duration_ms) {
  if (duration_ms < 0) return {};
  const int64_t total = duration_ms / 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(total / 3600),
                static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
  return text;
}
