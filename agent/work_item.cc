#include "agent/work_item.h"

#include "agent/nats_link.h"
#include "common/json_read.h"
#include "prober/cli/settings.h"
#include "prober/survey/campaign_targets.h"

namespace kovrin::agent {

namespace {

bool string_member(const common::JsonValue& v, const char* key, std::string* out, std::string* error) {
  const common::JsonValue* m = v.member(key);
  if (m == nullptr || m->type != common::JsonValue::Type::kString) {
    *error = std::string(key) + ": missing, or not a string";
    return false;
  }
  *out = m->text;
  return true;
}

// The words that the agent's configuration or kovrin's own command line
// own, and those that name a file or a terminal of the agent's host (the
// networks of the hops are looked up where the lines are merged); an item
// may not give them (abbreviations included, as getopt takes them).
bool agents_own(const std::string& word) {
  static const char* const kLong[] = {"--targets", "--resume", "--jobs", "--icmp-budget", "--help", "--version",
                                      "--csv", "--progress", "--json", "--as-table", "--live"};
  if (word.size() > 2 && word.rfind("--", 0) == 0) {
    const std::string name = word.substr(0, word.find('='));
    for (const char* own : kLong) {
      if (std::string(own).rfind(name, 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool parse_work_item(std::string_view body, WorkItem* item, std::string* error) {
  if (body.size() > kMaxItemBytes) {
    *error = "larger than " + std::to_string(kMaxItemBytes) + " bytes";
    return false;
  }
  common::JsonValue v;
  std::string why;
  if (!common::json_parse(body, v, why)) {
    *error = "not JSON: " + why;
    return false;
  }
  if (v.type != common::JsonValue::Type::kObject) {
    *error = "not a JSON object";
    return false;
  }
  for (const common::JsonMember& m : v.members) {
    if (m.key != "id" && m.key != "campaign" && m.key != "target" && m.key != "options") {
      *error = "unknown member " + m.key;
      return false;
    }
  }
  WorkItem w;
  if (!string_member(v, "id", &w.id, error) || !string_member(v, "campaign", &w.campaign, error) ||
      !string_member(v, "target", &w.target, error)) {
    return false;
  }
  if (!valid_name(w.campaign)) {
    *error = "campaign: " + w.campaign + ": not a name";
    return false;
  }
  if (w.target.empty() || w.target.size() > kMaxTargetLength || w.target.find('\n') != std::string::npos) {
    *error = "target: empty, too long or more than one line";
    return false;
  }
  // The id is the item's message id and its result's: one that is not
  // made of the campaign and the target could pass a result off as
  // another item's.
  const std::string prefix = w.campaign + "/";
  const std::string suffix = "/" + w.target;
  if (w.id.size() <= prefix.size() + suffix.size() || w.id.rfind(prefix, 0) != 0 ||
      w.id.compare(w.id.size() - suffix.size(), suffix.size(), suffix) != 0) {
    *error = "id: " + w.id + ": not CAMPAIGN/SCOPE/TARGET of this item";
    return false;
  }
  const common::JsonValue* options = v.member("options");
  if (options == nullptr || options->type != common::JsonValue::Type::kArray) {
    *error = "options: missing, or not an array";
    return false;
  }
  if (options->items.size() > kMaxOptionWords) {
    *error = "options: more than " + std::to_string(kMaxOptionWords) + " words";
    return false;
  }
  for (const common::JsonValue& word : options->items) {
    if (word.type != common::JsonValue::Type::kString || word.text.find('\0') != std::string::npos) {
      *error = "options: every word must be a string";
      return false;
    }
    w.options.push_back(word.text);
  }
  *item = std::move(w);
  return true;
}

bool item_plans(const WorkItem& item, const IcmpBudget& budget, ItemPlans* plans, std::string* error) {
  for (const std::string& word : item.options) {
    if (word == "--") break;
    if (agents_own(word)) {
      *error = "options: " + word + ": the agent's own, or a command line's alone";
      return false;
    }
  }
  // As kovrin's command line, with the one operand a survey has: a word of
  // the options that is no option makes a second one, and is refused.
  std::vector<std::string> words = {"kovrin-agent"};
  words.insert(words.end(), item.options.begin(), item.options.end());
  words.push_back("--");
  words.push_back("target");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Settings s;
  const char* operand = nullptr;
  const ParseResult parsed = parse_command_line(static_cast<int>(words.size()), argv.data(), s, &operand);
  if (parsed != ParseResult::kRun) {
    *error = "options: not options of a survey (kovrin would refuse them)";
    return false;
  }
  if (s.trains < 1) {
    *error = "options: no --trains N: the agent runs surveys";
    return false;
  }
  if (!s.self_ip.none() || s.planetlab_raw || s.debug_mode || s.dump_send_times || s.verbose_mode) {
    *error = "options: -i, -p, -d, -t and -v are the agent's or a command line's alone";
    return false;
  }
  plans->values = s;
  plans->run = run_plan(s);
  plans->survey = survey_plan(s);
  plans->survey.budget = budget;
  return true;
}

}  // namespace kovrin::agent
