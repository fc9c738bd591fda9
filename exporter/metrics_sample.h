// A fixed snapshot of the monitor with a target of every kind, for the
// tests: the page rendered from it shows every family of the exporter.
#ifndef KOVRIN_EXPORTER_METRICS_SAMPLE_H_
#define KOVRIN_EXPORTER_METRICS_SAMPLE_H_

#include <vector>

#include "exporter/metrics.h"

namespace kovrin::exporter {

// In order: a survey that found a bottleneck, one that worked without a
// choke point (IPv6), one that failed, and a target not yet surveyed.
std::vector<TargetStatus> sample_snapshot();

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_METRICS_SAMPLE_H_
