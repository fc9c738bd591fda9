/*
 * Judges how far a run's answer can be trusted and writes notes after the report. judge_answer
 * fills a WeakAnswer from the detection state (with -o) and from the two-address anomalies (unless
 * stable_flow). write_weak_answer turns the fields that are set into one "; "-joined line through
 * Line, followed by a line pointing to a survey. write_run_notes first names a
 * destination-unreachable answer, then writes the weak-answer lines for the text report only.
 * run_status fails a run only when no hop answered and an unreachable answer came back.
 */
#include "prober/report/notes.h"

#include <cstdarg>
#include <cstring>

#include "prober/base/base.h"
#include "prober/run/analysis.h"
#include "prober/run/run.h"

namespace kovrin {

namespace {

// The parts of the weak-answer line, joined by "; ".
class Line {
 public:
  __attribute__((format(printf, 2, 3)))
  void add(const char* format, ...) {
    const size_t used = std::strlen(text_);
    // A part is dropped once fewer than three bytes are free; with 1022 bytes used, nothing more
    // is added.
    if (used + 2 >= sizeof text_) return;
    if (used > 0) std::strcat(text_, "; ");
    va_list args;
    va_start(args, format);
    // The room is measured after the separator, so vsnprintf cuts an overlong part short instead
    // of writing past text_.
    std::vsnprintf(text_ + std::strlen(text_), sizeof text_ - std::strlen(text_), format, args);
    va_end(args);
  }
  const char* text() const { return text_; }

 private:
  // Zero-filled, so the first strlen is 0 and the first part gets no separator.
  char text_[1024] = {};
};

// Rules (a), (b), (c) and (e): the detection's answer.
void judge_detection(const detect::DetectionState& d, WeakAnswer& weak) {
  // working_count is clamped to kMaxHops so no loop reads past the tables.
  const int count = d.working_count < detect::kMaxHops ? d.working_count : detect::kMaxHops;
  int rank1 = -1;
  for (int w = 0; w < count && rank1 < 0; ++w) {
    if (d.labels[w].rank == 1) rank1 = w;
  }
  // Rank 1 on the first working position means the fit placed no step.
  if (rank1 == 0) {
    weak.first_hop = d.working_table[0].raw_index;
  } else if (rank1 > 0) {
    const int hop = d.working_table[rank1].raw_index;
    // conf[0] is rank 1's confidence.
    if (d.conf[0] < kWeakConfidence) {
      weak.low_confidence_hop = hop;
      weak.confidence = d.conf[0];
    }
    // A bottleneck holds the gap up on every hop behind it (it shrinks only
    // by the few measurement packets that leave the train on the way): a
    // gap that falls at rank 1, or falls back below the middle of its rise
    // further along, was no bottleneck's.
    const int64_t before = d.working_table[rank1 - 1].step;
    const int64_t at = d.working_table[rank1].step;
    // With before 100 and at 300, a fall is at rank 1 itself when at < before; otherwise it is the
    // first later step below 200, since 2 * step < 400.
    int fall = at < before ? rank1 : -1;
    for (int w = rank1 + 1; w < count && fall < 0; ++w) {
      // The product is taken in 64 bits so doubling a large step cannot overflow.
      if (2 * static_cast<int64_t>(d.working_table[w].step) < before + at) fall = w;
    }
    if (fall >= 0) {
      weak.rank1_hop = hop;
      weak.fall_hop = d.working_table[fall].raw_index;
      weak.before = static_cast<int32_t>(before);
      weak.at = static_cast<int32_t>(at);
      weak.back = d.working_table[fall].step;
    }
  }
  for (int w = 0; w < count; ++w) {
    const detect::HopEntry& e = d.working_table[w];
    // A hop whose cleaned step is still at least half its raw gap is passed over; gap 400 with
    // step 150 counts. The first such hop is recorded and the others are only counted.
    if (2 * static_cast<int64_t>(e.step) >= e.gap) continue;
    if (weak.lowered_hop < 0) {
      weak.lowered_hop = e.raw_index;
      weak.lowered_from = e.gap;
      weak.lowered_to = e.step;
    } else {
      ++weak.lowered_more;
    }
  }
}

}  // namespace

WeakAnswer judge_answer(const Run& run) {
  WeakAnswer weak;
  const AnalysisResults& a = run.analysis;
  // With no hop answered nothing is judged, and weak goes back as it was made.
  if (no_hop_answered(a)) return weak;
  if (run.plan.online_detect) judge_detection(run.detection, weak);
  if (!run.plan.stable_flow) {
    // One line per second address; count hops, not lines.
    bool seen[kHopCount] = {};
    for (int i = 0; i < a.anomaly_count; ++i) {
      const Anomaly& x = a.anomalies[i];
      // Hops out of the table's range and hops already seen are skipped, so each hop counts once.
      if (x.kind != AnomalyKind::kTwoAddresses || x.hop < 0 || x.hop >= kHopCount || seen[x.hop]) continue;
      seen[x.hop] = true;
      if (weak.two_address_hop < 0) {
        weak.two_address_hop = x.hop;
      } else {
        ++weak.two_address_more;
      }
    }
  }
  return weak;
}

void write_weak_answer(const WeakAnswer& weak, FILE* out) {
  if (!weak.weak()) return;
  Line line;
  if (weak.first_hop >= 0) {
    line.add("the fit found no step: rank 1 sits on hop %02d, whose confidence is 1 by definition, "
             "not a measured step",
             weak.first_hop);
  }
  if (weak.low_confidence_hop >= 0) {
    line.add("rank 1 (hop %02d) has confidence %.3f, below %.1f", weak.low_confidence_hop, weak.confidence,
             kWeakConfidence);
  }
  // Equal hops come from the case where the fall was found at rank 1 itself.
  if (weak.fall_hop >= 0 && weak.fall_hop == weak.rank1_hop) {
    line.add("the gap falls at rank 1 (hop %02d, %d -> %d us)", weak.rank1_hop, weak.before, weak.at);
  } else if (weak.fall_hop >= 0) {
    line.add("the gap falls back after rank 1 (hop %02d, %d -> %d us; hop %02d %d us)", weak.rank1_hop,
             weak.before, weak.at, weak.fall_hop, weak.back);
  }
  if (weak.two_address_hop >= 0) {
    if (weak.two_address_more > 0) {
      line.add("hop %02d and %d more answered from two addresses (load balancing)", weak.two_address_hop,
               weak.two_address_more);
    } else {
      line.add("hop %02d answered from two addresses (load balancing)", weak.two_address_hop);
    }
  }
  if (weak.lowered_hop >= 0) {
    if (weak.lowered_more > 0) {
      line.add("cleaning lowered hop %02d's gap from %d to %d us, and %d more by over half", weak.lowered_hop,
               weak.lowered_from, weak.lowered_to, weak.lowered_more);
    } else {
      line.add("cleaning lowered hop %02d's gap from %d to %d us", weak.lowered_hop, weak.lowered_from,
               weak.lowered_to);
    }
  }
  std::fprintf(out, "kovrin: weak answer: %s\n", line.text());
  // The -f hint appears only when a hop answered from two addresses.
  std::fprintf(out, "kovrin: one train is one sample: a survey (--trains 10) and its edge analysis give a "
                    "verdict%s\n",
               weak.two_address_hop >= 0 ? "; -f keeps the whole train on one flow" : "");
}

void write_run_notes(const Run& run, FILE* out) {
  int others = 0;
  // path_unreachable returns the unreachable reply it chose and counts the others in others.
  if (const CapturedReply* u = path_unreachable(run, &others)) {
    const FamilyTraits& family = family_traits(run.plan.dst_ip.family);
    char from[kAddressTextSize];
    // With no text for the code, the generic "unreachable" is shown.
    const char* what = unreachable_text(family.family, u->code);
    std::fprintf(out, "kovrin: destination unreachable: %s answered \"%s\" (%s code %u)",
                 format_address(u->source, from), what != nullptr ? what : "unreachable",
                 family.unreachable_kind, u->code);
    // Measurement packets name their TTL; the echo probes all leave with
    // one far beyond the path.
    if (u->index <= 2 * run.plan.end_pkt_num + 1) {
      std::fprintf(out, " from TTL %d on", u->index / 2);
    } else {
      std::fprintf(out, " to the echo probes");
    }
    if (others > 0) std::fprintf(out, "; %d more unreachable %s", others, others == 1 ? "answer" : "answers");
    std::fprintf(out, "\n");
  }
  // With JSON output only the unreachable line is written; the weak-answer lines belong to the
  // text report.
  if (!run.plan.json_output) write_weak_answer(judge_answer(run), out);
}

int run_status(const Run& run) {
  int others = 0;
  // A run where some hop answered exits kExitOk even when an unreachable answer also came back.
  return no_hop_answered(run.analysis) && path_unreachable(run, &others) != nullptr ? kExitNoResult : kExitOk;
}

}  // namespace kovrin
