#include "http/host_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One part of an IPv4 literal: decimal, 0x hexadecimal or 0 octal.
std::optional<uint64_t> ParseIPv4Part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // With "0x" and no digits after it, the loop below never runs and the part reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // A leading zero followed by more characters makes the part octal, so "010" is 8. A lone "0"
    // stays decimal.
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects a digit that is too large for the radix, so "09" fails as octal and "1a" fails as
    // decimal.
    if (digit >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // The check runs after every digit, so a long part stops at 2^32-1 before the 64-bit value can
    // overflow.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

// ntohl puts the first dotted byte in the top eight bits, so 127.x.y.z shifts down to 127.
bool IsLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

bool IsThisMachineIPv4(uint32_t address, const std::vector<uint32_t>& addresses) {
  return IsLoopback(address) ||
         std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// A failed getifaddrs counts as "not this machine". The list is freed on every path that got one.
bool IsInterfaceIPv6(const in6_addr& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
    const auto* own = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    // The loop condition checks !found, so the walk stops at the first interface whose address
    // matches all 16 bytes.
    found = memcmp(&own->sin6_addr, &address, sizeof address) == 0;
  }
  freeifaddrs(list);
  return found;
}

bool IsThisMachineIPv6(std::string_view literal, const std::vector<uint32_t>& addresses) {
  // Text this long cannot be a valid literal. The bound also keeps the NUL-terminated copy small.
  if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) return false;
  const std::string text(literal);
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;  // zone ids included
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  // For ::ffff:a.b.c.d, the last four bytes are already in network order and are judged like an
  // IPv4 literal.
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    uint32_t v4;
    memcpy(&v4, &address.s6_addr[12], sizeof v4);
    return IsThisMachineIPv4(v4, addresses);
  }
  return IsInterfaceIPv6(address);
}

// A port after the colon: digits only (none at all is allowed), at most 65535.
bool IsPort(std::string_view port) {
  // Six or more digits always exceed 65535, and the bound keeps value from overflowing. An empty
  // port, as in "host:", reads as 0 and passes.
  if (port.size() > 5) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535;
}

bool IsNameCharacter(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_';
}

// One trailing dot is dropped from each side before the case-blind compare, so "LocalHost." equals
// "localhost". An empty name never matches.
bool SameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> QeshHost_ParseIPv4(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.2.3.4." splits into five parts, the last one empty. Only that last empty part is dropped,
  // so "1..2" still fails on its empty middle part.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing dot
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> number = ParseIPv4Part(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Every part but the last is one byte; the last fills the bytes left.
  uint64_t address = 0;
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address |= numbers[i] << (8 * (3 - i));
  }
  // The last part fills the bytes the earlier parts left. Example: "127.1" gives 127<<24,
  // last_bytes 3, and 1 < 2^24, so the value is 0x7F000001. A single part may use all four bytes.
  const size_t last_bytes = 5 - numbers.size();
  if (numbers.back() >= (uint64_t{1} << (8 * last_bytes))) return std::nullopt;
  address |= numbers.back();
  // Converted to network order so it compares directly with the entries of `addresses`.
  return htonl(static_cast<uint32_t>(address));
}

bool QeshHost_IsThisMachine(std::string_view host, const std::vector<uint32_t>& addresses,
                            std::string_view host_name) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  if (host.empty()) return false;

  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    // Only a colon and a valid port may follow the closing bracket.
    if (!after.empty() && (after.front() != ':' || !IsPort(after.substr(1)))) return false;
    return IsThisMachineIPv6(host.substr(1, close - 1), addresses);
  }

  // Splits at the first colon. A bare "::1" leaves ":1" as the port, which IsPort rejects, so IPv6
  // literals count only in brackets.
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!IsPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  // This character set rejects user information ('@'), percent signs and zone text before any
  // parse. Digits and dots pass, so IPv4 literals reach the next step.
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameCharacter)) return false;
  // Text that passes the character check but is not a valid IPv4 literal, such as "999.1", falls
  // through to the name comparison.
  if (std::optional<uint32_t> address = QeshHost_ParseIPv4(host)) {
    return IsThisMachineIPv4(*address, addresses);
  }
  return SameName(host, "localhost") || SameName(host, host_name);
}
