// The prober: what every run of the process shares.  The raw sockets, the
// packet buffer every probe is built in, the receive buffer every reply is
// read into, the process's identity in the replies (the first train's mark,
// the flow label) and the step fit's scratch table.  Made once, by the step
// that opens the sockets with privilege and then gives the privilege up,
// and handed by reference to every function that sends, receives or runs
// the detection; nothing of it lives in process-wide storage.  Fixed in
// size, about 1 MB with the fit's table: allocate it once, never on the
// stack.
#ifndef KOVRIN_PROBER_RUN_PROBER_H_
#define KOVRIN_PROBER_RUN_PROBER_H_

#include <cstdint>

#include "detect/detection.h"
#include "prober/base/base.h"

namespace kovrin {

// The raw sockets: opened once, with privilege.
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
};

struct Prober {
  ProbeSockets sockets;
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
