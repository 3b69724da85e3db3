// Feeds arbitrary text to the search and sort compilers. Whatever they
// accept must be SQL that the real database prepares and runs with exactly
// one bound value per placeholder; the text itself never enters a statement.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "cds/cds_search_criteria.h"
#include "cds/cds_sort_criteria.h"
#include "cds/cds_sql.h"
#include "library/media_database.h"

namespace {

// A database of the current schema in a folder of its own, removed at exit.
char g_folder[] = "/tmp/search_criteria_fuzz.XXXXXX";
MediaDatabase* g_database = nullptr;

void RemoveDatabase() {
  delete g_database;
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

MediaDatabase* Database() {
  if (g_database == nullptr) {
    if (mkdtemp(g_folder) == nullptr) abort();
    g_database = new MediaDatabase(std::string(g_folder) + "/server.db");
    if (!g_database->Open().ok()) abort();
    atexit(RemoveDatabase);
  }
  return g_database;
}

const std::string kSelect = std::string("SELECT o.ObjectID FROM ") + kCdsJoin + " WHERE ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 17)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CdsSql where;
  if (CdsSearch_Compile(text, &where).ok()) {
    size_t placeholders = 0;
    for (char c : where.sql) placeholders += c == '?';
    if (placeholders != where.params.size()) abort();
    DBRows rows;
    Status run = Database()->Query(kSelect + where.sql + ";", where.params, &rows);
    if (!run.ok()) abort();
  }
  const std::string order = CdsSort_Compile(text);
  if (order.find('?') != std::string::npos) abort();
  if (!order.empty()) {
    DBRows rows;
    if (!Database()->Query(std::string(kSelect) + "1 ORDER BY " + order + ";", {}, &rows).ok()) {
      abort();
    }
  }
  return 0;
}
