// The properties a Search or a SortCriteria may name, each as an SQL
// expression over the Browse and Search join ("ObjectInfo AS o LEFT JOIN
// ItemFacts AS f", cds/cds_sql.h) that yields the value the full views
// present for an object: the tag title, else the file's title; the tag
// artist; dc:creator as artist, else album artist; an item stored without
// facts (by an older build) with its ObjectInfo texts, as Browse shows it.
//
// Text expressions never yield NULL: an absent text is ''. Number
// expressions yield NULL when the number is unknown.
//
// The texts of title, creator, artist, album and genre are also kept in
// ItemTexts and its trigram index ItemSearch (library/media_database.h),
// filled with the same formulas, so that a search reads an index instead of
// every row.
#pragma once

#include <string_view>

enum class CdsPropertyKind {
  kText,      // compared as text, ASCII letter case ignored
  kClass,     // upnp:class: text, and the only one derivedfrom applies to
  kNumber,    // whole numbers
  kDuration,  // milliseconds; written in criteria as H:MM:SS[.fff]
  kAbsent,    // a property no object here has (@refID)
};

struct CdsProperty {
  std::string_view name;  // "dc:title"
  CdsPropertyKind kind;
  const char* expression;    // SQL over o and f; null for kAbsent
  const char* index_column;  // the ItemTexts and ItemSearch column of the same text; null: none
  // What an order sorts by, when not the expression: the stored key of
  // the same value over k (ItemSortKeys, cds/cds_sql.h), compared as it is
  // (dc:date's column ignores ASCII letter case).
  const char* sort_key;
  bool searchable;
  bool sortable;
};

// The property of a name (exact, as the names are XML names), or null.
const CdsProperty* CdsProperty_Find(std::string_view name);

// The comma-separated names of the searchable and the sortable properties,
// as GetSearchCapabilities and GetSortCapabilities answer in the full views.
const char* CdsProperty_SearchCapabilities();
const char* CdsProperty_SortCapabilities();
