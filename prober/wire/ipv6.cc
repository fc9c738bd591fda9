// The wire format over IPv6: probes with an IPv6 header of our own, and the
// ICMPv6 time-exceeded messages and echo replies they draw.
#include <cstring>

#include "prober/wire/wire.h"
#include "prober/wire/wire_bytes.h"

namespace kovrin {

using wire_bytes::checksum_add;
using wire_bytes::checksum_finish;
using wire_bytes::put_be16;
using wire_bytes::put_be32;
using wire_bytes::read_be32;
using wire_bytes::store_checksum;

namespace {

constexpr uint8_t kUnreachable = 1;
constexpr uint8_t kTimeExceeded = 3;
constexpr uint8_t kEchoRequest = 128;
constexpr uint8_t kEchoReply = 129;

// Offsets in the UDP payload (from the UDP header) and in the ICMPv6
// message (from its header); see wire.h.
constexpr int kUdpIndexAt = 10;
constexpr int kUdpMarkAt = 12;
constexpr int kUdpSendTimeAt = 16;
constexpr int kEchoIndexAt = kStableIndexAt;
constexpr int kEchoSendTimeAt = 16;
constexpr int kEchoMarkAt = 32;

// The probe index a quoted probe names (quoted points at its IPv6 header,
// the caller has checked that its transport header and payload up to the
// mark are there): its destination port or sequence number less seq_base,
// or in the flow-stable mode the index its payload carries.  A number
// outside the flow of a flow-stable train gives kNoProbeIndex.
uint32_t quoted_index(const uint8_t* quoted, const RunProbes& run) {
  const uint8_t* t = quoted + kIpv6HeaderSize;
  const uint32_t number = read_be16(t + (run.icmp ? 6 : 2));
  if (!run.stable_flow) return number - static_cast<uint32_t>(seq_base);
  if (number != static_cast<uint32_t>(seq_base)) return kNoProbeIndex;
  return read_be16(t + (run.icmp ? kEchoIndexAt : kUdpIndexAt));
}

// An ICMPv6 error message (time exceeded, destination unreachable): 8
// bytes of ICMPv6 header, then as much of the packet it is about as fits.
// kTimeExceeded when that packet is one of run's measurement packets,
// whatever the message's type and code.
ReplyKind parse_quoted_probe(const uint8_t* icmp, int available, const RunProbes& run,
                             CapturedReply* reply) {
  const uint8_t* quoted = icmp + 8;
  // Up to the mark: the UDP payload's at 12, the echo payload's at 32.
  const int needed = 8 + kIpv6HeaderSize + (run.icmp ? kEchoMarkAt : kUdpMarkAt) + 4;
  if (available < needed || quoted[0] >> 4 != 6) return ReplyKind::kDrop;
  if (quoted[6] != (run.icmp ? kProtoIcmpv6 : kProtoUdp)) return ReplyKind::kDrop;
  if (std::memcmp(quoted + 24, run.dst_ip.bytes, 16) != 0) return ReplyKind::kDrop;
  const uint8_t* t = quoted + kIpv6HeaderSize;
  if (run.icmp ? t[0] != kEchoRequest || read_be16(t + 4) != probe_port : read_be16(t) != probe_port) {
    return ReplyKind::kDrop;
  }
  const uint32_t index = quoted_index(quoted, run);
  // Only measurement packets name a hop; load packets (index 0) expire too
  // in a routing loop, and their answers must not take the store's slots.
  if (index < 2 || index == kNoProbeIndex) return ReplyKind::kDrop;
  if (index > 2 * static_cast<uint32_t>(run.end_pkt_num) + 1) {
    return run.stable_flow ? ReplyKind::kForeignId : ReplyKind::kDrop;
  }
  // The mark is what the identification is in IPv4: another run's probes,
  // or an earlier train's, carry another.
  if (read_be32(t + (run.icmp ? kEchoMarkAt : kUdpMarkAt)) != run.ip_id_base) return ReplyKind::kForeignId;
  reply->index = static_cast<int32_t>(index);
  return ReplyKind::kTimeExceeded;
}

ReplyKind parse_echo_reply(const uint8_t* icmp, int available, const RunProbes& run, CapturedReply* reply) {
  if (icmp[1] != 0 || available < kEchoMarkAt + 4 || read_be16(icmp + 4) != probe_port ||
      std::memcmp(icmp + 8, kEchoMarkerBytes, 4) != 0 || read_be32(icmp + kEchoMarkAt) != run.ip_id_base) {
    return ReplyKind::kDrop;
  }
  int64_t sec, usec;
  std::memcpy(&sec, icmp + kEchoSendTimeAt, 8);
  std::memcpy(&usec, icmp + kEchoSendTimeAt + 8, 8);
  if (usec < 0 || usec >= 1000000) return ReplyKind::kDrop;
  const double sent = net::to_seconds(sec, usec);
  for (int32_t k = 0; k < run.send_log_count; ++k) {
    if (run.send_log[k] == sent) {
      reply->index = run.stable_flow ? read_be16(icmp + kEchoIndexAt) : read_be16(icmp + 6) - seq_base;
      return ReplyKind::kEchoReply;
    }
  }
  return ReplyKind::kDrop;
}

}  // namespace

int build_probe_ipv6(uint8_t* p, Protocol protocol, int32_t index, int32_t length, uint8_t ttl,
                     const Address& dest, const ProbeOrigin& origin, const net::WallClock& send_time) {
  const bool icmp = protocol == Protocol::kIcmp;
  std::memset(p, 0, static_cast<size_t>(length));
  const int message_length = length - kIpv6HeaderSize;
  const uint8_t next_header = icmp ? kProtoIcmpv6 : kProtoUdp;

  // Version 6, traffic class 0, the flow label.
  put_be32(p, 6u << 28 | (origin.flow_label & 0xFFFFF));
  put_be16(p + 4, static_cast<uint32_t>(message_length));
  p[6] = next_header;
  p[7] = ttl;
  std::memcpy(p + 8, origin.source.bytes, 16);
  std::memcpy(p + 24, dest.bytes, 16);

  uint8_t* m = p + kIpv6HeaderSize;
  // Payload words past the end of a short load packet are cut with it.
  uint8_t payload[40] = {};
  const uint32_t number = static_cast<uint32_t>(seq_base + (origin.stable_flow ? 0 : index));
  if (icmp) {
    m[0] = kEchoRequest;
    put_be16(m + 4, probe_port);
    put_be16(m + 6, number);
    std::memcpy(payload + 8, kEchoMarkerBytes, 4);
    put_be16(payload + kEchoIndexAt, static_cast<uint32_t>(index));
    std::memcpy(payload + kEchoSendTimeAt, &send_time.sec, 8);
    std::memcpy(payload + kEchoSendTimeAt + 8, &send_time.usec, 8);
    put_be32(payload + kEchoMarkAt, origin.ip_id_base);
    const int end = message_length < kEchoMarkAt + 4 ? message_length : kEchoMarkAt + 4;
    if (end > 8) std::memcpy(m + 8, payload + 8, static_cast<size_t>(end - 8));
    if (origin.stable_flow && end >= kStableBalanceAt + 2) {
      // The balancing word is the ones' complement negative of what varies
      // from probe to probe in the checksum's sum: the payload past the
      // marker (index, send time, and the mark, which a short load packet
      // cuts) and the length in the pseudo-header.  They add up to zero,
      // and the checksum stays that of the train.
      uint8_t length_word[4];
      put_be32(length_word, static_cast<uint32_t>(message_length));
      const uint64_t varying = checksum_add(checksum_add(0, m + kEchoIndexAt, end - kEchoIndexAt),
                                            length_word, 4);
      const uint16_t balance = checksum_finish(varying);
      std::memcpy(m + kStableBalanceAt, &balance, 2);
    }
  } else {
    put_be16(m, probe_port);
    put_be16(m + 2, number);
    put_be16(m + 4, static_cast<uint32_t>(message_length));
    payload[8] = static_cast<uint8_t>(index);
    payload[9] = ttl;
    put_be16(payload + kUdpIndexAt, static_cast<uint32_t>(index));
    put_be32(payload + kUdpMarkAt, origin.ip_id_base);
    std::memcpy(payload + kUdpSendTimeAt, &send_time.sec, 8);
    std::memcpy(payload + kUdpSendTimeAt + 8, &send_time.usec, 8);
    const int end = message_length < kUdpSendTimeAt + 16 ? message_length : kUdpSendTimeAt + 16;
    if (end > 8) std::memcpy(m + 8, payload + 8, static_cast<size_t>(end - 8));
  }
  // UDP over IPv6 must carry a checksum; ICMPv6 always does.
  store_checksum(m + (icmp ? 2 : 6), ipv6_checksum(p, next_header, m, message_length));
  return length;
}

ReplyKind parse_reply_ipv6(const uint8_t* datagram, int n, const RunProbes& run, CapturedReply* reply) {
  if (n < kIpv6HeaderSize + 8 || datagram[0] >> 4 != 6 || datagram[6] != kProtoIcmpv6) return ReplyKind::kDrop;
  reply->source = Address::ipv6(datagram + 8);
  const uint8_t* icmp = datagram + kIpv6HeaderSize;
  const int available = n - kIpv6HeaderSize;
  // Code 0 of time exceeded is the hop limit; code 1 (fragment reassembly)
  // is no hop's answer.
  if (icmp[0] == kTimeExceeded) {
    return icmp[1] == 0 ? parse_quoted_probe(icmp, available, run, reply) : ReplyKind::kDrop;
  }
  if (icmp[0] == kEchoReply) return parse_echo_reply(icmp, available, run, reply);
  if (icmp[0] == kUnreachable) {
    // The same checks as for a time-exceeded message; one that quotes
    // another mark is another run's concern and is not counted.
    if (parse_quoted_probe(icmp, available, run, reply) != ReplyKind::kTimeExceeded &&
        parse_quoted_probe(icmp, available, echo_probes(run), reply) != ReplyKind::kTimeExceeded) {
      return ReplyKind::kDrop;
    }
    reply->code = icmp[1];
    return ReplyKind::kUnreachable;
  }
  return ReplyKind::kDrop;
}

}  // namespace kovrin
