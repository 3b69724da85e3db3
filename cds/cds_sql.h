// CdsSql: a piece of SQL and the values bound to its "?" placeholders, in
// order. The search and sort compilers and the views hand conditions to the
// Browse and Search queries this way, so that no text a client sent is ever
// part of a statement: every value goes in as a bound parameter.
//
// Conditions name columns through two aliases: o for ObjectInfo and f for
// ItemFacts, as in "ObjectInfo AS o LEFT JOIN ItemFacts AS f ON f.ObjectID =
// o.ObjectID"; orders also through k for ItemSortKeys (kCdsJoin).
#pragma once

#include <string>
#include <vector>

// The join that conditions and orders are written over.
inline constexpr char kCdsJoin[] =
    "ObjectInfo AS o LEFT JOIN ItemFacts AS f ON f.ObjectID = o.ObjectID "
    "LEFT JOIN ItemSortKeys AS k ON k.ObjectID = o.ObjectID";

struct CdsSql {
  std::string sql;
  std::vector<std::string> params;
};
