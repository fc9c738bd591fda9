// Resuming a campaign: what an earlier campaign's output (--resume) has
// done, and the command that resumes a campaign which leaves work.
#ifndef KOVRIN_PROBER_SURVEY_CAMPAIGN_RESUME_H_
#define KOVRIN_PROBER_SURVEY_CAMPAIGN_RESUME_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/json_read.h"

namespace kovrin {

struct CampaignPlan;
struct CommandWords;

// The longest line of an earlier campaign's output that --resume reads
// (a survey of many trains with -t makes long lines), and the most lines.
constexpr size_t kMaxCampaignLineBytes = 256u << 20;
constexpr uint64_t kMaxCampaignLines = 100000000;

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

// The command line of `command` as the shell reads it back, each word
// quoted where it needs to be, with `targets` (a path, or a placeholder)
// for the "-" of a --targets -.
std::string command_text(const CommandWords& command, const std::string& targets);

// The line on standard error of a campaign that leaves work (a signal
// stopped it, or `targets` - `complete` destinations are left for
// --resume): what is done, what is left, and the command that resumes it.
// `earlier` is the file it resumed when its output is another (nullptr:
// none, or its own output).
void say_what_is_left(const CampaignPlan& campaign, const char* earlier, bool stopped, size_t targets,
                      size_t complete, size_t final_errors);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_CAMPAIGN_RESUME_H_
