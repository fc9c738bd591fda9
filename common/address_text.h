// The RFC 5952 text of an IPv6 address, as both programs write it.
#ifndef KOVRIN_COMMON_ADDRESS_TEXT_H_
#define KOVRIN_COMMON_ADDRESS_TEXT_H_

#include <cstdint>

namespace common {

// Room for the text, its NUL included.
constexpr int kIpv6TextSize = 40;

// The 16 bytes (network order) of an IPv6 address as lower-case hexadecimal
// groups without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) written "::", into out (kIpv6TextSize bytes);
// returns out.  glibc's inet_ntop also shortens a single zero group, which
// RFC 5952 does not.  No dotted tail: the caller decides what an
// IPv4-mapped address is.
char* ipv6_text(const uint8_t* bytes, char* out);

}  // namespace common

#endif  // KOVRIN_COMMON_ADDRESS_TEXT_H_
