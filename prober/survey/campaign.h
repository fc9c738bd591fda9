// Campaigns (--trains N --targets FILE): a survey of every destination of
// a file, in the file's order, written as JSON Lines on standard output —
// one line, one object, per destination:
//
//   {"schema": "kovrin-campaign", "schema_version": 1, "program_version": V,
//    "target": TEXT, "settings": {what the trains were sent with},
//    "destination": ADDR or null, "error": null or TEXT,
//    "survey": the kovrin-survey document or null, "complete": BOOL}
//
// The targets file holds one destination a line: a dotted-decimal address
// or a host name, whole; blank lines and everything from a '#' on are
// passed over.  A line that is not one destination gets its line with the
// error "line N: not one address or host name".
//
// "complete": true marks a final outcome, which --resume passes over: a
// survey in which at least one train worked, a name that does not exist, a
// destination that can never be probed (0.0.0.0, a packet size too small
// for its family: check_probeable), a target line that is no destination.
// "complete": false marks what --resume does again: a survey in which no
// train worked (error "no train worked"), a name lookup that failed for
// now, an IPv6 destination when the IPv6 sockets could not be opened, a
// survey that a stop signal cut short.  Every line without a survey carries
// an error, and a destination that cannot be probed is sent no packet.
//
// Each line is made whole in memory and written with one write, so a
// killed campaign leaves at most its last line cut short; a non-blocking
// output that is full is waited for, and a failed write (a reader that has
// gone included) ends the campaign at once (no further packets).  SIGINT or SIGTERM
// ends it after the train it comes in (or at once, during the pause between
// trains or a name lookup): the destination's line is written with the
// trains run so far and "complete": false, and kovrin exits with
// kExitInterrupted.
//
// A campaign that a signal stopped, and one that ends leaving destinations
// for --resume, says so in one line on standard error: how many of the
// file's destinations are complete (earlier ones passed over included),
// how many of those with a final error, how many are left, and the command
// that resumes it: this command line with --resume OUTPUT >> OUTPUT, the
// output and a targets file on standard input named by their paths when
// they are regular files, and placeholders said to be such when they are
// not (a pipe, a terminal).
#ifndef KOVRIN_PROBER_SURVEY_CAMPAIGN_H_
#define KOVRIN_PROBER_SURVEY_CAMPAIGN_H_

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/json_read.h"

namespace kovrin {

// The most characters a destination may have.
constexpr size_t kMaxTargetLength = 255;
// Bounds of a targets file: the bytes of one line, its lines, its
// destinations.
constexpr size_t kMaxTargetLineBytes = 4 * kMaxTargetLength;
constexpr uint64_t kMaxTargetLines = 10000000;
constexpr size_t kMaxTargets = 1000000;
// The longest line of an earlier campaign's output that --resume reads
// (a survey of many trains with -t makes long lines), and the most lines.
constexpr size_t kMaxCampaignLineBytes = 256u << 20;
constexpr uint64_t kMaxCampaignLines = 100000000;

// One destination of a targets file.
struct Target {
  std::string text;   // trimmed; may hold any byte
  uint64_t line = 0;  // from 1
  bool whole = true;  // one address or host name
};

// Reads the destinations of a targets file.  On a line or a file over the
// bounds returns false with *error saying so ("LINE: ..."), on a failed
// read with " " and the system's message.
bool read_targets(FILE* file, std::vector<Target>* targets, std::string* error);

// What an earlier campaign's output says is done.
struct EarlierOutput {
  std::set<std::string> complete;  // targets with a whole, complete line
                                   // made with the settings asked for
  std::set<std::string> final_errors;  // those of them whose outcome is an error
  std::vector<std::string> notes;  // "LINE: ..." for each line passed over
  bool cut = false;                // the file ends inside a line
};

// Reads an earlier campaign's output.  A line counts only when it parses
// whole (the project's JSON reader), has the campaign schema, a target,
// "complete": true and settings equal to `settings` (a value of
// write_campaign_settings).  Returns false with *error on a failed read
// (" " and the system's message), a line over kMaxCampaignLineBytes or a
// file of more than kMaxCampaignLines lines.
bool read_earlier_output(FILE* file, const common::JsonValue& settings, EarlierOutput* out,
                         std::string* error);

struct Prober;
struct Run;
struct SurveyPlan;

// What a campaign needs beyond its surveys' plan (the command line makes it).
struct CampaignPlan {
  const char* targets_file = nullptr;  // --targets FILE ("-": standard input)
  const char* resume_file = nullptr;   // --resume FILE, or nullptr
  // The command line as given, for the command that resumes a campaign
  // which leaves work.
  int argc = 0;
  char** argv = nullptr;
};

// The whole campaign over the destinations of campaign.targets_file,
// passing over what campaign.resume_file (or nullptr) has complete; each
// destination is surveyed through prober as `plan` says with run's plan.
// prober's sockets are open and its identity drawn.  Returns the exit status:
// kExitOk when every destination has its final outcome, kExitNoResult
// when some are left for --resume, kExitInterrupted, kExitFailure (a file
// that cannot be read, output that cannot be written), kExitUsage (an
// output that would destroy the file it resumes: standard output on the
// very file opened as resume_file, standard input's for "-", without
// O_APPEND).
int run_campaign(Prober& prober, Run& run, const SurveyPlan& plan, const CampaignPlan& campaign);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_CAMPAIGN_H_
