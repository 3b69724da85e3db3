// Compiles a SortCriteria ("+dc:title,-dc:date") into the terms of an
// ORDER BY over the Browse and Search join (o: ObjectInfo, f: ItemFacts,
// k: ItemSortKeys; kCdsJoin, cds/cds_sql.h), for the full views.
//
// Keys are separated by commas; each is a sortable property
// (cds/cds_properties.h) with + for ascending or - for descending (no sign:
// ascending). Keys this server cannot sort by, and repeats of a key, are
// left out rather than refused: clients send fixed criteria. Texts sort with
// ASCII letter case ignored, titles in natural order ("Track 2" before
// "Track 10"); unknown numbers and empty texts come first in ascending
// order.
#pragma once

#include <string>
#include <string_view>

// The ORDER BY terms (without "ORDER BY"), or empty when no key is honoured
// (the caller then keeps its own order). The text holds no part of the
// criteria: only the fixed expressions of known properties.
std::string CdsSort_Compile(std::string_view criteria);
