// Writes the seeds of reply_fuzz as hex text, one input a file, with a
// comment line per record, built with the one builder of reply datagrams
// that the simulated path and the unit tests use (fake::icmp_error,
// fake::icmp6_error), the IPv6 ones quoting probes of kovrin's own probe
// builder (build_probe):
//
//   reply_seeds DIR     writes DIR/*.hex (the seeds kept in fuzz/replies)
//
// The runs these seeds describe are the fuzz harness's: destination
// 10.0.2.1, or fd00::a00:201 from fd00::a00:1 (ipv6-*.hex), identification
// base 0xA345 (the first word of the fake platform layer's random source,
// the first train's mark; over IPv6 the mark in the payload), probe numbers
// from 43434.
// fuzz/reply_seeds.py turns the hex into the fuzzer's binary corpus.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "prober/platform/net_fake.h"
#include "prober/wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kIdBase = 0xA345;
constexpr int kSeqBase = 43434;
constexpr int O = 1, X = 2, D = 4, T = 8, C = 16, P = 32, ECHO = 64, F = 128;

uint32_t addr(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

uint32_t router(int k) { return addr(("10.0.1." + std::to_string(k)).c_str()); }

struct Quote {
  bool icmp = false;
  int protocol = -1;
  int id_base = kIdBase;
};

// A time-exceeded message from `from` for the probe of `index`, after an
// outer header with `options`.
Bytes time_exceeded(uint32_t from, int index, Quote q = {}, const Bytes& options = {}) {
  const Bytes probe = kovrin::fake::quoted_probe(addr("10.0.2.1"), (kSeqBase + index) & 0xFFFF, q.icmp,
                                                 static_cast<uint16_t>(q.id_base + index), q.protocol);
  Bytes d = kovrin::fake::icmp_error(11, 0, from, probe.data(), 20 + static_cast<int>(options.size()));
  std::copy(options.begin(), options.end(), d.begin() + 20);
  return d;
}

struct Record {
  std::string note;
  Bytes bytes;
};

Record record(const Bytes& datagram, int ready_ms, uint32_t arrival_us, const std::string& note,
              int length = -1) {
  const int n = length < 0 ? static_cast<int>(datagram.size()) : length;
  Bytes b = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(ready_ms >> 8),
             static_cast<uint8_t>(ready_ms), static_cast<uint8_t>(arrival_us >> 24),
             static_cast<uint8_t>(arrival_us >> 16), static_cast<uint8_t>(arrival_us >> 8),
             static_cast<uint8_t>(arrival_us)};
  b.insert(b.end(), datagram.begin(), datagram.end());
  return Record{note, b};
}

// Head and tail replies of hops 0..e-1, in arrival order.
std::vector<Record> hops(int e, bool icmp = false) {
  std::vector<Record> out;
  Quote q;
  q.icmp = icmp;
  for (int t = 1; t <= e; ++t) {
    out.push_back(record(time_exceeded(router(t), 2 * t, q), 400, 1000 + t * 100, "head reply of TTL " + std::to_string(t)));
  }
  for (int t = e; t >= 1; --t) {
    out.push_back(record(time_exceeded(router(t), 2 * t + 1, q), 450, 3000 + t * 100, "tail reply of TTL " + std::to_string(t)));
  }
  return out;
}

std::vector<Record> operator+(std::vector<Record> a, const std::vector<Record>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool write(const std::string& dir, const char* name, int options, int e, const std::vector<Record>& records,
           bool ipv6 = false) {
  const std::string path = dir + "/" + name + ".hex";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  std::fprintf(f, "# settings: options 0x%02x, end_pkt_num %d%s\n%02x %02x\n", options, e, ipv6 ? ", IPv6" : "",
               options, e | (ipv6 ? 0x80 : 0));
  for (const Record& r : records) {
    std::fprintf(f, "# %s\n", r.note.c_str());
    for (size_t i = 0; i < r.bytes.size(); ++i) std::fprintf(f, "%s%02x", i > 0 ? " " : "", r.bytes[i]);
    std::fprintf(f, "\n");
  }
  return std::fclose(f) == 0;
}

// ---- IPv6: replies to the probes that build_probe makes, as the harness's
// run sends them.

using kovrin::Address;
using kovrin::Protocol;

constexpr int kLoadPackets = 60;  // udp_pkt_num of the harness's runs
constexpr int kEchoProbes = 5;    // sent first by a UDP train (no -p)
constexpr int kMeasure6 = 80;     // an IPv6 measurement packet's length
constexpr int kLoad6 = 500;       // and a load packet's (-s)
constexpr uint8_t kLoadTtl = 100;

const Address kDest6 = kovrin::fake::ipv6_twin(addr("10.0.2.1"));
const Address kSource6 = kovrin::fake::ipv6_twin(addr("10.0.0.1"));  // the fake route's source
// The one flow label of a flow-stable train: the process id spread over
// 20 bits, as the prober takes it.
constexpr uint32_t kFlowLabel = 0x12345u * 0x9E3779B1u >> 12;

Address router6(int k) { return kovrin::fake::ipv6_twin(router(k)); }

// An IPv6 run of the harness: what fixes each probe's place in the train.
struct Train6 {
  int e;
  bool icmp = false;
  bool stable = false;
};

// The send time of the train's probe at `order` (0 the first sent): the
// harness's clock starts at 1000000000.5 s and moves 10 ms a reading; the
// run's start takes one reading and every send one more.  A reply read
// before the probe leaves may take another (its arrival time, without
// stamps), so the replies that return a send time are ready only after the
// probe they answer has left.
kovrin::net::WallClock send_time(int order) {
  const int64_t usec = 1000000000500000 + 10000LL * (order + 1);
  return {usec / 1000000, usec % 1000000};
}

// Where probe `index` leaves in the train: the echo probes of a UDP train,
// the heads, the load (index 0 and 1: its first packet), the tails.
int send_order(const Train6& train, int index) {
  const int echoes = train.icmp ? 0 : kEchoProbes;
  const int first_echo = 2 * train.e + kLoadPackets + 3;
  if (index >= first_echo) return index - first_echo;
  if (index < 2) return echoes + train.e;
  const int ttl = index / 2;
  if (index % 2 == 0) return echoes + ttl - 1;
  return echoes + train.e + kLoadPackets + train.e - ttl;
}

struct Probe6 {
  int index;
  bool icmp = false;        // an echo request, else UDP
  uint16_t mark = kIdBase;  // the train's identification base
  bool stable = false;
};

// The probe as the train sends it: a measurement packet of its TTL, the
// echo probes and the load with TTL 100.
Bytes probe6(const Train6& train, const Probe6& p) {
  const bool measure = p.index >= 2 && p.index < 2 * train.e + 2;
  const int length = p.index < 2 ? kLoad6 : kMeasure6;
  Bytes b(static_cast<size_t>(length));
  const kovrin::ProbeOrigin origin{kSource6, p.mark, p.stable, p.stable ? kFlowLabel : 0};
  kovrin::build_probe(b.data(), p.icmp ? Protocol::kIcmp : Protocol::kUdp, p.index, length,
                      measure ? static_cast<uint8_t>(p.index / 2) : kLoadTtl, kDest6, origin,
                      send_time(send_order(train, p.index)));
  return b;
}

Probe6 train_probe(const Train6& train, int index) { return Probe6{index, train.icmp, kIdBase, train.stable}; }

Bytes time_exceeded6(const Address& from, const Bytes& probe, uint8_t code = 0) {
  return kovrin::fake::icmp6_error(3, code, from.bytes, probe.data(), static_cast<int>(probe.size()));
}

// What the destination returns for an echo request: the request with type
// 129, source and destination swapped, its checksum made good.
Bytes echo_reply6(const Bytes& request) {
  Bytes d = request;
  std::memcpy(&d[8], &request[24], 16);
  std::memcpy(&d[24], &request[8], 16);
  d[40] = 129;
  d[42] = d[43] = 0;
  const uint16_t sum = kovrin::ipv6_checksum(d.data(), 58, &d[40], static_cast<int>(d.size()) - 40);
  std::memcpy(&d[42], &sum, 2);
  return d;
}

// Head and tail replies of hops 1..routers from the routers, and of hops
// routers+1..e from the destination (echo replies: an ICMP train's probes
// reach it; then every reply is ready after the train), in arrival order.
std::vector<Record> hops6(const Train6& train, int routers = -1) {
  if (routers < 0) routers = train.e;
  const int late = routers < train.e ? 400 : 0;
  auto reply = [&](int index) {
    const Bytes probe = probe6(train, train_probe(train, index));
    return index / 2 <= routers ? time_exceeded6(router6(index / 2), probe) : echo_reply6(probe);
  };
  std::vector<Record> out;
  for (int t = 1; t <= train.e; ++t) {
    out.push_back(record(reply(2 * t), 400 + late, 1000 + t * 100, "head reply of TTL " + std::to_string(t)));
  }
  for (int t = train.e; t >= 1; --t) {
    out.push_back(record(reply(2 * t + 1), 450 + late, 3000 + t * 100, "tail reply of TTL " + std::to_string(t)));
  }
  return out;
}

// The replies to a UDP train's echo probes.
std::vector<Record> echoes6(const Train6& train) {
  std::vector<Record> out;
  for (int k = 0; k < kEchoProbes; ++k) {
    const int index = 2 * train.e + kLoadPackets + 3 + k;
    out.push_back(record(echo_reply6(probe6(train, Probe6{index, true})), 420, 1500 + k,
                         "echo reply to echo probe " + std::to_string(k)));
  }
  return out;
}

// Cuts of datagram d to each of sizes, a record each.
std::vector<Record> cut_to(const Bytes& d, std::initializer_list<int> sizes, const std::string& what) {
  std::vector<Record> out;
  for (int n : sizes) {
    out.push_back(record(Bytes(d.begin(), d.begin() + n), 400, 1000 + n, what + " cut to " + std::to_string(n) + " bytes"));
  }
  return out;
}

bool write_ipv6(const std::string& dir) {
  bool ok = true;
  const Train6 udp{3};
  ok &= write(dir, "ipv6-udp-o-t", O | T, 3, hops6(udp) + echoes6(udp), true);
  const Train6 icmp{3, true};
  ok &= write(dir, "ipv6-icmp", O | C, 3, hops6(icmp, 2), true);
  ok &= write(dir, "ipv6-planetlab-d-x", P | D | X, 2, hops6(Train6{2}), true);

  // The fields that a reply's parse reads, each cut short and cut just
  // after: the outer header, the ICMPv6 header, the quoted IPv6 header, the
  // quoted transport header, the index, the mark (after 48 bytes of outer
  // and ICMPv6 header the quoted probe, its transport header at 88).
  const Train6 two{2};
  const Bytes te = time_exceeded6(router6(1), probe6(two, train_probe(two, 2)));
  const Bytes echo = echo_reply6(probe6(two, Probe6{2 * 2 + kLoadPackets + 3, true}));
  std::vector<Record> udp_cuts =
      cut_to(te, {0, 1, 6, 7, 39, 40, 41, 47, 48, 54, 55, 87, 88, 91, 92, 95, 96, 97, 98, 99, 100, 101, 103, 104},
           "head of TTL 1") +
      cut_to(echo, {47, 48, 51, 52, 55, 56, 71, 72, 75, 76}, "echo reply to echo probe 0");
  udp_cuts.push_back(record(te, 400, 2000, "length field beyond the input", 600));
  ok &= write(dir, "ipv6-truncated", O | D, 2, udp_cuts, true);
  const Train6 icmp2{2, true};
  std::vector<Record> icmp_cuts =
      cut_to(time_exceeded6(router6(1), probe6(icmp2, train_probe(icmp2, 2))),
           {88, 89, 94, 95, 96, 99, 100, 101, 102, 103, 119, 120, 123, 124}, "head of TTL 1");
  ok &= write(dir, "ipv6-icmp-truncated", O | C | D, 2, icmp_cuts + hops6(icmp2), true);

  // A hop-by-hop options header (8 bytes, a PadN option) between the
  // quoted IPv6 header and the UDP header: next header 0.
  auto with_hop_by_hop = [](Bytes probe) {
    const Bytes options = {probe[6], 0, 1, 4, 0, 0, 0, 0};
    probe.insert(probe.begin() + 40, options.begin(), options.end());
    probe[6] = 0;
    probe[5] = static_cast<uint8_t>(probe[5] + 8);
    return probe;
  };
  ok &= write(dir, "ipv6-quoted-extension", O, 2,
              std::vector<Record>{record(time_exceeded6(router6(1), with_hop_by_hop(probe6(two, train_probe(two, 2)))),
                                         400, 1100, "head of TTL 1 quoted with a hop-by-hop options header")} +
                  hops6(two),
              true);

  // Replies that are not this run's, or not for a hop, among a whole run's.
  const Train6 three{3};
  Bytes high_mark = probe6(three, train_probe(three, 3));
  high_mark[53] = 0x01;  // the mark 0x0001A345: its low half this run's
  Bytes late_echo = probe6(three, Probe6{2 * 3 + kLoadPackets + 3, true});
  late_echo[40 + 16 + 8] ^= 1;  // a send time the run did not record
  Bytes elsewhere = probe6(three, train_probe(three, 4));
  elsewhere[39] ^= 0xFF;  // to another destination
  const Bytes ipv4_te = time_exceeded(router(2), 5);
  ok &= write(dir, "ipv6-foreign", O, 3,
              std::vector<Record>{
                  record(time_exceeded6(router6(1), probe6(three, Probe6{2, false, 0x1111})), 400, 1001,
                         "another run's mark"),
                  record(time_exceeded6(router6(1), high_mark), 400, 1002, "a mark with this run's low half"),
                  record(time_exceeded6(router6(1), probe6(three, train_probe(three, 0))), 400, 1003,
                         "a load packet expired (index 0, 500 bytes quoted)"),
                  record(time_exceeded6(router6(2), elsewhere), 400, 1004, "a probe to another destination"),
                  record(time_exceeded6(router6(2), probe6(three, train_probe(three, 4)), 1), 400, 1005,
                         "time exceeded in reassembly (code 1)"),
                  record(kovrin::fake::icmp6_error(1, 4, kDest6.bytes, probe6(three, train_probe(three, 6)).data(),
                                                   kMeasure6),
                         400, 1006, "port unreachable from the destination"),
                  record(echo_reply6(probe6(three, Probe6{2 * 3 + kLoadPackets + 3, true, 0x1111})), 420, 1007,
                         "echo reply with another run's mark"),
                  record(echo_reply6(late_echo), 420, 1008, "echo reply with a send time not sent"),
                  record(ipv4_te, 400, 1009, "an IPv4 time-exceeded message")} +
                  hops6(three) + echoes6(three),
              true);

  // A flow-stable train: every probe on the destination port (or sequence
  // number) 43434, the index in the payload.
  const Train6 stable{2, false, true};
  ok &= write(dir, "ipv6-flow-stable", O | F, 2,
              hops6(stable) +
                  std::vector<Record>{
                      record(time_exceeded6(router6(2), probe6(stable, train_probe(stable, 6))), 460, 5000,
                             "an index past the train's in its flow"),
                      record(time_exceeded6(router6(2), probe6(stable, Probe6{5})), 460, 5100,
                             "tail of TTL 2 on its own port: another flow")},
              true);
  const Train6 stable_icmp{3, true, true};
  ok &= write(dir, "ipv6-flow-stable-icmp", O | C | F, 3, hops6(stable_icmp, 2), true);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reply_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  ok &= write(dir, "udp-o-t-echo", O | T | ECHO, 3, hops(3));
  ok &= write(dir, "icmp", O | C, 3, hops(3, true));
  ok &= write(dir, "planetlab-d-x", P | D | X, 2, hops(2));
  const Bytes opts = {1, 1, 1, 0};  // NOP NOP NOP EOL
  Bytes opts40;
  for (int i = 0; i < 10; ++i) opts40.insert(opts40.end(), opts.begin(), opts.end());
  ok &= write(dir, "ip-options", O, 2,
              {record(time_exceeded(router(1), 2, {}, opts), 400, 1100, "head, outer header with options"),
               record(time_exceeded(router(1), 3, {}, opts40), 450, 3100, "tail, 60-byte outer header"),
               record(time_exceeded(router(2), 4), 400, 1200, "head of TTL 2"),
               record(time_exceeded(router(2), 5), 450, 3200, "tail of TTL 2")});
  const Bytes te = time_exceeded(router(1), 2);
  std::vector<Record> cuts;
  for (int n : {0, 1, 19, 20, 21, 28, 47, 48, 51, 52}) {
    cuts.push_back(record(Bytes(te.begin(), te.begin() + n), 400, 1000 + n,
                          "head of TTL 1 cut to " + std::to_string(n) + " bytes"));
  }
  cuts.push_back(record(te, 400, 2000, "length field beyond the input", 600));
  ok &= write(dir, "truncated", O | D, 2, cuts);
  Bytes huge = te;
  huge[0] = 0x4F;
  Bytes huge_room = huge;
  huge_room.resize(huge.size() + 60, 0);
  ok &= write(dir, "huge-header-length", O, 1,
              {record(huge, 400, 1000, "IHL 15 in a 56-byte datagram"),
               record(huge_room, 400, 1100, "IHL 15, room for the quoted header")});
  Quote echo_probe;
  echo_probe.icmp = true;
  echo_probe.protocol = 1;
  Quote other_run;
  other_run.id_base = 0x1111;
  ok &= write(dir, "quoted-echo-probe", O, 3,
              std::vector<Record>{record(time_exceeded(router(3), 2 * 3 + 60 + 3, echo_probe), 400, 1000,
                                         "an echo probe of the run expired: quoted protocol ICMP in UDP mode"),
                                  record(time_exceeded(router(1), 0), 400, 1001, "a load packet expired (index 0)"),
                                  record(time_exceeded(router(1), 2, other_run), 400, 1002,
                                         "another run's identification")} +
                  hops(3));
  ok &= write(dir, "loop-and-route-change", O | D | X, 4,
              hops(2) + std::vector<Record>{
                            record(time_exceeded(router(1), 6), 460, 5000, "router 1 again at TTL 3: a loop"),
                            record(time_exceeded(router(9), 5), 460, 5100, "TTL 2 tail from a second address"),
                            record(time_exceeded(router(2), 5), 460, 5200, "TTL 2 tail again: a duplicate"),
                            record(time_exceeded(router(4), 8), 460, 5300, "head of TTL 4, no tail")});
  ok &= write(dir, "clock-step", O | T, 2,
              {record(time_exceeded(router(1), 2), 400, 1000, "head of TTL 1"),
               record(time_exceeded(router(1), 3), 450, 4000000000u, "tail 4000 s later: a clock step"),
               record(time_exceeded(router(2), 4), 400, 4000000000u, "head of TTL 2, late"),
               record(time_exceeded(router(2), 5), 450, 1200, "tail of TTL 2 before its head")});
  ok &= write_ipv6(dir);
  return ok ? 0 : 1;
}
