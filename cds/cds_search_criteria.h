// Compiles a Search's SearchCriteria into an SQL condition over the Browse
// and Search join (o: ObjectInfo, f: ItemFacts; cds/cds_sql.h), for the
// full views.
//
// The grammar is ContentDirectory's: "*" for everything, or expressions of
// a property (cds/cds_properties.h), an operator and a value, joined by
// "and" (binding tighter) and "or", grouped by parentheses. Operators: =,
// !=, <, <=, >, >=, contains, doesNotContain, derivedfrom (upnp:class only),
// and exists with true or false. Values are double-quoted; inside them \"
// is a quote and \\ a backslash. Blanks around the symbol operators may be
// left out, and the words are read in any letter case. An empty criteria
// means everything, as "*".
//
// What a comparison means: texts are compared with ASCII letter case
// ignored, as the full views present them (cds/cds_properties.h); contains
// is a plain substring test, the characters % and _ standing for
// themselves; numbers compare as numbers and res@duration as a duration
// ("0:03:25", "0:03:25.500"). A property an object does not have fails =,
// <, <=, >, >= and contains, and passes != and doesNotContain. @refID is
// never present here.
//
// Every value goes in as a bound parameter. A test of title, creator,
// artist, album or genre reads its candidates from the indexes of ItemTexts
// (equality) or the trigram index ItemSearch (substrings of 3 characters or
// more), and the test itself decides, so the indexes only make it fast.
#pragma once

#include <string_view>

#include "cds/cds_sql.h"
#include "runtime/status.h"

// Compiles criteria into *where (replaced). On failure *where is left as it
// was and the reason says what is wrong ("unknown property", "unterminated
// value", ...); the caller answers UPnP error 708. Criteria are refused
// beyond 100 conditions or 100 nested parentheses, and when they are not
// UTF-8 or hold a NUL character.
Status CdsSearch_Compile(std::string_view criteria, CdsSql* where);
