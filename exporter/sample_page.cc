// exporter_sample_page: prints the metrics page of a fixed snapshot with a
// target of every kind (metrics_sample.h), rendered as kovrin-exporter
// renders /metrics.  Built with the tests only; tests/monitoring/check runs
// promtool on the page and takes the exported names from it.
#include <cstdio>
#include <string>

#include "exporter/metrics.h"
#include "exporter/metrics_sample.h"

int main() {
  const std::string page = kovrin::exporter::render_metrics(kovrin::exporter::sample_snapshot());
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
