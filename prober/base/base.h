// What every module of the prober uses: the fixed capacities, small byte
// helpers, and the names of the exit statuses and the fatal helper that
// both programs share (they live in common/exit_status.h).
#ifndef KOVRIN_PROBER_BASE_BASE_H_
#define KOVRIN_PROBER_BASE_BASE_H_

#include <cstdint>

#include "common/exit_status.h"
#include "prober/base/address.h"

namespace kovrin {

using common::ExitStatus;
using common::kExitFailure;
using common::kExitInterrupted;
using common::kExitNoResult;
using common::kExitOk;
using common::kExitUsage;
using common::fatal;

// Capacities of the fixed tables.
constexpr int kPacketSize = 1500;      // the one packet buffer
constexpr int kProbeIndexCount = 1126;  // send_time and send_log slots
constexpr int kMaxProbeIndex = kProbeIndexCount - 1;
constexpr int kMaxEndPkts = 50;        // deepest hop count that -e may ask for
constexpr int kHopCount = 51;          // probe_hops entries, hops 0 to 50
constexpr int kTeSlots = 102;          // stored time-exceeded replies
constexpr int kEchoSlots = 5;          // stored echo replies
constexpr int kReceiveSize = 1024;     // bytes read of each datagram
constexpr int kMaxJobs = 64;           // a campaign's destinations in flight at once (--jobs)
constexpr int kAnomalySize = 1024;     // anomaly text, NUL included
constexpr int kDottedSize = 16;        // "255.255.255.255" and its NUL

// Big-endian 16-bit field at p.
inline uint16_t read_be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Writes an address held in network byte order as dotted-decimal text into
// out (at least kDottedSize bytes) and returns out.  Unlike inet_ntoa it
// keeps no static buffer, so two addresses can be formatted for one line.
char* format_ip(uint32_t addr, char* out);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_BASE_BASE_H_
