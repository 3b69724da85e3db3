// One Browse or Search call, as the logic hands it from the action entry
// point to the request processor. Owned by the request until the processor
// has finished with it.
#pragma once

#include <cstdint>
#include <string>

#include "cds/cds_sql.h"

enum CdsRequestKind {
  kCdsBrowseMetadata = 0,
  kCdsBrowseDirectChildren = 1,
  kCdsSearch = 2,
};

struct CdsRequest {
  CdsRequestKind kind = kCdsBrowseMetadata;
  std::string object_id;  // Browse: ObjectID; Search: ContainerID
  std::string filter;
  uint32_t starting_index = 0;
  uint32_t requested_count = 0;  // 0: no limit
  std::string sort_criteria;     // honoured by the full views only
  std::string search_criteria;   // Search only
  // Search in the full views: a condition over `ObjectInfo AS o LEFT JOIN
  // ItemFacts AS f` selecting what lies below the container; empty: all.
  CdsSql within;
  uint32_t request_address = 0;  // local IPv4 address of the call, network order
};
