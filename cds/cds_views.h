// The containers of the full views, as far as Search needs them: which
// items lie below a container. For now the full views have the root and
// the three lists "audio", "video" and "image"; the view tree replaces this.
#pragma once

#include <string_view>

#include "cds/cds_sql.h"

// The condition over o and f (cds/cds_sql.h) that selects every item below
// the container container_id, in *where (replaced). False for an ObjectID
// that is no container here; *where is then left as it was.
bool CdsViews_ItemsBelow(std::string_view container_id, CdsSql* where);
