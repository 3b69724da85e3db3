// Whether the Host field of a request names this machine: an IP literal of
// one of its addresses, "localhost", or its host name, each with or without
// a port. A web page that a browser loads from another name (a DNS name an
// attacker points at this machine) sends that name as its Host, so the web
// server refuses such requests before any handler sees them.
//
// IPv4 literals are read as a browser reads a host: dotted decimal, and
// also fewer parts, hexadecimal (0x) and octal (leading 0) parts, and one
// trailing dot, each meaning the address it spells. IPv6 literals are in
// brackets; ::1, an IPv4-mapped address of this machine and an address of
// one of its interfaces are this machine. Names are compared without regard
// to case, with one trailing dot allowed. Anything else (user information,
// zone identifiers, percent signs, a bad port) is not this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// True when `host` (a Host field's value) names this machine. `addresses`
// are its IPv4 addresses in network order; every address of 127.0.0.0/8 is
// this machine too. `host_name` is its name.
bool QeshHost_IsThisMachine(std::string_view host, const std::vector<uint32_t>& addresses,
                            std::string_view host_name);

// The IPv4 address (network order) that `text` spells as a browser reads
// it, or nothing when it spells none.
std::optional<uint32_t> QeshHost_ParseIPv4(std::string_view text);
