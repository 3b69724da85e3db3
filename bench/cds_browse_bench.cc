// Browse cost by container size and window position: a page of 50 children
// out of containers of 2,000 to 200,000 items, read from a real library
// database (one real MP3 added by the media library, then its rows copied).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "cds/cds_browse.h"
#include "library/db_manager.h"

namespace {

// Owns one benchmark library: the temporary folder and the database kept inside it; the destructor
// closes the database before deleting the folder.
struct Library {
  std::string dir;
  std::unique_ptr<CDBManager> db;
  ~Library() {
    // Closing the database first means its files are no longer in use when the folder is removed.
    db.reset();
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) perror("rm");
  }
};

// One library per size, made on first use.
CDBManager* LibraryOfSize(int items) {
  // The map is static, so each library lives until the program exits, and its destructor then
  // removes the folder.
  static std::map<int, std::unique_ptr<Library>> libraries;
  auto& slot = libraries[items];
  // Later calls with the same item count get the stored database without building it again.
  if (slot) return slot->db.get();
  slot = std::make_unique<Library>();
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder.
  char pattern[] = "/tmp/cds_browse_bench.XXXXXX";
  slot->dir = mkdtemp(pattern);
  // Makes a two-second sine tone as song.mp3, the one real file the library adds.
  std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=2 '" +
                     slot->dir + "/song.mp3'";
  if (std::system(make.c_str()) != 0) return nullptr;
  slot->db = std::make_unique<CDBManager>(slot->dir + "/TELVOR DMS");
  if (!slot->db->AddFile("song.mp3", slot->dir, "")) return nullptr;
  // Copies of item 4 with ObjectIDs 5 upwards, each with its resources.
  std::string last = std::to_string(3 + items);
  // The recursive CTE yields i = 5 up to last, with the bound text cast to an integer; each i
  // copies item 4's row under ObjectID i and appends i to its title.
  slot->db->database()->Execute(
      "WITH RECURSIVE n(i) AS (SELECT 5 UNION ALL SELECT i + 1 FROM n WHERE i < CAST(? AS INTEGER)) "
      "INSERT INTO ObjectInfo SELECT i, ParentID, Title || i, RootFolderPath, FolderPath, Type, "
      "RealPath, Creator, Artist, Actor, Genre, Album, Author, Ext, UPnPClass "
      "FROM n, ObjectInfo WHERE ObjectID = 4;",
      {last});
  // Each copy gets its own resource row, with a virtual path such as "/7/7.mp3" for i = 7 and Ext
  // ".mp3".
  slot->db->database()->Execute(
      "WITH RECURSIVE n(i) AS (SELECT 5 UNION ALL SELECT i + 1 FROM n WHERE i < CAST(? AS INTEGER)) "
      "INSERT INTO ResInfo SELECT i, RealPath, '/' || i || '/' || i || Ext, ProtocolInfo, Size, "
      "Duration, ResolutionX, ResolutionY, Bitrate, BitsPerSample, SampleFrequence, Ext "
      "FROM n, ResInfo WHERE ParentID = 4;",
      {last});
  return slot->db.get();
}

void BrowsePage(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  // The first call for a size builds the library here, before the timed loop, so building is never
  // measured.
  CDBManager* db = LibraryOfSize(items);
  if (db == nullptr) {
    state.SkipWithError("library not made");
    return;
  }
  CdsRequest request;
  request.kind = kCdsBrowseDirectChildren;
  request.object_id = "1";
  request.filter = "*";
  // The page sits mid-container, e.g. index 10000 of 20000. With the flat views no count statement
  // is set, so the full list of matches is read once and then reused from the kept lists while the
  // library is unchanged.
  request.starting_index = static_cast<uint32_t>(items / 2);
  request.requested_count = 50;
  const CdsFilter filter = CdsFilter_Parse("*");
  // inet_addr returns network byte order, which CdsBrowse_UrlPrefix stores directly into s_addr.
  const std::string prefix = CdsBrowse_UrlPrefix(inet_addr("10.213.0.1"), 50123);
  size_t bytes = 0;
  for (auto _ : state) {
    // Returning true lets the run go on to the next object; false would end it early.
    CdsBrowseCounts counts = CdsBrowse_Run(db, request, filter, prefix, Views::kFlat, [&](std::string&& didl) {
      bytes += didl.size();
      return true;
    });
    // A page short of 50 objects, or a match count other than the container size, marks the run as
    // failed instead of timing a wrong result.
    if (counts.returned != 50 || counts.matched != static_cast<uint32_t>(items)) {
      state.SkipWithError("wrong counts");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BrowsePage)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMicrosecond);

}  // namespace
