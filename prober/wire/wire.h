// The wire format of the probes and of the replies they draw, one file per
// address family (ipv4.cc, ipv6.cc) behind the two calls below that take
// the family from the destination (wire.cc): the probe builder and the
// reply parser, pure functions of bytes and plain values.  Everything above
// works on the records they give.
//
// IPv4.  Layout of a probe of L bytes: IPv4 header at 0 (total length and
// identification in host byte order), UDP or ICMP echo header at 20, payload
// at 28.  UDP payload: probe index (low 8 bits), TTL, 6 zero bytes, then the
// send time as two 64-bit host-order integers (seconds at 36, microseconds at
// 44).  ICMP payload: the echo marker, 4 zero bytes, the same send time.
//
// In the flow-stable mode every probe of a train belongs to one flow: the
// UDP destination port (or the ICMP sequence number) is seq_base for all of
// them and the probe index travels only in the IP identification, which
// every time-exceeded message quotes.  An ICMP probe then also carries its
// index at 32 (big-endian, for the echo reply that returns it) and at 34 a
// balancing word that holds the ICMP checksum at the value it has for a
// zero payload, so that the checksum, which balancers hash like a port,
// stays the same across the train while the send time changes.
//
// IPv6.  Layout of a probe of L bytes: IPv6 header at 0 (no extension
// headers; flow label 0, or with a flow-stable train one non-zero label for
// the whole train), UDP or ICMPv6 echo header at 40, payload at 48.  IPv6
// has no identification, so the payload carries the train's mark
// (ip_id_base, whose low 16 bits are the identification base of an IPv4
// train) as a 32-bit big-endian word.  UDP payload: probe index (low 8 bits), hop limit, the probe index
// (16 bits, big-endian), the mark, then the send time as in IPv4 (seconds
// at 56, microseconds at 64).  ICMPv6 payload: the echo marker, the probe
// index (16 bits, big-endian) at 12 of the ICMPv6 header, the balancing
// word at 14 (flow-stable only), the send time at 16 and 24, the mark at
// 32.  A time-exceeded message quotes the whole probe (a router quotes up to
// the 1280 bytes of the minimum MTU), so the payload comes back with it.  In
// the flow-stable mode the destination port (or the sequence number) is
// seq_base for every probe and the index travels only in the payload.
#ifndef KOVRIN_PROBER_WIRE_WIRE_H_
#define KOVRIN_PROBER_WIRE_WIRE_H_

#include <cstdint>

#include "prober/base/base.h"
#include "prober/platform/net.h"

namespace kovrin {

// The probe index layout: the head packet of TTL t is 2t, its tail packet
// 2t + 1 (hops count from 0: hop t - 1), load packets 0.
constexpr int32_t head_index(int32_t ttl) { return 2 * ttl; }
constexpr int32_t tail_index(int32_t ttl) { return 2 * ttl + 1; }
// The hop that a measurement packet's index names (-1 for the load
// packets' 0 and 1), and its side: 0 head, 1 tail.
constexpr int32_t hop_of_index(int32_t index) { return index / 2 - 1; }
constexpr int32_t side_of_index(int32_t index) { return index % 2; }

// IP protocol numbers of the probes and of the -p receive socket.
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoPlanetlab = 117;
constexpr uint8_t kProtoIcmpv6 = 58;
constexpr int kIpv4HeaderSize = 20;
constexpr int kIpv6HeaderSize = 40;

// The smallest probe of a family: its IP header and the UDP header (or the
// echo header).
constexpr int min_probe_size(AddressFamily family) {
  return (family == AddressFamily::kIpv6 ? kIpv6HeaderSize : kIpv4HeaderSize) + 8;
}

// UDP destination port or ICMP sequence number of probe index 0.
constexpr int seq_base = 43434;
// UDP source port, ICMP identifier, and the port the raw sockets are bound to.
constexpr int probe_port = 31415;
// Follows the header of every ICMP probe, least significant byte first.
constexpr uint32_t echo_marker = 0x78EFCDAB;
constexpr uint8_t kEchoMarkerBytes[4] = {
    echo_marker & 0xFF, echo_marker >> 8 & 0xFF, echo_marker >> 16 & 0xFF, echo_marker >> 24};
// Flow-stable ICMP probes: where the probe index and the balancing word
// sit, counted from the ICMP header.
constexpr int kStableIndexAt = 12;
constexpr int kStableBalanceAt = 14;

// The transport of a probe; the IP header's protocol byte follows it, and
// so, on the wire, does everything else: the echo probes of a UDP run leave
// through the UDP socket.
enum class Protocol { kUdp, kIcmp };

// What a probe carries besides its own index, length and TTL.
struct ProbeOrigin {
  Address source;       // the source the probe leaves with (-i's, else the route's)
  uint32_t ip_id_base;  // the train's mark: IPv4, its low 16 bits are the
                        // identification of probe index 0; IPv6, all 32 the payload's mark
  bool stable_flow = false;  // one flow for the whole train (see above)
  uint32_t flow_label = 0;   // IPv6: the flow label of every probe (20 bits)
};

// Builds a whole probe of the given protocol, index (0..1125), total length
// (min_probe_size of dest's family .. 1500) and TTL (hop limit) to dest in
// buffer (at least length bytes), with send_time in its payload: every byte
// of the layout above for dest's family, the rest of the length zero.  The
// probe needs origin.source, the source it will leave with: the UDP (and
// ICMPv6) checksum covers it.  Returns the length.  Reads nothing but its
// arguments.
int build_probe(uint8_t* buffer, Protocol protocol, int32_t index, int32_t length, uint8_t ttl,
                const Address& dest, const ProbeOrigin& origin, const net::WallClock& send_time);
int build_probe_ipv4(uint8_t* buffer, Protocol protocol, int32_t index, int32_t length, uint8_t ttl,
                     const Address& dest, const ProbeOrigin& origin, const net::WallClock& send_time);
int build_probe_ipv6(uint8_t* buffer, Protocol protocol, int32_t index, int32_t length, uint8_t ttl,
                     const Address& dest, const ProbeOrigin& origin, const net::WallClock& send_time);

// The identification of probe index 0 for the flow-stable mode: base, or,
// when one of the indices 0..1125 would give the identification 0 (which
// the platform replaces by one of its own, so no reply could be matched),
// the base moved on past the wrap.
uint16_t stable_id_base(uint16_t base);

// RFC 1071 checksum of length bytes, in memory order: store the result
// with memcpy, no byte swap.
uint16_t internet_checksum(const uint8_t* data, int length);

// The checksum of an IPv6 packet's upper-layer message (UDP or ICMPv6) of
// length bytes at message, over the pseudo-header of the IPv6 header at
// header (source, destination, length, next header), in memory order.
uint16_t ipv6_checksum(const uint8_t* header, uint8_t next_header, const uint8_t* message, int length);

// One reply of this run, as the capture read it.
struct CapturedReply {
  // The probe index it answers: a time-exceeded message's quoted probe (a
  // measurement packet, 2 .. 2 * end_pkt_num + 1); an echo reply's sequence
  // number less seq_base (in the flow-stable mode the index its payload
  // returns), which may name no probe of the run.
  int32_t index = 0;
  Address source;         // the reply's source address
  double arrival = 0.0;  // seconds: the kernel's stamp, else the clock at receipt
  uint8_t code = 0;      // a destination-unreachable message's ICMP (ICMPv6) code
};

// What identifies this run's probes in the replies they draw.
struct RunProbes {
  Address dst_ip;           // every probe's destination
  bool icmp;                // measurement packets are echo requests (-c), else UDP
  bool stable_flow;         // one flow for the train: the index is in the identification
  uint32_t ip_id_base;      // the train's mark (see ProbeOrigin)
  int32_t end_pkt_num;      // measurement indices are 2 .. 2 * end_pkt_num + 1
  const double* send_log;   // send times of the probes sent so far
  int32_t send_log_count;
};

enum class ReplyKind {
  kDrop,          // not an answer to this run
  kForeignId,     // a time-exceeded message that is ours but for the identification
  kTimeExceeded,  // answers one of this run's measurement packets
  kEchoReply,     // answers one of this run's echo requests
  kUnreachable,   // a destination-unreachable message about one of them
};

// The probe index named by the header of one of run's probes quoted in a
// time-exceeded message (quoted points at its IPv4 header; the caller has
// checked that 28 bytes are there): its UDP destination port or ICMP
// sequence number less seq_base, or in the flow-stable mode its
// identification less ip_id_base (modulo 65536, so identifications that
// wrap past 0 still count up from ip_id_base).  A quoted number
// outside the flow of a flow-stable train gives kNoProbeIndex.
constexpr uint32_t kNoProbeIndex = 0xFFFFFFFF;
uint32_t quoted_probe_index(const uint8_t* quoted, const RunProbes& run);

// Classifies a datagram of n bytes that starts with its IP header, of the
// family of run's destination.  IPv4:  A
// time-exceeded message is kept only when the header it quotes is one of
// run's measurement packets: no IP options, the probe protocol, the
// destination, source port (UDP) or echo type and identifier (ICMP)
// probe_port, a probe number naming a measurement packet, and the
// identification that this probe carried (in the flow-stable mode: the
// train's one port or sequence number, and an identification naming a
// measurement packet).  An echo reply is kept when it
// carries probe_port as identifier, the echo marker, and a send time that
// this run recorded.  Datagrams too short for the fields read are dropped.
// When the datagram is kept (kTimeExceeded, kEchoReply), *reply gets the
// probe index and the source; the arrival time is the caller's.
// IPv6 (the platform puts a header of 40 bytes with the sender's address in
// front of what an ICMPv6 socket reads): an ICMPv6 time-exceeded message
// (type 3, code 0) is kept when the probe it quotes is one of run's
// measurement packets, with the same checks (next header for protocol, the
// payload's index for the identification), and kForeignId when the quoted
// probe is ours but for its mark; an echo reply (type 129) when it carries
// probe_port, the echo marker, this train's mark and a send time of this
// run.
// A destination-unreachable message (IPv4 type 3, ICMPv6 type 1, any code)
// is kUnreachable when the probe it quotes passes the same checks as a
// time-exceeded message's, the identification (mark) included, or is one of
// the run's echo probes by the same checks; *reply then also gets its code
// and the probe's index.  One that quotes another identification is
// dropped.
ReplyKind parse_reply(const uint8_t* datagram, int n, const RunProbes& run, CapturedReply* reply);
ReplyKind parse_reply_ipv4(const uint8_t* datagram, int n, const RunProbes& run, CapturedReply* reply);
ReplyKind parse_reply_ipv6(const uint8_t* datagram, int n, const RunProbes& run, CapturedReply* reply);

// ICMP type 3 (ICMPv6 type 1) codes that the reports name.
constexpr uint8_t kPortUnreachable = 3;   // IPv4
constexpr uint8_t kPortUnreachable6 = 4;  // ICMPv6

// What a destination-unreachable code says, in a few words ("network
// unreachable", "communication administratively prohibited", ...), by the
// family's own numbering; nullptr for a code without a name.
const char* unreachable_text(AddressFamily family, uint8_t code);

// IP length of the echo probes and of the head and tail packets: over IPv4,
// and over IPv6 (the same transport header and payload behind the longer
// IP header).
constexpr int kMeasureSize = 60;
constexpr int kMeasureSize6 = 80;

// What differs between the two address families above the wire format, one
// constant record each: the layers above look their family's up once from
// the destination (family_traits) and read its members, never the family
// itself.
struct FamilyTraits {
  AddressFamily family;
  const char* name;             // "IPv4", "IPv6": the messages' name for it
  int header_size;              // its IP header, in bytes
  int least_probe;              // min_probe_size: its smallest probe
  int measure_size;             // every measurement packet's size
  uint8_t port_unreachable;     // the destination-unreachable code that the
                                // destination itself answers a UDP probe with
  const char* unreachable_kind;  // how the notes name its unreachable message
  // A silent hop (no router answered) as the reports show it: the family's
  // unspecified address.
  const char* silent_hop;
  // Whether -x may name a silent hop by the reverse lookup of the silent
  // address (0.0.0.0 has names; the IPv6 report shows :: whatever they are).
  bool names_silent_hop;
  int router_column;            // the longest address of the family: the
                                // width of the report's router column
  // The settings member "family" of a JSON report: nullptr writes none (a
  // document without it is IPv4, as every document was before IPv6).
  const char* json_family;
};

// The two families' records: [0] IPv4, [1] IPv6.
inline constexpr FamilyTraits kFamilyTraits[2] = {
    {AddressFamily::kIpv4, "IPv4", kIpv4HeaderSize, min_probe_size(AddressFamily::kIpv4), kMeasureSize, kPortUnreachable,
     "ICMP type 3", "0.0.0.0", true, 15, nullptr},
    {AddressFamily::kIpv6, "IPv6", kIpv6HeaderSize, min_probe_size(AddressFamily::kIpv6), kMeasureSize6, kPortUnreachable6,
     "ICMPv6 type 1", "::", false, 39, "ipv6"},
};

// The index of family's record in kFamilyTraits (and of its transport in
// the prober): 1 for IPv6, 0 for IPv4 and for none, which the reports show
// as IPv4.
constexpr int family_index(AddressFamily family) { return family == AddressFamily::kIpv6 ? 1 : 0; }

constexpr const FamilyTraits& family_traits(AddressFamily family) { return kFamilyTraits[family_index(family)]; }
static_assert(family_traits(AddressFamily::kIpv4).family == AddressFamily::kIpv4 &&
              family_traits(AddressFamily::kIpv6).family == AddressFamily::kIpv6 &&
              family_traits(AddressFamily::kNone).family == AddressFamily::kIpv4);

// The probes of run as its echo probes show them: ICMP echo requests with
// any index of the table.  A UDP run sends its echo probes first, so a
// router without a route refuses them first, and a router limits the rate
// of its refusals: theirs may be the only ones that come back.
inline RunProbes echo_probes(const RunProbes& run) {
  RunProbes echo = run;
  echo.icmp = true;
  echo.end_pkt_num = (kProbeIndexCount - 2) / 2;
  return echo;
}

inline ReplyKind classify_reply(const uint8_t* datagram, int n, const RunProbes& run) {
  CapturedReply ignored;
  return parse_reply(datagram, n, run, &ignored);
}

}  // namespace kovrin

#endif  // KOVRIN_PROBER_WIRE_WIRE_H_
