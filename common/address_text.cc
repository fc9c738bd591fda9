/*
 * Writes the 16 bytes of an IPv6 address as RFC 5952 text: it first finds the longest zero run,
 * then writes the groups with "::" in its place.
 */
#include "common/address_text.h"

#include <cstdio>

namespace common {

char* ipv6_text(const uint8_t* b, char* out) {
  int group[8];
  for (int i = 0; i < 8; ++i) group[i] = b[2 * i] << 8 | b[2 * i + 1];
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
    // No colon right after the "::", which already ends in one: for 2001:db8:0:0:0:0:0:1 group 7
    // follows directly, giving 2001:db8::1.
    if (i > 0 && i != best + best_length) *p++ = ':';
    p += std::snprintf(p, 5, "%x", group[i]);
  }
  *p = '\0';
  return out;
}

}  // namespace common
