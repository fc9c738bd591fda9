// The wire format over IPv4: probes with an IPv4 header of our own
// (IP_HDRINCL), and the time-exceeded messages and echo replies they draw.
#include <cstring>

#include "prober/wire/wire.h"
#include "prober/wire/wire_bytes.h"

namespace kovrin {

using wire_bytes::checksum_add;
using wire_bytes::checksum_finish;
using wire_bytes::put_be16;
using wire_bytes::store_checksum;

namespace {

// The send time ends here, in every probe long enough to hold it.
constexpr int kSendTimeEnd = 52;

constexpr uint8_t kTimeExceeded = 11;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
// An ICMP error message (time exceeded, destination unreachable): 8 bytes
// of ICMP header, then the header of the packet that it is about and at
// least its first 8 payload bytes.  kTimeExceeded when that packet is one
// of run's measurement packets, whatever the message's type.
ReplyKind parse_quoted_probe(const uint8_t* icmp, int available, const RunProbes& run,
                             CapturedReply* reply) {
  const uint8_t* quoted = icmp + 8;
  // Our probes carry no IP options, so their transport header follows at 20;
  // the analysis reads the probe number there.  The UDP ports take 4 bytes,
  // the echo header up to its sequence number 8.
  const int transport = 20;
  if (available < 8 + transport + (run.icmp ? 8 : 4) || quoted[0] != 0x45) {
    return ReplyKind::kDrop;
  }
  if (quoted[9] != (run.icmp ? kProtoIcmp : kProtoUdp)) return ReplyKind::kDrop;
  const uint32_t destination = run.dst_ip.ipv4();
  if (std::memcmp(quoted + 16, &destination, 4) != 0) return ReplyKind::kDrop;
  const uint8_t* t = quoted + transport;
  if (run.icmp ? t[0] != kEchoRequest || read_be16(t + 4) != probe_port
               : read_be16(t) != probe_port) {
    return ReplyKind::kDrop;
  }
  const uint32_t index = quoted_probe_index(quoted, run);
  // Only measurement packets name a hop; load packets (index 0) expire too
  // in a routing loop, and their answers must not take the store's slots.
  if (index < 2 || index == kNoProbeIndex) return ReplyKind::kDrop;
  const bool measurement = index <= 2 * static_cast<uint32_t>(run.end_pkt_num) + 1;
  if (run.stable_flow) {
    // The identification is all that tells the probes of the one flow
    // apart: one that names no measurement packet answers another run, or
    // a middlebox rewrote it.
    if (!measurement) return ReplyKind::kForeignId;
  } else {
    if (!measurement) return ReplyKind::kDrop;
    // The identification goes on the wire as written, in host byte order,
    // so it is compared as bytes.
    const uint16_t id = static_cast<uint16_t>(run.ip_id_base + index);
    if (net::keeps_identification(id) && std::memcmp(quoted + 4, &id, 2) != 0) {
      return ReplyKind::kForeignId;
    }
  }
  reply->index = static_cast<int32_t>(index);
  return ReplyKind::kTimeExceeded;
}

// An echo reply returns the request's payload: the marker at 8 and the send
// time at 16 (seconds) and 24 (microseconds), in host byte order.  Its
// sequence number names the probe, or in the flow-stable mode (one sequence
// number for every probe) the index the payload carries.
ReplyKind parse_echo_reply(const uint8_t* icmp, int available, const RunProbes& run,
                           CapturedReply* reply) {
  if (available < 32 || read_be16(icmp + 4) != probe_port ||
      std::memcmp(icmp + 8, kEchoMarkerBytes, 4) != 0) {
    return ReplyKind::kDrop;
  }
  int64_t sec, usec;
  std::memcpy(&sec, icmp + 16, 8);
  std::memcpy(&usec, icmp + 24, 8);
  if (usec < 0 || usec >= 1000000) return ReplyKind::kDrop;
  const double sent = net::to_seconds(sec, usec);
  for (int32_t k = 0; k < run.send_log_count; ++k) {
    if (run.send_log[k] == sent) {
      reply->index = run.stable_flow ? read_be16(icmp + kStableIndexAt) : read_be16(icmp + 6) - seq_base;
      return ReplyKind::kEchoReply;
    }
  }
  return ReplyKind::kDrop;
}

}  // namespace

uint16_t stable_id_base(uint16_t base) {
  if (base != 0 && base <= 0x10000 - kProbeIndexCount) return base;
  return static_cast<uint16_t>(base + kProbeIndexCount);
}

int build_probe_ipv4(uint8_t* p, Protocol protocol, int32_t index, int32_t length, uint8_t ttl,
                const Address& dest, const ProbeOrigin& origin, const net::WallClock& send_time) {
  const bool icmp = protocol == Protocol::kIcmp;
  std::memset(p, 0, static_cast<size_t>(length));

  // IP header.  Total length and identification go in host byte order, as
  // the raw-socket interface of the platform this was written for takes
  // them; the platform layer turns them into what its raw sockets want.
  p[0] = 0x45;
  const uint16_t total = static_cast<uint16_t>(length);
  std::memcpy(p + 2, &total, 2);
  const uint16_t id = static_cast<uint16_t>(origin.ip_id_base + index);
  std::memcpy(p + 4, &id, 2);
  p[8] = ttl;
  p[9] = icmp ? kProtoIcmp : kProtoUdp;
  const uint32_t source = origin.source.ipv4();
  const uint32_t destination = dest.ipv4();
  std::memcpy(p + 12, &source, 4);
  std::memcpy(p + 16, &destination, 4);
  store_checksum(p + 10, internet_checksum(p, 20));

  // The send time, for whoever looks at the payload; it is summed into the
  // transport checksum.
  std::memcpy(p + 36, &send_time.sec, 8);
  std::memcpy(p + 44, &send_time.usec, 8);

  const uint32_t number = static_cast<uint32_t>(seq_base + (origin.stable_flow ? 0 : index));
  const int transport_length = length - 20;
  if (icmp) {
    p[20] = 8;  // echo request, code 0
    put_be16(p + 24, probe_port);
    put_be16(p + 26, number);
    std::memcpy(p + 28, kEchoMarkerBytes, 4);
    if (origin.stable_flow) {
      // The balancing word is the ones' complement negative of the payload
      // words that vary (index and send time), so that they add up to zero
      // in the checksum.  A load packet too short to hold the word holds
      // nothing that varies either: its index is 0 and its send time is cut.
      uint8_t* varying = p + 20 + kStableIndexAt;
      uint8_t* balance_at = p + 20 + kStableBalanceAt;
      put_be16(varying, static_cast<uint32_t>(index));
      const int varying_end = length < kSendTimeEnd ? length : kSendTimeEnd;
      if (p + varying_end > balance_at + 2) {
        const uint16_t balance = internet_checksum(varying, static_cast<int>(p + varying_end - varying));
        std::memcpy(balance_at, &balance, 2);
      }
    }
    store_checksum(p + 22, internet_checksum(p + 20, transport_length));
  } else {
    put_be16(p + 20, probe_port);
    put_be16(p + 22, number);
    put_be16(p + 24, static_cast<uint32_t>(transport_length));
    p[28] = static_cast<uint8_t>(index);
    p[29] = ttl;
    // RFC 768 pseudo-header: source, destination, zero, protocol, length.
    uint8_t pseudo[12];
    std::memcpy(pseudo, p + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = kProtoUdp;
    put_be16(pseudo + 10, static_cast<uint32_t>(transport_length));
    const uint64_t sum = checksum_add(checksum_add(0, pseudo, 12), p + 20, transport_length);
    store_checksum(p + 26, checksum_finish(sum));
  }
  return length;
}

uint32_t quoted_probe_index(const uint8_t* quoted, const RunProbes& run) {
  const uint32_t number = read_be16(quoted + 20 + (run.icmp ? 6 : 2));
  if (!run.stable_flow) {
    // Unsigned: numbers below seq_base wrap far above any probe index.
    return number - static_cast<uint32_t>(seq_base);
  }
  if (number != static_cast<uint32_t>(seq_base)) return kNoProbeIndex;
  // Written in host byte order, so read back the same way.
  uint16_t id;
  std::memcpy(&id, quoted + 4, 2);
  return static_cast<uint16_t>(id - run.ip_id_base);
}

ReplyKind parse_reply_ipv4(const uint8_t* datagram, int n, const RunProbes& run, CapturedReply* reply) {
  if (n < 20) return ReplyKind::kDrop;
  const int h = 4 * (datagram[0] & 0x0F);
  if (h < 20 || n <= h) return ReplyKind::kDrop;
  uint32_t source;
  std::memcpy(&source, datagram + 12, 4);
  reply->source = Address(source);
  const uint8_t* icmp = datagram + h;
  if (icmp[0] == kTimeExceeded) return parse_quoted_probe(icmp, n - h, run, reply);
  if (icmp[0] == kEchoReply) return parse_echo_reply(icmp, n - h, run, reply);
  if (icmp[0] == kUnreachable) {
    // The same checks as for a time-exceeded message; one that quotes
    // another identification is another run's concern and is not counted.
    if (parse_quoted_probe(icmp, n - h, run, reply) != ReplyKind::kTimeExceeded &&
        parse_quoted_probe(icmp, n - h, echo_probes(run), reply) != ReplyKind::kTimeExceeded) {
      return ReplyKind::kDrop;
    }
    reply->code = icmp[1];
    return ReplyKind::kUnreachable;
  }
  return ReplyKind::kDrop;
}

}  // namespace kovrin
