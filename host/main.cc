#include "host/server_host.h"

int main() { return RunServer(); }
