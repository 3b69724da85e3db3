#include "host/server_host.h"

#include <cstdio>

int RunServer() {
  std::printf("Zolta Nimbleweft 1.0 - Digital Media Server (DLNA 1.5),\r\n\r\n");
  return 0;
}
