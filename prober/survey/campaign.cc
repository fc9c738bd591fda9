#include "prober/survey/campaign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/capture.h"
#include "prober/run/clock.h"
#include "prober/run/destination.h"
#include "prober/run/plan.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/run/train.h"
#include "prober/survey/campaign_lines.h"
#include "prober/survey/campaign_resume.h"
#include "prober/survey/campaign_targets.h"
#include "prober/survey/line_reader.h"
#include "prober/survey/pacer.h"
#include "prober/survey/survey.h"
#include "prober/survey/survey_render.h"

namespace kovrin {

namespace {

// What became of one destination.
struct Outcome {
  bool complete = true;
  bool stopped = false;  // a stop signal cut it short
};

// A survey's part of its line, with its outcome: ran_all when every train
// ran, `trains` the trains that did.
std::string survey_outcome(MemoryText& text, bool ran_all, size_t trains, const SurveySummary& summary,
                           Outcome* outcome, const char** error) {
  if (!ran_all) {
    outcome->complete = false;
    outcome->stopped = true;
    if (trains == 0) {
      *error = "stopped before its first train";
      return std::string();
    }
  } else if (summary.worked == 0) {
    // Nothing was measured: a path that answers later, a send error that
    // passes.  Not a result to keep.
    outcome->complete = false;
    *error = "no train worked";
  }
  return std::string(text.text());
}

// Surveys addr and returns the line's parts: the survey document (compact)
// and its outcome.
std::string survey_of(Prober& prober, Pacer& pacer, Run& run, const SurveyPlan& plan, const char* label,
                      Outcome* outcome, const char** error) {
  MemoryText text;
  common::JsonWriter w;
  common::json_start(w, text.file(), true);
  std::vector<TrainResult> trains;
  SurveySummary summary;
  begin_survey_document(w, run, plan);
  const bool ran_all = run_trains(prober, pacer, run, plan, label, trains, summary, &w);
  end_survey_document(w, plan, summary);
  return survey_outcome(text, ran_all, trains.size(), summary, outcome, error);
}

// The destinations of a campaign and what has become of them, for the
// line of a campaign that leaves work.
struct Tally {
  size_t targets = 0;
  size_t complete = 0;      // with their final outcome, those passed over included
  size_t final_errors = 0;  // of them, those with an error
  const char* earlier = nullptr;  // the file resumed, when the output is another

  void count(const Outcome& outcome, const char* why) {
    if (!outcome.complete) return;
    ++complete;
    if (why != nullptr) ++final_errors;
  }
  int stopped(const CampaignPlan& campaign) const {
    say_what_is_left(campaign, earlier, true, targets, complete, final_errors);
    return kExitInterrupted;
  }
  int finish(const CampaignPlan& campaign) const {
    if (complete == targets) return kExitOk;
    say_what_is_left(campaign, earlier, false, targets, complete, final_errors);
    return kExitNoResult;
  }
};

// What a destination of the file comes to before its first train: an
// address to survey, or its line's error and outcome.
struct Start {
  Destination d;
  const char* why = nullptr;  // the line's error; may point into bar
  char bar[128] = {};
  Outcome outcome;
  bool survey = false;  // run.plan.dst_ip is d.addr, to be surveyed
};

// Resolves target and checks it; a destination that can be probed is put
// into run's plan.  Not copyable: why may point into bar.
void start_destination(const Prober& prober, Run& run, const SurveyPlan& plan, const Target& target, Start* st) {
  if (target.whole) {
    st->d = resolve_destination(target.text.c_str(), plan.family);
  } else {
    st->d.outcome = DestinationOutcome::kNotADestination;
    std::snprintf(st->d.error, sizeof st->d.error, "line %llu: not one address or host name",
                  static_cast<unsigned long long>(target.line));
  }
  ProbeCheck check = ProbeCheck::kProbeable;
  if (st->d.outcome == DestinationOutcome::kAddress) {
    run.plan.dst_ip = st->d.addr;
    check = check_probeable(prober, run.plan, st->d.addr, st->bar, sizeof st->bar);
  }
  if (st->d.outcome != DestinationOutcome::kAddress) {
    st->why = st->d.error;
    st->outcome.complete = outcome_is_final(st->d.outcome);
    st->outcome.stopped = st->d.outcome == DestinationOutcome::kInterrupted;
  } else if (check != ProbeCheck::kProbeable) {
    // Not one packet: a packet size too small for the family stays so
    // (final); sockets that could not be opened may open another time.
    st->why = st->bar;
    st->outcome.complete = check == ProbeCheck::kPacketTooSmall;
  } else if (net::stop_requested()) {
    st->why = "stopped before its first train";
    st->outcome.complete = false;
    st->outcome.stopped = true;
  } else {
    st->survey = true;
  }
}


// One destination of a campaign in flight: its own run, its survey
// document as it grows, and where its trains stand.
struct Job {
  size_t index = 0;  // in the targets
  std::unique_ptr<Run> run;
  MemoryText text;
  common::JsonWriter w;
  std::vector<TrainResult> trains;
  SurveySummary summary;
  std::vector<BudgetNote> notes;
  bool waiting = false;   // its train is out and its wait goes on
  double ready_at = 0.0;  // monotonic: its next train may leave
};

// The pause before each train of a destination, as a train alone has it.
constexpr double kTrainPause = 0.3;
// The longest sleep of the scheduler: a stop request is looked at after it.
constexpr double kLongestSleep = 0.25;
// At most this many polls take what waits in the sockets before the waits
// are looked at (a poll reads up to kPollBatch datagrams a socket).
constexpr int kDrainBatches = 64;
// A train's load block takes at most this long on the host's own link, as
// far as the spacing of two trains goes.
constexpr double kLongestHostLink = 1.0;

// Progress on standard error, a line a train sent: on a terminal one line
// rewritten in place, with --progress elsewhere one line each.
void flight_progress(const SurveyPlan& plan, const Job& job, const Target& target, size_t targets, size_t in_flight,
                     double since) {
  const bool terminal = net::stderr_is_terminal();
  if (!terminal && !plan.progress) return;
  std::fprintf(stderr, "%skovrin: target %zu of %zu (%s), train %zu of %d, %.1f s, %zu in flight%s",
               terminal ? "\r\033[K" : "", job.index + 1, targets, target.text.c_str(), job.trains.size() + 1,
               plan.trains, monotonic_time() - since, in_flight, terminal ? "" : "\n");
  std::fflush(stderr);
}

// The campaign with up to campaign.jobs destinations in flight at once.  One
// train is sent at a time, and the next leaves only once the host's own
// link has passed the last one (its first hop's gap, the longest seen);
// while trains wait for their replies, the others are sent, each reply
// going to the run whose destination and mark it quotes.  A destination's
// trains keep the pause a train alone has before it (and --pause), and
// every train waits for its routers' budget (pacer).  A line is written as
// soon as its survey ends, so the lines come in the order the surveys end.
// A stop request sends no further train: the trains out finish their
// wait, and every destination in flight gets its line with the trains run
// so far, "complete": false.
int run_in_flight(Prober& prober, Pacer& pacer, const Run& model, const SurveyPlan& plan,
                  const CampaignPlan& campaign, const std::vector<Target>& targets, const EarlierOutput& earlier,
                  Tally& tally) {
  std::vector<std::unique_ptr<Job>> jobs;
  const size_t slots = static_cast<size_t>(std::min(campaign.jobs, kMaxJobs));
  size_t next = 0;
  double link_free = 0.0;  // monotonic: the host's link has passed the last train
  double host_link = 0.0;  // the longest first-hop gap seen
  const double since = monotonic_time();
  // A destination resolved but not yet in flight, because the same address
  // is: two runs to one address are not kept apart by their marks alone.
  struct Pending {
    size_t index;
    Address addr;
  };
  std::optional<Pending> held;
  std::unique_ptr<Run> scratch(new Run());

  const auto finish_job = [&](size_t at) {
    Job& job = *jobs[at];
    end_survey_document(job.w, plan, job.summary);
    Outcome outcome;
    const char* why = nullptr;
    const bool ran_all = static_cast<int>(job.trains.size()) == plan.trains && !job.run->names_stopped;
    const std::string survey = survey_outcome(job.text, ran_all, job.trains.size(), job.summary, &outcome, &why);
    pacer.forget(job.run->plan.dst_ip);
    const bool written = write_line(campaign_line(*job.run, plan, targets[job.index], job.run->plan.dst_ip, why,
                                                  survey, outcome.complete));
    tally.count(outcome, why);
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(at));
    return written;
  };
  const auto in_flight = [&](const Address& a) {
    for (const auto& job : jobs) {
      if (job->run->plan.dst_ip == a) return true;
    }
    return false;
  };

  for (;;) {
    const bool stopping = net::stop_requested();
    // New destinations while there is room; one that cannot be surveyed
    // gets its line at once.
    while (!stopping && jobs.size() < slots && (held || next < targets.size())) {
      if (!held) {
        const size_t i = next++;
        if (earlier.complete.count(targets[i].text) != 0) continue;
        Start start;
        scratch->plan = model.plan;
        start_destination(prober, *scratch, plan, targets[i], &start);
        if (!start.survey) {
          if (!write_line(campaign_line(*scratch, plan, targets[i], start.d.addr, start.why, std::string(),
                                        start.outcome.complete))) {
            return kExitFailure;
          }
          tally.count(start.outcome, start.why);
          if (net::stop_requested()) break;
          continue;
        }
        held = Pending{i, start.d.addr};
      }
      if (in_flight(held->addr)) break;
      auto job = std::make_unique<Job>();
      job->index = held->index;
      job->run.reset(new Run());
      job->run->plan = model.plan;
      job->run->plan.dst_ip = held->addr;
      // Every train of every destination draws a mark of its own, so that
      // no late reply of one is taken for another's.
      job->run->trains_begun = 1;
      common::json_start(job->w, job->text.file(), true);
      begin_survey_document(job->w, *job->run, plan);
      job->ready_at = monotonic_time();
      jobs.push_back(std::move(job));
      held.reset();
    }
    if (jobs.empty()) break;

    Flight waiting;
    for (const auto& job : jobs) {
      if (job->waiting) waiting.runs[waiting.count++] = job->run.get();
    }
    // What came while the loop was busy elsewhere (a train sent, another
    // one analysed, its names looked up) is taken first: a wait must not
    // look quiet for replies that sit unread.
    double now = monotonic_time();
    if (waiting.count > 0) {
      for (int batch = 0; batch < kDrainBatches && capture_flight(prober, waiting, now) > 0; ++batch) {
      }
      now = monotonic_time();
    }
    // A wait that is over: its train is analysed and kept, one at a time,
    // the sockets drained again before the next (an analysis with its name
    // lookups takes time).
    bool ended = false;
    for (size_t at = 0; at < jobs.size() && !ended; ++at) {
      Job& job = *jobs[at];
      if (!job.waiting || !wait_over(*job.run, now)) continue;
      ended = true;
      Run& run = *job.run;
      job.waiting = false;
      end_train(run);
      keep_train(prober, pacer, run, plan, static_cast<int>(job.trains.size()) + 1, job.trains, job.summary,
                 job.notes, &job.w);
      const double first_gap = run.analysis.probe_hops[0].gap_sec;
      if (first_gap > 0.0) host_link = std::max(host_link, std::min(first_gap, kLongestHostLink));
      if (static_cast<int>(job.trains.size()) == plan.trains || stopping || run.names_stopped) {
        if (!finish_job(at)) return kExitFailure;
      } else {
        job.ready_at = monotonic_time() + kTrainPause + plan.pause_sec;
      }
    }
    if (ended) continue;
    if (stopping) {
      // The trains out finish their wait; the others end here.
      bool out = false;
      for (size_t at = 0; at < jobs.size(); ++at) {
        if (jobs[at]->waiting) {
          out = true;
          continue;
        }
        if (!finish_job(at)) return kExitFailure;
        --at;
      }
      if (!out) break;
    }

    // The next train: of the destinations ready, the one whose routers'
    // budget allows it soonest, once the host's link is free.
    now = monotonic_time();
    Job* chosen = nullptr;
    double when = 0.0;
    for (const auto& job : jobs) {
      if (job->waiting || stopping) continue;
      const double t = std::max({job->ready_at, link_free, pacer.earliest(job->run->plan.dst_ip, now)});
      if (chosen == nullptr || t < when) {
        chosen = job.get();
        when = t;
      }
    }
    if (chosen != nullptr && when <= now) {
      Run& run = *chosen->run;
      flight_progress(plan, *chosen, targets[chosen->index], targets.size(), jobs.size(), since);
      pacer.charge(run.plan.dst_ip, now);
      begin_train(run, prober.ip_id_base);
      waiting.runs[waiting.count++] = &run;
      const double start = monotonic_time();
      send_train(prober, run, &waiting);
      const double end = monotonic_time();
      restamp(waiting, end);
      link_free = start + std::max(end - start, host_link);
      chosen->waiting = true;
      continue;
    }

    // Nothing to send yet: the replies are taken until the next wait ends
    // or the next train may leave.
    double deadline = now + kLongestSleep;
    if (chosen != nullptr) deadline = std::min(deadline, when);
    bool stamps = true;
    int fds[2];
    int count = 0;
    for (int i = 0; i < waiting.count; ++i) deadline = std::min(deadline, wait_deadline(*waiting.runs[i]));
    for (const Transport& t : prober.transports) {
      bool wanted = false;
      for (int i = 0; i < waiting.count; ++i) {
        wanted = wanted || waiting.runs[i]->plan.dst_ip.family == t.traits->family;
      }
      if (!wanted || t.recv_sock < 0) continue;
      fds[count++] = t.recv_sock;
      stamps = stamps && t.arrival_stamps;
    }
    // Without the kernel's arrival times a reply's time is the clock when
    // it is read: the scheduler polls instead of sleeping.
    if (count > 0 && stamps) {
      net::wait_readable_any(fds, count, deadline);
    } else if (count == 0 && deadline > now) {
      net::wait_readable_any(fds, 0, deadline);
    }
    if (waiting.count > 0) capture_flight(prober, waiting, monotonic_time());
  }
  if (net::stderr_is_terminal()) std::fputs("\r\033[K", stderr);
  if (net::stop_requested()) return tally.stopped(campaign);
  return tally.finish(campaign);
}

}  // namespace

int run_campaign(Prober& prober, Run& run, const SurveyPlan& plan, const CampaignPlan& campaign) {
  const char* const targets_file = campaign.targets_file;
  const char* const resume_file = campaign.resume_file;
  // Where standard output goes is told from the resumed file as it is open
  // (standard input for "-"), so that neither another path to the same
  // file nor a file put in its place misleads the check.
  FILE* resumed = nullptr;
  net::OutputTo output = net::OutputTo::kElsewhere;
  if (resume_file != nullptr) {
    resumed = open_input(resume_file);
    if (resumed == nullptr) {
      std::fprintf(stderr, "kovrin: %s: %s\n", resume_file, std::strerror(errno));
      return kExitFailure;
    }
    output = net::stdout_goes_to(fileno(resumed));
    if (output == net::OutputTo::kFileOverwriting) {
      std::fprintf(stderr,
                   "kovrin: standard output is %s, not opened for appending: it would overwrite the "
                   "campaign it resumes (append with >>)\n",
                   resumed == stdin ? "the file on standard input" : resume_file);
      if (resumed != stdin) std::fclose(resumed);
      return kExitUsage;
    }
  }
  const auto close_resumed = [&] {
    if (resumed != nullptr && resumed != stdin) std::fclose(resumed);
  };
  std::vector<Target> targets;
  FILE* file = open_input(targets_file);
  if (file == nullptr) {
    std::fprintf(stderr, "kovrin: %s: %s\n", targets_file, std::strerror(errno));
    close_resumed();
    return kExitFailure;
  }
  std::string error;
  const bool read = read_targets(file, &targets, &error);
  if (file != stdin) std::fclose(file);
  if (!read) {
    std::fprintf(stderr, "kovrin: %s:%s\n", targets_file, error.c_str());
    close_resumed();
    return kExitFailure;
  }
  EarlierOutput earlier;
  if (resumed != nullptr) {
    const bool whole = read_earlier_output(resumed, campaign_settings_value(run.plan, plan), &earlier, &error);
    close_resumed();
    if (!whole) {
      std::fprintf(stderr, "kovrin: %s:%s\n", resume_file, error.c_str());
      return kExitFailure;
    }
    for (const std::string& note : earlier.notes) std::fprintf(stderr, "kovrin: %s:%s\n", resume_file, note.c_str());
    // Appending to an output that a killed campaign left inside a line: the
    // next line must not run on from that piece.
    if (earlier.cut && output == net::OutputTo::kFileAppending && !write_line("\n")) return kExitFailure;
  }

  net::catch_stop_signals();
  // Destinations with their final outcome, those passed over included, and
  // those of them with an error.
  size_t complete = 0, final_errors = 0;
  for (const Target& target : targets) {
    if (earlier.complete.count(target.text) == 0) continue;
    ++complete;
    if (earlier.final_errors.count(target.text) != 0) ++final_errors;
  }
  Tally tally{targets.size(), complete, final_errors,
              resume_file != nullptr && output != net::OutputTo::kFileAppending ? resume_file : nullptr};
  Pacer pacer(plan.budget);
  if (campaign.jobs > 1) return run_in_flight(prober, pacer, run, plan, campaign, targets, earlier, tally);
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = targets[i];
    if (earlier.complete.count(target.text) != 0) continue;
    if (net::stop_requested()) return tally.stopped(campaign);
    Start start;
    start_destination(prober, run, plan, target, &start);
    std::string survey;
    if (start.survey) {
      char label[64 + kMaxTargetLength];
      std::snprintf(label, sizeof label, "target %zu of %zu (%s)", i + 1, targets.size(), target.text.c_str());
      survey = survey_of(prober, pacer, run, plan, label, &start.outcome, &start.why);
    }
    if (!write_line(campaign_line(run, plan, target, start.d.addr, start.why, survey, start.outcome.complete))) {
      return kExitFailure;
    }
    tally.count(start.outcome, start.why);
    if (start.outcome.stopped || net::stop_requested()) return tally.stopped(campaign);
  }
  return tally.finish(campaign);
}

}  // namespace kovrin
