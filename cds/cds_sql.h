// A piece of SQL and the values bound to its "?" placeholders, in order.
#pragma once

#include <string>
#include <vector>

struct CdsSql {
  std::string sql;
  std::vector<std::string> params;
};
