#include "prober/survey/campaign.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "prober/base/base.h"
#include "prober/cli/destination.h"
#include "prober/platform/net.h"
#include "prober/report/json_report.h"
#include "prober/run/capture.h"
#include "prober/run/clock.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/run/train.h"
#include "prober/survey/pacer.h"
#include "prober/survey/scheduler.h"
#include "prober/survey/survey.h"
#include "prober/survey/survey_render.h"

namespace kovrin {

namespace {

FILE* open_input(const char* name) { return std::strcmp(name, "-") == 0 ? stdin : std::fopen(name, "r"); }

enum class LineRead { kLine, kCut, kEnd, kTooLong, kFailed };

// The next line of file into *line, without its newline: kLine, kCut for a
// last line without one, kEnd, kTooLong (reading stops at `limit` bytes,
// so an endless line costs no more), kFailed for a failed read.
LineRead read_line(FILE* file, size_t limit, std::string* line) {
  line->clear();
  int c;
  while ((c = std::getc(file)) != EOF && c != '\n') {
    if (line->size() == limit) return LineRead::kTooLong;
    line->push_back(static_cast<char>(c));
  }
  if (std::ferror(file)) return LineRead::kFailed;
  if (c == '\n') return LineRead::kLine;
  return line->empty() ? LineRead::kEnd : LineRead::kCut;
}

// A text made with a JsonWriter apart from the document it goes into.
class MemoryText {
 public:
  MemoryText() : file_(open_memstream(&data_, &size_)) {
    if (file_ == nullptr) fatal("open_memstream");
  }
  ~MemoryText() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  MemoryText(const MemoryText&) = delete;
  MemoryText& operator=(const MemoryText&) = delete;

  FILE* file() { return file_; }
  // The text so far; valid until the next write.
  std::string_view text() {
    if (std::fflush(file_) != 0) fatal("open_memstream");
    return std::string_view(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// What decides whether an earlier survey of a destination can stand for
// this one: the trains and how they were sent.
void write_campaign_settings(common::JsonWriter& w, const RunPlan& s, const SurveyPlan& plan) {
  using namespace common;
  json_begin_object(w);
  json_key(w, "trains");
  json_int(w, plan.trains);
  write_train_members(w, s);
  json_key(w, "stable_flow");
  json_bool(w, s.stable_flow);
  // The family every target is probed over, when one is asked for (-4, -6,
  // or -i's); without, each target goes over its own and there is none.
  if (plan.family != FamilyChoice::kAny) {
    json_key(w, "family");
    json_string(w, plan.family == FamilyChoice::kIpv6 ? "ipv6" : "ipv4");
  }
  json_end_object(w);
}

// The settings of this campaign as the reader gives them back.
common::JsonValue campaign_settings_value(const RunPlan& s, const SurveyPlan& plan) {
  MemoryText text;
  common::JsonWriter w;
  common::json_start(w, text.file(), true);
  write_campaign_settings(w, s, plan);
  common::JsonValue value;
  std::string error;
  if (!common::json_parse(text.text(), value, error)) std::abort();  // our own writer's output
  return value;
}

bool same_value(const common::JsonValue& a, const common::JsonValue& b) {
  using Type = common::JsonValue::Type;
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::kNull: return true;
    case Type::kBool: return a.boolean == b.boolean;
    case Type::kNumber: return a.number == b.number;
    case Type::kString: return a.text == b.text;
    case Type::kArray:
    case Type::kObject: return false;  // settings hold scalars only
  }
  return false;
}

// The members of `want` that `have` lacks or holds otherwise, for a note
// ("udp_pkt_num 30, not 60"); empty when the two agree.
std::string settings_differences(const common::JsonValue& have, const common::JsonValue& want) {
  std::string differences;
  const auto shown = [](const common::JsonValue* v) -> std::string {
    using Type = common::JsonValue::Type;
    if (v == nullptr) return "none";
    switch (v->type) {
      case Type::kNull: return "null";
      case Type::kBool: return v->boolean ? "true" : "false";
      case Type::kNumber: {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%g", v->number);
        return digits;
      }
      case Type::kString: return v->text;
      default: return "a structure";
    }
  };
  for (const common::JsonMember& m : want.members) {
    const common::JsonValue* h = have.member(m.key);
    if (h != nullptr && same_value(*h, m.value)) continue;
    if (!differences.empty()) differences += ", ";
    differences += m.key + " " + shown(h) + ", not " + shown(&m.value);
  }
  if (differences.empty() && have.members.size() != want.members.size()) differences = "other members";
  return differences;
}

// The campaign line of one destination, whole, ending in its newline.
std::string campaign_line(const Run& run, const SurveyPlan& plan, const Target& target, const Address& addr,
                          const char* error, std::string_view survey, bool complete) {
  MemoryText text;
  common::JsonWriter w;
  common::json_start(w, text.file(), true);
  common::json_begin_object(w);
  common::json_document_head(w, "kovrin-campaign", 1);
  common::json_key(w, "target");
  common::json_bytes(w, target.text.data(), target.text.size());
  common::json_key(w, "settings");
  write_campaign_settings(w, run.plan, plan);
  json_address(w, "destination", addr);
  common::json_key(w, "error");
  if (error == nullptr) {
    common::json_null(w);
  } else {
    common::json_string(w, error);
  }
  common::json_key(w, "survey");
  if (survey.empty()) {
    common::json_null(w);
  } else {
    common::json_raw(w, survey.data(), survey.size());
  }
  common::json_key(w, "complete");
  common::json_bool(w, complete);
  common::json_end_object(w);
  common::json_finish(w);
  return std::string(text.text());
}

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

// An argument as the shell reads it back: unquoted when it holds only
// characters the shell takes as they are, else in single quotes.
std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "_-./:=,+@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// True when arg is name or an abbreviation of it that getopt_long takes
// ("--res" for "--resume"), with its value after "=" or not.
bool long_option_is(const std::string& arg, const char* name, size_t shortest) {
  const std::string given = arg.substr(0, arg.find('='));
  return given.size() >= shortest && std::string(name).compare(0, given.size(), given) == 0;
}

// The command that resumes this campaign: its own command line without a
// --resume it had, "--targets -" with the file on standard input where it
// is one, then --resume OUTPUT >> OUTPUT.  A campaign that resumed the file
// `earlier` into another output (nullptr: none, or its own output) has only
// its own lines there, so the command first appends the earlier lines to
// the output ("cat EARLIER >> OUTPUT && "): resuming the output alone would
// survey the earlier campaign's destinations again, and the output would
// lack their lines.  *notes gets what the command cannot name.
std::string resume_command(int argc, char** argv, const char* earlier, std::string* notes) {
  char path[4096];
  const char* kind = nullptr;
  const std::string targets_word = net::file_path_of(STDIN_FILENO, path, sizeof path, &kind) ? path : "TARGETS";
  bool targets_unnamed = false;
  std::string command = argc > 0 && argv != nullptr ? shell_word(argv[0]) : "kovrin";
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      command.append(" ").append(shell_word(arg));
      continue;
    }
    if (arg == "--") {
      options = false;
      command += " --";
      continue;
    }
    if (arg[1] == '-') {
      const bool inline_value = arg.find('=') != std::string::npos;
      if (long_option_is(arg, "--resume", 3)) {
        if (!inline_value) ++i;
        continue;
      }
      const bool targets = long_option_is(arg, "--targets", 4);
      // The long options that take a value: the value goes as it is.
      bool takes_value = targets;
      for (const char* name : {"--trains", "--pause", "--min-rate", "--min-conf", "--link-overhead"}) {
        takes_value = takes_value || long_option_is(arg, name, 4);
      }
      takes_value = takes_value || long_option_is(arg, "--wait", 3) || long_option_is(arg, "--jobs", 3) ||
                    long_option_is(arg, "--icmp-budget", 4);
      const std::string value = inline_value ? arg.substr(arg.find('=') + 1) : i + 1 < argc ? argv[i + 1] : "";
      if (targets && value == "-") {
        command += " --targets " + shell_word(targets_word);
        targets_unnamed = targets_word == "TARGETS";
        if (!inline_value) ++i;
        continue;
      }
      command.append(" ").append(shell_word(arg));
      if (takes_value && !inline_value && i + 1 < argc) command.append(" ").append(shell_word(argv[++i]));
      continue;
    }
    // A cluster of letters: the first one that takes a value ends it, with
    // its value in the rest of the word or in the next argument.
    command.append(" ").append(shell_word(arg));
    for (size_t k = 1; k < arg.size(); ++k) {
      if (std::strchr("eilsy", arg[k]) == nullptr) continue;
      if (k + 1 == arg.size() && i + 1 < argc) command.append(" ").append(shell_word(argv[++i]));
      break;
    }
  }
  const auto note = [notes](const std::string& text) { *notes += (notes->empty() ? "" : "; ") + text; };
  std::string output = "OUTPUT";
  if (net::file_path_of(STDOUT_FILENO, path, sizeof path, &kind)) {
    output = shell_word(path);
  } else {
    note(std::string("standard output is ") + kind + ": OUTPUT stands for the file the output was saved to");
  }
  // Standard input is the targets file or the earlier output, never both.
  const bool stdin_unnamed = !net::file_path_of(STDIN_FILENO, path, sizeof path, &kind);
  if (targets_unnamed) {
    note(std::string("standard input is ") + kind + ": TARGETS stands for the targets file");
  }
  std::string gather;
  if (earlier != nullptr) {
    std::string from = shell_word(earlier);
    if (std::strcmp(earlier, "-") == 0) {
      from = stdin_unnamed ? "EARLIER" : shell_word(path);
      if (stdin_unnamed) {
        note(std::string("standard input is ") + kind + ": EARLIER stands for the output it resumed");
      }
    }
    gather = "cat " + from + " >> " + output + " && ";
  }
  return gather + command + " --resume " + output + " >> " + output;
}

// The line on standard error of a campaign that leaves work: what is done,
// what is left and how to resume.
void say_what_is_left(const CampaignPlan& campaign, const char* earlier, bool stopped, size_t targets,
                      size_t complete, size_t final_errors) {
  std::string notes;
  const std::string command = resume_command(campaign.argc, campaign.argv, earlier, &notes);
  std::fprintf(stderr,
               "kovrin: campaign %s: %zu of %zu destination%s complete (%zu with a final error), %zu left for "
               "--resume; resume with: %s%s%s%s\n",
               stopped ? "stopped by a signal" : "ended", complete, targets, targets == 1 ? "" : "s", final_errors,
               targets - complete, command.c_str(), notes.empty() ? "" : " (", notes.c_str(), notes.empty() ? "" : ")");
}

bool write_line(const std::string& line) {
  if (net::write_stdout(line.data(), line.size())) return true;
  std::fprintf(stderr, "kovrin: write error: %s\n", std::strerror(errno));
  return false;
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


// One destination of a campaign being surveyed: its run, its survey
// document as it grows, its task.
struct Job {
  Job(Run& r, const SurveyPlan& plan) : run(r), task(r, plan) {}
  size_t index = 0;  // in the targets
  std::unique_ptr<Run> own_run;  // with several in flight: the job's own
  Run& run;
  MemoryText text;
  common::JsonWriter w;
  SurveyTask task;
  std::optional<SurveyProgress> progress;  // one destination at a time: its progress lines
};

// Progress on standard error with several destinations in flight, a line a
// train sent: on a terminal one line rewritten in place, with --progress
// elsewhere one line each.
void flight_progress(const SurveyPlan& plan, const Job& job, const Target& target, size_t targets, size_t in_flight,
                     double since) {
  const bool terminal = net::stderr_is_terminal();
  if (!terminal && !plan.progress) return;
  std::fprintf(stderr, "%skovrin: target %zu of %zu (%s), train %zu of %d, %.1f s, %zu in flight%s",
               terminal ? "\r\033[K" : "", job.index + 1, targets, target.text.c_str(), job.task.trains.size() + 1,
               plan.trains, monotonic_time() - since, in_flight, terminal ? "" : "\n");
  std::fflush(stderr);
}

// The destinations of the targets file as the scheduler's tasks, in the
// file's order, up to plan.jobs at once.  A destination that cannot be
// surveyed gets its line at once; a survey's line is written as soon as it
// ends, so with several in flight the lines come in the order the surveys
// end.  A destination whose address is in flight already waits for that
// survey to end: two runs to one address are not kept apart by their
// marks alone.  With one destination at a time every survey uses the
// campaign's run (the first train of the campaign takes the prober's first
// mark); with several each has a run of its own, and every train draws a
// mark of its own, so that no late reply of one is taken for another's.
class CampaignFeed : public TaskFeed {
 public:
  CampaignFeed(const Prober& prober, Run& run, const SurveyPlan& plan, const std::vector<Target>& targets,
               const EarlierOutput& earlier, Tally& tally, int window)
      : prober_(prober), run_(run), plan_(plan), targets_(targets), earlier_(earlier), tally_(tally),
        window_(window), since_(window > 1 ? monotonic_time() : 0.0) {}

  SurveyTask* next(double, bool* more, double*) override {
    for (;;) {
      if (!held_) {
        while (next_ < targets_.size() && earlier_.complete.count(targets_[next_].text) != 0) ++next_;
        if (stop_seen_ || next_ == targets_.size() || net::stop_requested()) {
          stop_seen_ = stop_seen_ || next_ != targets_.size();
          *more = false;
          return nullptr;
        }
        const size_t i = next_++;
        Start start;
        Run& probe = window_ == 1 ? run_ : scratch();
        if (window_ > 1) probe.plan = run_.plan;
        start_destination(prober_, probe, plan_, targets_[i], &start);
        if (!start.survey) {
          if (!write_line(campaign_line(probe, plan_, targets_[i], start.d.addr, start.why, std::string(),
                                        start.outcome.complete))) {
            failed_ = true;
            *more = false;
            return nullptr;
          }
          tally_.count(start.outcome, start.why);
          if (start.outcome.stopped || net::stop_requested()) {
            stop_seen_ = true;
            *more = false;
            return nullptr;
          }
          continue;
        }
        held_ = Pending{i, start.d.addr};
      }
      for (const auto& job : jobs_) {
        if (job->run.plan.dst_ip == held_->addr) return nullptr;  // asked again when that survey ends
      }
      return start_job();
    }
  }

  bool finished(SurveyTask& task) override {
    const auto at = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& job) { return &job->task == &task; });
    Job& job = **at;
    if (job.progress) job.progress->done();
    end_survey_document(job.w, plan_, task.summary);
    Outcome outcome;
    const char* why = nullptr;
    const std::string survey =
        survey_outcome(job.text, task_whole(task), task.trains.size(), task.summary, &outcome, &why);
    const bool written = write_line(
        campaign_line(job.run, plan_, targets_[job.index], job.run.plan.dst_ip, why, survey, outcome.complete));
    tally_.count(outcome, why);
    jobs_.erase(at);
    if (!written) {
      failed_ = true;
      return false;
    }
    if (outcome.stopped || net::stop_requested()) stop_seen_ = true;
    return true;
  }

  bool failed() const { return failed_; }
  bool stop_seen() const { return stop_seen_; }

 private:
  // A destination resolved but not yet in flight.
  struct Pending {
    size_t index;
    Address addr;
  };

  Run& scratch() {
    if (scratch_ == nullptr) scratch_.reset(new Run());
    return *scratch_;
  }

  SurveyTask* start_job() {
    const size_t i = held_->index;
    std::unique_ptr<Run> own;
    if (window_ > 1) {
      own.reset(new Run());
      own->plan = run_.plan;
      own->plan.dst_ip = held_->addr;
      own->trains_begun = 1;
    }
    Run& run = window_ > 1 ? *own : run_;
    auto job = std::make_unique<Job>(run, plan_);
    if (window_ == 1) {
      char label[64 + kMaxTargetLength];
      std::snprintf(label, sizeof label, "target %zu of %zu (%s)", i + 1, targets_.size(), targets_[i].text.c_str());
      label_ = label;
      job->progress.emplace(label_.c_str(), plan_.trains, plan_.progress);
    }
    job->index = i;
    job->own_run = std::move(own);
    common::json_start(job->w, job->text.file(), true);
    begin_survey_document(job->w, run, plan_);
    job->task.w = &job->w;
    job->task.tag = i;
    if (window_ == 1) {
      job->task.on_train = [p = &*job->progress](const SurveyTask& t) { p->train(t); };
    } else {
      job->task.on_train = [this, j = job.get()](const SurveyTask&) {
        flight_progress(plan_, *j, targets_[j->index], targets_.size(), jobs_.size(), since_);
      };
    }
    jobs_.push_back(std::move(job));
    held_.reset();
    return &jobs_.back()->task;
  }

  const Prober& prober_;
  Run& run_;
  const SurveyPlan& plan_;
  const std::vector<Target>& targets_;
  const EarlierOutput& earlier_;
  Tally& tally_;
  int window_;
  double since_;
  size_t next_ = 0;
  std::optional<Pending> held_;
  std::unique_ptr<Run> scratch_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::string label_;
  bool failed_ = false;
  bool stop_seen_ = false;
};

}  // namespace

bool read_targets(FILE* file, std::vector<Target>* targets, std::string* error) {
  std::string line;
  for (uint64_t number = 1;; ++number) {
    const LineRead read = read_line(file, kMaxTargetLineBytes, &line);
    if (read == LineRead::kEnd) return true;
    if (read == LineRead::kFailed) {
      *error = std::string(" ") + std::strerror(errno);
      return false;
    }
    if (number > kMaxTargetLines) {
      *error = std::to_string(number) + ": more than " + std::to_string(kMaxTargetLines) + " lines";
      return false;
    }
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    const bool blank = first == std::string::npos;
    if (read == LineRead::kTooLong || (!blank && last - first + 1 > kMaxTargetLength)) {
      *error = std::to_string(number) + ": a destination of more than " + std::to_string(kMaxTargetLength) +
               " characters";
      return false;
    }
    if (blank) continue;
    if (targets->size() == kMaxTargets) {
      *error = std::to_string(number) + ": more than " + std::to_string(kMaxTargets) + " destinations";
      return false;
    }
    Target t;
    t.text = line.substr(first, last - first + 1);
    t.line = number;
    t.whole = is_destination_text(t.text);
    targets->push_back(std::move(t));
  }
}

bool read_earlier_output(FILE* file, const common::JsonValue& settings_wanted, EarlierOutput* out,
                         std::string* error) {
  // The survey inside a line is checked but not kept: only the line's own
  // members and its settings' are needed.
  common::JsonReadLimits limits;
  limits.max_values = INT64_MAX;
  limits.kept_depth = 2;
  std::string line;
  for (uint64_t number = 1;; ++number) {
    const LineRead read = read_line(file, kMaxCampaignLineBytes, &line);
    if (read == LineRead::kEnd) return true;
    if (read == LineRead::kFailed) {
      *error = std::string(" ") + std::strerror(errno);
      return false;
    }
    if (read == LineRead::kTooLong) {
      *error = std::to_string(number) + ": a line of more than " + std::to_string(kMaxCampaignLineBytes >> 20) +
               " MiB";
      return false;
    }
    if (number > kMaxCampaignLines) {
      *error = std::to_string(number) + ": more than " + std::to_string(kMaxCampaignLines) + " lines";
      return false;
    }
    const std::string where = std::to_string(number) + ": ";
    if (read == LineRead::kCut) {
      // Only a whole line ends in its newline; one cut short by a crash
      // does not count, whatever it holds.
      out->cut = true;
      out->notes.push_back(where + "cut short (no newline at the end); not counted");
      return true;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    common::JsonValue v;
    std::string why;
    if (!common::json_parse(line, v, why, limits)) {
      out->notes.push_back(where + "not a whole JSON line (" + why + "); not counted");
      continue;
    }
    const common::JsonValue* schema = v.member("schema");
    const common::JsonValue* target = v.member("target");
    const common::JsonValue* complete = v.member("complete");
    int64_t version = 0;
    if (schema == nullptr || schema->type != common::JsonValue::Type::kString || schema->text != "kovrin-campaign" ||
        v.member("schema_version") == nullptr || !v.member("schema_version")->whole_number(1, 1, &version) ||
        target == nullptr || target->type != common::JsonValue::Type::kString || complete == nullptr ||
        complete->type != common::JsonValue::Type::kBool) {
      out->notes.push_back(where + "not a kovrin campaign line; not counted");
      continue;
    }
    if (!complete->boolean) continue;
    const common::JsonValue* had = v.member("settings");
    if (had == nullptr || had->type != common::JsonValue::Type::kObject) {
      out->notes.push_back(where + target->text + ": its settings are not recorded; surveyed again");
      continue;
    }
    const std::string differences = settings_differences(*had, settings_wanted);
    if (!differences.empty()) {
      out->notes.push_back(where + target->text + ": surveyed with other settings (" + differences +
                           "); surveyed again");
      continue;
    }
    out->complete.insert(target->text);
    const common::JsonValue* error_member = v.member("error");
    if (error_member != nullptr && error_member->type == common::JsonValue::Type::kString) {
      out->final_errors.insert(target->text);
    }
  }
}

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
  const int window = std::min(plan.jobs, kMaxJobs);
  CampaignFeed feed(prober, run, plan, targets, earlier, tally, window);
  Scheduler scheduler(prober, pacer, window);
  const bool ok = scheduler.run(feed);
  if (window > 1 && net::stderr_is_terminal()) std::fputs("\r\033[K", stderr);
  if (!ok || feed.failed()) return kExitFailure;
  if (scheduler.stopped() || feed.stop_seen()) return tally.stopped(campaign);
  return tally.finish(campaign);
}

}  // namespace kovrin
