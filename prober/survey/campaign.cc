#include "prober/survey/campaign.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/json.h"
#include "prober/base/base.h"
#include "prober/cli/destination.h"
#include "prober/platform/net.h"
#include "prober/report/json_report.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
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

// Surveys addr and returns the line's parts: the survey document (compact)
// and its outcome.
std::string survey_of(Prober& prober, Run& run, const SurveyPlan& plan, const char* label, Outcome* outcome,
                      const char** error) {
  MemoryText text;
  common::JsonWriter w;
  common::json_start(w, text.file(), true);
  std::vector<TrainResult> trains;
  SurveySummary summary;
  begin_survey_document(w, run, plan);
  const bool ran_all = run_trains(prober, run, plan, label, trains, summary, &w);
  end_survey_document(w, plan, summary);
  if (!ran_all) {
    outcome->complete = false;
    outcome->stopped = true;
    if (trains.empty()) {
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
// is one, then --resume OUTPUT >> OUTPUT.  *notes gets what the command
// cannot name.
std::string resume_command(int argc, char** argv, std::string* notes) {
  char path[4096];
  const char* kind = nullptr;
  const std::string targets_word = net::file_path_of(STDIN_FILENO, path, sizeof path, &kind) ? path : "TARGETS";
  bool targets_unnamed = false;
  std::string command = argc > 0 && argv != nullptr ? shell_word(argv[0]) : "kovrin";
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      command += " " + shell_word(arg);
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
      takes_value = takes_value || long_option_is(arg, "--wait", 3);
      const std::string value = inline_value ? arg.substr(arg.find('=') + 1) : i + 1 < argc ? argv[i + 1] : "";
      if (targets && value == "-") {
        command += " --targets " + shell_word(targets_word);
        targets_unnamed = targets_word == "TARGETS";
        if (!inline_value) ++i;
        continue;
      }
      command += " " + shell_word(arg);
      if (takes_value && !inline_value && i + 1 < argc) command += " " + shell_word(argv[++i]);
      continue;
    }
    // A cluster of letters: the first one that takes a value ends it, with
    // its value in the rest of the word or in the next argument.
    command += " " + shell_word(arg);
    for (size_t k = 1; k < arg.size(); ++k) {
      if (std::strchr("eilsy", arg[k]) == nullptr) continue;
      if (k + 1 == arg.size() && i + 1 < argc) command += " " + shell_word(argv[++i]);
      break;
    }
  }
  std::string output = "OUTPUT";
  if (net::file_path_of(STDOUT_FILENO, path, sizeof path, &kind)) {
    output = shell_word(path);
  } else {
    *notes = std::string("standard output is ") + kind + ": OUTPUT stands for the file the output was saved to";
  }
  if (targets_unnamed) {
    net::file_path_of(STDIN_FILENO, path, sizeof path, &kind);
    *notes += std::string(notes->empty() ? "" : "; ") + "standard input is " + kind +
              ": TARGETS stands for the targets file";
  }
  return command + " --resume " + output + " >> " + output;
}

// The line on standard error of a campaign that leaves work: what is done,
// what is left and how to resume.
void say_what_is_left(const CampaignPlan& campaign, bool stopped, size_t targets, size_t complete,
                      size_t final_errors) {
  std::string notes;
  const std::string command = resume_command(campaign.argc, campaign.argv, &notes);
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
  const auto stopped = [&] {
    say_what_is_left(campaign, true, targets.size(), complete, final_errors);
    return kExitInterrupted;
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = targets[i];
    if (earlier.complete.count(target.text) != 0) continue;
    if (net::stop_requested()) return stopped();
    char label[64 + kMaxTargetLength];
    std::snprintf(label, sizeof label, "target %zu of %zu (%s)", i + 1, targets.size(), target.text.c_str());
    Destination d;
    if (target.whole) {
      d = resolve_destination(target.text.c_str(), plan.family);
    } else {
      d.outcome = DestinationOutcome::kNotADestination;
      std::snprintf(d.error, sizeof d.error, "line %llu: not one address or host name",
                    static_cast<unsigned long long>(target.line));
    }
    Outcome outcome;
    const char* why = nullptr;
    std::string survey;
    char bar[128];
    ProbeCheck check = ProbeCheck::kProbeable;
    if (d.outcome == DestinationOutcome::kAddress) {
      run.plan.dst_ip = d.addr;
      check = check_probeable(prober, run.plan, d.addr, bar, sizeof bar);
    }
    if (d.outcome != DestinationOutcome::kAddress) {
      why = d.error;
      outcome.complete = outcome_is_final(d.outcome);
      outcome.stopped = d.outcome == DestinationOutcome::kInterrupted;
    } else if (check != ProbeCheck::kProbeable) {
      // Not one packet: a packet size too small for the family stays so
      // (final); sockets that could not be opened may open another time.
      why = bar;
      outcome.complete = check == ProbeCheck::kPacketTooSmall;
    } else if (net::stop_requested()) {
      why = "stopped before its first train";
      outcome.complete = false;
      outcome.stopped = true;
    } else {
      survey = survey_of(prober, run, plan, label, &outcome, &why);
    }
    if (!write_line(campaign_line(run, plan, target, d.addr, why, survey, outcome.complete))) {
      return kExitFailure;
    }
    if (outcome.complete) {
      ++complete;
      if (why != nullptr) ++final_errors;
    }
    if (outcome.stopped || net::stop_requested()) return stopped();
  }
  if (complete == targets.size()) return kExitOk;
  say_what_is_left(campaign, false, targets.size(), complete, final_errors);
  return kExitNoResult;
}

}  // namespace kovrin
