#include "cds/cds_views.h"

#include <string>

bool CdsViews_ItemsBelow(std::string_view container_id, CdsSql* where) {
  if (container_id == "0") {
    *where = CdsSql{"1", {}};
    return true;
  }
  if (container_id == "1" || container_id == "2" || container_id == "3") {
    *where = CdsSql{"o.ParentID = ?", {std::string(container_id)}};
    return true;
  }
  return false;
}
