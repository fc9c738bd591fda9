// A recording platform layer for the unit tests: no sockets, a scripted
// clock, scripted incoming datagrams, and a trace of everything the probe
// logic asked of the platform.
#ifndef KOVRIN_PROBER_PLATFORM_NET_FAKE_H_
#define KOVRIN_PROBER_PLATFORM_NET_FAKE_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "prober/base/address.h"

namespace kovrin::fake {

struct Sent {
  int fd;
  uint32_t dest;
  std::vector<uint8_t> bytes;
};

struct Incoming {
  std::vector<uint8_t> bytes;
  int64_t ready_usec = 0;  // not delivered before the clock reaches this
  double arrival = 0.0;    // kernel arrival time reported with it (0: none)
  int64_t wall_step_usec = 0;  // the wall clock steps by this when it is delivered
};

// A simulated path for runs of the whole program: each packet that send()
// is given travels it, and what the routers and the destination answer is
// queued in incoming, in order of readiness, with the kernel arrival time
// equal to the ready time.
//
// Hop h is the router at which TTL h runs out (routers[h - 1]); a packet
// whose TTL outlasts the routers reaches the destination, one link after the
// last router.  Every link takes link_delay_usec one way; the link behind
// router bottleneck_after (1-based; 0 for none) also sends at bottleneck_bps
// bits a second from a single queue, and packets that cross it wait for it
// in send order.  Answers travel back without a queue, one link delay per
// hop.  A router answers a packet whose TTL runs out there with a
// time-exceeded message quoting the packet's first 28 bytes, from addr (from
// second_addr once it has answered once, when that is set); a silent one
// never answers.  The destination answers echo requests with echo replies
// and UDP datagrams with port-unreachable messages, from the address the
// packet was sent to: every destination of a campaign is that one host
// (destination only says that there is one).  With loop_after > 0 the
// packets past router loop_after go back to router loop_to and round the
// routers loop_to..loop_after until their TTL runs out; the destination is
// out of reach and the bottleneck, if any, is crossed once at most.
// Checksums of the answers are not kept.
struct FakeRouter {
  uint32_t addr = 0;
  uint32_t second_addr = 0;
  bool silent = false;
  int answers = 0;  // time-exceeded messages sent so far
  // With limit_per_sec > 0 the router limits its ICMP errors as routers
  // do: a bucket of limit_burst messages that refills at limit_per_sec on
  // the fake clock; a packet that finds it empty draws no answer.
  double limit_per_sec = 0.0;
  double limit_burst = 0.0;
  double tokens = -1.0;        // -1: full, not yet asked
  int64_t tokens_usec = 0;     // when tokens was last brought up to date
  // With loss_percent > 0 that share of its answers is lost on the way
  // back, drawn from a fixed sequence (the same in every run).
  int loss_percent = 0;
  uint32_t loss_draw = 1;
};

struct FakePath {
  std::vector<FakeRouter> routers;
  uint32_t destination = 0;  // 0: nothing answers beyond the routers
  int64_t link_delay_usec = 100;
  int bottleneck_after = 0;
  int64_t bottleneck_bps = 0;
  double busy_until_usec = 0.0;  // the bottleneck's queue empties then
  int loop_after = 0;
  int loop_to = 0;
  // Router unreachable_at (from 1; 0: none) has no route on: every packet
  // that reaches it, whatever its TTL, draws a destination-unreachable
  // message with this code (ICMP type 3 over IPv4, ICMPv6 type 1 over
  // IPv6, the code as given) and goes no further.
  int unreachable_at = 0;
  int unreachable_code = 0;
};

// What happened, in order: "send", "poll" (a receive that found nothing),
// "recv", "wait" (a sleep in wait_readable), "pause", "open", "close",
// "resume", "drop", "lookup" (forward or reverse; one per address of a batch
// of reverse lookups).  With record off,
// sends and receives leave no trace (the fuzzer runs many trains).
struct FakeNet {
  // Both clocks advance together by clock_step_usec after every reading of
  // either; the wall clock reads clock_usec + wall_offset_usec, the
  // monotonic clock clock_usec.
  int64_t clock_usec = 1000000000500000;  // the next clock reading
  int64_t clock_step_usec = 1000;         // added after every reading
  int64_t wall_offset_usec = 0;
  int monotonic_reads = 0;
  bool record = true;
  // Whether the platform gives arrival stamps (request_timestamps): with
  // them the quiet wait after the train sleeps in wait_readable, without
  // them it polls.
  bool arrival_stamps = true;
  // Delivered after incoming runs dry, flood_count times: unrelated traffic.
  std::vector<uint8_t> flood;
  int64_t flood_count = 0;
  int receives = 0;  // datagrams delivered
  // With answer_echoes, every echo request sent is answered from echo_from
  // echo_delay_usec later (the reply returns the request's payload).
  bool answer_echoes = false;
  uint32_t echo_from = 0;
  int64_t echo_delay_usec = 20000;
  bool clock_fails = false;
  int pid = 0x12345;
  // What random_bytes gives, four bytes (a word in host order) at a time:
  // these words first, then a fixed sequence from random_state.  The first
  // word is the mark that the process id 0x12345 gave when the marks came
  // from it, so that the records of earlier runs stay as they were.
  std::deque<uint32_t> random_words = {0x0000A345};
  uint64_t random_state = 0x6B6F7672696EULL;
  int open_errno = 0;     // open_raw fails with this errno when nonzero
  int open6_errno = 0;    // the IPv6 sockets fail to open with this errno when nonzero
  int hdrincl_errno = 0;  // include_header fails with this errno when nonzero
  int send_errno = 0;     // send fails with this errno when nonzero
  const char* resume_fails = nullptr;  // resume_privilege reports this call as failed
  const char* drop_fails = nullptr;    // drop_privilege reports this call as failed
  bool privileged_start = false;
  bool stderr_terminal = false;
  // stop_requested() turns true for good once it has been asked this many
  // times (a simulated SIGINT); -1: never.
  int stop_after_checks = -1;
  bool real_root = true;
  std::vector<Address> local_addresses;
  uint32_t stream_address = 0;
  int next_fd = 3;
  std::deque<Incoming> incoming;
  std::vector<Sent> sent;
  std::vector<std::string> trace;
  std::vector<int> opened_protocols;
  std::map<std::string, uint32_t> names;       // forward lookups: a name's IPv4 address
  std::map<std::string, Address> ipv6_names;   // and its IPv6 address
  std::set<std::string> failing_names;         // their lookups fail for now (Lookup::kFailed)
  std::map<std::string, int64_t> slow_names;   // their lookups take this many real milliseconds
  std::set<uint32_t> unanswered;               // nothing on the path answers packets to these
  std::set<uint32_t> send_fails_to;            // sends to these fail (ENETUNREACH)
  // With probe_log set, every send to another destination than the send
  // before it writes that destination's dotted address there, a line each.
  FILE* probe_log = nullptr;
  // The pauses (before each train, between the trains of a survey) take
  // this share of their time for real, in percent; 0: no time at all.
  int real_pause_percent = 0;
  // With pauses_move_clock the pauses move the fake clock on by their
  // length, as the time a path's routers see passing; without, they take
  // none of it.
  bool pauses_move_clock = false;
  int64_t sends = 0;
  uint32_t last_dest = 0;
  Address last_dest6;
  std::map<Address, std::string> addresses;  // reverse lookups
  // Reverse lookups of these take this many real milliseconds, deaf to a
  // stop, as a resolver's wait for a silent name server is.
  std::map<Address, int64_t> slow_addresses;
  std::optional<FakePath> path;  // when set, sends travel it
  int reverse_lookups = 0;
  int forward_lookups = 0;
};
extern FakeNet fake_net;

// The host's address on the simulated path (network byte order: 10.0.0.1)
// unless stream_address gives another: route_source gives it towards every
// destination, its IPv6 twin towards an IPv6 one.
constexpr uint32_t kRouteSource = 0x0100000A;

// Back to a fresh FakeNet.
void reset_fake_net();

// The first 28 bytes of a probe as a router quotes them: an IPv4 header
// (protocol 1 or 17, or `protocol` when 0 or more) with identification id
// (host byte order, as sent) and destination dst, then the UDP ports or
// the echo header with the port or sequence number `number`.
std::vector<uint8_t> quoted_probe(uint32_t dst, int number, bool icmp, uint16_t id, int protocol = -1);

// An ICMP error message (type, code) from `from` to the packet's source,
// quoting the packet's IPv4 header and first 8 payload bytes, after an
// outer header of header_len bytes (20, or more with options).  The one
// builder of the replies that the simulated path and the tests feed the
// capture.
std::vector<uint8_t> icmp_error(uint8_t type, uint8_t code, uint32_t from, const uint8_t* packet,
                                int header_len = 20);

// The IPv6 twin of an IPv4 address of the simulated path: fd00::a.b.c.d
// (written fd00::xxxx:xxxx).  IPv6 probes travel the same path, and its
// routers answer from these.
Address ipv6_twin(uint32_t ipv4);

// The ICMPv6 counterpart: an IPv6 datagram as the platform gives it (a
// header of 40 bytes with `from` as its source, next header 58), holding an
// ICMPv6 error message (type, code) that quotes the first `quoted` bytes of
// the packet (an IPv6 probe; all of it by default, as a router quotes up
// to the minimum MTU).
std::vector<uint8_t> icmp6_error(uint8_t type, uint8_t code, const uint8_t* from, const uint8_t* packet,
                                 int quoted);

// Number of trace entries equal to what.
int count_trace(const std::string& what);

}  // namespace kovrin::fake

#endif  // KOVRIN_PROBER_PLATFORM_NET_FAKE_H_
