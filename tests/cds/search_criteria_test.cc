// The search and sort compilers: what SQL and values each criteria gives,
// which criteria are refused, and what the conditions and orders select from
// a real database with the trigram index, its triggers and its upgrade.
#include "cds/cds_search_criteria.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cds/cds_properties.h"
#include "cds/cds_sort_criteria.h"
#include "cds/cds_sql.h"
#include "library/media_database.h"
#include "tests/support/process.h"

namespace {

// Returns the SQL expression that the property table gives for a name. The expected SQL then
// follows that table rather than copying its text.
std::string E(const char* property) { return CdsProperty_Find(property)->expression; }

// The indexes' candidates of a substring test (the column is in the bound
// query) and of an equality of artists.
const std::string kCandidates =
    "o.ObjectID IN (SELECT rowid FROM ItemSearch WHERE ItemSearch MATCH ?) AND ";
// For an artist equality, ItemTexts first narrows the candidates case-insensitively, and the outer
// expression then decides.
const std::string kEqualCandidates =
    "o.ObjectID IN (SELECT ObjectID FROM ItemTexts WHERE Artist = ? COLLATE NOCASE) AND ";

// One criteria string, the SQL it must compile to, and its bound values in placeholder order.
struct Compiled {
  const char* criteria;
  std::string sql;
  std::vector<std::string> params;
};

// A contains test binds two values: an index query limited to one column, then the LIKE pattern.
// An equality on artist binds its value twice. Numeric properties are cast to INTEGER.
TEST(SearchCriteriaTest, CompilesEachFormToBoundSql) {
  const std::string title = E("dc:title"), artist = E("upnp:artist"), cls = E("upnp:class");
  // A duration of "0:03:25.5" is bound as 205500, which is (3 * 60 + 25.5) * 1000 milliseconds. A
  // date comparison first excludes empty dates. A track-number inequality also matches items with
  // no track number.
  const Compiled cases[] = {
      {"*", "1", {}},
      {"  ", "1", {}},
      {"dc:title contains \"moon\"",
       "(" + kCandidates + title + " LIKE ? ESCAPE '\\')",
       {"Title : \"moon\"", "%moon%"}},
      // Wildcards and the escape character stand for themselves; too short
      // for the index, the test alone decides.
      {"dc:title contains \"%_\"", "(" + title + " LIKE ? ESCAPE '\\')", {"%\\%\\_%"}},
      {"dc:title contains \"\\\\\"", "(" + title + " LIKE ? ESCAPE '\\')", {"%\\\\%"}},
      // A quote inside the value, doubled in the index query.
      {"dc:title contains \"say \\\"hi\\\"\"",
       "(" + kCandidates + title + " LIKE ? ESCAPE '\\')",
       {"Title : \"say \"\"hi\"\"\"", "%say \"hi\"%"}},
      {"upnp:artist=\"Al\"", "(" + kEqualCandidates + artist + " = ? COLLATE NOCASE)",
       {"Al", "Al"}},
      {"upnp:artist != \"Al\"", artist + " <> ? COLLATE NOCASE", {"Al"}},
      {"dc:date >= \"2019-05\"",
       "(" + E("dc:date") + " <> '' AND " + E("dc:date") + " >= ? COLLATE NOCASE)", {"2019-05"}},
      {"upnp:genre doesNotContain \"Rock\"", E("upnp:genre") + " NOT LIKE ? ESCAPE '\\'",
       {"%Rock%"}},
      {"upnp:class derivedfrom \"object.item.audioItem\"",
       "(" + cls + " = ? COLLATE NOCASE OR " + cls + " LIKE ? ESCAPE '\\')",
       {"object.item.audioItem", "object.item.audioItem.%"}},
      {"upnp:album exists true", E("upnp:album") + " <> ''", {}},
      {"upnp:originalTrackNumber exists false", "NULLIF(f.TrackNumber, '') IS NULL", {}},
      {"@refID exists false", "1", {}},
      {"@refID exists true", "0", {}},
      {"res@size > \"1000\"", E("res@size") + " > CAST(? AS INTEGER)", {"1000"}},
      {"res@duration <= \"0:03:25.5\"", "NULLIF(f.DurationMs, '') <= CAST(? AS INTEGER)", {"205500"}},
      {"upnp:originalTrackNumber != \"2\"",
       "(NULLIF(f.TrackNumber, '') IS NULL OR NULLIF(f.TrackNumber, '') <> CAST(? AS INTEGER))",
       {"2"}},
      // "and" binds tighter than "or"; parentheses group; the words in any case.
      {"@id = \"4\" or @id = \"5\" AND @parentID = \"1\"",
       "((" + E("@id") + " = ? COLLATE NOCASE) OR ((" + E("@id") + " = ? COLLATE NOCASE) AND (" +
           E("@parentID") + " = ? COLLATE NOCASE)))",
       {"4", "5", "1"}},
      {"((@id = \"4\" or @id = \"5\")) and @parentID = \"1\"",
       "(((" + E("@id") + " = ? COLLATE NOCASE) OR (" + E("@id") + " = ? COLLATE NOCASE)) AND (" +
           E("@parentID") + " = ? COLLATE NOCASE))",
       {"4", "5", "1"}},
  };
  for (const Compiled& c : cases) {
    SCOPED_TRACE(c.criteria);
    CdsSql where;
    // ASSERT ends the whole test at the first criteria that fails to compile, so later cases are
    // not checked.
    ASSERT_TRUE(CdsSearch_Compile(c.criteria, &where).ok());
    EXPECT_EQ(where.sql, c.sql);
    EXPECT_EQ(where.params, c.params);
  }
}

// An index query of 10,000 characters is cut to its first 64 characters, while the LIKE pattern
// keeps the full value. The LIKE test still gives the exact result.
TEST(SearchCriteriaTest, LongValuesAskTheIndexForTheirFirstCharactersOnly) {
  const std::string value(10000, 'x');
  CdsSql where;
  ASSERT_TRUE(CdsSearch_Compile("dc:title contains \"" + value + "\"", &where).ok());
  ASSERT_EQ(where.params.size(), 2u);
  // Only the index query is shortened: "Title : " followed by 64 quoted characters.
  EXPECT_EQ(where.params[0], "Title : \"" + std::string(64, 'x') + "\"");
  EXPECT_EQ(where.params[1], "%" + value + "%");
}

// Covers a missing or unquoted value, an unknown operator, an unknown or wrongly cased property,
// dangling or unbalanced parts, and text after the condition. It also covers derivedfrom on a
// non-class property, contains on a number, an embedded NUL, invalid bytes, 101 levels of nesting
// and 101 comparisons.
TEST(SearchCriteriaTest, RefusesWhatTheGrammarDoesNotAllow) {
  std::string deep;
  // 101 opening parentheses, one more than the 100 that are accepted below.
  for (int i = 0; i < 101; ++i) deep += "(";
  deep += "dc:title = \"a\"";
  for (int i = 0; i < 101; ++i) deep += ")";
  std::string many = "dc:title = \"a\"";
  // Joins 101 comparisons with 100 "or"s, which is refused.
  for (int i = 0; i < 100; ++i) many += " or dc:title = \"a\"";
  const std::string refused[] = {
      "dc:title",
      "dc:title contains",
      "dc:title contains moon",
      "dc:title contains \"moon",
      "dc:title contains \"a\\nb\"",
      "dc:title likes \"moon\"",
      "dc:title == \"moon\"",
      "dc:title =< \"moon\"",
      "upnp:mood = \"calm\"",
      "dc:Title = \"moon\"",
      "= \"moon\"",
      "dc:title = \"a\" and",
      "dc:title = \"a\" xor dc:title = \"b\"",
      "dc:title = \"a\" dc:title = \"b\"",
      "(dc:title = \"a\"",
      "dc:title = \"a\")",
      "()",
      "* and dc:title = \"a\"",
      "upnp:album exists maybe",
      "upnp:artist derivedfrom \"Ann\"",
      "res@size contains \"12\"",
      "res@size > \"big\"",
      "res@duration > \"1:xx\"",
      "dc:title = \"a\"; DROP TABLE ObjectInfo; --",
      std::string("dc:title = \"a\0b\"", 17),
      "dc:title = \"\xff\xfe\"",
      deep,
      many,
  };
  for (const std::string& criteria : refused) {
    SCOPED_TRACE(criteria.substr(0, 80));
    // The output starts out filled, and every refused criteria must leave it unchanged while
    // giving a non-empty reason.
    CdsSql where{"kept", {"kept"}};
    Status status = CdsSearch_Compile(criteria, &where);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.reason().empty());
    EXPECT_EQ(where.sql, "kept");
  }
  // Exactly at the bounds: accepted.
  std::string nested(100, '(');
  CdsSql where;
  // Exactly 100 levels of parentheses around one comparison still compile.
  EXPECT_TRUE(CdsSearch_Compile(nested + "dc:title = \"a\"" + std::string(100, ')'), &where).ok());
}

// A key without a sign sorts ascending. A later repeat of a key, an unknown key, an empty key and
// any quoted text are dropped, so "dc:title,-dc:title" gives only k.Title ASC.
TEST(SortCriteriaTest, CompilesKnownKeysAndLeavesOutTheRest) {
  EXPECT_EQ(CdsSort_Compile(""), "");
  // Title, date and track number by their stored keys.
  EXPECT_EQ(CdsSort_Compile("+dc:title"), "k.Title ASC");
  EXPECT_EQ(CdsSort_Compile(" +dc:title , -dc:date "), "k.Title ASC, k.Date DESC");
  EXPECT_EQ(CdsSort_Compile("-upnp:originalTrackNumber,+upnp:mood,dc:title,-dc:title"),
            "k.Track DESC, k.Title ASC");
  EXPECT_EQ(CdsSort_Compile("+upnp:artist"), E("upnp:artist") + " COLLATE NOCASE ASC");
  // Every key here is dropped, which leaves no ORDER BY terms at all.
  EXPECT_EQ(CdsSort_Compile("+upnp:mood,+@id,,+'; DROP TABLE ObjectInfo"), "");
  EXPECT_EQ(CdsSort_Compile("-res@duration"), "NULLIF(f.DurationMs, '') DESC");
}

// A database of the current schema with a few items whose texts try the
// edges: wildcards, quotes, case, missing facts and numbers.
class SearchDatabaseTest : public ::testing::Test {
 protected:
  // Item 8 is added before ItemSearch and ItemTexts are dropped and the version is set back to 3.
  // Reopening must upgrade to version 6 and index the ObjectInfo texts of item 8. The items added
  // after that are indexed by the triggers. Item 9 is added and then deleted to show that its
  // index rows go with it.
  void SetUp() override {
    path_ = dir_.path() + "/server.db";
    Open();
    // An item of an older build, without facts: the upgrade indexes it by
    // its ObjectInfo texts.
    Add("8", "1", "Old Song", "object.item.audioItem", "Carl", "", "120");
    // Must run after item 8 is added, otherwise the upgrade would have nothing old to index.
    Exec("DROP TABLE ItemSearch;");
    Exec("DROP TABLE ItemTexts;");
    Exec("PRAGMA user_version = 3;");
    Open();
    ASSERT_EQ(db_->schema_version(), 6);
    // Items added since: indexed by the triggers.
    Add("4", "1", "a", "object.item.audioItem", "", "", "1000");
    Facts("4", "100% Pure", "Ann", "Blue", "Jazz", "2019", "object.item.audioItem.musicTrack", "2",
          "205000");
    Add("5", "1", "b", "object.item.audioItem", "", "", "5000");
    Facts("5", "Under_score", "ann & Bob", "Red", "Rock", "2020-05-01",
          "object.item.audioItem.musicTrack", "10", "3000");
    Add("6", "1", "c", "object.item.audioItem", "", "", "300");
    Facts("6", "Say \"hi\" C:\\dir", "Bob", "", "", "", "object.item.audioItem.musicTrack", "",
          "");
    Add("7", "3", "photo", "object.item.imageItem", "", "", "70000");
    Facts("7", "", "", "", "", "2018-07-04T10:00:00", "object.item.imageItem.photo", "", "");
    Add("9", "1", "gone", "object.item.audioItem", "", "", "1");
    Facts("9", "Pure gone", "Ann", "Blue", "Jazz", "", "object.item.audioItem.musicTrack", "", "");
    // Deleting the facts and then the object must also remove item 9 from ItemTexts, as checked at
    // the end of ConditionsSelectWhatTheViewsShow.
    Exec("DELETE FROM ItemFacts WHERE ObjectID = 9;");
    Exec("DELETE FROM ObjectInfo WHERE ObjectID = 9;");
  }

  // The old connection is released before a new MediaDatabase opens the same file, so Open also
  // runs any upgrade the file needs.
  void Open() {
    db_.reset();
    db_ = std::make_unique<MediaDatabase>(path_);
    ASSERT_TRUE(db_->Open().ok());
  }

  void Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    Status status = db_->Execute(sql, params);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.reason();
  }

  // The artist is stored as both Artist and Creator, and the item gets one ResInfo row with the
  // given size.
  void Add(const std::string& id, const std::string& parent, const std::string& title,
           const std::string& cls, const std::string& artist, const std::string& genre,
           const std::string& size) {
    Exec("INSERT INTO ObjectInfo(ObjectID, ParentID, Title, Type, Artist, Creator, Genre, "
         "UPnPClass) VALUES(?, ?, ?, 'item', ?, ?, ?, ?);",
         {id, parent, title, artist, artist, genre, cls});
    Exec("INSERT INTO ResInfo(ParentID, Size) VALUES(?, ?);", {id, size});
  }

  // Empty strings stand for tags the file lacks. The searches then fall back to, or exclude, those
  // items.
  void Facts(const std::string& id, const std::string& title, const std::string& artist,
             const std::string& album, const std::string& genre, const std::string& date,
             const std::string& cls, const std::string& track, const std::string& duration) {
    Exec("INSERT INTO ItemFacts(ObjectID, Title, Artist, Album, Genre, Date, UPnPClass, "
         "TrackNumber, DurationMs) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);",
         {id, title, artist, album, genre, date, cls, track, duration});
  }

  // ObjectID always ends the ORDER BY, so rows with equal keys come out in id order. The ids are
  // returned joined by single spaces.
  std::string Ids(const std::string& where, const std::vector<std::string>& params,
                  const std::string& order = "") {
    DBRows rows;
    Status status = db_->Query(
        std::string("SELECT o.ObjectID FROM ") + kCdsJoin + " WHERE o.Type = 'item' AND (" +
            where + ") ORDER BY " +
            (order.empty() ? "" : order + ", ") + "o.ObjectID;",
        params, &rows);
    EXPECT_TRUE(status.ok()) << status.reason();
    std::string ids;
    for (const DBRow& row : rows) ids += (ids.empty() ? "" : " ") + row[0];
    return ids;
  }

  // Compiles the criteria and runs its WHERE clause with the bound values against the items.
  std::string Search(const std::string& criteria) {
    CdsSql where;
    Status status = CdsSearch_Compile(criteria, &where);
    EXPECT_TRUE(status.ok()) << status.reason();
    return Ids(where.sql, where.params);
  }

  dmstest::TempDir dir_;
  std::string path_;
  std::unique_ptr<MediaDatabase> db_;
};

// Each pair gives criteria and the ids it must select. Item 7's empty tag title falls back to the
// ObjectInfo title "photo". Track numbers compare as numbers, so 10 > 2. A duration of "5" means
// 5000 ms, which only item 5, at 3000, is below. Sizes of at least 1000 match 4, 5 and 7.
TEST_F(SearchDatabaseTest, ConditionsSelectWhatTheViewsShow) {
  const std::pair<const char*, const char*> cases[] = {
      {"*", "4 5 6 7 8"},
      {"dc:title contains \"100%\"", "4"},
      {"dc:title contains \"%\"", "4"},
      {"dc:title contains \"_\"", "5"},
      {"dc:title contains \"d_r\"", ""},       // _ is no wildcard
      {"dc:title contains \"u%e\"", ""},       // nor is %
      {"dc:title contains \"SAY \\\"HI\\\"\"", "6"},
      {"dc:title contains \"c:\\\\dir\"", "6"},
      {"dc:title contains \"pure\"", "4"},     // index; removed item 9 gone with its row
      {"dc:title = \"100% pure\"", "4"},
      {"dc:title = \"100%\"", ""},
      {"dc:title = \"photo\"", "7"},           // no tag title: the file's
      {"dc:title contains \"old s\"", "8"},    // an older build's item, indexed by the upgrade
      {"upnp:artist = \"ANN\"", "4"},
      {"upnp:artist = \"ann & bob\"", "5"},
      {"upnp:album = \"\"", "6 7 8"},
      {"upnp:artist contains \"ann\"", "4 5"},
      {"upnp:artist = \"carl\"", "8"},
      {"dc:creator contains \"bob\"", "5 6"},
      {"upnp:artist exists false", "7"},
      {"upnp:album doesNotContain \"blue\"", "5 6 7 8"},
      {"upnp:album != \"Blue\"", "5 6 7 8"},
      {"upnp:genre = \"jazz\" or upnp:genre = \"rock\" and upnp:artist = \"nobody\"", "4"},
      {"(upnp:genre = \"jazz\" or upnp:genre = \"rock\") and upnp:artist contains \"bob\"", "5"},
      {"upnp:class derivedfrom \"object.item.audioItem\"", "4 5 6 8"},
      {"upnp:class derivedfrom \"object.item.audio\"", ""},
      {"upnp:class = \"object.item.imageItem.photo\"", "7"},
      {"upnp:class derivedfrom \"object.item\" and @refID exists false", "4 5 6 7 8"},
      {"dc:date >= \"2019-01-01\"", "4 5"},    // "2019" stands for its first day
      {"dc:date < \"2019\"", "7"},
      {"upnp:originalTrackNumber > \"2\"", "5"},
      {"upnp:originalTrackNumber != \"2\"", "5 6 7 8"},
      {"res@duration >= \"0:03:25\"", "4"},
      {"res@duration < \"5\"", "5"},
      {"res@size >= \"1000\"", "4 5 7"},
      {"@parentID = \"3\"", "7"},
      {"@id = \"6\"", "6"},
  };
  for (const auto& [criteria, ids] : cases) {
    EXPECT_EQ(Search(criteria), ids) << criteria;
  }
  // One row of texts per item: the removed item's went with it.
  DBRows rows;
  ASSERT_TRUE(db_->Query("SELECT group_concat(ObjectID, ' ') FROM (SELECT ObjectID FROM "
                         "ItemTexts ORDER BY ObjectID);",
                         {}, &rows).ok());
  // ItemTexts holds exactly one row for each remaining item, so item 9's row was removed with it.
  EXPECT_EQ(rows.at(0).at(0), "4 5 6 7 8");
  // The trigram index agrees with the texts it indexes.
  Exec("INSERT INTO ItemSearch(ItemSearch, rank) VALUES('integrity-check', 1);");
}

// Titles sort without regard to case: "100% Pure", "Old Song", "photo", "Say ...", "Under_score"
// give 4 8 7 6 5. By date descending, 2020-05-01, 2019 and 2018 come first, then the two empty
// dates ordered by title, 8 before 6.
TEST_F(SearchDatabaseTest, OrdersFollowTheKeys) {
  EXPECT_EQ(Ids("1", {}, CdsSort_Compile("+dc:title")), "4 8 7 6 5");
  EXPECT_EQ(Ids("1", {}, CdsSort_Compile("-dc:date,+dc:title")), "5 4 7 8 6");
  EXPECT_EQ(Ids("1", {}, CdsSort_Compile("+upnp:artist,-upnp:originalTrackNumber")),
            "7 4 5 6 8");
  // Sizes 70000, 5000, 1000, 300 and 120 give 7 5 4 6 8.
  EXPECT_EQ(Ids("1", {}, CdsSort_Compile("-res@size")), "7 5 4 6 8");
  EXPECT_EQ(Ids("1", {}, CdsSort_Compile("+upnp:class,+upnp:genre,-res@duration")), "8 6 4 5 7");
}

}  // namespace
