#include "prober/base/address.h"

#include <arpa/inet.h>

#include <string>

#include "gtest/gtest.h"

namespace kovrin {
namespace {

std::string text_of(const char* literal) {
  uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, literal, b), 1) << literal;
  char out[kAddressTextSize];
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
  EXPECT_TRUE(Address::ipv6(zero).none());
  EXPECT_STREQ(format_address(Address(htonl(0x0A4B0001)), out, AddressFamily::kIpv6), "10.75.0.1");
}

}  // namespace
}  // namespace kovrin
