// The prober: what every run of the process shares.  The transports (each
// family's raw sockets), the packet buffer every probe is built in, the
// receive buffer every reply is read into, the process's identity in the
// replies (the first train's mark, the flow label) and the step fit's
// scratch table.  Made once, by the step that opens the sockets with
// privilege and then gives the privilege up, and handed by reference to
// every function that sends, receives or runs the detection; nothing of it
// lives in process-wide storage.  Fixed in size, about 1 MB with the fit's
// table: allocate it once, never on the stack.
#ifndef KOVRIN_PROBER_RUN_PROBER_H_
#define KOVRIN_PROBER_RUN_PROBER_H_

#include <cstdint>

#include "detect/detection.h"
#include "prober/base/base.h"
#include "prober/wire/wire.h"

namespace kovrin {

// One address family's way to the network: its constants and its pair of
// raw sockets, opened once, with privilege.  A run reaches the transport of
// its destination's family through Prober::transport and sends, receives
// and reports through it alone.
struct Transport {
  const FamilyTraits* traits;   // its family's constants, in kFamilyTraits
  int send_sock = -1;           // sends whole datagrams, header included
  int recv_sock = -1;           // -1 when not opened, or when opening failed
  uint8_t recv_protocol = 0;    // what recv_sock receives: ICMP (ICMPv6), or 117 with -p
  bool arrival_stamps = false;  // recv_sock gives kernel arrival times
  int open_errno = 0;           // why the pair could not be opened, when it could not
};

struct Prober {
  // The two transports, in the order of kFamilyTraits: a destination
  // reaches its own through transport(dest.family).
  Transport transports[2] = {{&kFamilyTraits[0]}, {&kFamilyTraits[1]}};
  Transport& transport(AddressFamily family) { return transports[family_index(family)]; }
  const Transport& transport(AddressFamily family) const { return transports[family_index(family)]; }
  uint32_t ip_id_base = 0;  // the first train's mark (draw_mark)
  uint32_t flow_label = 0;  // IPv6, flow-stable: the trains' one flow label
  // Every probe is built here, one at a time.
  uint8_t packet[kPacketSize] = {};
  // Every datagram is read here.  Not cleared before a receive: the parser
  // checks every read against the received length instead.
  uint8_t receive_buffer[kReceiveSize] = {};
  // The step fit's scratch table, refilled by every detection.
  detect::FitTable fit_table;
};

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_PROBER_H_
