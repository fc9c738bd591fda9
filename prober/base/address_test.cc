/*
 * Tests the IPv6 text of format_address against expected strings, the text of a none address under
 * each family's setting, and the order `operator<=>` gives. Inputs are parsed with `inet_pton`, so
 * a bad literal fails the test itself.
 */
#include "prober/base/address.h"

#include <arpa/inet.h>

#include <compare>
#include <iterator>
#include <string>

#include "gtest/gtest.h"

namespace kovrin {
namespace {

std::string text_of(const char* literal) {
  uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, literal, b), 1) << literal;
  char out[kAddressTextSize];
  // The returned pointer into `out` becomes a `std::string` before `out` goes out of scope.
  return format_address(Address::ipv6(b), out);
}

TEST(FormatAddress, Ipv6InTheShortestCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"FD00:0075:0000:0000:0000:0000:0000:0001", "fd00:75::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"1::", "1::"},
      {"::1", "::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.in), c.out) << c.in;
}

TEST(FormatAddress, NoneIsTheUnspecifiedAddressOfTheRunsFamily) {
  char out[kAddressTextSize];
  EXPECT_STREQ(format_address(Address(), out), "0.0.0.0");
  EXPECT_STREQ(format_address(Address(), out, AddressFamily::kIpv6), "::");
  const uint8_t zero[16] = {};
  // All-zero bytes through `ipv6()` give none, not an IPv6 "::" address.
  EXPECT_TRUE(Address::ipv6(zero).none());
  // `none_as` only matters for none: a real IPv4 address prints dotted decimal even in an IPv6
  // run.
  EXPECT_STREQ(format_address(Address(htonl(0x0A4B0001)), out, AddressFamily::kIpv6), "10.75.0.1");
}

Address ipv6_of(const char* literal) {
  uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, literal, b), 1) << literal;
  return Address::ipv6(b);
}

TEST(AddressOrder, ByFamilyThenNumeric) {
  // Each address is below the next; bytes from 0x80 up order above those
  // below it, as unsigned numbers do.
  const Address ascending[] = {
      Address(),
      Address(htonl(0x09FFFFFF)),  // 9.255.255.255
      Address(htonl(0x0A000002)),  // 10.0.0.2
      Address(htonl(0x0A00000A)),  // 10.0.0.10
      Address(htonl(0x7F000001)),  // 127.0.0.1
      Address(htonl(0xC8000001)),  // 200.0.0.1
      ipv6_of("::1"),
      ipv6_of("::ffff:10.0.0.2"),
      ipv6_of("2001:db8::1"),
      ipv6_of("fd00:75::1"),
      ipv6_of("fd00:75::2"),
  };
  // Every pair is checked, not just neighbours, so the order holds across the whole list, from
  // none through IPv4 into IPv6.
  for (size_t i = 0; i < std::size(ascending); ++i) {
    EXPECT_EQ(ascending[i] <=> ascending[i], std::strong_ordering::equal) << i;
    for (size_t j = i + 1; j < std::size(ascending); ++j) {
      // For i < j this must hold strictly, so no two entries compare equal.
      EXPECT_LT(ascending[i], ascending[j]) << i << " " << j;
      EXPECT_FALSE(ascending[i] == ascending[j]) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace kovrin
