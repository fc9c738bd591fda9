// The part of the platform layer that is the same for the real and the
// recording implementation: the process's own stop signals and its standard
// output.  The fake layer uses these too, so that a test can stop a run of
// kovrin-fake with a real signal and refuse a real output file.
#ifndef KOVRIN_PROBER_PLATFORM_NET_PROCESS_H_
#define KOVRIN_PROBER_PLATFORM_NET_PROCESS_H_

namespace kovrin::net {

// True once SIGINT or SIGTERM arrived after catch_stop_signals().
bool stop_signal_arrived();

}  // namespace kovrin::net

#endif  // KOVRIN_PROBER_PLATFORM_NET_PROCESS_H_
