/*
 * Reads the command line into Settings with getopt_long and checks each value against its range as
 * it is read. After the loop it checks the option combinations and the train bounds. Refusals go
 * to standard error as "kovrin: OPTION VALUE: ALLOWED" through refuse and refuse_long, and
 * parse_command_line then returns kBadValue, kUsage, kHelp, kLongHelp or kVersion instead of kRun.
 * While reading, it marks the role of each argv word, and command_words rebuilds from these the
 * command that resumes a campaign. print_usage and print_long_options write the two help texts.
 */
#include "prober/cli/settings.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prober/base/base.h"
#include "prober/platform/net.h"

namespace kovrin {

namespace {

// getopt_long's values for the long options that have no letter.
constexpr int kVersionOption = 256;
// The values run on from 256, above any character, so none can be mistaken for an option letter
// that getopt_long returns.
constexpr int kJsonOption = 257;
constexpr int kTrainsOption = 258;
constexpr int kPauseOption = 259;
constexpr int kMinRateOption = 260;
constexpr int kMinConfOption = 261;
constexpr int kCsvOption = 262;
constexpr int kProgressOption = 263;
constexpr int kTargetsOption = 264;
constexpr int kResumeOption = 265;
constexpr int kLinkOverheadOption = 266;
constexpr int kHelpOption = 267;
constexpr int kWaitOption = 268;
constexpr int kJobsOption = 269;
constexpr int kIcmpBudgetOption = 270;
constexpr int kAskAllOption = 271;
constexpr int kAskLessOption = 272;
constexpr int kLiveOption = 273;
constexpr int kNoLiveOption = 274;
constexpr int kLossOption = 275;
constexpr int kAsTableOption = 276;

// Only kIpv6 gives "IPv6"; kNone reads "IPv4" like kIpv4.
const char* family_name(AddressFamily family) {
  return family == AddressFamily::kIpv6 ? "IPv6" : "IPv4";
}

// The family of an address as an operand writes it (what resolve_destination
// reads without a lookup); kNone for a host name.
AddressFamily literal_family(const char* text) {
  in_addr dotted;
  in6_addr ipv6;
  // inet_aton is tried first, as resolve_destination does, so a short form such as "10.2" counts
  // as IPv4 here too.
  if (inet_aton(text, &dotted) != 0) return AddressFamily::kIpv4;
  // Text that neither call reads, a host name included, gives kNone.
  if (inet_pton(AF_INET6, text, &ipv6) == 1) return AddressFamily::kIpv6;
  return AddressFamily::kNone;
}

// Reads text as a whole decimal number that fits 32 bits.
bool parse_decimal(const char* text, int32_t* value) {
  const char* p = text;
  // The sign is skipped only for this check, which needs a digit next. It refuses the leading
  // spaces strtol would accept, and an empty or sign-only text that would otherwise read as 0.
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  // errno is cleared so that an ERANGE seen afterwards comes from this strtol call.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // This refuses trailing characters, overflow of long, and values outside int32_t; the last test
  // matters where long is 64 bits.
  if (*end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// "kovrin: OPTION VALUE: ALLOWED" on standard error.
__attribute__((format(printf, 3, 0)))
ParseResult vrefuse(const char* option, const char* value, const char* allowed, va_list args) {
  // vsnprintf cuts a longer expanded text at 159 characters.
  char text[160];
  std::vsnprintf(text, sizeof text, allowed, args);
  // vrefuse always returns kBadValue, so callers return its result directly.
  std::fprintf(stderr, "kovrin: %s %s: %s\n", option, value, text);
  return ParseResult::kBadValue;
}

__attribute__((format(printf, 3, 4)))
ParseResult refuse(char option, const char* value, const char* allowed, ...) {
  // A three-byte array builds "-X" from the option letter.
  const char name[] = {'-', option, '\0'};
  va_list args;
  va_start(args, allowed);
  // The argument list is passed on whole; va_end follows only after vrefuse is done with it.
  const ParseResult result = vrefuse(name, value, allowed, args);
  va_end(args);
  return result;
}

// The same for a long option: "kovrin: --NAME VALUE: ...".
__attribute__((format(printf, 3, 4)))
ParseResult refuse_long(const char* name, const char* value, const char* allowed, ...) {
  // The name gets its two dashes here, so callers pass it bare: "jobs" gives "--jobs".
  const std::string option = std::string("--") + name;
  va_list args;
  va_start(args, allowed);
  const ParseResult result = vrefuse(option.c_str(), value, allowed, args);
  va_end(args);
  return result;
}

// Reads text as a finite decimal number from low to high.
bool parse_real(const char* text, double low, double high, double* value) {
  // Empty text and text over 32 characters are refused before strtod sees them.
  if (*text == '\0' || std::strlen(text) > 32) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // The range test is negated, so NaN is refused too, since every comparison with it is false.
  if (*end != '\0' || errno == ERANGE || !(v >= low && v <= high)) return false;
  // Only digits, '.', '+' and '-' pass. This keeps out what strtod would otherwise accept: leading
  // spaces, exponents, hexadecimal, "inf" and "nan".
  for (const char* p = text; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == '+' || *p == '-')) return false;
  }
  *value = v;
  return true;
}

// --icmp-budget: "off", or RATE[/BURST] (BURST 6 when not given).
bool parse_budget(const char* text, Settings* s) {
  // "off" sets only budget_off; the rate and burst keep whatever they held.
  if (std::strcmp(text, "off") == 0) {
    s->budget_off = true;
    return true;
  }
  const char* slash = std::strchr(text, '/');
  // The rate is the text before the first slash, or the whole text when there is none: "2/10"
  // gives the rate "2" and the burst "10".
  const std::string rate(text, slash != nullptr ? static_cast<size_t>(slash - text) : std::strlen(text));
  double burst = kDefaultBudgetBurst;
  // The rate is parsed straight into s, so s->budget_rate may already be changed when false is
  // returned; the caller then refuses the value.
  if (!parse_real(rate.c_str(), kMinBudgetRate, kMaxBudgetRate, &s->budget_rate) ||
      (slash != nullptr && !parse_real(slash + 1, 2.0, kMaxBudgetBurst, &burst))) {
    return false;
  }
  // budget_off is cleared, so a RATE given after an earlier "off" takes effect.
  s->budget_off = false;
  s->budget_burst = burst;
  return true;
}

// --ask-less: "borrow", "stop" or both with a comma (either order).
bool parse_ask_less(const char* text, Settings* s) {
  // Only the four exact spellings are accepted; spaces, repeats and other words are not.
  const std::string t = text;
  bool borrow = false, stop = false;
  if (t == "borrow") {
    borrow = true;
  } else if (t == "stop") {
    stop = true;
  } else if (t == "borrow,stop" || t == "stop,borrow") {
    borrow = stop = true;
  } else {
    return false;
  }
  // Both flags are written each time, so a later --ask-less replaces an earlier one: "stop" after
  // "borrow" leaves only stop.
  s->ask_borrow = borrow;
  s->ask_stop = stop;
  return true;
}

// The text of a value for a message: as given, or the default's digits.
const char* value_text(const char* text, int32_t value) {
  // The digits live in a static buffer, so each call overwrites the previous text; each refusal
  // below makes one call.
  static char digits[16];
  // The text as typed comes first, so the message shows what was written, such as "+05" rather
  // than 5.
  if (text != nullptr) return text;
  std::snprintf(digits, sizeof digits, "%d", value);
  return digits;
}

// What becomes of a word of the command line in the command that resumes
// a campaign.
enum class Word : char {
  kKept,          // as it is
  kLeftOut,       // --resume and its value
  kTargetsStdin,  // the first of --targets -, which names standard input
};

// roles must hold one entry for each of the argc words; argv[0] is kept with the rest.
CommandWords command_words(int argc, char** argv, const std::vector<Word>& roles) {
  CommandWords c;
  for (int i = 0; i < argc; ++i) {
    switch (roles[static_cast<size_t>(i)]) {
      case Word::kKept: c.words.emplace_back(argv[i]); break;
      case Word::kLeftOut: break;
      // The word that began --targets -, whether written as "--targets=-" or as two words, becomes
      // the two words "--targets" and "-".
      case Word::kTargetsStdin:
        c.words.emplace_back("--targets");
        // The size before "-" is appended is the index "-" will take, which targets_stdin records.
        c.targets_stdin.push_back(c.words.size());
        c.words.emplace_back("-");
        break;
    }
  }
  return c;
}

}  // namespace

ParseResult parse_command_line(int argc, char** argv, Settings& s,
                               const char** operand) {
  // The texts as given, for the messages of the range checks below.
  const char* text_e = nullptr;
  const char* text_l = nullptr;
  const char* text_s = nullptr;
  const char* text_y = nullptr;
  const char* text_i = nullptr;
  bool ipv4_asked = false;  // -4
  bool ipv6_asked = false;  // -6
#ifdef __GLIBC__
  // 0 re-initialises glibc's getopt completely; "+" stops at the first
  // operand as POSIX asks instead of permuting the arguments.
  optind = 0;
  const char* optstring = "+e:i:l:s:y:coptxdvhf46";
#else
  // Off glibc, setting optreset and then optind to 1 restarts the BSD getopt, so the parse can run
  // more than once in one process.
  optreset = 1;
  optind = 1;
  const char* optstring = "e:i:l:s:y:coptxdvhf46";
#endif
  // Long options only add to the letters; "--" still ends the options.
  static const option long_options[] = {
      {"help", no_argument, nullptr, kHelpOption},
      {"stable-flow", no_argument, nullptr, 'f'},
      {"version", no_argument, nullptr, kVersionOption},
      {"json", no_argument, nullptr, kJsonOption},
      {"trains", required_argument, nullptr, kTrainsOption},
      {"pause", required_argument, nullptr, kPauseOption},
      {"min-rate", required_argument, nullptr, kMinRateOption},
      {"min-conf", required_argument, nullptr, kMinConfOption},
      {"csv", no_argument, nullptr, kCsvOption},
      {"progress", no_argument, nullptr, kProgressOption},
      {"targets", required_argument, nullptr, kTargetsOption},
      {"resume", required_argument, nullptr, kResumeOption},
      {"link-overhead", required_argument, nullptr, kLinkOverheadOption},
      {"wait", required_argument, nullptr, kWaitOption},
      {"jobs", required_argument, nullptr, kJobsOption},
      {"icmp-budget", required_argument, nullptr, kIcmpBudgetOption},
      {"ask-all", no_argument, nullptr, kAskAllOption},
      {"ask-less", required_argument, nullptr, kAskLessOption},
      {"live", no_argument, nullptr, kLiveOption},
      {"no-live", no_argument, nullptr, kNoLiveOption},
      {"loss", no_argument, nullptr, kLossOption},
      {"as-table", required_argument, nullptr, kAsTableOption},
      {"ipv4", no_argument, nullptr, '4'},
      {"ipv6", no_argument, nullptr, '6'},
      {nullptr, 0, nullptr, 0},
  };
  // The survey options that only go with --trains, for the check below.
  const char* survey_only = nullptr;
  // This is set when --jobs is given, because the value of s.jobs alone does not show whether the
  // option appeared.
  bool jobs_given = false;
  // The words each option was given in, as getopt_long took them: a long
  // option starts a word of its own and ends with its value's.
  std::vector<Word> roles(argc > 0 ? static_cast<size_t>(argc) : 0, Word::kKept);
  // getopt_long has just moved optind past the option and its value, so the words from first up to
  // optind belong to it. The first gets role, and any later word gets kLeftOut. For "--targets -"
  // as two words, "--targets" becomes kTargetsStdin and "-" becomes kLeftOut.
  const auto mark = [&roles](int first, Word role) {
    for (int i = first; i < optind; ++i) roles[static_cast<size_t>(i)] = i == first ? role : Word::kLeftOut;
  };
  for (;;) {
    // optind is 0 before glibc's first call, yet the first word it reads is argv[1].
    const int first = optind > 0 ? optind : 1;
    const int c = getopt_long(argc, argv, optstring, long_options, nullptr);
    if (c == -1) break;
    // When set, number and text pass the value to the shared decimal check after the switch.
    int32_t* number = nullptr;
    const char** text = nullptr;
    switch (c) {
      case 'e': number = &s.end_pkt_num; text = &text_e; break;
      case 'l': number = &s.udp_pkt_num; text = &text_l; break;
      case 's': number = &s.pkt_size; text = &text_s; break;
      case 'y': number = &s.delay_num; text = &text_y; break;
      case 'i': {
        in_addr addr;
        in6_addr ipv6;
        // IPv4 is tried first; inet_pton takes only four full dotted parts here, unlike the
        // destination operand.
        if (inet_pton(AF_INET, optarg, &addr) == 1) {
          s.self_ip = Address(addr.s_addr);
        } else if (inet_pton(AF_INET6, optarg, &ipv6) == 1) {
          s.self_ip = Address::ipv6(ipv6.s6_addr);
        } else {
          return refuse('i', optarg, "must be an IPv4 or IPv6 address");
        }
        // The text as typed is kept for the family refusals after the loop.
        text_i = optarg;
        break;
      }
      // -4 and -6 both set s.family, and the last one given wins. The flags let the check after
      // the loop refuse both together.
      case '4': ipv4_asked = true; s.family = FamilyChoice::kIpv4; break;
      case '6': ipv6_asked = true; s.family = FamilyChoice::kIpv6; break;
      case 'c': s.use_icmp = 1; break;
      case 'p': s.planetlab_raw = 1; break;
      case 'x': s.dns_lookup = 1; break;
      case 'o': s.online_detect = 1; break;
      case 't': s.dump_send_times = 1; break;
      case 'd': s.debug_mode = 1; break;
      case 'v': s.verbose_mode = 1; break;
      case 'f': s.stable_flow = 1; break;
      // -h, --help and --version return at once, before any later option or the checks after the
      // loop are looked at.
      case 'h': return ParseResult::kHelp;
      case kHelpOption: return ParseResult::kLongHelp;
      case kVersionOption: return ParseResult::kVersion;
      case kJsonOption: s.json_output = 1; break;
      case kTrainsOption:
        // parse_decimal refuses text that is not a number, and the range test then limits the
        // count to 1 .. kMaxTrains.
        if (!parse_decimal(optarg, &s.trains) || s.trains < 1 || s.trains > kMaxTrains) {
          return refuse_long("trains", optarg, "must be a whole number from 1 to %d", kMaxTrains);
        }
        break;
      case kPauseOption:
        if (!parse_real(optarg, 0.0, kMaxPauseSec, &s.pause_sec)) {
          return refuse_long("pause", optarg, "must be seconds from 0 to %.0f", kMaxPauseSec);
        }
        // survey_only keeps the last such option seen, and the refusal names it when --trains is
        // absent.
        survey_only = "--pause";
        break;
      case kMinRateOption:
        if (!parse_real(optarg, 0.0, 1.0, &s.min_rate)) {
          return refuse_long("min-rate", optarg, "must be a share from 0 to 1");
        }
        survey_only = "--min-rate";
        break;
      case kMinConfOption:
        if (!parse_real(optarg, 0.0, 1000.0, &s.min_conf)) {
          return refuse_long("min-conf", optarg, "must be a number from 0 to 1000");
        }
        survey_only = "--min-conf";
        break;
      case kCsvOption: s.csv_output = 1; survey_only = "--csv"; break;
      case kProgressOption: s.progress = 1; survey_only = "--progress"; break;
      case kLiveOption: s.live = true; survey_only = "--live"; break;
      // --no-live sets no survey_only, so it is accepted without --trains.
      case kNoLiveOption: s.live = false; break;
      case kLossOption: s.loss = true; survey_only = "--loss"; break;
      // as_table keeps the pointer into argv rather than a copy of the text.
      case kAsTableOption: s.as_table = optarg; survey_only = "--as-table"; break;
      case kLinkOverheadOption:
        if (!parse_decimal(optarg, &s.link_overhead) || s.link_overhead < 0 ||
            s.link_overhead > kMaxLinkOverhead) {
          return refuse_long("link-overhead", optarg, "must be bytes from 0 to %d", kMaxLinkOverhead);
        }
        break;
      case kWaitOption:
        s.wait_given = true;
        // wait_sec ends at 0 for "auto" and "full". A number must be above 0, so "0" is refused
        // even though parse_real's range takes it.
        s.wait_full = std::strcmp(optarg, "full") == 0;
        s.wait_sec = 0.0;
        if (std::strcmp(optarg, "auto") != 0 && !s.wait_full &&
            (!parse_real(optarg, 0.0, kMaxWaitSec, &s.wait_sec) || !(s.wait_sec > 0.0))) {
          return refuse_long("wait", optarg, "must be auto, full or seconds above 0 up to %.0f", kMaxWaitSec);
        }
        break;
      case kJobsOption:
        // parse_decimal refuses text that is not a number, and the range test then holds jobs to 1
        // .. kMaxJobs.
        if (!parse_decimal(optarg, &s.jobs) || s.jobs < 1 || s.jobs > kMaxJobs) {
          return refuse_long("jobs", optarg, "must be a whole number from 1 to %d", kMaxJobs);
        }
        jobs_given = true;
        break;
      case kIcmpBudgetOption:
        if (!parse_budget(optarg, &s)) {
          return refuse_long("icmp-budget", optarg,
                             "must be off or RATE[/BURST]: messages a second from %g to %.0f, a burst from 2 to %.0f",
                             kMinBudgetRate, kMaxBudgetRate, kMaxBudgetBurst);
        }
        survey_only = "--icmp-budget";
        break;
      case kAskAllOption:
        // --ask-all clears both flags; a later --ask-less sets them again, since the options take
        // effect in order.
        s.ask_borrow = s.ask_stop = false;
        survey_only = "--ask-all";
        break;
      case kAskLessOption:
        if (!parse_ask_less(optarg, &s)) return refuse_long("ask-less", optarg, "must be borrow, stop or borrow,stop");
        survey_only = "--ask-less";
        break;
      case kTargetsOption:
        s.targets_file = optarg;
        survey_only = "--targets";
        // Only the value "-" is marked, so a real file name stays as it was written in the resumed
        // command.
        if (std::strcmp(optarg, "-") == 0) mark(first, Word::kTargetsStdin);
        break;
      case kResumeOption:
        s.resume_file = optarg;
        survey_only = "--resume";
        // --resume and its value are left out of the rebuilt command.
        mark(first, Word::kLeftOut);
        break;
      // getopt_long's '?' for an unknown option or a missing value, like any other code, gives
      // kUsage.
      default: return ParseResult::kUsage;
    }
    // The value of -e, -l, -s or -y must be a decimal number here; check_train_bounds checks its
    // range after the loop.
    if (number != nullptr) {
      if (!parse_decimal(optarg, number)) {
        return refuse(static_cast<char>(c), optarg, "must be a decimal number");
      }
      *text = optarg;
    }
  }
  // A campaign takes its destinations from its file, never an operand.
  if (argc - optind != (s.targets_file != nullptr ? 0 : 1)) return ParseResult::kUsage;
  *operand = s.targets_file != nullptr ? nullptr : argv[optind];
  // This is checked after the loop, so --trains may come after the option that needs it.
  if (survey_only != nullptr && s.trains == 0) {
    std::fprintf(stderr, "kovrin: %s goes with --trains\n", survey_only);
    return ParseResult::kBadValue;
  }
  // The check applies only when both options are set, in any order.
  if (s.csv_output && s.json_output) {
    std::fprintf(stderr, "kovrin: --csv and --json exclude each other\n");
    return ParseResult::kBadValue;
  }
  // A single destination has nothing to run in parallel.
  if (jobs_given && s.targets_file == nullptr) {
    std::fprintf(stderr, "kovrin: --jobs goes with --targets\n");
    return ParseResult::kBadValue;
  }
  // --resume has meaning only with --targets.
  if (s.resume_file != nullptr && s.targets_file == nullptr) {
    std::fprintf(stderr, "kovrin: --resume goes with --targets\n");
    return ParseResult::kBadValue;
  }
  // Both options reading "-" would share one standard input stream.
  if (s.targets_file != nullptr && s.resume_file != nullptr && std::strcmp(s.targets_file, "-") == 0 &&
      std::strcmp(s.resume_file, "-") == 0) {
    std::fprintf(stderr, "kovrin: --targets - and --resume - cannot both read standard input\n");
    return ParseResult::kBadValue;
  }
  // A campaign refuses --csv even though --trains is given.
  if (s.targets_file != nullptr && s.csv_output) {
    std::fprintf(stderr, "kovrin: a campaign writes JSON Lines; --csv is for one destination\n");
    return ParseResult::kBadValue;
  }
  // Because both flags are kept, the order of -4 and -6 does not matter.
  if (ipv4_asked && ipv6_asked) {
    std::fprintf(stderr, "kovrin: -4 and -6 exclude each other\n");
    return ParseResult::kBadValue;
  }
  // The source and the destination are of one family.
  if (!s.self_ip.none()) {
    // The source's family comes from how -i was written.
    const AddressFamily source = s.self_ip.family;
    const AddressFamily asked = ipv6_asked ? AddressFamily::kIpv6 : AddressFamily::kIpv4;
    // With -4 or -6, -i must match that family; asked is IPv4 whenever -6 was not given.
    if (s.family != FamilyChoice::kAny && source != asked) {
      return refuse('i', text_i, "must be an %s address with %s", family_name(asked), ipv6_asked ? "-6" : "-4");
    }
    // A literal destination must share -i's family. A host name (kNone) or a campaign with no
    // operand passes here.
    const AddressFamily destination = *operand != nullptr ? literal_family(*operand) : AddressFamily::kNone;
    if (destination != AddressFamily::kNone && destination != source) {
      return refuse('i', text_i, "must be an %s address for the destination %s", family_name(destination),
                    *operand);
    }
  }
  // Every train of a survey runs the detection.
  if (s.trains > 0) s.online_detect = 1;

  // check_train_bounds names the bound that was broken, and its low and high go into the message.
  const PlanFault fault = check_train_bounds(s);
  switch (fault.bound) {
    case PlanBound::kNone: break;
    case PlanBound::kEndPackets:
      // value_text gives the typed text, or else the value already in s. An example is the default
      // -l breaking a bound that -e sets.
      return refuse('e', value_text(text_e, s.end_pkt_num), "must be from %d to %d", fault.low, fault.high);
    case PlanBound::kLoadPackets:
      return refuse('l', value_text(text_l, s.udp_pkt_num),
                    "must be from %d to %d with -e %d%s (probe indices up to %d, "
                    "at most %d packets)",
                    fault.low, fault.high, s.end_pkt_num, sends_echo_probes(s) ? " and the echo probes" : "",
                    kMaxProbeIndex, kProbeIndexCount);
    case PlanBound::kPktSize:
      return refuse('s', value_text(text_s, s.pkt_size), "must be from %d to %d", fault.low, fault.high);
    case PlanBound::kStablePktSize:
      return refuse('s', value_text(text_s, s.pkt_size), "must be from %d with -f and -c", fault.low);
    case PlanBound::kDelay:
      return refuse('y', value_text(text_y, s.delay_num), "must be from %d to %d", fault.low, fault.high);
  }
  // The words are rebuilt only once every check has passed, from the roles marked during the loop.
  s.command = command_words(argc, argv, roles);
  return ParseResult::kRun;
}

// The short usage, written to out, covers only the single-letter options; print_long_options
// covers the rest.
void print_usage(FILE* out) {
  std::fputs(
      "Kovrin V1.2 Usage: \n"
      "\n"
      "    \t./kovrin [-e end_pkt_num] [-l udp_pkt_num] [-s pkt_size] \t\n"
      "\t\t   [-i self_ip] [-y delay_num] [-coptx] [-dvh]\t\t\n"
      "\t\t   <dst_ip | dst_hostname>\t\t\t\t\n"
      "\n"
      "[probing configuration]\n"
      "\t-e end_pkt_num\tnumber of measurement packets [30]\t\t\n"
      "\t-l udp_pkt_num\tnumber of load packets [60]\t\t\t\n"
      "\t-s pkt_size\tthe load packet size in byte [500]\t\t\n"
      "\t-c\t\tuse ICMP probing packets, [UDP]\t\t\t\n"
      "    \t-p \t\tuse the planetlab raw socket interface [0]\t\n"
      "\t-y delay_num\tspecify the src gap within the packet train [0]\t\n"
      "\t-i self_ip\tsproof the probing pkt source ip [not set]\t\n"
      "\n"
      "[output setting] \n"
      "\t-x\t\tenable the DNS lookup [0]\t\t\t\n"
      "\t-o \t\tenable on-line detection processing [0]\t\t\n"
      "\t-t\t\tdump the packet sending times [0]\t\t\n"
      "\t-d \t\tdebug mode [0]\t\t\t\t\t\n"
      "\t-v \t\tverbose mode [0]\t\t\t\t\n"
      "\t-h \t\tprint this message [0]\t\t\t\t\n"
      "\n",
      out);
}

// The long options text always goes to standard output, whatever stream print_usage was given.
void print_long_options() {
  std::fputs(
      "[long options]\n"
      "  -4, --ipv4             probe over IPv4: a host name's first IPv4 address\n"
      "  -6, --ipv6             probe over IPv6: a host name's first IPv6 address\n"
      "                         (without either: the family of -i, else a name's\n"
      "                         first IPv4 address, or IPv6 when it has none)\n"
      "  -f, --stable-flow      keep every packet of the train in one flow, the probe\n"
      "                         index in the IP identification only (per-flow load\n"
      "                         balancing then cannot split the train)\n"
      "  --json                 the report as one JSON document\n"
      "  --trains N             a survey: N trains, each with the detection (-o)\n"
      "  --pause SECONDS        with --trains: the wait between two trains [0]\n"
      "  --min-rate SHARE       with --trains: detection rate of a choke point [0.5]\n"
      "  --min-conf C           with --trains: its median confidence [0.1]\n"
      "  --csv                  with --trains: the survey's hop table as CSV\n"
      "  --progress             with --trains: progress lines also off a terminal\n"
      "  --targets FILE         with --trains: a campaign over the destinations in\n"
      "                         FILE (- for standard input), as JSON Lines\n"
      "  --resume FILE          with --targets: skip what FILE has complete\n"
      "  --link-overhead BYTES  frame bytes a link adds per packet, for the rate\n"
      "                         estimate [38]\n"
      "  --wait auto|full|SECONDS\n"
      "                         end the wait after a train once every packet that\n"
      "                         can be answered has been, or after a quiet time:\n"
      "                         max(0.5 s, 4 x the largest round trip) with auto,\n"
      "                         else SECONDS (at most 3); full: 3 quiet seconds\n"
      "                         [full; auto with --trains]\n"
      "  --icmp-budget off|RATE[/BURST]\n"
      "                         with --trains: ask no router for more than RATE\n"
      "                         ICMP errors a second after a burst of BURST [1/6]\n"
      "  --jobs N               with --targets: surveys of up to N destinations\n"
      "                         at once, lines in the order they end [1]\n"
      "  --ask-less borrow|stop|borrow,stop\n"
      "                         with --trains: ask the routers less (not with\n"
      "                         --wait full): borrow, a train takes its first hops\n"
      "                         from a recent train of another destination through\n"
      "                         the same routers; stop, a survey ends once no\n"
      "                         further train could change its verdict [borrow,stop]\n"
      "  --ask-all              with --trains: neither; every train asks every hop\n"
      "  --live                 with --trains: draw the survey (or the campaign's\n"
      "                         destinations in flight) on the terminal as the\n"
      "                         trains come in, then print the report as ever;\n"
      "                         keys: q stop, p hold sending, n names [off]\n"
      "  --no-live              no live view\n"
      "  --loss                 with --trains: each hop's unanswered packets, the\n"
      "                         share its router's reply budget explains apart\n"
      "  --as-table FILE        with --trains: each hop's network (AS) from FILE, a\n"
      "                         prefix-to-AS table (PREFIX LENGTH AS a line) or an\n"
      "                         MRT dump, and whether the bottleneck's link lies\n"
      "                         inside one network or between two\n"
      "  --help                 this text\n"
      "  --version              the version\n"
      "\n"
      "[-o: each hop's bound and its kind]\n"
      "  bound  load packets x size x 8 / gap, in Mbit/s: it counts the load bytes\n"
      "         only, so it reads some 8-12% below the rate the link passed the\n"
      "         train at (ub 8.870 beside a 10 Mbit/s link is not \"at most 8.87\")\n"
      "  ub     upper bound: the first hop, or a choke point where the gap grows;\n"
      "         the link into the hop spread the train out, so its spare\n"
      "         bandwidth is at most the rate at which the train left it\n"
      "  lb     lower bound: a hop without a choke label; the gap did not grow,\n"
      "         so the link into it has at least the train's rate spare\n"
      "  uk     unknown: a choke point where the gap falls, or a hop that\n"
      "         cleaning left out; the gap tells nothing either way (bound 0.000)\n",
      stdout);
}

}  // namespace kovrin
