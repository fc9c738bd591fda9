#include "prober/survey/campaign_resume.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "prober/platform/net.h"
#include "prober/run/plan.h"
#include "prober/survey/line_reader.h"

namespace kovrin {

namespace {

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

// The command that resumes this campaign: its own command line without a
// --resume it had, the file of a "--targets -" by its path where standard
// input is one, then --resume OUTPUT >> OUTPUT.  A campaign that resumed
// the file `earlier` into another output (nullptr: none, or its own
// output) has only its own lines there, so the command first appends the
// earlier lines to the output ("cat EARLIER >> OUTPUT && "): resuming the
// output alone would survey the earlier campaign's destinations again, and
// the output would lack their lines.  *notes gets what the command cannot
// name.
std::string resume_command(const CommandWords& words, const char* earlier, std::string* notes) {
  char path[4096];
  const char* kind = nullptr;
  const std::string targets_word = net::file_path_of(STDIN_FILENO, path, sizeof path, &kind) ? path : "TARGETS";
  const bool targets_unnamed = !words.targets_stdin.empty() && targets_word == "TARGETS";
  const std::string command = command_text(words, targets_word);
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

}  // namespace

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

std::string command_text(const CommandWords& command, const std::string& targets) {
  if (command.words.empty()) return "kovrin";
  std::string text;
  for (size_t i = 0; i < command.words.size(); ++i) {
    const bool stdin_word = std::find(command.targets_stdin.begin(), command.targets_stdin.end(), i) !=
                            command.targets_stdin.end();
    if (i > 0) text += ' ';
    text += shell_word(stdin_word ? targets : command.words[i]);
  }
  return text;
}

void say_what_is_left(const CampaignPlan& campaign, const char* earlier, bool stopped, size_t targets,
                      size_t complete, size_t final_errors) {
  std::string notes;
  const std::string command = resume_command(campaign.command, earlier, &notes);
  std::fprintf(stderr,
               "kovrin: campaign %s: %zu of %zu destination%s complete (%zu with a final error), %zu left for "
               "--resume; resume with: %s%s%s%s\n",
               stopped ? "stopped by a signal" : "ended", complete, targets, targets == 1 ? "" : "s", final_errors,
               targets - complete, command.c_str(), notes.empty() ? "" : " (", notes.c_str(), notes.empty() ? "" : ")");
}

}  // namespace kovrin
