// A writer of small MRT RIB dumps (RFC 6396, TABLE_DUMP_V2) for the tests
// of the prefix-to-AS table: a PEER_INDEX_TABLE, then RIB_IPV4_UNICAST and
// RIB_IPV6_UNICAST records whose entries carry ORIGIN, AS_PATH and a next
// hop, as a collector writes them.  Every field big-endian, written byte by
// byte.
#ifndef KOVRIN_TESTS_AS_TABLE_MRT_WRITER_H_
#define KOVRIN_TESTS_AS_TABLE_MRT_WRITER_H_

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mrt_writer {

constexpr uint16_t kTableDumpV2 = 13;
constexpr uint16_t kPeerIndexTable = 1;
constexpr uint16_t kRibIpv4Unicast = 2;
constexpr uint16_t kRibIpv6Unicast = 4;
constexpr uint32_t kTime = 1700000000;

using Bytes = std::vector<uint8_t>;

inline void put8(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
inline void put16(Bytes& b, unsigned v) {
  put8(b, v >> 8);
  put8(b, v);
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
inline void put_bytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The address text's bytes: 4 for IPv4, 16 for IPv6.
inline Bytes address(const std::string& text) {
  uint8_t raw[16];
  const bool v6 = text.find(':') != std::string::npos;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), raw) != 1) return {};
  return Bytes(raw, raw + (v6 ? 16 : 4));
}

// One MRT record: the common header, then the body.
inline Bytes record(uint16_t subtype, const Bytes& body) {
  Bytes b;
  put32(b, kTime);
  put16(b, kTableDumpV2);
  put16(b, subtype);
  put32(b, static_cast<uint32_t>(body.size()));
  put_bytes(b, body);
  return b;
}

struct Peer {
  std::string ip;
  uint32_t as;
};

// The PEER_INDEX_TABLE: every peer with a 4-byte AS, the IPv6 ones flagged.
inline Bytes peer_index(const std::vector<Peer>& peers) {
  Bytes body;
  put32(body, 0xC0000201);  // collector BGP ID
  put16(body, 4);
  for (char c : std::string("test")) put8(body, c);  // view name
  put16(body, static_cast<unsigned>(peers.size()));
  for (const Peer& p : peers) {
    const Bytes ip = address(p.ip);
    put8(body, 0x02 | (ip.size() == 16 ? 0x01 : 0x00));  // AS4, IPv6 address
    put32(body, 0x0A000001);                               // peer BGP ID
    put_bytes(body, ip);
    put32(body, p.as);
  }
  return record(kPeerIndexTable, body);
}

// An AS_PATH segment: a sequence, or a set.
struct Segment {
  bool set;
  std::vector<uint32_t> asns;
};

struct Entry {
  uint16_t peer;                  // index into the peer table
  std::vector<Segment> path;      // empty: a route of the peer's own AS
};

// A path attribute with a one-byte length.
inline void attribute(Bytes& b, unsigned flags, unsigned type, const Bytes& value) {
  put8(b, flags);
  put8(b, type);
  put8(b, static_cast<unsigned>(value.size()));
  put_bytes(b, value);
}

// A RIB record of one prefix: each entry with ORIGIN IGP, its AS_PATH
// (4-byte ASes, as TABLE_DUMP_V2 always writes them) and a next hop:
// NEXT_HOP for IPv4, the abbreviated MP_REACH_NLRI of RFC 6396 4.3.4 for
// IPv6.
inline Bytes rib(uint32_t sequence, const std::string& prefix, int len, const std::vector<Entry>& entries) {
  const Bytes net = address(prefix);
  const bool v6 = net.size() == 16;
  Bytes body;
  put32(body, sequence);
  put8(body, len);
  body.insert(body.end(), net.begin(), net.begin() + (len + 7) / 8);
  put16(body, static_cast<unsigned>(entries.size()));
  for (const Entry& e : entries) {
    Bytes attrs;
    attribute(attrs, 0x40, 1, {0});  // ORIGIN: IGP
    Bytes path;
    for (const Segment& s : e.path) {
      put8(path, s.set ? 1 : 2);
      put8(path, static_cast<unsigned>(s.asns.size()));
      for (uint32_t as : s.asns) put32(path, as);
    }
    attribute(attrs, 0x40, 2, path);
    if (v6) {
      Bytes reach{16};
      put_bytes(reach, address("2001:db8:ffff::1"));
      attribute(attrs, 0x80, 14, reach);
    } else {
      attribute(attrs, 0x40, 3, address("192.0.2.254"));
    }
    put16(body, e.peer);
    put32(body, kTime);
    put16(body, static_cast<unsigned>(attrs.size()));
    put_bytes(body, attrs);
  }
  return record(v6 ? kRibIpv6Unicast : kRibIpv4Unicast, body);
}

}  // namespace mrt_writer

#endif  // KOVRIN_TESTS_AS_TABLE_MRT_WRITER_H_
