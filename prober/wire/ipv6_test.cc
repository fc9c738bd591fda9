// The IPv6 wire format: probes built, replies parsed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "prober/platform/net_fake.h"
#include "prober/test_util.h"
#include "prober/wire/wire.h"

namespace kovrin {
namespace {

using testing_util::Bytes;
using testing_util::be16;
using testing_util::checksum_verifies;

// Parses an IPv6 literal with inet_pton into its 16 network-order bytes, failing the test with the
// text when it does not parse, and wraps them as an Address.
Address v6(const char* text) {
  uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
  return Address::ipv6(b);
}

const Address kDest = v6("fd00:75::1");
const Address kSource = v6("fd00:75:0:1::2");
constexpr uint16_t kMark = 0xA345;
// Send time 1000000000.5 s as seconds and microseconds; the builders copy it into the payload and
// EchoReplies logs it.
constexpr net::WallClock kHalfPast = {1000000000, 500000};

// Builds one IPv6 probe from kSource with mark kMark, checks that the builder reports exactly the
// requested length, and trims the buffer to that length.
Bytes build6(Protocol protocol, int32_t index, int32_t length, uint8_t hop_limit, bool stable = false,
             net::WallClock when = kHalfPast, uint32_t label = 0) {
  // Pre-filling with 0xEE means any zero the tests later find was written by build_probe, not left
  // over from the allocation.
  Bytes buffer(kPacketSize, 0xEE);  // whatever a previous probe left
  const int n = build_probe(buffer.data(), protocol, index, length, hop_limit, kDest,
                            ProbeOrigin{kSource, kMark, stable, label}, when);
  EXPECT_EQ(n, length);
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// The receiver's check of an upper-layer checksum: the pseudo-header
// (addresses, 32-bit length, next header) and the message sum to 0xFFFF.
bool pseudo_checksum_verifies(const Bytes& p) {
  // Bytes 8 to 40 of the packet are the source and destination addresses, the start of the
  // pseudo-header.
  Bytes region(p.begin() + 8, p.begin() + 40);
  const size_t length = p.size() - 40;
  // The upper-layer length goes in as 32 bits, then three zero bytes and the next header from
  // p[6]; for an 80-byte UDP probe this is {0,0,0,40,0,0,0,17}.
  const uint8_t tail[8] = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, p[6]};
  region.insert(region.end(), tail, tail + 8);
  region.insert(region.end(), p.begin() + 40, p.end());
  // The sum runs over 16-bit words, so an odd message (length 57 leaves 17 bytes) is padded with
  // one zero byte.
  if (region.size() % 2) region.push_back(0);
  return checksum_verifies(region);
}

// The send time is stored in host byte order, so it is read back with memcpy rather than be16.
int64_t read_host64(const Bytes& p, size_t at) {
  int64_t v;
  std::memcpy(&v, &p.at(at), 8);
  return v;
}

// Both protocols, every length from the smallest probe to a full packet:
// the header, the transport fields, the payload words that fit, the
// checksum over the pseudo-header, the rest zero.
TEST(BuildProbe6, FieldsAndChecksumsForEveryLength) {
  for (Protocol protocol : {Protocol::kUdp, Protocol::kIcmp}) {
    const bool icmp = protocol == Protocol::kIcmp;
    // Every length from min_probe_size for IPv6 up to kPacketSize, so short probes that cut
    // payload fields are checked as well.
    for (int length = min_probe_size(AddressFamily::kIpv6); length <= kPacketSize; ++length) {
      const Bytes p = build6(protocol, 9, length, 4);
      const std::string at = std::string(icmp ? "icmp" : "udp") + " length " + std::to_string(length);
      ASSERT_EQ(p[0], 0x60) << at;
      EXPECT_EQ(p[1] | p[2] | p[3], 0) << at;  // traffic class and flow label 0
      // The payload length leaves out the 40-byte fixed header: an 80-byte probe carries 40.
      EXPECT_EQ(be16(p, 4), length - 40) << at;
      EXPECT_EQ(p[6], icmp ? 58 : 17) << at;
      EXPECT_EQ(p[7], 4) << at;
      EXPECT_EQ(std::memcmp(&p[8], kSource.bytes, 16), 0) << at;
      EXPECT_EQ(std::memcmp(&p[24], kDest.bytes, 16), 0) << at;
      EXPECT_TRUE(pseudo_checksum_verifies(p)) << at;
      if (icmp) {
        EXPECT_EQ(p[40], 128) << at;
        EXPECT_EQ(be16(p, 44), probe_port) << at;
        EXPECT_EQ(be16(p, 46), seq_base + 9) << at;
      } else {
        EXPECT_EQ(be16(p, 40), probe_port) << at;
        EXPECT_EQ(be16(p, 42), seq_base + 9) << at;
        EXPECT_EQ(be16(p, 44), length - 40) << at;
      }
      // At 80 bytes every payload field fits: the ICMPv6 mark ends at byte 76 and the UDP send
      // time at byte 72, which is where the all-zero check starts.
      if (length >= 80) {
        if (icmp) {
          EXPECT_EQ(Bytes(p.begin() + 48, p.begin() + 52), Bytes(kEchoMarkerBytes, kEchoMarkerBytes + 4)) << at;
          EXPECT_EQ(be16(p, 52), 9) << at;
          EXPECT_EQ(read_host64(p, 56), kHalfPast.sec) << at;
          EXPECT_EQ(read_host64(p, 64), kHalfPast.usec) << at;
          // The 32-bit mark is read as two big-endian words, high then low.
          EXPECT_EQ(be16(p, 72) << 16 | be16(p, 74), kMark) << at;
        } else {
          // UDP payload from byte 48: index low byte, hop limit, index as 16 bits, mark, then
          // seconds and microseconds.
          EXPECT_EQ(p[48], 9) << at;
          EXPECT_EQ(p[49], 4) << at;
          EXPECT_EQ(be16(p, 50), 9) << at;
          EXPECT_EQ(be16(p, 52) << 16 | be16(p, 54), kMark) << at;
          EXPECT_EQ(read_host64(p, 56), kHalfPast.sec) << at;
          EXPECT_EQ(read_host64(p, 64), kHalfPast.usec) << at;
        }
        for (size_t i = icmp ? 76 : 72; i < p.size(); ++i) ASSERT_EQ(p[i], 0) << at << " byte " << i;
      }
    }
  }
}

// With -f every packet of the train, load and measurement, at every length
// and send time, has the same flow fields: addresses, next header, flow
// label, ports; for ICMPv6 also type, code, identifier, sequence number and
// checksum (held by the balancing word, which also takes up the length in
// the pseudo-header).  The index travels in the payload.
TEST(BuildProbe6, StableFlowHoldsTheFlowFields) {
  // A value that fits the 20-bit flow label.
  constexpr uint32_t kLabel = 0x5A5A5;
  for (Protocol protocol : {Protocol::kUdp, Protocol::kIcmp}) {
    const bool icmp = protocol == Protocol::kIcmp;
    std::set<Bytes> flows;
    for (int32_t index : {0, 2, 3, 61, 1125}) {
      for (int length : {56, 57, 79, 80, 500, 1500}) {
        // The send time varies with both index and length (index 61, length 80 gives 1000000061 s
        // and 876560 µs), so any flow field that took in the time would show up as a second flow.
        const net::WallClock when = {1000000000 + index, 123457 * length % 1000000};
        const Bytes p = build6(protocol, index, length, 7, true, when, kLabel);
        // The flow label is the low nibble of byte 1 followed by bytes 2 and 3.
        EXPECT_EQ((p[1] & 0x0F) << 16 | p[2] << 8 | p[3], static_cast<int>(kLabel));
        EXPECT_TRUE(pseudo_checksum_verifies(p)) << index << " " << length;
        // The flow key is the addresses, the next header, and the first 4 transport bytes for UDP
        // (the ports) or 8 for ICMPv6 (type, code, checksum, identifier, sequence); hop limit and
        // payload length are left out.
        Bytes flow(p.begin() + 8, p.begin() + 40);
        flow.push_back(p[6]);
        flow.insert(flow.end(), p.begin() + 40, p.begin() + (icmp ? 48 : 44));
        flows.insert(flow);
        // With the transport header held fixed, the index can still be read from the payload.
        if (length >= 80) EXPECT_EQ(be16(p, icmp ? 52 : 50), index);
      }
    }
    // All 30 packets (5 indices by 6 lengths) must give one key.
    EXPECT_EQ(flows.size(), 1u) << (icmp ? "icmp" : "udp");
  }
}

// The run that parse_reply matches replies against, with this file's destination and mark; log and
// log_count give the send times that echo replies are checked against.
RunProbes probes6(bool icmp, bool stable = false, const double* log = nullptr, int log_count = 0) {
  return RunProbes{kDest, icmp, stable, kMark, 30, log, log_count};
}

// Source of the simulated ICMPv6 errors; every counted reply must report it as reply.source.
const uint8_t kRouter[16] = {0xfd, 0, 0, 0x75, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1};

// A hop's answer to measurement probe `index` as the platform hands it on.
Bytes answer(Protocol protocol, int32_t index, bool stable = false, int quoted = 80, uint8_t type = 3,
             uint8_t code = 0) {
  // The quoted probe is an 80-byte measurement packet with hop limit 5, and only its first
  // `quoted` bytes follow the 8-byte ICMPv6 header, so the quote begins at datagram byte 48.
  const Bytes probe = build6(protocol, index, 80, 5, stable);
  return fake::icmp6_error(type, code, kRouter, probe.data(), quoted);
}

TEST(ParseReply6, TimeExceededTable) {
  struct Case {
    const char* what;
    Bytes datagram;
    bool icmp;
    bool stable;
    ReplyKind kind;
    int32_t index;
  };
  // Byte 48 + 39 is the last byte of the quoted destination.
  Bytes other_dest = answer(Protocol::kUdp, 7);
  other_dest[48 + 39] ^= 1;
  // Byte 48 + 55 is the last byte of the quoted UDP mark.
  Bytes other_mark = answer(Protocol::kUdp, 7);
  other_mark[48 + 55] ^= 1;
  // Byte 48 + 41 is the low byte of the quoted UDP source port.
  Bytes other_port = answer(Protocol::kUdp, 7);
  other_port[48 + 41] ^= 1;
  Bytes extension = answer(Protocol::kUdp, 7);
  // Setting the quoted next header to 0 makes the quoted packet claim a hop-by-hop options header
  // in front of the transport.
  extension[48 + 6] = 0;  // a hop-by-hop options header in front of UDP
  Bytes stable_other_mark = answer(Protocol::kIcmp, 7, true);
  // Byte 48 + 75 is the last byte of the quoted ICMPv6 mark.
  stable_other_mark[48 + 75] ^= 1;
  Bytes not_v6 = answer(Protocol::kUdp, 7);
  // 0x45 in the outer first byte gives version 4.
  not_v6[0] = 0x45;
  Bytes quoted_v4 = answer(Protocol::kUdp, 7);
  quoted_v4[48] = 0x45;
  // A quote of 56 bytes ends exactly at the end of the UDP mark, and 55 cuts it; ICMPv6 needs 76.
  // Index 61 counts and 62 does not, and in stable mode 62 is reported as kForeignId instead of
  // being dropped.
  const Case cases[] = {
      {"udp", answer(Protocol::kUdp, 7), false, false, ReplyKind::kTimeExceeded, 7},
      {"icmp", answer(Protocol::kIcmp, 61), true, false, ReplyKind::kTimeExceeded, 61},
      {"stable udp", answer(Protocol::kUdp, 7, true), false, true, ReplyKind::kTimeExceeded, 7},
      {"stable icmp", answer(Protocol::kIcmp, 7, true), true, true, ReplyKind::kTimeExceeded, 7},
      {"udp quoted up to the mark", answer(Protocol::kUdp, 7, false, 56), false, false, ReplyKind::kTimeExceeded, 7},
      {"udp quoted short of the mark", answer(Protocol::kUdp, 7, false, 55), false, false, ReplyKind::kDrop, 0},
      {"icmp quoted short of the mark", answer(Protocol::kIcmp, 7, false, 75), true, false, ReplyKind::kDrop, 0},
      {"fragment reassembly, code 1", answer(Protocol::kUdp, 7, false, 80, 3, 1), false, false, ReplyKind::kDrop, 0},
      {"destination unreachable", answer(Protocol::kUdp, 7, false, 80, 1, 4), false, false, ReplyKind::kUnreachable, 7},
      {"another destination", other_dest, false, false, ReplyKind::kDrop, 0},
      {"another source port", other_port, false, false, ReplyKind::kDrop, 0},
      {"a quoted extension header", extension, false, false, ReplyKind::kDrop, 0},
      {"udp reply to an icmp run", answer(Protocol::kUdp, 7), true, false, ReplyKind::kDrop, 0},
      {"load packet", answer(Protocol::kUdp, 0), false, false, ReplyKind::kDrop, 0},
      {"beyond the measurement packets", answer(Protocol::kUdp, 62), false, false, ReplyKind::kDrop, 0},
      {"stable, beyond the measurement packets", answer(Protocol::kUdp, 62, true), false, true,
       ReplyKind::kForeignId, 0},
      {"default train's reply to a stable run", answer(Protocol::kUdp, 7), false, true, ReplyKind::kDrop, 0},
      {"another run's mark", other_mark, false, false, ReplyKind::kForeignId, 0},
      {"another run's mark, stable icmp", stable_other_mark, true, true, ReplyKind::kForeignId, 0},
      {"outer header not IPv6", not_v6, false, false, ReplyKind::kDrop, 0},
      {"quoted header not IPv6", quoted_v4, false, false, ReplyKind::kDrop, 0},
  };
  for (const Case& c : cases) {
    const RunProbes run = probes6(c.icmp, c.stable);
    CapturedReply reply;
    EXPECT_EQ(parse_reply(c.datagram.data(), static_cast<int>(c.datagram.size()), run, &reply), c.kind) << c.what;
    // Index and source are checked only for the accepted kind; for a dropped reply the contents of
    // reply are not compared.
    if (c.kind == ReplyKind::kTimeExceeded) {
      EXPECT_EQ(reply.index, c.index) << c.what;
      EXPECT_EQ(reply.source, Address::ipv6(kRouter)) << c.what;
    }
    // Bounds before bytes: every truncation of the datagram is read safely
    // and never taken for a whole reply with other contents.
    for (size_t n = 0; n < c.datagram.size(); ++n) {
      // Every prefix of the datagram, from zero bytes up to one byte short of its full size.
      const Bytes cut(c.datagram.begin(), c.datagram.begin() + static_cast<long>(n));
      CapturedReply r;
      const ReplyKind k = parse_reply(cut.data(), static_cast<int>(n), run, &r);
      // A prefix may be dropped or given another kind, but if it is accepted as time-exceeded it
      // must name the same index as the whole datagram.
      if (k == ReplyKind::kTimeExceeded) EXPECT_EQ(r.index, c.index) << c.what << " cut to " << n;
    }
  }
}

// A destination-unreachable message counts when it quotes one of the run's
// measurement packets, with the checks of a time-exceeded message; its
// code comes with it.  One that quotes another run's mark is dropped, not
// counted as a time-exceeded reply passed over.
TEST(ParseReply6, UnreachableQuotingOurProbes) {
  struct Case {
    const char* what;
    Bytes datagram;
    bool icmp;
    bool stable;
    ReplyKind kind;
    int32_t index;
    uint8_t code;
  };
  // The same mark and destination flips as above, this time under type 1 (destination
  // unreachable).
  Bytes other_mark = answer(Protocol::kUdp, 7, false, 80, 1, 0);
  other_mark[48 + 55] ^= 1;
  Bytes other_dest = answer(Protocol::kUdp, 7, false, 80, 1, 0);
  other_dest[48 + 39] ^= 1;
  const Case cases[] = {
      {"no route, udp", answer(Protocol::kUdp, 2, false, 80, 1, 0), false, false, ReplyKind::kUnreachable, 2, 0},
      {"admin prohibited, icmp", answer(Protocol::kIcmp, 9, false, 80, 1, 1), true, false, ReplyKind::kUnreachable, 9, 1},
      {"reject route, stable udp", answer(Protocol::kUdp, 7, true, 80, 1, 6), false, true, ReplyKind::kUnreachable, 7, 6},
      {"an echo probe of a udp run", answer(Protocol::kIcmp, 125, false, 80, 1, 3), false, false,
       ReplyKind::kUnreachable, 125, 3},
      {"quoted short of the mark", answer(Protocol::kUdp, 7, false, 55, 1, 0), false, false, ReplyKind::kDrop, 0, 0},
      {"another run's mark", other_mark, false, false, ReplyKind::kDrop, 0, 0},
      {"another destination", other_dest, false, false, ReplyKind::kDrop, 0, 0},
      {"a load packet", answer(Protocol::kUdp, 0, false, 80, 1, 0), false, false, ReplyKind::kDrop, 0, 0},
      {"packet too big (type 2)", answer(Protocol::kUdp, 7, false, 80, 2, 0), false, false, ReplyKind::kDrop, 0, 0},
  };
  for (const Case& c : cases) {
    CapturedReply reply;
    EXPECT_EQ(parse_reply(c.datagram.data(), static_cast<int>(c.datagram.size()), probes6(c.icmp, c.stable), &reply),
              c.kind)
        << c.what;
    // Only counted replies carry an index, a code and a source to compare.
    if (c.kind != ReplyKind::kUnreachable) continue;
    EXPECT_EQ(reply.index, c.index) << c.what;
    EXPECT_EQ(reply.code, c.code) << c.what;
    EXPECT_EQ(reply.source, Address::ipv6(kRouter)) << c.what;
  }
}

// An echo reply returns the request's payload; it counts with this run's
// identifier, marker, mark and a send time that this run logged.
TEST(ParseReply6, EchoReplies) {
  // The only logged send time, 1000000000.5 s; an echo reply is accepted only if its stamped time
  // is in this log.
  const double log[] = {net::to_seconds(kHalfPast.sec, kHalfPast.usec)};
  auto reply_to = [](const Bytes& request) {
    Bytes d(request);
    // Bytes 8 to 24 hold the source address, so the reply comes from kDest.
    std::memcpy(&d[8], kDest.bytes, 16);  // from the destination
    // Type 129 turns the echo request into an echo reply.
    d[40] = 129;
    return d;
  };
  const Bytes good = reply_to(build6(Protocol::kIcmp, 65, 80, 100));
  Bytes other_mark = good;
  // Byte 75 is the last byte of the ICMPv6 mark (72 to 76).
  other_mark[75] ^= 1;
  Bytes other_id = good;
  // Byte 45 is the low byte of the echo identifier.
  other_id[45] ^= 1;
  // One microsecond after the logged time, so the time check must match exactly.
  const Bytes unlogged = reply_to(build6(Protocol::kIcmp, 65, 80, 100, false, {1000000000, 500001}));
  const Bytes stable = reply_to(build6(Protocol::kIcmp, 65, 80, 100, true));
  const struct {
    const char* what;
    Bytes datagram;
    bool stable;
    ReplyKind kind;
  } cases[] = {
      {"ours", good, false, ReplyKind::kEchoReply},
      {"stable: the index from the payload", stable, true, ReplyKind::kEchoReply},
      {"another mark", other_mark, false, ReplyKind::kDrop},
      {"another identifier", other_id, false, ReplyKind::kDrop},
      {"a send time not logged", unlogged, false, ReplyKind::kDrop},
      {"cut before the mark ends", Bytes(good.begin(), good.begin() + 75), false, ReplyKind::kDrop},
  };
  for (const auto& c : cases) {
    CapturedReply reply;
    EXPECT_EQ(parse_reply(c.datagram.data(), static_cast<int>(c.datagram.size()),
                          probes6(true, c.stable, log, 1), &reply),
              c.kind)
        << c.what;
    // Index 65 is expected in both modes; in stable mode it is read from the payload.
    if (c.kind == ReplyKind::kEchoReply) {
      EXPECT_EQ(reply.index, 65) << c.what;
      EXPECT_EQ(reply.source, kDest) << c.what;
    }
  }
}

}  // namespace
}  // namespace kovrin
