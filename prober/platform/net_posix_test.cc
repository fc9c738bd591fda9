// The real platform layer's lookups, on the loopback addresses and
// localhost only: their names come from the host's own tables, never from a
// name server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "prober/platform/net.h"

namespace kovrin::net {
namespace {

TEST(NetPosix, BatchOfLookupsMatchesTheSingleLookup) {
  const Address loopback(htonl(INADDR_LOOPBACK));
  char single[kLookupNameSize];
  if (!lookup_address(loopback, single, kLookupNameSize)) {
    GTEST_SKIP() << "127.0.0.1 has no name on this host";
  }
  // Every slot of a full batch is filled, each by whichever thread took it.
  Address addrs[kMaxLookups];
  char names[kMaxLookups][kLookupNameSize];
  bool found[kMaxLookups];
  for (int i = 0; i < kMaxLookups; ++i) {
    addrs[i] = loopback;
    std::strcpy(names[i], "unset");
    found[i] = false;
  }
  lookup_addresses(addrs, kMaxLookups, names, found);
  for (int i = 0; i < kMaxLookups; ++i) {
    EXPECT_TRUE(found[i]) << i;
    EXPECT_STREQ(names[i], single) << i;
  }
  lookup_addresses(addrs, 0, names, found);  // nothing to do, no thread started
}

// ::1 by the batch (getnameinfo) and the single lookup alike, beside
// 127.0.0.1: each slot is looked up in its own family.
TEST(NetPosix, Ipv6ReverseLookup) {
  const Address ipv6_loopback = Address::ipv6(in6addr_loopback.s6_addr);
  char single[kLookupNameSize];
  if (!lookup_address(ipv6_loopback, single, kLookupNameSize)) {
    GTEST_SKIP() << "::1 has no name on this host";
  }
  const Address addrs[] = {ipv6_loopback, Address(htonl(INADDR_LOOPBACK))};
  char names[2][kLookupNameSize];
  bool found[2] = {false, false};
  lookup_addresses(addrs, 2, names, found);
  EXPECT_TRUE(found[0]);
  EXPECT_STREQ(names[0], single);
  char ipv4_name[kLookupNameSize];
  EXPECT_EQ(found[1], lookup_address(addrs[1], ipv4_name, kLookupNameSize));
  if (found[1]) EXPECT_STREQ(names[1], ipv4_name);
}

// A forward lookup gives an address of the family asked for, or none.
TEST(NetPosix, ForwardLookupKeepsToTheFamily) {
  char name[kLookupNameSize];
  Address any;
  if (lookup_name("localhost", AddressFamily::kNone, name, kLookupNameSize, &any) != Lookup::kFound) {
    GTEST_SKIP() << "localhost does not resolve on this host";
  }
  for (const AddressFamily family : {AddressFamily::kIpv4, AddressFamily::kIpv6}) {
    Address addr;
    const Lookup result = lookup_name("localhost", family, name, kLookupNameSize, &addr);
    if (result == Lookup::kFound) {
      EXPECT_EQ(addr.family, family);
    } else {
      EXPECT_EQ(result, Lookup::kNoSuchName);
      // Without a forced family, an IPv4 address comes first.
      if (family == AddressFamily::kIpv4) EXPECT_TRUE(any.is_ipv6());
    }
  }
  if (any.family == AddressFamily::kIpv4) EXPECT_EQ(any, Address(htonl(INADDR_LOOPBACK)));
}

// An IPv6 receive gives the message a header whose next header is the protocol of
// the socket it came from, whatever the message's bytes look like: a
// datagram of the -p socket (protocol 117) is not made an ICMPv6 message.
// A pair of local datagram sockets stands in for the raw socket.
TEST(NetPosix, Ipv6ReceiveTellsTheSocketsProtocol) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  const uint8_t message[16] = {3, 0, 0x12, 0x34};  // reads as an ICMPv6 time-exceeded message
  for (const uint8_t protocol : {uint8_t{58}, uint8_t{117}}) {
    ASSERT_EQ(::send(fds[0], message, sizeof message, 0), static_cast<ssize_t>(sizeof message));
    uint8_t buffer[1024];
    double arrival;
    ASSERT_EQ(receive(fds[1], AddressFamily::kIpv6, protocol, buffer, sizeof buffer, &arrival), 40 + 16);
    EXPECT_EQ(buffer[0], 0x60);
    EXPECT_EQ(buffer[4] << 8 | buffer[5], 16);
    EXPECT_EQ(buffer[6], protocol);
    EXPECT_EQ(std::memcmp(buffer + 40, message, sizeof message), 0);
  }
  uint8_t buffer[1024];
  double arrival;
  EXPECT_EQ(receive(fds[1], AddressFamily::kIpv6, 58, buffer, sizeof buffer, &arrival), 0);  // nothing waiting
  close(fds[0]);
  close(fds[1]);
}

// The marks of the runs come from here: every byte asked for is filled,
// and two draws differ.
TEST(NetPosix, RandomBytes) {
  uint8_t a[64], b[64];
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(std::memcmp(a + 56, "\0\0\0\0\0\0\0\0", 8), 0);  // the tail filled too
}

TEST(NetPosix, LocalAddressesOfBothFamilies) {
  EXPECT_TRUE(is_local_address(Address(htonl(INADDR_LOOPBACK))));
  // An IPv6 address is never taken for the IPv4 address of its first bytes.
  const uint8_t lookalike[16] = {127, 0, 0, 1};
  EXPECT_FALSE(is_local_address(Address::ipv6(lookalike)));
  EXPECT_FALSE(is_local_address(Address()));
}

// The source a probe to a loopback address leaves with is that address, of
// the destination's family.
TEST(NetPosix, RouteSourceOfEachFamily) {
  const Address loopback(htonl(INADDR_LOOPBACK));
  Address source;
  ASSERT_TRUE(route_source(loopback, &source));
  EXPECT_EQ(source, loopback);
  const Address ipv6_loopback = Address::ipv6(in6addr_loopback.s6_addr);
  source = Address();
  if (!route_source(ipv6_loopback, &source)) GTEST_SKIP() << "no route to ::1 on this host";
  EXPECT_EQ(source, ipv6_loopback);
}

}  // namespace
}  // namespace kovrin::net
