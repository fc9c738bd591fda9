/*
 * Turns addresses into text in buffers the caller supplies. IPv4 becomes dotted decimal, and an
 * IPv4-mapped IPv6 address gets a dotted tail. Every other IPv6 address goes through
 * common::ipv6_text.
 */
#include "prober/base/base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/address_text.h"

namespace kovrin {

char* format_ip(uint32_t addr, char* out) {
  uint8_t b[4];
  std::memcpy(b, &addr, 4);  // network order: first byte first
  std::snprintf(out, kDottedSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

namespace {

char* format_ipv6(const uint8_t* b, char* out) {
  // An IPv4-mapped address, ::ffff:a.b.c.d.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    std::snprintf(out, kAddressTextSize, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return out;
  }
  return common::ipv6_text(b, out);
}

}  // namespace

char* format_address(const Address& addr, char* out, AddressFamily none_as) {
  if (addr.is_ipv6()) return format_ipv6(addr.bytes, out);
  // An address that holds none prints as "::" only when the caller asks for IPv6 in that case;
  // otherwise it goes on to format_ip.
  if (addr.none() && none_as == AddressFamily::kIpv6) {
    std::snprintf(out, kAddressTextSize, "::");
    return out;
  }
  return format_ip(addr.ipv4(), out);
}

}  // namespace kovrin
