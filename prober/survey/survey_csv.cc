#include "prober/survey/survey_render.h"

#include <cstdio>

#include "prober/base/base.h"
#include "prober/run/run.h"

namespace kovrin {

void write_survey_csv(FILE* out, const Run& run, const SurveyPlan& plan, const SurveySummary& s) {
  // router is the one router that answered in most trains, routers every
  // router that answered (most trains first, ";" between them).  The
  // columns of version 1 keep their places; what came later follows them.
  std::fputs("hop,router,routers,answered,worked,gap_median_us,gap_q1_us,gap_q3_us,detection_rate,"
             "rank1_rate,median_conf,median_step_us,median_bound_mbit,median_rate_estimate_mbit,choke,"
             "bottleneck,edge,within_noise,destination,start_time,csv_version",
             out);
  // Version 3, with --loss or --as-table, appends each hop's network and
  // its unanswered packets (the network empty without a table).
  const bool v3 = plan.loss || plan.as_table != nullptr;
  std::fputs(v3 ? ",as,asns,loss_asked,loss_unanswered,loss_budget,loss_unexplained\n" : "\n", out);
  char destination[kAddressTextSize], start[32];
  format_address(run.plan.dst_ip, destination);
  statistic_text(s.start_time, 6, start, sizeof start, "");
  for (const SurveyHop& h : s.hops) {
    char dotted[kAddressTextSize];
    std::fprintf(out, "%d,%s,", h.hop, h.routers.empty() ? "" : format_address(h.routers[0].router, dotted));
    for (size_t i = 0; i < h.routers.size(); ++i) {
      std::fprintf(out, "%s%s", i > 0 ? ";" : "", format_address(h.routers[i].router, dotted));
    }
    char b[7][32];
    auto field = [&](int i, double v, int decimals) { return statistic_text(v, decimals, b[i], sizeof b[i], ""); };
    std::fprintf(out, ",%d,%d,%s,%s,%s,%.3f,%.3f,%s,%s,%s,%s,%d,%d,%d,%d,%s,%s,%d", h.answered, s.worked,
                 field(0, h.gap_median, 1), field(1, h.gap_q1, 1), field(2, h.gap_q3, 1),
                 h.detection_rate, h.rank1_rate, field(3, h.median_conf, 3),
                 field(4, h.median_height, 1), field(5, h.median_bound, 3), field(6, h.median_rate, 3),
                 h.choke ? 1 : 0, h.hop == s.bottleneck ? 1 : 0, s.edge.found && h.hop == s.edge.hop ? 1 : 0,
                 h.hop == s.bottleneck && s.noise.within_noise ? 1 : 0, destination, start,
                 v3 ? kSurveyCsvVersionNetworks : kSurveyCsvVersion);
    if (v3) {
      std::fprintf(out, ",%s,", h.network.text.c_str());
      for (size_t i = 0; i < h.network.asns.size(); ++i) {
        std::fprintf(out, "%s%u", i > 0 ? ";" : "", static_cast<unsigned>(h.network.asns[i]));
      }
      std::fprintf(out, ",%d,%d,%d,%d", h.loss.asked, h.loss.unanswered, h.loss.budget, h.loss.unexplained());
    }
    std::fputs("\n", out);
  }
}

}  // namespace kovrin
