// Campaigns (--trains N --targets FILE): a survey of every destination of
// a file, written as JSON Lines on standard output — one line, one object,
// per destination; with --jobs 1 in the file's order, with --jobs N > 1 in
// the order the surveys end:
//
//   {"schema": "kovrin-campaign", "schema_version": 1, "program_version": V,
//    "target": TEXT, "settings": {what the trains were sent with},
//    "destination": ADDR or null, "error": null or TEXT,
//    "survey": the kovrin-survey document or null, "complete": BOOL}
//
// The targets file holds one destination a line: an address of either
// family (dotted-decimal IPv4, IPv6) or a host name, whole; blank lines and
// everything from a '#' on are passed over.  A line that is not one
// destination gets its line with the error "line N: not one address or
// host name".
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
//
// campaign_targets.h reads the targets file, campaign_resume.h an earlier
// output and the resume command, campaign_lines.h writes the lines; this
// runs the surveys.
#ifndef KOVRIN_PROBER_SURVEY_CAMPAIGN_H_
#define KOVRIN_PROBER_SURVEY_CAMPAIGN_H_

#include <cstddef>
#include <cstdint>

namespace kovrin {

struct CampaignPlan;
struct Prober;
struct Run;
struct SurveyPlan;
class ScheduleWatcher;

// How far a campaign has come, kept as its destinations end, for a
// watcher of its schedule.
struct CampaignCounts {
  size_t targets = 0;       // of the file
  size_t complete = 0;      // with their final outcome, those passed over included
  size_t final_errors = 0;  // of them, with an error
  size_t lines = 0;         // lines written by this run
  uint64_t trains = 0;      // trains of the surveys that ended
};

// The whole campaign over the destinations of campaign.targets_file,
// passing over what campaign.resume_file (or nullptr) has complete; each
// destination is surveyed through prober as `plan` says with run's plan,
// up to campaign.jobs at once.
// prober's sockets are open and its identity drawn.  Returns the exit status:
// kExitOk when every destination has its final outcome, kExitNoResult
// when some are left for --resume, kExitInterrupted, kExitFailure (a file
// that cannot be read, output that cannot be written), kExitUsage (an
// output that would destroy the file it resumes: standard output on the
// very file opened as resume_file, standard input's for "-", without
// O_APPEND).
// watcher (or nullptr) watches its schedule, with counts kept up to date.
int run_campaign(Prober& prober, Run& run, const SurveyPlan& plan, const CampaignPlan& campaign,
                 ScheduleWatcher* watcher = nullptr, CampaignCounts* counts = nullptr);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_CAMPAIGN_H_
