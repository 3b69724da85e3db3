// The server process: start-up in its fixed order, the event chain on the
// main thread until the stop, and the orderly shutdown.
#pragma once

// Runs the whole server on the calling (main) thread; returns the process
// exit code: 0, or 1 when the event chain cannot be created.
int RunServer();

// Stops the server: ends the address monitor, then asks the chain to stop;
// the main thread then takes everything down. Callable from any thread (the
// control channel's stop message, SIGINT, SIGTERM); a second call does nothing.
void StopServer();
