// The server process: start-up in the documented order, the event chain on
// the main thread until the stop, and the orderly shutdown.
#pragma once

// Runs the whole server; returns the process exit code.
int RunServer();
