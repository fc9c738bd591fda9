// The part of the platform layer that is the same for the real and the
// recording implementation: the process's own stop signals and its standard
// output.  The fake layer uses these too, so that a test can stop a run of
// kovrin-fake with a real signal and refuse a real output file.
#ifndef KOVRIN_PROBER_PLATFORM_NET_PROCESS_H_
#define KOVRIN_PROBER_PLATFORM_NET_PROCESS_H_

#include <functional>

#include "prober/platform/net.h"

namespace kovrin::net {

// True once SIGINT or SIGTERM arrived after catch_stop_signals().
bool stop_signal_arrived();

// One reverse lookup as lookup_address does it, safe to run on several
// threads at once.
using ReverseLookup = std::function<bool(const Address& addr, char* name, int size)>;

// lookup_addresses with `lookup` for each address: the lookups run on
// threads of their own while this one waits for them and looks at
// stop_requested() whenever a tenth of a second passes without them all
// finished.
bool run_reverse_lookups(const Address* addrs, int count, char (*names)[kLookupNameSize], bool* found,
                         ReverseLookup lookup);

}  // namespace kovrin::net

#endif  // KOVRIN_PROBER_PLATFORM_NET_PROCESS_H_
