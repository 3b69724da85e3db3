// The device description and the two service descriptions as they go on the
// wire. Builders return the bytes so they can be checked without a server;
// the front door (upnp/media_server.cc) writes them to the session.
#pragma once

#include <string>
#include <vector>

// The header text of every description answer (GET and HEAD).
extern const char kMediaServerDescriptionHeader[];

// The device description as its body pieces, in order: the filled template
// without its last 19 bytes, "<serviceList>", the two <service> elements,
// "</serviceList>", "</device>", "</root>". The texts of the device record
// are XML-escaped before insertion. Empty when a stored text is damaged.
std::vector<std::string> MediaServer_DeviceDescriptionPieces();

// The ConnectionManager description as its body pieces, assembled from the
// service record; the last piece is "</serviceStateTable></scpd>".
std::vector<std::string> MediaServer_ConnectionManagerScpdPieces();

// The whole stored ContentDirectory description response: status line,
// headers and body, sent as it stands.
std::string MediaServer_ContentDirectoryScpdResponse();
