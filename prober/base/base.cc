#include "prober/base/base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovrin {

char* format_ip(uint32_t addr, char* out) {
  uint8_t b[4];
  std::memcpy(b, &addr, 4);  // network order: first byte first
  std::snprintf(out, kDottedSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

namespace {

char* format_ipv6(const uint8_t* b, char* out) {
  int group[8];
  for (int i = 0; i < 8; ++i) group[i] = b[2 * i] << 8 | b[2 * i + 1];
  // An IPv4-mapped address, ::ffff:a.b.c.d.
  if (group[0] == 0 && group[1] == 0 && group[2] == 0 && group[3] == 0 && group[4] == 0 &&
      group[5] == 0xFFFF) {
    std::snprintf(out, kAddressTextSize, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return out;
  }
  int best = -1, best_length = 1;  // a single zero group is not shortened
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && group[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j > i ? j : i + 1;
  }
  char* p = out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_length - 1;
      continue;
    }
    if (i > 0 && i != best + best_length) *p++ = ':';
    p += std::snprintf(p, 5, "%x", group[i]);
  }
  *p = '\0';
  return out;
}

}  // namespace

char* format_address(const Address& addr, char* out, AddressFamily none_as) {
  if (addr.is_ipv6()) return format_ipv6(addr.bytes, out);
  if (addr.none() && none_as == AddressFamily::kIpv6) {
    std::snprintf(out, kAddressTextSize, "::");
    return out;
  }
  return format_ip(addr.ipv4(), out);
}

}  // namespace kovrin
