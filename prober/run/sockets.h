// The opening of the prober's raw sockets, the identity of its trains, and
// the sending of a run's probes.
#ifndef KOVRIN_PROBER_RUN_SOCKETS_H_
#define KOVRIN_PROBER_RUN_SOCKETS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "prober/run/prober.h"
#include "prober/wire/wire.h"

namespace kovrin {

struct Run;

// A prober with no socket open and no mark drawn, in memory of its own.
// Does not return when there is none ("malloc").
std::unique_ptr<Prober> make_prober();

// Opens an IPv4 raw socket with IP_HDRINCL, bound to port when port > 0.
// Does not return on failure.
int open_raw_socket(int port, int protocol);

// Opens the IPv4 transport's send_sock (ICMP with icmp, else UDP) and
// recv_sock (ICMP, or protocol 117 with planetlab_raw).  The only step
// that needs privilege; does not return on failure.
void init_sockets(Prober& prober, bool icmp, bool planetlab_raw);

// Opens the IPv6 transport's send_sock (whole IPv6 datagrams) and
// recv_sock (ICMPv6, or protocol 117 with planetlab_raw).  With required a
// failure is reported as for IPv4 and exits; without, it leaves the pair
// closed and keeps the errno for the first IPv6 destination
// (transport_unavailable).
void init_sockets6(Prober& prober, bool planetlab_raw, bool required);

// True, after printing why on standard error ("socket (IPv6): ..."), when
// the transport's sockets could not be opened, so that no destination of
// its family can be probed.
bool transport_unavailable(const Transport& transport);

struct RunPlan;

// What the check of a destination found: it can be probed, or what bars it.
enum class ProbeCheck {
  kProbeable,
  kPacketTooSmall,  // the load packets are too small for its family's
                    // headers: never with these settings
  kNoSockets,       // its family's sockets could not be opened: may pass
                    // (a later start with IPv6 up, or with privilege)
};

// Whether dest can be probed with plan's settings through prober's
// sockets; when it cannot, why (size bytes) says so in one line
// without a newline: "-s 40: must be from 48 over IPv6 (its header takes
// 40 bytes)", "socket (IPv6): Address family not supported by protocol".
// Every destination passes it before its first packet: a single run's, a
// survey's and each of a campaign's.
ProbeCheck check_probeable(const Prober& prober, const RunPlan& plan, const Address& dest, char* why, size_t size);

// Draws prober's first train's mark and its flow label.
void init_identity(Prober& prober, bool stable_flow);

// A train's mark, drawn afresh from the platform's random source, so that
// no other process can know or choose it (the process id could be
// forked to): all 32 bits are the IPv6 mark, the low 16 the IPv4
// identification base, which the flow-stable mode moves past 0
// (stable_id_base).  With previous, a mark whose identifications (base to
// base + 1125, modulo 65536) meet none of that one's.  Does not return
// when the random source cannot be read.
uint32_t draw_mark(bool stable_flow, const uint32_t* previous);

// Reads the clock, builds the probe of run in prober's packet buffer,
// records its send time under its index and in the send log, and sends it
// through the transport of its family to run's destination.  A failed send
// is reported and passed over.
void send_probe(Prober& prober, Run& run, Protocol protocol, int32_t index, int32_t length, uint8_t ttl);

// Closes each open transport's send_sock, then its recv_sock, IPv4 first.
void close_sockets(Prober& prober);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_SOCKETS_H_
