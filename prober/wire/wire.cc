// The calls of the wire format that take the family from the destination,
// and the checksums both families use.
#include "prober/wire/wire.h"
#include "prober/wire/wire_bytes.h"

namespace kovrin {

int build_probe(uint8_t* buffer, Protocol protocol, int32_t index, int32_t length, uint8_t ttl,
                const Address& dest, const ProbeOrigin& origin, const net::WallClock& send_time) {
  // Only dest picks the layout, so an IPv6 dest always gets the 40-byte header and the payload
  // offsets of the IPv6 layout.
  if (dest.is_ipv6()) return build_probe_ipv6(buffer, protocol, index, length, ttl, dest, origin, send_time);
  return build_probe_ipv4(buffer, protocol, index, length, ttl, dest, origin, send_time);
}

ReplyKind parse_reply(const uint8_t* datagram, int n, const RunProbes& run, CapturedReply* reply) {
  // The datagram's own version byte is not consulted; run.dst_ip alone decides which parser reads
  // it.
  if (run.dst_ip.is_ipv6()) return parse_reply_ipv6(datagram, n, run, reply);
  return parse_reply_ipv4(datagram, n, run, reply);
}

const char* unreachable_text(AddressFamily family, uint8_t code) {
  // Any family other than kIpv6, AddressFamily::kNone included, reads the IPv4 table.
  const bool ipv6 = family == AddressFamily::kIpv6;
  // RFC 792 and RFC 1812 (IPv4), RFC 4443 (ICMPv6).
  static const char* const kIpv4[] = {
      "network unreachable",
      "host unreachable",
      "protocol unreachable",
      "port unreachable",
      "fragmentation needed",
      "source route failed",
      "destination network unknown",
      "destination host unknown",
      "source host isolated",
      "network administratively prohibited",
      "host administratively prohibited",
      "network unreachable for type of service",
      "host unreachable for type of service",
      "communication administratively prohibited",
      "host precedence violation",
      "precedence cutoff in effect",
  };
  static const char* const kIpv6[] = {
      "no route to destination",
      "communication administratively prohibited",
      "beyond scope of source address",
      "address unreachable",
      "port unreachable",
      "source address failed ingress/egress policy",
      "reject route to destination",
  };
  // The code is the index, and a code past the table's end gets nullptr: ICMPv6 has entries 0..6,
  // so code 7 gives nullptr, and likewise IPv4 code 16.
  if (ipv6) return code < sizeof kIpv6 / sizeof kIpv6[0] ? kIpv6[code] : nullptr;
  return code < sizeof kIpv4 / sizeof kIpv4[0] ? kIpv4[code] : nullptr;
}

uint16_t internet_checksum(const uint8_t* data, int length) {
  return wire_bytes::checksum_finish(wire_bytes::checksum_add(0, data, length));
}

uint16_t ipv6_checksum(const uint8_t* header, uint8_t next_header, const uint8_t* message, int length) {
  // RFC 8200 pseudo-header: source, destination, the 32-bit upper-layer
  // length, three zero bytes and the next header.
  uint8_t tail[8] = {};
  // Bytes 4..6 stay zero from the initializer, so length 40 with next header 17 gives 00 00 00 28
  // 00 00 00 11.
  wire_bytes::put_be32(tail, static_cast<uint32_t>(length));
  tail[7] = next_header;
  // Skipping the first 8 bytes of the IPv6 header leaves 32 bytes: the source at 8..23 and the
  // destination at 24..39.
  uint64_t sum = wire_bytes::checksum_add(0, header + 8, 32);
  sum = wire_bytes::checksum_add(sum, tail, 8);
  // The three partial sums share one 64-bit accumulator and are folded and complemented only once,
  // at the end.
  return wire_bytes::checksum_finish(wire_bytes::checksum_add(sum, message, length));
}

}  // namespace kovrin
