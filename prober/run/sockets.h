// The process's raw sockets, the one packet buffer in which every probe is
// built, and the sending of a run's probes.
#ifndef KOVRIN_PROBER_RUN_SOCKETS_H_
#define KOVRIN_PROBER_RUN_SOCKETS_H_

#include <cstddef>
#include <cstdint>

#include "prober/wire/wire.h"

namespace kovrin {

// The process's raw sockets and the one packet buffer: opened once, with
// privilege, and shared by every run of the process.
struct ProbeSockets {
  int send_sock = -1;
  int recv_sock = -1;
  bool arrival_stamps = false;  // the receive socket gives kernel arrival times
  // The IPv6 pair, opened beside the IPv4 one when a run may need it; -1
  // when not opened or when opening failed (open6_errno then says why).
  int send6_sock = -1;
  int recv6_sock = -1;
  uint8_t recv6_protocol = 0;  // what recv6_sock receives: ICMPv6, or 117 with -p
  bool arrival_stamps6 = false;
  int open6_errno = 0;
  uint32_t flow_label = 0;      // IPv6, flow-stable: the train's one flow label
  uint32_t ip_id_base = 0;      // the first train's mark (draw_mark)
  uint8_t* packet = nullptr;    // kPacketSize bytes, every probe is built in it
};
extern ProbeSockets probe_sockets;

struct Run;

// Opens an IPv4 raw socket with IP_HDRINCL, bound to port when port > 0.
// Does not return on failure.
int open_raw_socket(int port, int protocol);

// Opens send_sock (ICMP with icmp, else UDP) and recv_sock (ICMP, or
// protocol 117 with planetlab_raw).  The only step that needs privilege;
// does not return on failure.
void init_sockets(bool icmp, bool planetlab_raw);

// Opens send6_sock (whole IPv6 datagrams) and recv6_sock (ICMPv6, or
// protocol 117 with planetlab_raw).  With required a failure is reported
// as for IPv4 and exits; without, it leaves the pair closed and keeps the
// errno for the first IPv6 destination (ipv6_unavailable).
void init_sockets6(bool planetlab_raw, bool required);

// True, after printing why on standard error, when IPv6 sockets could not
// be opened, so that no IPv6 destination can be probed.
bool ipv6_unavailable();

struct RunPlan;

// What the check of a destination found: it can be probed, or what bars it.
enum class ProbeCheck {
  kProbeable,
  kPacketTooSmall,  // the load packets are too small for its family's
                    // headers: never with these settings
  kNoSockets,       // its family's sockets could not be opened: may pass
                    // (a later start with IPv6 up, or with privilege)
};

// Whether dest can be probed with plan's settings through the sockets of
// this process; when it cannot, why (size bytes) says so in one line
// without a newline: "-s 40: must be from 48 over IPv6 (its header takes
// 40 bytes)", "socket (IPv6): Address family not supported by protocol".
// Every destination passes it before its first packet: a single run's, a
// survey's and each of a campaign's.
ProbeCheck check_probeable(const RunPlan& plan, const Address& dest, char* why, size_t size);

// Allocates the packet buffer and draws the first train's mark.
void init_packet(bool stable_flow);

// A train's mark, drawn afresh from the platform's random source, so that
// no other process can know or choose it (the process id could be
// forked to): all 32 bits are the IPv6 mark, the low 16 the IPv4
// identification base, which the flow-stable mode moves past 0
// (stable_id_base).  With previous, a mark whose identifications (base to
// base + 1125, modulo 65536) meet none of that one's.  Does not return
// when the random source cannot be read.
uint32_t draw_mark(bool stable_flow, const uint32_t* previous);

// Reads the clock, builds the probe of run in the packet buffer, records its
// send time under its index and in the send log, and sends it to run's
// destination.  A failed send is reported and passed over.
void send_probe(Run& run, Protocol protocol, int32_t index, int32_t length, uint8_t ttl);

// The state at program start: no sockets, no packet buffer (a buffer is
// freed).  For the tests and the fuzzer, which start the prober many times
// in one process.
void reset_probe_sockets();

// Closes send_sock, then recv_sock.
void close_sockets();

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_SOCKETS_H_
