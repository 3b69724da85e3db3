#include "library/media_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include "library/metadata.h"
#include "runtime/utf16.h"

namespace {

// A JPEG larger than this is not read into memory for a preview.
constexpr int64_t kMaxJpegBytes = 256ll << 20;
// What is read of a JPEG before its header and Exif segment are looked at.
constexpr size_t kJpegHeadBytes = 256 << 10;
// Decoders refuse pictures beyond this many pixels (a hostile PNG header
// must not make us allocate gigabytes).
constexpr int64_t kMaxPixels = 64ll << 20;
// The same for the reduced-size output of a scaled JPEG decode: a real
// photo of even 1000 megapixels needs less.
constexpr int64_t kMaxScaledJpegPixels = 16ll << 20;
// Bounds on the packets read while looking for a picture.
constexpr int kMaxPacketsForStill = 256;
constexpr int kMaxPacketsForVideoFrame = 4096;
// How far into a video its preview frame lies: a tenth of its length, at
// most this much; opening frames are often black or a fade-in.
constexpr int64_t kMaxPreviewOffsetUs = 10 * 1000000ll;

// Bytes that one look into a file may read, per phase (details, then the
// picture). Without a bound a damaged or hostile file makes a demuxer scan
// gigabytes for a frame header that never comes.
constexpr int64_t kReadBudget = 32ll << 20;
constexpr int kIoBufferSize = 64 << 10;

void QuietFfmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;

struct TjHandle {
  tjhandle handle;
  explicit TjHandle(tjhandle h) : handle(h) {}
  ~TjHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

// libjpeg-turbo handles are costly to make; each thread keeps its own.
tjhandle ThreadDecompressor() {
  thread_local TjHandle h(tjInitDecompress());
  return h.handle;
}
tjhandle ThreadCompressor() {
  thread_local TjHandle h(tjInitCompress());
  return h.handle;
}

// Size of a picture of w by h fitted into the box, aspect kept, never
// enlarged.
void FitBox(double w, int h, int box_w, int box_h, int* out_w, int* out_h) {
  if (w <= box_w && h <= box_h) {
    *out_w = std::max(1, static_cast<int>(std::lround(w)));
    *out_h = std::max(1, h);
  } else if (w * box_h >= static_cast<double>(h) * box_w) {
    *out_w = box_w;
    *out_h = std::clamp(static_cast<int>(std::lround(h * box_w / w)), 1, box_h);
  } else {
    *out_h = box_h;
    *out_w = std::clamp(static_cast<int>(std::lround(w * box_h / h)), 1, box_w);
  }
}

// Scales any picture to exactly dst_w by dst_h RGB.
bool ScaleToRgb(const uint8_t* const src_data[4], const int src_linesize[4], int src_w, int src_h,
                AVPixelFormat src_format, int dst_w, int dst_h, RgbBitmap* out) {
  SwsContext* sws = sws_getContext(src_w, src_h, src_format, dst_w, dst_h, AV_PIX_FMT_RGB24,
                                   SWS_AREA, nullptr, nullptr, nullptr);
  if (sws == nullptr) return false;
  // swscale may write a little past the end of each line; give it aligned,
  // padded lines and copy the pixels out afterwards.
  int stride = FFALIGN(dst_w * 3, 64);
  std::vector<uint8_t> padded(static_cast<size_t>(stride) * (dst_h + 1) + 64);
  uint8_t* dst_data[4] = {padded.data(), nullptr, nullptr, nullptr};
  int dst_linesize[4] = {stride, 0, 0, 0};
  int rows = sws_scale(sws, src_data, src_linesize, 0, src_h, dst_data, dst_linesize);
  sws_freeContext(sws);
  if (rows != dst_h) return false;
  out->width = dst_w;
  out->height = dst_h;
  out->pixels.resize(static_cast<size_t>(dst_w) * dst_h * 3);
  for (int y = 0; y < dst_h; ++y) {
    std::memcpy(out->pixels.data() + static_cast<size_t>(y) * dst_w * 3,
                padded.data() + static_cast<size_t>(y) * stride, static_cast<size_t>(dst_w) * 3);
  }
  return true;
}

bool FrameToFit(const AVFrame* frame, int box_w, int box_h, RgbBitmap* out) {
  if (frame->width <= 0 || frame->height <= 0) return false;
  double display_w = frame->width;
  if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0) {
    display_w = frame->width * av_q2d(frame->sample_aspect_ratio);
  }
  int tw, th;
  FitBox(display_w, frame->height, box_w, box_h, &tw, &th);
  return ScaleToRgb(frame->data, frame->linesize, frame->width, frame->height,
                    static_cast<AVPixelFormat>(frame->format), tw, th, out);
}

CodecPtr OpenDecoder(const AVCodecParameters* par) {
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) return nullptr;
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0) return nullptr;
  ctx->thread_count = 1;
  AVDictionary* opts = nullptr;
  av_dict_set_int(&opts, "max_pixels", kMaxPixels, 0);
  int rc = avcodec_open2(ctx.get(), codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) return nullptr;
  return ctx;
}

// Decodes one self-contained packet (a still picture or cover art).
FramePtr DecodePacket(const AVCodecParameters* par, const uint8_t* data, int size) {
  CodecPtr ctx = OpenDecoder(par);
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!ctx || !pkt || !frame || size <= 0) return nullptr;
  // The decoder may read past the end of its input; give it padding.
  if (av_new_packet(pkt.get(), size) < 0) return nullptr;
  std::memcpy(pkt->data, data, size);
  if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) return nullptr;
  avcodec_send_packet(ctx.get(), nullptr);
  if (avcodec_receive_frame(ctx.get(), frame.get()) < 0) return nullptr;
  return frame;
}

uint32_t ReadTiff(const uint8_t* p, bool big_endian, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= static_cast<uint32_t>(p[big_endian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
  }
  return v;
}

// What the Exif segment of a JPEG says about showing it: the thumbnail
// that cameras embed (IFD1), the orientation (IFD0 tag 0x0112: 1 as
// stored, 2-8 mirrored and/or turned) and when the picture was taken (tag
// 0x9003 of the Exif IFD, else 0x0132 of IFD0).
struct ExifView {
  const uint8_t* thumbnail = nullptr;
  size_t thumbnail_size = 0;
  int orientation = 1;
  std::string date_taken;  // "YYYY-MM-DDTHH:MM:SS"; empty when unknown
};

// An Exif date ("YYYY:MM:DD HH:MM:SS", ASCII, at offset `at` of the TIFF
// data) as "YYYY-MM-DDTHH:MM:SS"; empty when it is out of place or not a
// date (cameras without a clock write blanks or zeros).
std::string ExifDate(const uint8_t* tiff, size_t tiff_size, uint32_t at, uint32_t count) {
  constexpr size_t kLength = 19;
  if (count < kLength || static_cast<size_t>(at) + kLength > tiff_size) return {};
  std::string text(reinterpret_cast<const char*>(tiff + at), kLength);
  for (size_t i = 0; i < kLength; ++i) {
    const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    if (separator ? (text[i] != (i == 10 ? ' ' : ':')) : (text[i] < '0' || text[i] > '9')) {
      return {};
    }
  }
  if (text.compare(0, 4, "0000") == 0 || text.compare(5, 2, "00") == 0) return {};
  text[4] = '-';
  text[7] = '-';
  text[10] = 'T';
  return text;
}

// The date of the first entry of an IFD with this tag and type ASCII.
std::string IfdDate(const uint8_t* tiff, size_t tiff_size, bool be, uint32_t ifd, uint32_t tag) {
  if (ifd < 8 || static_cast<size_t>(ifd) + 2 > tiff_size) return {};
  size_t entries = ReadTiff(tiff + ifd, be, 2);
  if (ifd + 2 + entries * 12 > tiff_size) return {};
  for (size_t e = 0; e < entries; ++e) {
    const uint8_t* entry = tiff + ifd + 2 + e * 12;
    if (ReadTiff(entry, be, 2) != tag || ReadTiff(entry + 2, be, 2) != 2) continue;
    return ExifDate(tiff, tiff_size, ReadTiff(entry + 8, be, 4), ReadTiff(entry + 4, be, 4));
  }
  return {};
}

// Every offset is checked against the segment; anything out of place
// leaves the defaults.
ExifView ReadExif(const uint8_t* data, size_t size) {
  ExifView view;
  size_t i = 2;
  while (i + 4 <= size && data[i] == 0xFF) {
    uint8_t marker = data[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // image data follows: no more headers
    size_t length = (static_cast<size_t>(data[i + 2]) << 8) | data[i + 3];
    if (length < 2 || i + 2 + length > size) break;
    const uint8_t* seg = data + i + 4;
    size_t seg_size = length - 2;
    if (marker != 0xE1 || seg_size <= 14 || std::memcmp(seg, "Exif\0\0", 6) != 0) {
      i += 2 + length;
      continue;
    }
    const uint8_t* tiff = seg + 6;
    size_t tiff_size = seg_size - 6;
    bool be = tiff[0] == 'M' && tiff[1] == 'M';
    if (!be && !(tiff[0] == 'I' && tiff[1] == 'I')) return view;
    if (ReadTiff(tiff + 2, be, 2) != 42) return view;
    uint32_t ifd0 = ReadTiff(tiff + 4, be, 4);
    if (ifd0 < 8 || static_cast<size_t>(ifd0) + 2 > tiff_size) return view;
    size_t entries0 = ReadTiff(tiff + ifd0, be, 2);
    size_t next_at = ifd0 + 2 + entries0 * 12;
    if (next_at + 4 > tiff_size) return view;
    uint32_t exif_ifd = 0;
    for (size_t e = 0; e < entries0; ++e) {
      const uint8_t* entry = tiff + ifd0 + 2 + e * 12;
      const uint32_t tag = ReadTiff(entry, be, 2);
      if (tag == 0x0112 && ReadTiff(entry + 2, be, 2) == 3) {
        uint32_t o = ReadTiff(entry + 8, be, 2);
        if (o >= 1 && o <= 8) view.orientation = static_cast<int>(o);
      }
      if (tag == 0x8769 && ReadTiff(entry + 2, be, 2) == 4) exif_ifd = ReadTiff(entry + 8, be, 4);
    }
    view.date_taken = IfdDate(tiff, tiff_size, be, exif_ifd, 0x9003);
    if (view.date_taken.empty()) view.date_taken = IfdDate(tiff, tiff_size, be, ifd0, 0x0132);
    uint32_t ifd1 = ReadTiff(tiff + next_at, be, 4);
    if (ifd1 < 8 || static_cast<size_t>(ifd1) + 2 > tiff_size) return view;
    size_t entries1 = ReadTiff(tiff + ifd1, be, 2);
    if (ifd1 + 2 + entries1 * 12 > tiff_size) return view;
    uint32_t offset = 0, bytes = 0;
    for (size_t e = 0; e < entries1; ++e) {
      const uint8_t* entry = tiff + ifd1 + 2 + e * 12;
      uint32_t tag = ReadTiff(entry, be, 2);
      if (tag == 0x0201) offset = ReadTiff(entry + 8, be, 4);
      if (tag == 0x0202) bytes = ReadTiff(entry + 8, be, 4);
    }
    if (offset == 0 || bytes < 4 || static_cast<size_t>(offset) + bytes > tiff_size) return view;
    if (tiff[offset] != 0xFF || tiff[offset + 1] != 0xD8) return view;
    view.thumbnail = tiff + offset;
    view.thumbnail_size = bytes;
    return view;
  }
  return view;
}

// Turns a bitmap stored with an Exif orientation into the one to be seen.
void ApplyOrientation(int orientation, RgbBitmap* b) {
  if (orientation <= 1 || orientation > 8) return;
  const int w = b->width, h = b->height;
  const bool swap = orientation >= 5;
  const int ow = swap ? h : w, oh = swap ? w : h;
  std::vector<uint8_t> out(b->pixels.size());
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(&out[(static_cast<size_t>(y) * ow + x) * 3],
                  &b->pixels[(static_cast<size_t>(sy) * w + sx) * 3], 3);
    }
  }
  b->width = ow;
  b->height = oh;
  b->pixels = std::move(out);
}

// Tags longer than this are cut (at a whole character): a title of
// megabytes is damage, not a title.
constexpr size_t kMaxTagBytes = 4096;

std::string Tag(AVFormatContext* fmt, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(fmt->metadata, key, nullptr, 0);
  for (unsigned i = 0; e == nullptr && i < fmt->nb_streams; ++i) {
    e = av_dict_get(fmt->streams[i]->metadata, key, nullptr, 0);
  }
  if (e == nullptr || e->value == nullptr) return {};
  std::string text = ToUtf8FromUtf8OrLatin1(e->value);
  if (text.size() > kMaxTagBytes) {
    size_t n = kMaxTagBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
  }
  return text;
}

// The leading number of a tag such as "3/12"; 0 when there is none or it
// is out of any sensible range.
int TagNumber(const std::string& text) {
  long value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
  }
  return digits > 0 && value < 100000 ? static_cast<int>(value) : 0;
}

MediaStreamFacts::Type StreamType(const AVStream* st) {
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      return MediaStreamFacts::Type::kAudio;
    case AVMEDIA_TYPE_VIDEO:
      return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? MediaStreamFacts::Type::kCoverArt
                                                              : MediaStreamFacts::Type::kVideo;
    case AVMEDIA_TYPE_SUBTITLE:
      return MediaStreamFacts::Type::kSubtitle;
    default:
      return MediaStreamFacts::Type::kOther;
  }
}

MediaStreamFacts StreamFacts(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  MediaStreamFacts facts;
  facts.type = StreamType(st);
  if (par->codec_id != AV_CODEC_ID_NONE) facts.codec = avcodec_get_name(par->codec_id);
  if (const char* profile = avcodec_profile_name(par->codec_id, par->profile)) {
    facts.profile = profile;
  }
  facts.level = par->level >= 0 ? par->level : -1;
  facts.width = std::max(par->width, 0);
  facts.height = std::max(par->height, 0);
  AVRational aspect = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio
                                                      : par->sample_aspect_ratio;
  if (aspect.num > 0 && aspect.den > 0) {
    facts.pixel_aspect_num = aspect.num;
    facts.pixel_aspect_den = aspect.den;
  }
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (facts.type == MediaStreamFacts::Type::kVideo && rate.num > 0 && rate.den > 0) {
    facts.frame_rate_num = rate.num;
    facts.frame_rate_den = rate.den;
  }
  facts.sample_rate = std::max(par->sample_rate, 0);
  facts.channels = std::max(par->ch_layout.nb_channels, 0);
  facts.bits_per_sample =
      par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : std::max(par->bits_per_coded_sample, 0);
  facts.bit_rate = std::max<int64_t>(par->bit_rate, 0);
  if (const AVDictionaryEntry* language = av_dict_get(st->metadata, "language", nullptr, 0)) {
    if (language->value != nullptr && std::strlen(language->value) <= 8) {
      facts.language = language->value;
    }
  }
  return facts;
}

// True when the 4 bytes at p start an MPEG audio frame (layer I to III,
// a valid bit rate and sample rate). ADTS (AAC) has layer bits 00 and fails.
bool IsMpegAudioFrame(const uint8_t* p) {
  return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && ((p[1] >> 1) & 3) != 0 &&
         ((p[1] >> 3) & 3) != 1 && (p[2] >> 4) != 15 && ((p[2] >> 2) & 3) != 3;
}

// The demuxer for an MPEG audio file, recognized from its first frame
// (after an ID3v2 tag, if any), or nullptr to let FFmpeg probe. Probing
// every demuxer over a large tag with cover art costs more than everything
// else done with an MP3.
const AVInputFormat* SniffMpegAudio(int fd) {
  uint8_t head[10];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return nullptr;
  off_t frame_at = 0;
  if (std::memcmp(head, "ID3", 3) == 0) {
    if ((head[6] | head[7] | head[8] | head[9]) & 0x80) return nullptr;
    frame_at =
        10 + ((static_cast<off_t>(head[6]) << 21) | (head[7] << 14) | (head[8] << 7) | head[9]);
    if (head[5] & 0x10) frame_at += 10;  // footer
  }
  uint8_t frame[4];
  if (pread(fd, frame, sizeof frame, frame_at) != static_cast<ssize_t>(sizeof frame)) {
    return nullptr;
  }
  return IsMpegAudioFrame(frame) ? av_find_input_format("mp3") : nullptr;
}

bool IsStillImageFormat(const AVInputFormat* format) {
  std::string_view name = format->name;
  return name == "image2" || (name.size() > 5 && name.substr(name.size() - 5) == "_pipe");
}

}  // namespace

// The file as FFmpeg reads it: plain reads on our own descriptor, within a
// budget of bytes; at the end of the budget the file seems to end.
struct MediaProbe::Reader {
  int fd = -1;
  int64_t size = 0;
  int64_t budget = 0;
  AVIOContext* io = nullptr;

  ~Reader() {
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }

  static int Read(void* opaque, uint8_t* buf, int n) {
    auto* self = static_cast<Reader*>(opaque);
    if (self->budget <= 0) return AVERROR_EOF;
    n = static_cast<int>(std::min<int64_t>(n, self->budget));
    ssize_t got;
    do {
      got = ::read(self->fd, buf, static_cast<size_t>(n));
    } while (got < 0 && errno == EINTR);
    if (got == 0) return AVERROR_EOF;
    if (got < 0) return AVERROR(errno);
    self->budget -= got;
    return static_cast<int>(got);
  }

  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Reader*>(opaque);
    if (whence == AVSEEK_SIZE) return self->size;
    off_t at = ::lseek(self->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
  }
};

MediaProbe::MediaProbe(std::string path) : path_(std::move(path)) {}

MediaProbe::~MediaProbe() {
  if (jpeg_fd_ >= 0) ::close(jpeg_fd_);
  av_frame_free(&still_);
  avformat_close_input(&format_);
  reader_.reset();
}

std::unique_ptr<MediaProbe> MediaProbe::Open(const std::string& path) {
  QuietFfmpeg();
  // Non-blocking, so that a FIFO or device named like a media file cannot
  // stall the add; only regular files are media.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::unique_ptr<MediaProbe> probe(new MediaProbe(path));
  probe->facts_.size = static_cast<int64_t>(st.st_size);
  unsigned char magic[3] = {0, 0, 0};
  bool is_jpeg = st.st_size <= kMaxJpegBytes && pread(fd, magic, 3, 0) == 3 && magic[0] == 0xFF &&
                 magic[1] == 0xD8 && magic[2] == 0xFF;
  if (is_jpeg) {
    // The header and the Exif segment lie at the start; the rest is read
    // only when the picture itself must be decoded.
    probe->jpeg_fd_ = fd;
    probe->jpeg_file_size_ = static_cast<size_t>(st.st_size);
    probe->ReadJpeg(kJpegHeadBytes);
    if (probe->ProbeJpeg()) return probe;
    if (probe->ReadJpeg(probe->jpeg_file_size_) && probe->ProbeJpeg()) return probe;
    probe->jpeg_fd_ = -1;
  }
  probe->jpeg_.Clear();
  probe->reader_ = std::make_unique<Reader>();
  probe->reader_->fd = fd;
  probe->reader_->size = static_cast<int64_t>(st.st_size);
  probe->ProbeWithAvformat();
  return probe;
}

namespace {

// Buffers of whole JPEG files that the thread's probes have given back. A
// few, and none of extreme size, so that an idle thread holds little.
constexpr size_t kPooledJpegBuffers = 2;
constexpr size_t kMaxPooledJpegBytes = 64 << 20;

struct JpegBufferPool {
  struct Buffer {
    std::unique_ptr<uint8_t[]> storage;
    size_t capacity = 0;
  };
  std::vector<Buffer> free;
};

JpegBufferPool& ThreadJpegBuffers() {
  thread_local JpegBufferPool pool;
  return pool;
}

}  // namespace

MediaProbe::JpegBytes::~JpegBytes() { Clear(); }

void MediaProbe::JpegBytes::Clear() {
  size_ = 0;
  if (storage_ == nullptr) return;
  JpegBufferPool& pool = ThreadJpegBuffers();
  if (capacity_ <= kMaxPooledJpegBytes && pool.free.size() < kPooledJpegBuffers) {
    pool.free.push_back({std::move(storage_), capacity_});
  }
  storage_.reset();
  capacity_ = 0;
}

bool MediaProbe::JpegBytes::Reserve(size_t n) {
  if (n <= capacity_) return true;
  JpegBufferPool& pool = ThreadJpegBuffers();
  // The largest free buffer, which most likely fits a whole photo.
  auto best = pool.free.end();
  for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
    if (it->capacity > capacity_ && (best == pool.free.end() || it->capacity > best->capacity)) {
      best = it;
    }
  }
  std::unique_ptr<uint8_t[]> storage;
  size_t capacity = 0;
  if (best != pool.free.end() && best->capacity >= n) {
    storage = std::move(best->storage);
    capacity = best->capacity;
    pool.free.erase(best);
  } else {
    // Not zero-filled: every byte that counts is read from the file first.
    storage.reset(new (std::nothrow) uint8_t[n]);
    if (storage == nullptr) return false;
    capacity = n;
  }
  if (size_ > 0) std::memcpy(storage.get(), storage_.get(), size_);
  size_t size = size_;
  Clear();  // the smaller buffer goes back to the pool
  storage_ = std::move(storage);
  capacity_ = capacity;
  size_ = size;
  return true;
}

bool MediaProbe::ReadJpeg(size_t limit) {
  size_t want = std::min(limit, jpeg_file_size_);
  size_t got = jpeg_.size();
  if (jpeg_fd_ < 0 || got >= want) return got >= want;
  // Room for the whole file at once, so that the head read first is not
  // copied again when the picture must be decoded.
  if (!jpeg_.Reserve(std::max(want, got == 0 ? jpeg_file_size_ : want))) return false;
  while (got < want) {
    ssize_t n = pread(jpeg_fd_, jpeg_.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  jpeg_.Resize(got);
  return got == want;
}

bool MediaProbe::ProbeJpeg() {
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(ThreadDecompressor(), jpeg_.data(), jpeg_.size(), &w, &h, &subsamp,
                          &colorspace) != 0 ||
      w <= 0 || h <= 0) {
    return false;
  }
  picture_width_ = w;
  picture_height_ = h;
  facts_.container = "jpeg";
  facts_.still_picture = true;
  facts_.width = w;
  facts_.height = h;
  ExifView exif = ReadExif(jpeg_.data(), jpeg_.size());
  facts_.orientation = exif.orientation;
  facts_.date_taken = std::move(exif.date_taken);
  return true;
}

void MediaProbe::ProbeWithAvformat() {
  if (::lseek(reader_->fd, 0, SEEK_SET) != 0) return;
  reader_->budget = kReadBudget;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return;
  reader_->io = avio_alloc_context(buffer, kIoBufferSize, 0, reader_.get(), &Reader::Read, nullptr,
                                   &Reader::Seek);
  if (reader_->io == nullptr) {
    av_free(buffer);
    return;
  }
  format_ = avformat_alloc_context();
  if (format_ == nullptr) return;
  format_->pb = reader_->io;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* opts = nullptr;
  // Only the file itself is read: no protocol may open anything that the
  // contents name (playlists, references, concatenation lists).
  av_dict_set(&opts, "protocol_whitelist", "none", 0);
  int rc = avformat_open_input(&format_, path_.c_str(), SniffMpegAudio(reader_->fd), &opts);
  av_dict_free(&opts);
  if (rc < 0) {
    format_ = nullptr;  // freed by the failed open
    return;
  }
  bool still = IsStillImageFormat(format_->iformat);
  // A single picture gets its sizes from the decode below; everything else
  // needs the stream analysis for its duration and frame sizes.
  if (!still && avformat_find_stream_info(format_, nullptr) < 0) {
    // What was found up to the failure still serves.
  }
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVStream* st = format_->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
      if (cover_stream_ < 0) cover_stream_ = static_cast<int>(i);
    } else if (video_stream_ < 0) {
      video_stream_ = static_cast<int>(i);
    }
  }
  facts_.still_picture = still;
  ReadAvformatFacts();

  if (still) {
    if (video_stream_ < 0) return;
    CodecPtr ctx = OpenDecoder(format_->streams[video_stream_]->codecpar);
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!ctx || !pkt || !frame) return;
    bool got = false;
    for (int n = 0; n < kMaxPacketsForStill && !got; ++n) {
      if (av_read_frame(format_, pkt.get()) < 0) {
        avcodec_send_packet(ctx.get(), nullptr);
        got = avcodec_receive_frame(ctx.get(), frame.get()) >= 0;
        break;
      }
      if (pkt->stream_index == video_stream_ && avcodec_send_packet(ctx.get(), pkt.get()) >= 0) {
        got = avcodec_receive_frame(ctx.get(), frame.get()) >= 0;
      }
      av_packet_unref(pkt.get());
    }
    if (!got) return;
    still_ = frame.release();
    picture_width_ = still_->width;
    picture_height_ = still_->height;
    facts_.width = picture_width_;
    facts_.height = picture_height_;
    return;
  }
  if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
    duration_us_ = format_->duration;
    facts_.duration_ms = duration_us_ / 1000;
  }
  if (video_stream_ >= 0) {
    const AVCodecParameters* par = format_->streams[video_stream_]->codecpar;
    if (par->width > 0 && par->height > 0) {
      picture_width_ = par->width;
      picture_height_ = par->height;
      facts_.width = picture_width_;
      facts_.height = picture_height_;
    }
  }
}

void MediaProbe::ReadAvformatFacts() {
  facts_.container = format_->iformat->name;
  if (const AVDictionaryEntry* brand = av_dict_get(format_->metadata, "major_brand", nullptr, 0)) {
    if (brand->value != nullptr && std::strlen(brand->value) <= 8) facts_.brand = brand->value;
  }
  int64_t packet_size = 0;
  if (facts_.container == "mpegts" &&
      av_opt_get_int(format_, "ts_packetsize", AV_OPT_SEARCH_CHILDREN, &packet_size) >= 0) {
    facts_.ts_packet_size = static_cast<int>(packet_size);
    // The first packets' time stamps (the 4 bytes before each sync byte).
    uint8_t head[2 * 192];
    if (packet_size == 192 && pread(reader_->fd, head, sizeof head, 0) == sizeof head) {
      for (int at : {0, 192}) {
        if (head[at + 4] == 0x47 && ((head[at] & 0x3F) | head[at + 1] | head[at + 2] | head[at + 3])) {
          facts_.ts_time_stamps = true;
        }
      }
    }
  }
  if (format_->bit_rate > 0) facts_.bit_rate = format_->bit_rate;
  facts_.streams.reserve(format_->nb_streams);
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    facts_.streams.push_back(StreamFacts(format_->streams[i]));
  }
  MediaTags& tags = facts_.tags;
  tags.title = Tag(format_, "title");
  tags.artist = Tag(format_, "artist");
  tags.album_artist = Tag(format_, "album_artist");
  tags.album = Tag(format_, "album");
  tags.genre = Tag(format_, "genre");
  tags.composer = Tag(format_, "composer");
  if (tags.composer.empty()) tags.composer = Tag(format_, "author");
  tags.date = Tag(format_, "date");
  if (tags.date.empty()) tags.date = Tag(format_, "year");
  tags.track = TagNumber(Tag(format_, "track"));
  tags.disc = TagNumber(Tag(format_, "disc"));
}

std::string MediaProbe::Detail(int column) const { return DetailOfFacts(facts_, column); }

bool MediaProbe::ExtractPicture(int box_width, int box_height, RgbBitmap* out) {
  if (!jpeg_.empty()) {
    ExifView exif = ReadExif(jpeg_.data(), jpeg_.size());
    // The picture is decoded as stored and turned afterwards; a turn by a
    // quarter swaps the box.
    if (exif.orientation >= 5) std::swap(box_width, box_height);
    // A camera's own small copy spares decoding megabytes of picture data,
    // when it covers the box and shows the whole picture (same shape).
    int ew = 0, eh = 0, subsamp = 0, colorspace = 0;
    if (exif.thumbnail != nullptr &&
        tjDecompressHeader3(ThreadDecompressor(), exif.thumbnail,
                            static_cast<unsigned long>(exif.thumbnail_size), &ew, &eh, &subsamp,
                            &colorspace) == 0 &&
        ew > 0 && eh > 0) {
      int tw, th;
      FitBox(picture_width_, picture_height_, box_width, box_height, &tw, &th);
      double shape = static_cast<double>(picture_width_) / picture_height_;
      double exif_shape = static_cast<double>(ew) / eh;
      if (ew >= tw && eh >= th && std::fabs(exif_shape - shape) <= 0.02 * shape &&
          DecodeJpegToFit(exif.thumbnail, exif.thumbnail_size, tw, th, out)) {
        ApplyOrientation(exif.orientation, out);
        return true;
      }
    }
    ReadJpeg(jpeg_file_size_);  // a cut-off file decodes as far as it goes
    if (DecodeJpegToFit(jpeg_.data(), jpeg_.size(), box_width, box_height, out)) {
      ApplyOrientation(exif.orientation, out);
      return true;
    }
    // libjpeg-turbo refuses some colour spaces (CMYK, YCCK) that FFmpeg reads.
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (par == nullptr) return false;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_MJPEG;
    FramePtr frame;
    if (jpeg_.size() <= static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      frame = DecodePacket(par, jpeg_.data(), static_cast<int>(jpeg_.size()));
    }
    avcodec_parameters_free(&par);
    if (!frame || !FrameToFit(frame.get(), box_width, box_height, out)) return false;
    ApplyOrientation(exif.orientation, out);
    return true;
  }
  if (format_ == nullptr) return false;
  if (still_ != nullptr) return FrameToFit(still_, box_width, box_height, out);
  reader_->budget = kReadBudget;
  if (video_stream_ >= 0 && ExtractVideoFrame(box_width, box_height, out)) return true;
  if (cover_stream_ >= 0) {
    const AVStream* st = format_->streams[cover_stream_];
    const AVPacket& pic = st->attached_pic;
    if (pic.data == nullptr || pic.size <= 0) return false;
    if (st->codecpar->codec_id == AV_CODEC_ID_MJPEG &&
        DecodeJpegToFit(pic.data, static_cast<size_t>(pic.size), box_width, box_height, out)) {
      return true;
    }
    FramePtr frame = DecodePacket(st->codecpar, pic.data, pic.size);
    return frame && FrameToFit(frame.get(), box_width, box_height, out);
  }
  return false;
}

bool MediaProbe::ExtractVideoFrame(int box_width, int box_height, RgbBitmap* out) {
  AVStream* st = format_->streams[video_stream_];
  CodecPtr ctx = OpenDecoder(st->codecpar);
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  FramePtr best(av_frame_alloc());
  if (!ctx || !pkt || !frame || !best) return false;

  int64_t offset_us = duration_us_ > 0 ? std::min(duration_us_ / 10, kMaxPreviewOffsetUs) : 0;
  int64_t target = AV_NOPTS_VALUE;
  if (offset_us > 0) {
    int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    target = start + av_rescale_q(offset_us, AVRational{1, 1000000}, st->time_base);
    if (av_seek_frame(format_, video_stream_, target, AVSEEK_FLAG_BACKWARD) < 0) {
      // Unseekable: read from where the analysis left off, dropping frames
      // until the target.
    }
    avcodec_flush_buffers(ctx.get());
  }

  bool have = false;
  auto take = [&](bool* done) {
    while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
      av_frame_unref(best.get());
      av_frame_move_ref(best.get(), frame.get());
      have = true;
      int64_t ts = best->best_effort_timestamp;
      if (target == AV_NOPTS_VALUE || ts == AV_NOPTS_VALUE || ts >= target) {
        *done = true;
        return;
      }
    }
  };
  bool done = false;
  for (int n = 0; n < kMaxPacketsForVideoFrame && !done; ++n) {
    if (av_read_frame(format_, pkt.get()) < 0) {
      avcodec_send_packet(ctx.get(), nullptr);
      take(&done);
      break;
    }
    if (pkt->stream_index == video_stream_) {
      int rc = avcodec_send_packet(ctx.get(), pkt.get());
      if (rc >= 0 || rc == AVERROR(EAGAIN)) take(&done);
    }
    av_packet_unref(pkt.get());
  }
  return have && FrameToFit(best.get(), box_width, box_height, out);
}

bool ExtractThumbnail(const std::string& path, int width, int height, RgbBitmap* out) {
  std::unique_ptr<MediaProbe> probe = MediaProbe::Open(path);
  return probe && probe->ExtractPicture(width, height, out);
}

bool DecodeJpegToFit(const uint8_t* data, size_t size, int box_width, int box_height,
                     RgbBitmap* out) {
  tjhandle tj = ThreadDecompressor();
  if (tj == nullptr || size == 0 || size > ULONG_MAX) return false;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &subsamp,
                          &colorspace) != 0 ||
      w <= 0 || h <= 0) {
    return false;
  }
  int tw, th;
  FitBox(w, h, box_width, box_height, &tw, &th);
  // The smallest DCT scale whose output still covers the target size: the
  // decoder then skips most of the work for a large photo.
  int count = 0;
  tjscalingfactor* factors = tjGetScalingFactors(&count);
  int sw = w, sh = h;
  for (int i = 0; factors != nullptr && i < count; ++i) {
    int cw = TJSCALED(w, factors[i]);
    int ch = TJSCALED(h, factors[i]);
    if (cw >= tw && ch >= th && static_cast<int64_t>(cw) * ch < static_cast<int64_t>(sw) * sh) {
      sw = cw;
      sh = ch;
    }
  }
  if (static_cast<int64_t>(sw) * sh > kMaxScaledJpegPixels) return false;
  // Not zeroed: the decoder writes every row, and clearing megabytes first
  // is measurable.
  const size_t decoded_size = static_cast<size_t>(sw) * sh * 3;
  std::unique_ptr<uint8_t[]> decoded(new uint8_t[decoded_size]);
  if (tjDecompress2(tj, data, static_cast<unsigned long>(size), decoded.get(), sw, 0, sh, TJPF_RGB,
                    TJFLAG_FASTDCT) != 0 &&
      tjGetErrorCode(tj) != TJERR_WARNING) {
    // A warning (a damaged or cut-off body) still leaves a usable picture.
    return false;
  }
  if (sw == tw && sh == th) {
    out->width = sw;
    out->height = sh;
    out->pixels.assign(decoded.get(), decoded.get() + decoded_size);
    return true;
  }
  const uint8_t* src_data[4] = {decoded.get(), nullptr, nullptr, nullptr};
  const int src_linesize[4] = {sw * 3, 0, 0, 0};
  return ScaleToRgb(src_data, src_linesize, sw, sh, AV_PIX_FMT_RGB24, tw, th, out);
}

bool EncodeJpeg(const RgbBitmap& bitmap, int quality, std::string* out) {
  tjhandle tj = ThreadCompressor();
  if (tj == nullptr || bitmap.width <= 0 || bitmap.height <= 0 ||
      bitmap.pixels.size() < static_cast<size_t>(bitmap.width) * bitmap.height * 3) {
    return false;
  }
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  if (tjCompress2(tj, bitmap.pixels.data(), bitmap.width, 0, bitmap.height, TJPF_RGB, &jpeg,
                  &jpeg_size, TJSAMP_420, quality, TJFLAG_FASTDCT) != 0) {
    tjFree(jpeg);
    return false;
  }
  out->assign(reinterpret_cast<const char*>(jpeg), jpeg_size);
  tjFree(jpeg);
  return true;
}

bool EncodeJpegFile(const RgbBitmap& bitmap, const std::string& path, int quality) {
  std::string jpeg;
  if (!EncodeJpeg(bitmap, quality, &jpeg)) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  return ok;
}
