// The live view (--live): a full screen, drawn with curses, of a survey's
// hops, gaps and bottleneck, or of a campaign's destinations in flight, as
// the trains come in.
//
// The view watches the scheduler (ScheduleWatcher): it reads what the
// tasks hold between the loop's steps, a few times a second and whenever a
// train leaves or ends, and never while a train is sent.  Keys: q stops as
// SIGINT does (the survey or campaign ends with what it has, its output
// written); p holds and lets go the sending of trains; n shows the routers'
// names (with -x) or their addresses; in a campaign 1 to 9 open that row's
// destination and Escape (or Backspace) goes back.  A terminal too small
// says so instead of drawing.
//
// While the view is up, what the program writes to its standard output and
// standard error is held (in temporary files) and written out, byte for
// byte, when the view ends: the report that follows is the one the program
// prints without the view.
#ifndef KOVRIN_PROBER_LIVE_LIVE_VIEW_H_
#define KOVRIN_PROBER_LIVE_LIVE_VIEW_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "prober/survey/campaign.h"
#include "prober/survey/scheduler.h"

namespace kovrin {

// How often the screen is drawn when nothing happens (the header's clock).
constexpr double kLiveRedrawSec = 0.25;
// The smallest screen the view draws on.
constexpr int kLiveMinColumns = 60;
constexpr int kLiveMinLines = 12;

struct LiveSetup {
  std::string what;            // a survey's destination as given, or the targets file
  int trains = 0;              // planned a destination
  bool names = false;          // -x: the routers' names are looked up
  const CampaignCounts* campaign = nullptr;  // a campaign's counts; nullptr: a survey
};

class LiveView : public ScheduleWatcher {
 public:
  // The view on the terminal of standard input and output; nullptr with
  // *why when there is none to draw on (either is no terminal, TERM is
  // unset or dumb, or curses cannot use it).
  static std::unique_ptr<LiveView> open(const LiveSetup& setup, std::string* why);
  ~LiveView() override;
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // Leaves the screen and writes out what was held; once.  False when the
  // held output could not be written out whole.
  bool finish();

  double next_look() const override { return next_look_; }
  void look(const std::vector<SurveyTask*>& tasks, const NextTrain& next, double now) override;
  int input_fd() const override { return input_fd_; }
  bool holding() const override { return holding_; }

 private:
  struct Held;
  explicit LiveView(const LiveSetup& setup);
  void keys(const std::vector<SurveyTask*>& tasks);
  void draw(const std::vector<SurveyTask*>& tasks, const NextTrain& next, double now);
  void draw_survey(const SurveyTask& task, const NextTrain& next, double now, int top);
  void draw_campaign(const std::vector<SurveyTask*>& tasks, const NextTrain& next, double now);

  LiveSetup setup_;
  std::unique_ptr<Held> held_;
  int input_fd_ = -1;
  double next_look_ = 0.0;
  double started_ = 0.0;
  bool holding_ = false;
  bool show_names_ = false;
  bool colour_ = false;
  bool finished_ = false;
  int open_row_ = -1;           // a campaign's row whose hops are shown; -1: the list
  uint64_t trains_seen_ = 0;    // a campaign's trains of surveys in flight, as last counted
};

// The gaps of a hop over the trains as one character each, from low to
// high: ' ' for a train without a gap there, then ".:-=+*#" scaled from
// the smallest gap to the largest of the row.
std::string gap_strip(const std::vector<int32_t>& gaps, size_t width);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_LIVE_LIVE_VIEW_H_
