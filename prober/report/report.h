// The probe report and the hand-off of the measured gaps to the gap-step
// detection.
#ifndef KOVRIN_PROBER_REPORT_REPORT_H_
#define KOVRIN_PROBER_REPORT_REPORT_H_

#include <cstdint>
#include <cstdio>

#include "prober/run/hop_detection.h"

namespace kovrin {

struct Prober;
struct Run;

// Writes the report to out: summary, anomaly lines, hop lines (with the
// detection columns for -o and host names for -x), the conf line, the rtt
// line and, for -t, the send log.  Runs the detection first with -o (in
// prober's scratch table), and with -x looks up the routers' names first,
// concurrently.  With json_output in the plan, the JSON document instead.
void print_report(Prober& prober, Run& run, FILE* out = stdout);

// What print_report does before it writes: the detection with -o, the
// names with -x (which a stop request cuts short: run.names_stopped).
void prepare_report(Prober& prober, Run& run);

// The report alone, from the detection state as it stands.
void write_report(const Run& run, FILE* out);

// The host name shown for hop k with -x: the reverse lookup of its router,
// or its dotted address when that finds nothing, as print_report looked it
// up (all hops at once, before writing).
const char* hop_name(const Run& run, int k);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_REPORT_REPORT_H_
