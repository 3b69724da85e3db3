// Media library speed: the thumbnail of a 12-megapixel photo, and adding a
// folder of tagged MP3s and of photos one file at a time on one thread.
//
// The media is made with the ffmpeg program on first use, in
// $DMS_BENCH_MEDIA (default /tmp/dms-library-bench-media); the MP3s and photos
// are hard links to a few distinct files, which costs no disk space.
//
// Run one benchmark per process to read its peak memory:
//   build/bench/library_bench --benchmark_filter=AddMp3Folder
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fstream>
#include <sstream>

#include "library/db_manager.h"
#include "library/media_database.h"
#include "extract/media_probe.h"
#include "tests/library/exif_jpeg.h"

namespace {

constexpr int kMp3Count = 1000;
constexpr int kPhotoCount = 200;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string MediaRoot() {
  const char* env = std::getenv("DMS_BENCH_MEDIA");
  return env != nullptr && env[0] != '\0' ? env : "/tmp/dms-library-bench-media";
}

// <root>/mp3: 1000 MP3s of one minute at 128 kbit/s with ID3 tags, every
// other one with a 500x500 front cover. <root>/photos: 200 JPEGs of
// 4000x3000 with camera-like noise and, as cameras write them, a 160x120
// copy in their Exif segment. <root>/plain-photos: the same without it.
const std::string& Media() {
  static const std::string root = [] {
    std::string r = MediaRoot();
    if (Exists(r + "/done")) return r;
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const std::string tags =
        " -metadata artist='Bench Artist' -metadata album='Bench Album' -metadata genre=Rock"
        " -metadata composer='Bench Composer' -metadata title='Bench Song' ";
    std::string src = r + "/src";
    bool ok =
        Run("mkdir -p '" + src + "' '" + r + "/mp3' '" + r + "/photos' '" + r + "/plain-photos'") &&
        Run(ff + "-f lavfi -i testsrc2=size=500x500 -frames:v 1 '" + src + "/cover.jpg'") &&
        Run(ff + "-f lavfi -i sine=frequency=440:duration=60 -c:a libmp3lame -b:a 128k" + tags +
            "'" + src + "/plain.mp3'") &&
        Run(ff + "-i '" + src + "/plain.mp3' -i '" + src +
            "/cover.jpg' -map 0 -map 1 -c copy -id3v2_version 3 -metadata:s:v comment='Cover (front)' '" +
            src + "/cover.mp3'") &&
        Run(ff + "-f lavfi -i testsrc2=size=4000x3000 -vf noise=alls=12:allf=u -frames:v 1 -q:v 3"
                 " -pix_fmt yuvj420p '" + src + "/photo1.jpg'") &&
        Run(ff + "-f lavfi -i mandelbrot=size=4000x3000 -vf noise=alls=12:allf=u -frames:v 1 -q:v 3"
                 " -pix_fmt yuvj420p '" + src + "/photo2.jpg'") &&
        Run(ff + "-f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 4 -pix_fmt yuvj420p '" + src +
            "/clean.jpg'");
    for (const char* photo : {"photo1", "photo2"}) {
      std::string base = src + "/" + photo;
      ok = ok && Run(ff + "-i '" + base + ".jpg' -vf scale=160:120 '" + base + "-small.jpg'");
      std::ofstream out(base + "-exif.jpg", std::ios::binary);
      out << libtest::WithExifThumbnail(ReadAll(base + ".jpg"), ReadAll(base + "-small.jpg"));
      ok = ok && out.good();
    }    for (int i = 0; ok && i < kMp3Count; ++i) {
      std::string from = src + (i % 2 ? "/cover.mp3" : "/plain.mp3");
      std::string to = r + "/mp3/Track " + std::to_string(i) + ".mp3";
      ok = ::link(from.c_str(), to.c_str()) == 0 || Exists(to);
    }
    for (int i = 0; ok && i < kPhotoCount; ++i) {
      std::string name = "/IMG_" + std::to_string(1000 + i) + ".jpg";
      std::string from = src + (i % 2 ? "/photo2" : "/photo1");
      std::string to = r + "/photos" + name;
      ok = ::link((from + "-exif.jpg").c_str(), to.c_str()) == 0 || Exists(to);
      to = r + "/plain-photos" + name;
      ok = ok && (::link((from + ".jpg").c_str(), to.c_str()) == 0 || Exists(to));
    }
    if (!ok) {
      std::fprintf(stderr, "could not make the bench media in %s\n", r.c_str());
      std::exit(1);
    }
    Run("touch '" + r + "/done'");
    return r;
  }();
  return root;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// Thumbnail of one 4000x3000 photo: arg 0 a noisy photo without, 1 the same
// with the camera's Exif copy, 2 a smooth test picture without.
void ThumbnailOfPhoto(benchmark::State& state) {
  const char* const photos[] = {"/src/photo1.jpg", "/src/photo1-exif.jpg", "/src/clean.jpg"};
  std::string photo = Media() + photos[state.range(0)];
  char tmpl[] = "/tmp/dms-bench-XXXXXX";
  std::string out = std::string(mkdtemp(tmpl)) + "/tn.jpg";
  for (auto _ : state) {
    auto probe = MediaProbe::Open(photo);
    RgbBitmap bitmap;
    if (!probe || !probe->ExtractPicture(120, 120, &bitmap) || !EncodeJpegFile(bitmap, out, 85)) {
      state.SkipWithError("no thumbnail");
      break;
    }
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  Run("rm -rf '" + out.substr(0, out.rfind('/')) + "'");
}
BENCHMARK(ThumbnailOfPhoto)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Adds every file of folder/ into a fresh library, one at a time; with
// range(0) = 1 inside one batch, as a shared folder's walk does.
void AddFolder(benchmark::State& state, const std::string& folder, const std::string& prefix,
               const std::string& ext, int count) {
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/dms-bench-XXXXXX";
    std::string data = std::string(mkdtemp(tmpl)) + "/TELVOR DMS";
    {
      CDBManager library(data);
      state.ResumeTiming();
      std::optional<MediaDatabase::AddBatch> batch;
      if (state.range(0) == 1) batch.emplace(library.database());
      for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i + (ext == ".jpg" ? 1000 : 0)) + ext;
        if (!library.AddFile(name, folder, "", batch ? &*batch : nullptr)) {
          state.SkipWithError(("not added: " + name).c_str());
          break;
        }
      }
      batch.reset();
      state.PauseTiming();
    }
    Run("rm -rf '" + data.substr(0, data.rfind('/')) + "'");
    state.ResumeTiming();
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void AddMp3Folder(benchmark::State& state) {
  AddFolder(state, Media() + "/mp3", "Track ", ".mp3", kMp3Count);
}
BENCHMARK(AddMp3Folder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void AddPhotoFolder(benchmark::State& state) {
  AddFolder(state, Media() + "/photos", "IMG_", ".jpg", kPhotoCount);
}
BENCHMARK(AddPhotoFolder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void AddPlainPhotoFolder(benchmark::State& state) {
  AddFolder(state, Media() + "/plain-photos", "IMG_", ".jpg", kPhotoCount);
}
BENCHMARK(AddPlainPhotoFolder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The database's share of adding 100,000 tracks: each item's rows (object,
// resource, facts; its views, texts and sort keys follow) stored in one
// batch into a fresh database, with no file read. Arg 1 as the library
// stores them; arg 0 without the title sort keys and the flat containers'
// counts (their triggers dropped), as the store was before them.
void StoreTrackRows(benchmark::State& state) {
  constexpr int kItems = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/dms-bench-XXXXXX";
    const std::string folder = mkdtemp(tmpl);
    {
      MediaDatabase database(folder + "/server.db");
      if (!database.Open().ok()) {
        state.SkipWithError("no database");
        break;
      }
      if (state.range(0) == 0) {
        for (const char* trigger : {"ItemSortKeys_Added", "ItemSortKeys_Removed",
                                    "ItemSortKeys_Counted", "ItemSortKeys_Uncounted"}) {
          database.Execute(std::string("DROP TRIGGER ") + trigger + ";", {});
        }
      }
      state.ResumeTiming();
      MediaDatabase::AddBatch batch(&database);
      for (int i = 0; i < kItems; ++i) {
        const int album = i / 12;
        Status added = database.AddItem(
            [&](int id, ItemRows* rows) {
              const std::string name = "Track " + std::to_string(i % 12 + 1);
              const std::string dir = "/music/Artist " + std::to_string(album % 1000) +
                                      "/Album " + std::to_string(album);
              rows->parent_id = "1";
              rows->title = name;
              rows->root_folder_path = "/music";
              rows->folder_path = dir;
              rows->real_path = dir + "/" + name + ".mp3";
              rows->ext = ".mp3";
              rows->upnp_class = "object.item.audioItem";
              rows->resources.push_back(
                  {rows->real_path, "/" + std::to_string(id) + "/" + std::to_string(id) + ".mp3",
                   "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "4000000", "0:04:00", "", "", ".mp3"});
              rows->facts.assign(kItemFactsColumnCount, "");
              rows->facts[kItemFactsKind] = "audio";
              rows->facts[kItemFactsUPnPClass] = "object.item.audioItem.musicTrack";
              rows->facts[kItemFactsMimeType] = "audio/mpeg";
              rows->facts[kItemFactsTitle] = "Song " + std::to_string(i);
              rows->facts[kItemFactsArtist] = "Artist " + std::to_string(album % 1000);
              rows->facts[kItemFactsAlbum] = "Album " + std::to_string(album);
              rows->facts[kItemFactsGenre] = "Genre " + std::to_string(album % 50);
              rows->facts[kItemFactsDate] = std::to_string(1960 + album % 60);
              rows->facts[kItemFactsTrackNumber] = std::to_string(i % 12 + 1);
              rows->facts[kItemFactsDurationMs] = "240000";
            },
            &batch);
        if (!added.ok()) {
          state.SkipWithError(added.reason().c_str());
          break;
        }
      }
      batch.End(nullptr);
      state.PauseTiming();
    }
    Run("rm -rf '" + folder + "'");
    state.ResumeTiming();
  }
  state.counters["us_per_item"] = benchmark::Counter(
      static_cast<double>(kItems) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(StoreTrackRows)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
