/*
 * Implements the parts of kovrin-queue that need no server. These are: parsing and checking its
 * command line, screening the kovrin option words a campaign carries, reading a targets file,
 * building work items' subjects, ids and JSON bodies, and merging result messages into one line
 * per vantage point and destination. parse_queue_args fills QueueArgs and, for submit, calls
 * check_survey_options. parse_targets and work_items turn a file plus arguments into QueuedItem
 * messages. add_result takes each stored result in turn into one CollectedLines, which
 * collected_text then writes out in the order each agent's destinations first appeared.
 */
#include "agent/queue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/json.h"
#include "common/json_read.h"
#include "prober/survey/campaign_targets.h"

namespace kovrin::agent {

namespace {

const char kUsage[] =
    "usage: kovrin-queue [CONNECTION] setup [--agents A,B,...] [--replicas N] [--keep-days D]\n"
    "       kovrin-queue [CONNECTION] submit --campaign C --targets FILE (--agents A,B,... | --all-agents | --pool)\n"
    "                                        -- KOVRIN-OPTION...\n"
    "       kovrin-queue [CONNECTION] progress [--campaign C]\n"
    "       kovrin-queue [CONNECTION] collect --campaign C [-o FILE]\n"
    "       kovrin-queue -h | --version\n"
    "\n"
    "CONNECTION:\n"
    "  -s URL                  a server, nats://HOST:PORT or tls://HOST:PORT (repeatable;\n"
    "                          default nats://127.0.0.1:4222)\n"
    "  --tls-ca FILE           the CA the server's certificate must chain to (TLS)\n"
    "  --user NAME --password-file FILE | --token-file FILE | --nkey PUB --nkey-seed-file FILE\n"
    "\n"
    "setup     creates or updates the streams KOVRIN_WORK (work queue) and KOVRIN_RESULTS\n"
    "          (results kept 30 days or --keep-days D, a result's repeat within 24 hours\n"
    "          stored once), the consumer \"pool\" and a consumer agent-NAME for each agent\n"
    "          named; running it again changes nothing.  --replicas: the servers each\n"
    "          stream is stored on.\n"
    "submit    queues one work item per agent and destination of FILE (--all-agents: every\n"
    "          agent set up; --pool: one per destination for the pool's agents), each with\n"
    "          the kovrin options after --\n"
    "          (--trains N and the survey's options; the agent owns --jobs, --icmp-budget,\n"
    "          --targets and --resume).  An item submitted again within 24 hours is\n"
    "          dropped by the server: a campaign is queued once however often it is sent.\n"
    "progress  per agent: the campaign's items in the work stream (WAITING, handed out\n"
    "          or not), the items it holds unacknowledged (OUT, of every campaign) and\n"
    "          how many of those were handed out before (REDELIVERED), and the results\n"
    "          stored (DONE).\n"
    "collect   writes the campaign's results as stored at the start, one line per vantage\n"
    "          point and destination in kovrin-merge's form (\"vantage\" first; the last\n"
    "          complete line, else the last one) to FILE (replaced whole) or standard output.\n"
    "\n"
    "Exit status: 0 done, 1 the server or a file failed, 2 wrong command line.\n";

// Splits on commas, and every piece must be a valid name, so an empty piece ("a,,b" or a trailing
// comma) fails with the whole list quoted. Duplicates are dropped, keeping the first order:
// "a,b,a" gives a, b. names is appended to, so repeated --agents options accumulate.
bool split_names(const std::string& list, const char* option, std::vector<std::string>* names, std::string* error) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!valid_name(name)) {
      *error = std::string(option) + " " + list + ": '" + name + "' is no name (1 to " +
               std::to_string(kMaxNameLength) + " of A-Z a-z 0-9 _ -, not \"pool\")";
      return false;
    }
    if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// kovrin's options as its getopt_long reads them: short letters, and long
// names with whether they take a value.
const char kShortWithValue[] = "eilsy";
// Letters that take no value; a letter in neither list is refused.
const char kShortAlone[] = "coptxdvhf46";
struct LongOption {
  const char* name;
  bool value;
};
// The table against which abbreviations are resolved: a prefix shared by two of these names is
// ambiguous and refused.
constexpr LongOption kLongOptions[] = {
    {"help", false},      {"stable-flow", false}, {"version", false},       {"json", false},
    {"trains", true},     {"pause", true},        {"min-rate", true},       {"min-conf", true},
    {"csv", false},       {"progress", false},    {"targets", true},        {"resume", true},
    {"link-overhead", true}, {"wait", true},      {"jobs", true},           {"icmp-budget", true},
    {"ask-all", false},   {"ask-less", true},     {"ipv4", false},          {"ipv6", false},
};

// The long option a word's name stands for: itself, or the one option it
// is the beginning of; nullptr when none or several.
const LongOption* long_option(std::string_view name) {
  // An exact name returns at once; otherwise the name must prefix exactly one entry. Example:
  // "targ" prefixes only "targets" and resolves to it, while "i" prefixes icmp-budget, ipv4 and
  // ipv6 and gives nullptr. An empty name prefixes every entry and also gives nullptr.
  const LongOption* found = nullptr;
  for (const LongOption& o : kLongOptions) {
    if (name == o.name) return &o;
    if (std::string_view(o.name).substr(0, name.size()) == name) {
      if (found != nullptr) return nullptr;
      found = &o;
    }
  }
  return found;
}

bool whole_positive(std::string_view text) {
  // At most nine digits, so atoi cannot overflow an int; a sign, spaces and zero are refused,
  // while "007" passes as 7.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::atoi(std::string(text).c_str()) > 0;
}

const char* command_name(QueueCommand c) {
  switch (c) {
    case QueueCommand::kSetup: return "setup";
    case QueueCommand::kSubmit: return "submit";
    case QueueCommand::kProgress: return "progress";
    case QueueCommand::kCollect: return "collect";
  }
  // Reached only for a value outside the enum's four.
  return "";
}

// JSON's white space, the only characters a line may have before its '{'.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A member of an object as a reader that keeps the last of equal names
// takes it (kovrin-merge reads lines so).
const common::JsonValue* last_member(const common::JsonValue& object, std::string_view key) {
  // Keeps overwriting, so for {"a":1,"a":2} the result is the member holding 2.
  const common::JsonValue* found = nullptr;
  for (const common::JsonMember& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

const char* queue_usage() { return kUsage; }

// Words are read in turn. Connection options may appear anywhere before "--". The first other word
// must be a command, and the words after it are checked against that command. Every word after
// "--" goes to options unread. After the loop come the credential rules, the defaults, and what
// each command requires. The first error returns kUsage with *error set.
QueueParse parse_queue_args(int argc, char** argv, QueueArgs* args, std::string* error) {
  bool have_command = false;
  bool saw_dashes = false;
  std::string tls_ca;
  // An option's value: after "=" in the same word, else the next word.
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (saw_dashes) {
      args->options.push_back(word);
      continue;
    }
    std::string value;
    bool inline_value = false;
    // Only words beginning "--" are split at '='. For example, "--campaign=c1" gives word
    // "--campaign" with value "c1", while "-s=x" stays whole and is refused as unknown.
    if (word.size() > 2 && word[0] == '-' && word[1] == '-') {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) {
        value = word.substr(eq + 1);
        word.erase(eq);
        inline_value = true;
      }
    }
    // Uses the inline value when there was one, else consumes the next word; a missing next word
    // is an error.
    const auto take = [&](std::string* out) {
      if (inline_value) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) {
        *error = word + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    // For flags: "--pool=yes" is refused rather than silently read as --pool.
    const auto alone = [&]() {
      if (inline_value) *error = word + " takes no value";
      return !inline_value;
    };
    std::string text;
    // Tested before any other meaning, so -h or --version anywhere before "--" wins over anything
    // after it.
    if (word == "-h" || word == "--help") return QueueParse::kHelp;
    if (word == "--version") return QueueParse::kVersion;
    if (word == "--") {
      // "--" is accepted only after the submit command; elsewhere it is a usage error.
      if (!have_command || args->command != QueueCommand::kSubmit) {
        *error = "-- goes before the kovrin options of submit";
        return QueueParse::kUsage;
      }
      saw_dashes = true;
    } else if (word == "-s") {
      if (!take(&text)) return QueueParse::kUsage;
      args->access.servers.push_back(text);
    } else if (word == "--tls-ca") {
      if (!take(&tls_ca)) return QueueParse::kUsage;
      if (tls_ca.empty()) {
        *error = "--tls-ca needs a file";
        return QueueParse::kUsage;
      }
    } else if (word == "--user") {
      if (!take(&args->access.user)) return QueueParse::kUsage;
    } else if (word == "--password-file") {
      if (!take(&args->password_file)) return QueueParse::kUsage;
    } else if (word == "--token-file") {
      if (!take(&args->token_file)) return QueueParse::kUsage;
    } else if (word == "--nkey") {
      if (!take(&args->access.nkey)) return QueueParse::kUsage;
    } else if (word == "--nkey-seed-file") {
      if (!take(&args->access.nkey_seed_file)) return QueueParse::kUsage;
    } else if (!have_command) {
      if (word == "setup") {
        args->command = QueueCommand::kSetup;
      } else if (word == "submit") {
        args->command = QueueCommand::kSubmit;
      } else if (word == "progress") {
        args->command = QueueCommand::kProgress;
      } else if (word == "collect") {
        args->command = QueueCommand::kCollect;
      } else {
        *error = word[0] == '-' ? "unknown option " + word : "unknown command " + word;
        return QueueParse::kUsage;
      }
      have_command = true;
    } else {
      const QueueCommand c = args->command;
      // Each option is tied to its commands; one used with another command falls through to
      // "unknown option ... of COMMAND".
      if (word == "--agents" && (c == QueueCommand::kSetup || c == QueueCommand::kSubmit)) {
        if (!take(&text) || !split_names(text, "--agents", &args->agents, error)) return QueueParse::kUsage;
      } else if (word == "--replicas" && c == QueueCommand::kSetup) {
        if (!take(&text)) return QueueParse::kUsage;
        // whole_positive runs first, which keeps the following atoi within int range.
        if (!whole_positive(text) || std::atoi(text.c_str()) > kMaxReplicas) {
          *error = "--replicas " + text + ": must be a whole number from 1 to " + std::to_string(kMaxReplicas);
          return QueueParse::kUsage;
        }
        args->replicas = std::atoi(text.c_str());
      } else if (word == "--keep-days" && c == QueueCommand::kSetup) {
        if (!take(&text)) return QueueParse::kUsage;
        if (!whole_positive(text) || std::atoi(text.c_str()) > kMaxKeepDays) {
          *error = "--keep-days " + text + ": must be a whole number from 1 to " + std::to_string(kMaxKeepDays);
          return QueueParse::kUsage;
        }
        args->keep_days = std::atoi(text.c_str());
      } else if (word == "--campaign" && c != QueueCommand::kSetup) {
        if (!take(&args->campaign)) return QueueParse::kUsage;
        if (!valid_name(args->campaign)) {
          *error = "--campaign " + args->campaign + ": is no name (1 to " + std::to_string(kMaxNameLength) +
                   " of A-Z a-z 0-9 _ -, not \"pool\")";
          return QueueParse::kUsage;
        }
      } else if (word == "--targets" && c == QueueCommand::kSubmit) {
        if (!take(&args->targets_file)) return QueueParse::kUsage;
      } else if (word == "--pool" && c == QueueCommand::kSubmit) {
        if (!alone()) return QueueParse::kUsage;
        args->pool = true;
      } else if (word == "--all-agents" && c == QueueCommand::kSubmit) {
        if (!alone()) return QueueParse::kUsage;
        args->all_agents = true;
      } else if ((word == "-o" || word == "--output") && c == QueueCommand::kCollect) {
        if (!take(&args->output)) return QueueParse::kUsage;
        if (args->output.empty()) {
          *error = "-o needs a file";
          return QueueParse::kUsage;
        }
      } else {
        *error = word[0] == '-' ? "unknown option " + word + " of " + command_name(c)
                                : "unexpected operand " + word;
        return QueueParse::kUsage;
      }
    }
  }
  if (!have_command) {
    *error = "no command (setup, submit, progress or collect)";
    return QueueParse::kUsage;
  }

  // The credentials: one kind at most, each whole.
  NatsAccess& a = args->access;
  // Each kind counts once if any part of it is given. A lone --user still counts as a kind, and
  // the pairing checks below then refuse it.
  const int kinds = (!a.user.empty() || !args->password_file.empty()) + !args->token_file.empty() +
                    (!a.nkey.empty() || !a.nkey_seed_file.empty());
  if (kinds > 1) {
    *error = "one kind of credentials: --user and --password-file, --token-file, or --nkey and --nkey-seed-file";
    return QueueParse::kUsage;
  }
  if (a.user.empty() != args->password_file.empty()) {
    *error = "--user and --password-file go together";
    return QueueParse::kUsage;
  }
  if (a.nkey.empty() != a.nkey_seed_file.empty()) {
    *error = "--nkey and --nkey-seed-file go together";
    return QueueParse::kUsage;
  }
  a.ca_file = tls_ca;
  if (a.servers.empty()) a.servers.emplace_back(kDefaultServer);
  a.name = kQueueProgram;

  switch (args->command) {
    case QueueCommand::kSetup:
    case QueueCommand::kProgress: break;
    case QueueCommand::kSubmit:
      if (args->campaign.empty() || args->targets_file.empty()) {
        *error = "submit needs --campaign and --targets";
        return QueueParse::kUsage;
      }
      // Exactly one way of choosing the agents: none, or two together, is refused.
      if ((args->pool ? 1 : 0) + (args->all_agents ? 1 : 0) + (args->agents.empty() ? 0 : 1) != 1) {
        *error = "submit needs one of --agents, --all-agents and --pool";
        return QueueParse::kUsage;
      }
      if (!saw_dashes) {
        *error = "submit needs the kovrin options after -- (--trains N at least)";
        return QueueParse::kUsage;
      }
      // The option words are screened at parse time, so a bad campaign ends with a usage error.
      if (!check_survey_options(args->options, error)) return QueueParse::kUsage;
      break;
    case QueueCommand::kCollect:
      if (args->campaign.empty()) {
        *error = "collect needs --campaign";
        return QueueParse::kUsage;
      }
      break;
  }
  return QueueParse::kRun;
}

// Reads the words as kovrin's getopt_long would: a long option by its full name or a unique
// prefix, and short letters bundled. It refuses options the agent owns, help and version, unknown
// options and any operand. A long option that takes a value gets it from "=value" or the next
// word. --trains must be present with a whole number above 0, and the last --trains given is the
// one checked.
bool check_survey_options(const std::vector<std::string>& words, std::string* error) {
  bool trains = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const auto refuse = [&](const std::string& why) {
      *error = "kovrin option " + word + ": " + why;
      return false;
    };
    // getopt stops at "--", so whatever followed would be operands.
    if (word == "--") return refuse("no operand goes with the options: the destinations come from --targets");
    // A lone "-" or a word without a dash is an operand.
    if (word.size() < 2 || word[0] != '-') {
      return refuse("not an option: the destinations come from --targets");
    }
    if (word[1] == '-') {
      const size_t eq = word.find('=');
      const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOption* o = long_option(name);
      if (o == nullptr) return refuse("not an option of kovrin (or an ambiguous abbreviation)");
      const std::string full = o->name;
      // Refused by the resolved full name, so abbreviations such as --targ=f are caught as well.
      if (full == "targets" || full == "resume") return refuse("the agent gives each survey its destination");
      if (full == "jobs" || full == "icmp-budget") {
        return refuse("the agent's own setting (jobs, icmp_budget in its configuration)");
      }
      if (full == "help" || full == "version") return refuse("would run no survey");
      std::string value;
      if (o->value) {
        if (eq != std::string::npos) {
          value = word.substr(eq + 1);
        } else if (i + 1 < words.size()) {
          value = words[++i];
        } else {
          return refuse("needs a value");
        }
      } else if (eq != std::string::npos) {
        return refuse("takes no value");
      }
      if (full == "trains") {
        if (!whole_positive(value)) {
          *error = "kovrin option --trains " + value + ": must be a whole number above 0";
          return false;
        }
        trains = true;
      }
      continue;
    }
    // Bundled letters; one that takes a value takes the rest of the word or
    // the next word.
    for (size_t k = 1; k < word.size(); ++k) {
      const char letter = word[k];
      if (letter == 'h') return refuse("would run no survey");
      if (std::strchr(kShortWithValue, letter) != nullptr) {
        if (k + 1 == word.size()) {
          if (i + 1 == words.size()) return refuse("needs a value");
          ++i;
        }
        break;
      }
      if (std::strchr(kShortAlone, letter) == nullptr) {
        return refuse(std::string("-") + letter + " is not an option of kovrin");
      }
    }
  }
  if (!trains) {
    *error = "the kovrin options need --trains N: the agents run surveys";
    return false;
  }
  return true;
}

// One destination per line. '#' starts a comment, and spaces, tabs and CRs at either end are
// trimmed. Blank lines are skipped. A repeat is counted in *repeated and dropped, the first
// occurrence keeping its place. Lines are numbered from 1 for the messages. seen holds views into
// text, so text must outlive the call.
bool parse_targets(std::string_view text, std::vector<std::string>* targets, size_t* repeated, std::string* error) {
  std::set<std::string_view> seen;
  *repeated = 0;
  uint64_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read, and a trailing newline adds no empty line,
    // since the loop ends once text is empty.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Checked for every line, blank or not, so even a file of comments is bounded.
    if (number > kMaxTargetLines) {
      *error = std::to_string(number) + ": more than " + std::to_string(kMaxTargetLines) + " lines";
      return false;
    }
    // Measured before the comment is cut, so an over-long line is refused even when most of it is
    // comment.
    const bool too_long = line.size() > kMaxTargetLineBytes;
    line = line.substr(0, line.find('#'));
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    const bool blank = first == std::string_view::npos;
    if (too_long || (!blank && last - first + 1 > kMaxTargetLength)) {
      *error = std::to_string(number) + ": a destination of more than " + std::to_string(kMaxTargetLength) +
               " characters";
      return false;
    }
    if (blank) continue;
    const std::string_view target = line.substr(first, last - first + 1);
    // Compared after trimming and cutting the comment, so "a" and "a  # x" are the same
    // destination.
    if (!seen.insert(target).second) {
      ++*repeated;
      continue;
    }
    // Checked before adding, so exactly kMaxTargets distinct destinations are allowed.
    if (targets->size() == kMaxTargets) {
      *error = std::to_string(number) + ": more than " + std::to_string(kMaxTargets) + " destinations";
      return false;
    }
    targets->emplace_back(target);
  }
  return true;
}

std::string work_item_json(std::string_view id, std::string_view campaign, std::string_view target,
                           const std::vector<std::string>& options) {
  char* buffer = nullptr;
  size_t size = 0;
  // JsonWriter writes to a FILE, so a memory stream collects its output; with no way to report
  // failure, an unopenable stream aborts.
  FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) std::abort();
  common::JsonWriter w;
  common::json_start(w, out, true);
  common::json_begin_object(w);
  common::json_key(w, "id");
  common::json_bytes(w, id.data(), id.size());
  common::json_key(w, "campaign");
  common::json_bytes(w, campaign.data(), campaign.size());
  common::json_key(w, "target");
  common::json_bytes(w, target.data(), target.size());
  common::json_key(w, "options");
  common::json_begin_array(w);
  for (const std::string& o : options) common::json_bytes(w, o.data(), o.size());
  common::json_end_array(w);
  common::json_end_object(w);
  common::json_finish(w);
  // The stream is closed before buffer and size are read, since open_memstream sets them when the
  // stream is flushed or closed.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// With pool set, one scope "pool" on the pool subject; otherwise each agent gets its own subject.
// Items are grouped by scope, with targets in file order. Example: campaign c1, agents vp1 and
// vp2, and three targets give six items with ids such as c1/vp1/TARGET. Submitting the same
// campaign again produces the same ids.
std::vector<QueuedItem> work_items(std::string_view campaign, const std::vector<std::string>& agents, bool pool,
                                 const std::vector<std::string>& targets,
                                 const std::vector<std::string>& options) {
  std::vector<QueuedItem> items;
  const std::vector<std::string> scopes = pool ? std::vector<std::string>{kPoolConsumer} : agents;
  items.reserve(scopes.size() * targets.size());
  for (const std::string& scope : scopes) {
    const std::string subject = pool ? pool_subject(campaign) : work_subject(scope, campaign);
    for (const std::string& target : targets) {
      QueuedItem item;
      item.subject = subject;
      item.id = item_id(campaign, scope, target);
      item.body = work_item_json(item.id, campaign, target, options);
      items.push_back(std::move(item));
    }
  }
  return items;
}

// Example: "kovrin.results.vp1.c1" gives "vp1". The result is "" for a wrong prefix, an empty
// agent token, a missing or empty campaign token, or more than two tokens after the prefix.
std::string result_vantage(std::string_view subject) {
  constexpr std::string_view prefix = "kovrin.results.";
  if (subject.substr(0, prefix.size()) != prefix) return "";
  subject.remove_prefix(prefix.size());
  const size_t dot = subject.find('.');
  if (dot == std::string_view::npos || dot == 0 || subject.find('.', dot + 1) != std::string_view::npos ||
      dot + 1 == subject.size()) {
    return "";
  }
  return std::string(subject.substr(0, dot));
}

// Strict UTF-8. Lead bytes must be C2–DF, E0–EF or F0–F4, so C0, C1, bytes from F5 up and stray
// continuation bytes fail. Each following byte must be 10xxxxxx. Overlong three- and four-byte
// forms, surrogates D800–DFFF and values above 10FFFF are refused. Example: ED A0 80 decodes to
// D800 and fails.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // The two-byte overlong forms are already excluded by the lead byte's lower bound C2.
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Expects the line's first non-space character to be '{', since add_result admits objects only.
// Example: {"a":1} with vp1 gives {"vantage":"vp1","a":1}, and {} gives {"vantage":"vp1"}. The
// vantage needs no escaping because valid_name admits only letters, digits, _ and -.
std::string line_with_vantage(std::string_view line, std::string_view vantage) {
  size_t brace = 0;
  while (brace < line.size() && json_space(line[brace])) ++brace;
  const std::string_view body = line.substr(brace + 1);
  size_t first = 0;
  while (first < body.size() && json_space(body[first])) ++first;
  // An object without members gets no comma after "vantage".
  const bool empty = body.substr(first) == "}";
  std::string out = "{\"vantage\":\"";
  out.append(vantage);
  out += empty ? "\"" : "\",";
  out.append(body);
  return out;
}

// Counts every call in read and each delivery above 1 in redelivered. A line that fails a check is
// counted unreadable and returns false with the reason in *why. An accepted line is kept per
// (vantage, target) pair. A complete line always replaces the kept one. An incomplete line
// replaces only an incomplete one, so among equals the later wins.
bool add_result(CollectedLines& c, std::string_view vantage, std::string_view payload, uint64_t delivery,
                std::string* why) {
  ++c.read;
  if (delivery > 1) ++c.redelivered;
  const auto pass_over = [&](std::string text) {
    ++c.unreadable;
    *why = std::move(text);
    return false;
  };
  if (!valid_name(vantage)) return pass_over("its agent '" + std::string(vantage) + "' is no name");
  // The agent publishes the line without its newline; one left on, and a
  // carriage return before it, are dropped as a file's reader drops them.
  if (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
  if (!payload.empty() && payload.back() == '\r') payload.remove_suffix(1);
  if (payload.find('\n') != std::string_view::npos) return pass_over("more than one line");
  if (!valid_utf8(payload)) return pass_over("not UTF-8");
  common::JsonValue value;
  std::string error;
  common::JsonReadLimits limits;
  // Up to 2^24 = 16,777,216 values in one line.
  limits.max_values = int64_t{1} << 24;
  limits.kept_depth = 1;  // the line's own members are all it needs
  // Checked before parsing, so a blank payload gets its own message instead of a parser error.
  if (payload.find_first_not_of(" \t\r") == std::string_view::npos) return pass_over("an empty line");
  if (!common::json_parse(payload, value, error, limits)) return pass_over("not a whole JSON line (" + error + ")");
  if (value.type != common::JsonValue::Type::kObject) return pass_over("not a JSON object");
  const common::JsonValue* schema = last_member(value, "schema");
  if (schema == nullptr || schema->type != common::JsonValue::Type::kString || schema->text != "kovrin-campaign") {
    return pass_over("not a campaign line");
  }
  const common::JsonValue* target = last_member(value, "target");
  if (target == nullptr || target->type != common::JsonValue::Type::kString) {
    return pass_over("a campaign line without its target");
  }
  // The subject names the vantage point, as the server's permissions vouch
  // for it; a line that names one of its own is not what an agent writes.
  if (last_member(value, "vantage") != nullptr) return pass_over("a line with a vantage member of its own");
  const common::JsonValue* done = last_member(value, "complete");
  const bool complete = done != nullptr && done->type == common::JsonValue::Type::kBool && done->boolean;

  const std::string name(vantage);
  std::pair<std::string, std::string> key(name, target->text);
  auto found = c.kept.find(key);
  // Recorded only on a pair's first sighting, so collected_text writes each pair once, in
  // first-seen order per vantage.
  if (found == c.kept.end()) c.order[name].push_back(target->text);
  if (!complete) {
    ++c.incomplete;
    // Example: a complete line and then an incomplete one keeps the complete one; in the other
    // order, the complete one replaces it. The incomplete line still counts as accepted.
    if (found != c.kept.end() && found->second.complete) return true;
  }
  // operator[] creates the entry on the pair's first sighting.
  CollectedLines::Kept& kept = c.kept[key];
  kept.line = line_with_vantage(payload, vantage);
  kept.complete = complete;
  return true;
}

std::string collected_text(const CollectedLines& c) {
  std::string text;
  for (const auto& [vantage, targets] : c.order) {
    for (const std::string& target : targets) {
      // at() always finds the pair: every order entry is added in the same call that stores its
      // kept line, and no early return comes between them.
      text += c.kept.at({vantage, target}).line;
      text += '\n';
    }
  }
  return text;
}

}  // namespace kovrin::agent
