/*
 * Draws a live curses screen of a survey's hops, or of a campaign's destinations, while the
 * program's own standard output and error are parked in unlinked temporary files. open checks the
 * terminal, starts curses on duplicated terminal descriptors and then redirects descriptors 1 and
 * 2 through HeldStream. After that, each look drains the pending keys and redraws the screen from
 * the tasks it is handed. finish, which runs at most once and also from the destructor, ends
 * curses and copies the held bytes back to the real descriptors. gap_strip turns one hop's gaps
 * over its trains into one character per train.
 */
#include "prober/live/live_view.h"

#include <curses.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "prober/base/address.h"
#include "prober/run/clock.h"
#include "prober/run/run.h"
#include "prober/survey/campaign_lines.h"
#include "prober/survey/survey_render.h"
#include "prober/survey/survey_stats.h"

namespace kovrin {

namespace {

// Pair numbers shared by init_pair in open and COLOR_PAIR in draw_survey; curses reserves pair 0
// for the terminal's defaults.
constexpr int kBottleneckPair = 1;
constexpr int kChokePair = 2;
constexpr int kEscape = 27;

// One of the program's output descriptors, held in a temporary file while
// the view is up.
struct HeldStream {
  int fd = -1;     // the descriptor held (1 or 2)
  int saved = -1;  // where it pointed before
  int file = -1;   // the temporary file it points to meanwhile

  // The file is unlinked at once, so it has no name and disappears when its last descriptor
  // closes; saved keeps fd's original target so that release can point it back.
  bool hold(int which) {
    fd = which;
    char name[] = "/tmp/kovrin-live-XXXXXX";
    file = mkstemp(name);
    if (file < 0) return false;
    unlink(name);
    saved = dup(fd);
    if (saved < 0 || dup2(file, fd) < 0) return false;
    return true;
  }

  // fd points where it did again, and what was written meanwhile follows.
  bool release() {
    // With no saved original there is nothing to restore; this also makes a second release a
    // no-op.
    if (saved < 0) return true;
    // Bytes still in the stdio buffer belong in the held file, so they must reach it before fd is
    // pointed back at the terminal.
    fflush(fd == 1 ? stdout : stderr);
    bool whole = dup2(saved, fd) >= 0;
    close(saved);
    saved = -1;
    // fd and file share one offset through dup2, which sits at the end after the writes; reading
    // starts from the beginning.
    if (lseek(file, 0, SEEK_SET) < 0) whole = false;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(file, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // n == 0 is end of file and keeps the copy whole; any other read error marks it incomplete.
      if (n <= 0) {
        whole = whole && n == 0;
        break;
      }
      // write may take fewer bytes than asked, so at advances until the chunk is out or a write
      // fails.
      for (ssize_t at = 0; at < n;) {
        const ssize_t w = write(fd, buffer + at, static_cast<size_t>(n - at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          whole = false;
          break;
        }
        at += w;
      }
    }
    close(file);
    file = -1;
    return whole;
  }
};

// kNone yields the empty string; callers only print these words when a wait is actually named.
const char* wait_words(TrainWait why) {
  switch (why) {
    case TrainWait::kPause: return "pause";
    case TrainWait::kBudget: return "a router's reply budget";
    case TrainWait::kLink: return "the host's link";
    case TrainWait::kHeld: return "held (p lets go)";
    case TrainWait::kNone: break;
  }
  return "";
}

// The text a FILE writer makes, as lines.
template <typename Writer>
std::vector<std::string> lines_of(Writer write) {
  MemoryText text;
  write(text.file());
  std::vector<std::string> out;
  std::string_view all = text.text();
  // Splits on '\n' with no empty trailing entry: "a\nb\n" gives {"a","b"}, and "a\nb" gives the
  // same through the npos branch.
  while (!all.empty()) {
    const size_t end = all.find('\n');
    out.emplace_back(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return out;
}

// A line cut to the screen's width.
void put_line(int y, const std::string& text, attr_t attr = A_NORMAL) {
  // Rows below the screen are dropped, so callers can keep incrementing y; mvaddnstr cuts the text
  // at COLS characters.
  if (y >= LINES) return;
  if (attr != A_NORMAL) attron(attr);
  mvaddnstr(y, 0, text.c_str(), COLS);
  if (attr != A_NORMAL) attroff(attr);
}

std::string address_text(const Address& a) {
  // dotted is scratch space for format_address; the returned std::string holds the text after
  // dotted goes out of scope.
  char dotted[kAddressTextSize];
  return format_address(a, dotted);
}

}  // namespace

std::string gap_strip(const std::vector<int32_t>& gaps, size_t width) {
  static const char kLevels[] = ".:-=+*#";
  const size_t levels = sizeof kLevels - 1;
  // Only the latest width trains are shown: {700,100,100,700} with width 2 starts at 2 and gives
  // ".#".
  const size_t first = gaps.size() > width ? gaps.size() - width : 0;
  int32_t low = 0, high = 0;
  bool any = false;
  for (size_t i = first; i < gaps.size(); ++i) {
    // Gaps of zero or less mean no gap; they are left out of low and high and drawn as ' '.
    if (gaps[i] <= 0) continue;
    low = any ? std::min(low, gaps[i]) : gaps[i];
    high = any ? std::max(high, gaps[i]) : gaps[i];
    any = true;
  }
  std::string out;
  for (size_t i = first; i < gaps.size(); ++i) {
    if (gaps[i] <= 0) {
      out += ' ';
    } else if (high == low) {
      // All gaps equal gives levels / 2 = 3, the middle character '='.
      out += kLevels[levels / 2];
    } else {
      // share runs from 0 to 1; for {100,0,700}, 700 gives share 1 and index 7, which min clamps
      // to 6 ('#').
      const double share = static_cast<double>(gaps[i] - low) / static_cast<double>(high - low);
      out += kLevels[std::min(levels - 1, static_cast<size_t>(share * static_cast<double>(levels)))];
    }
  }
  return out;
}

// The curses screen, the streams on the duplicated terminal descriptors, and the two held output
// streams.
struct LiveView::Held {
  SCREEN* screen = nullptr;
  FILE* term_out = nullptr;
  FILE* term_in = nullptr;
  HeldStream out, err;
};

// Private; instances come only from open, which sets the rest of the state up.
LiveView::LiveView(const LiveSetup& setup) : setup_(setup), held_(new Held) {}

std::unique_ptr<LiveView> LiveView::open(const LiveSetup& setup, std::string* why) {
  const char* term = std::getenv("TERM");
  if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) {
    *why = "standard input and output are not both a terminal";
    return nullptr;
  }
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) {
    *why = "the terminal (TERM) cannot draw a screen";
    return nullptr;
  }
  std::unique_ptr<LiveView> v(new LiveView(setup));
  Held& h = *v->held_;
  // Curses draws on copies of the terminal's descriptors, so that the
  // program's own standard output and error can be held meanwhile.
  const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // F_DUPFD_CLOEXEC with 3 gives the lowest free descriptor of at least 3, so curses never draws
  // on 0 or 1 while those are redirected.
  const int in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  h.term_out = out >= 0 ? fdopen(out, "w") : nullptr;
  h.term_in = in >= 0 ? fdopen(in, "r") : nullptr;
  // Returning nullptr destroys v; its destructor runs finish, which closes whatever was opened so
  // far.
  if (h.term_out == nullptr || h.term_in == nullptr) {
    *why = std::string("the terminal: ") + std::strerror(errno);
    return nullptr;
  }
  h.screen = newterm(term, h.term_out, h.term_in);
  if (h.screen == nullptr) {
    *why = std::string("curses cannot draw on this terminal (TERM=") + term + ")";
    return nullptr;
  }
  // Makes this screen current, so later curses calls such as erase and getch act on it.
  set_term(h.screen);
  cbreak();
  noecho();
  // getch returns ERR instead of blocking, which keys relies on to stop once the input is drained.
  nodelay(stdscr, TRUE);
  keypad(stdscr, TRUE);
  curs_set(0);
  // With use_default_colors, -1 as the background keeps the terminal's own background.
  if (has_colors() && start_color() == OK) {
    use_default_colors();
    init_pair(kBottleneckPair, COLOR_RED, -1);
    init_pair(kChokePair, COLOR_YELLOW, -1);
    v->colour_ = true;
  }
  // Anything written before the view started goes to the terminal now rather than into the held
  // files.
  std::fflush(stdout);
  std::fflush(stderr);
  if (!h.out.hold(STDOUT_FILENO) || !h.err.hold(STDERR_FILENO)) {
    // errno is saved before finish, whose cleanup calls can change it.
    const int error = errno;
    v->finish();
    *why = std::string("the program's output cannot be held: ") + std::strerror(error);
    return nullptr;
  }
  v->input_fd_ = in;
  // The base for the elapsed seconds in both headers and for the campaign's trains per minute.
  v->started_ = monotonic_time();
  v->show_names_ = setup.names;
  return v;
}

LiveView::~LiveView() { finish(); }

bool LiveView::finish() {
  if (finished_) return true;
  // Set first, so the destructor's call after an explicit finish returns true at once.
  finished_ = true;
  Held& h = *held_;
  if (h.screen != nullptr) {
    endwin();
    delscreen(h.screen);
    h.screen = nullptr;
  }
  if (h.term_out != nullptr) std::fclose(h.term_out);
  if (h.term_in != nullptr) std::fclose(h.term_in);
  h.term_out = h.term_in = nullptr;
  input_fd_ = -1;
  // Both releases run before the result is combined, so a failure on stdout still lets stderr be
  // restored.
  const bool out = h.out.release();
  const bool err = h.err.release();
  return out && err;
}

void LiveView::keys(const std::vector<SurveyTask*>& tasks) {
  // Every pending key is handled in this one call.
  for (int key = getch(); key != ERR; key = getch()) {
    switch (key) {
      case 'q':
      case 'Q': raise(SIGINT); break;  // as the user's ^C: the stop ends it with what it has
      case 'p':
      case 'P': holding_ = !holding_; break;
      case 'n':
      case 'N': show_names_ = !show_names_; break;
      case kEscape:
      case KEY_BACKSPACE:
      // 127 is DEL, which many terminals send for Backspace.
      case 127: open_row_ = -1; break;
      case KEY_RESIZE: break;  // the next drawing takes the new size
      default:
        if (setup_.campaign != nullptr && key >= '1' && key <= '9') {
          // '3' gives row 2, which is opened only when at least three tasks are listed.
          const int row = key - '1';
          if (static_cast<size_t>(row) < tasks.size()) open_row_ = row;
        }
        break;
    }
  }
}

void LiveView::look(const std::vector<SurveyTask*>& tasks, const NextTrain& next, double now) {
  if (finished_) return;
  // Keys are read before drawing, so a toggle shows in the same frame.
  keys(tasks);
  draw(tasks, next, now);
  next_look_ = now + kLiveRedrawSec;
}

void LiveView::draw(const std::vector<SurveyTask*>& tasks, const NextTrain& next, double now) {
  erase();
  if (COLS < kLiveMinColumns || LINES < kLiveMinLines) {
    char text[128];
    std::snprintf(text, sizeof text, "kovrin: the terminal is %dx%d; the live view needs %dx%d", COLS, LINES,
                  kLiveMinColumns, kLiveMinLines);
    put_line(0, text);
    refresh();
    return;
  }
  if (setup_.campaign == nullptr) {
    if (!tasks.empty()) {
      draw_survey(*tasks.front(), next, now, 0);
    } else {
      put_line(0, "kovrin: survey of " + setup_.what + ": done");
    }
  } else if (open_row_ >= 0 && static_cast<size_t>(open_row_) < tasks.size()) {
    draw_survey(*tasks[static_cast<size_t>(open_row_)], next, now, 0);
  } else {
    // An opened row that no longer exists falls back to the list.
    open_row_ = -1;
    draw_campaign(tasks, next, now);
  }
  refresh();
}

void LiveView::draw_survey(const SurveyTask& task, const NextTrain& next, double now, int top) {
  const SurveySummary& s = task.summary;
  const Address& dst = task.run.plan.dst_ip;
  char line[512];
  const std::string what = setup_.campaign == nullptr ? setup_.what : address_text(dst);
  const int done = static_cast<int>(task.trains.size());
  // out means a train has been sent and awaits replies; with 3 trains done and one out, the header
  // reads "train 4 of N out".
  const bool out = task.state == TaskState::kWaiting || task.state == TaskState::kStarting;
  std::snprintf(line, sizeof line, "kovrin: survey of %s (%s, %s): train %d of %d%s, %.1f s", what.c_str(),
                address_text(dst).c_str(), dst.family == AddressFamily::kIpv6 ? "IPv6" : "IPv4",
                out ? done + 1 : done, task.plan.trains, out ? " out" : "", now - started_);
  int y = top;
  put_line(y++, line, A_BOLD);
  if (!out && next.task == &task && next.why != TrainWait::kNone) {
    std::snprintf(line, sizeof line, "next train in %.1f s: %s", std::max(0.0, next.at - now), wait_words(next.why));
    put_line(y++, line);
  } else {
    put_line(y++, out ? "a train is out: waiting for its replies" : "");
  }
  y++;
  const int gaps_width = 16;
  std::snprintf(line, sizeof line, "%-3s %-28s %7s %9s %9s  %-*s %6s %6s %10s", "hop",
                show_names_ ? "router (name)" : "router", "answer", "last us", "median us", gaps_width,
                "gaps by train", "choke", "rank1", "rate Mbit/s");
  put_line(y++, line, A_UNDERLINE);
  // Reserves rows below the table for the answer lines, the budget notes and the key line.
  const int footer = 4 + static_cast<int>(s.budget_notes.size());
  for (const SurveyHop& h : s.hops) {
    if (y >= LINES - footer) {
      put_line(y++, "...");
      break;
    }
    std::vector<int32_t> gaps;
    int32_t last = 0;
    for (const TrainResult& t : task.trains) {
      // A train gives 0 here when it failed, ended before this hop, or borrowed the hop; gap_strip
      // shows that as ' ', and last skips it.
      const int32_t g = t.failure == nullptr && static_cast<size_t>(h.hop) < t.hops.size() &&
                                !t.hops[static_cast<size_t>(h.hop)].borrowed
                            ? t.hops[static_cast<size_t>(h.hop)].gap_us
                            : 0;
      gaps.push_back(g);
      if (g > 0) last = g;
    }
    // "*" when no router is known for the hop; otherwise the first router, or its name while names
    // are shown.
    std::string router = h.routers.empty() ? "*" : address_text(h.routers[0].router);
    if (show_names_ && !h.name.empty()) router = h.name;
    const bool bottleneck = h.hop == s.bottleneck;
    char rate[32] = "-";
    if (std::isfinite(h.median_rate) && h.median_rate > 0.0) std::snprintf(rate, sizeof rate, "%.3f", h.median_rate);
    char median[32] = "-";
    if (std::isfinite(h.gap_median) && h.answered > 0) std::snprintf(median, sizeof median, "%.0f", h.gap_median);
    // The marker after the hop number is '>' for the bottleneck and '*' for a choke point; the
    // answer column falls back to s.worked when measured is 0.
    std::snprintf(line, sizeof line, "%02d%c %-28.28s %3d/%-3d %9d %9s  %-*s %6.2f %6.2f %10s", h.hop,
                  bottleneck ? '>' : (h.choke ? '*' : ' '), router.c_str(), h.answered,
                  h.measured > 0 ? h.measured : s.worked, last, median, gaps_width,
                  gap_strip(gaps, gaps_width).c_str(), h.detection_rate, h.rank1_rate, rate);
    attr_t attr = A_NORMAL;
    if (bottleneck) attr = A_BOLD | (colour_ ? COLOR_PAIR(kBottleneckPair) : A_STANDOUT);
    else if (h.choke && colour_) attr = COLOR_PAIR(kChokePair);
    put_line(y++, line, attr);
  }
  y++;
  if (s.worked > 0) {
    for (const std::string& answer : lines_of([&](FILE* f) { write_answers_text(f, s); })) {
      // rfind at position 0 is a prefix test, so only lines that begin with "bottleneck:" are
      // bold.
      put_line(y++, answer, answer.rfind("bottleneck:", 0) == 0 ? A_BOLD : A_NORMAL);
    }
  } else {
    put_line(y++, "bottleneck: not yet (no train has worked)");
  }
  for (const BudgetNote& note : s.budget_notes) put_line(y++, "reply budget: " + budget_note_text(note));
  put_line(LINES - 1,
           setup_.campaign == nullptr ? "q stop   p hold/let go sending   n names/addresses"
                                      : "q stop   p hold/let go sending   n names/addresses   Esc back",
           A_DIM);
}

void LiveView::draw_campaign(const std::vector<SurveyTask*>& tasks, const NextTrain& next, double now) {
  const CampaignCounts& c = *setup_.campaign;
  uint64_t in_flight = 0;
  for (const SurveyTask* t : tasks) in_flight += t->trains.size();
  const double minutes = (now - started_) / 60.0;
  // Counts the trains of surveys still in flight as well: 30 counted plus 6 in flight over 2
  // minutes gives 18 a minute.
  const double per_minute = minutes > 0.0 ? static_cast<double>(c.trains + in_flight) / minutes : 0.0;
  // Stays at zero, rather than wrapping, if complete ever exceeds targets.
  const size_t left = c.targets - std::min(c.targets, c.complete);
  char line[512];
  std::snprintf(line, sizeof line,
                "kovrin: campaign of %s: %zu of %zu complete (%zu with a final error), %zu in flight, %zu left; "
                "%.1f trains a minute, %.1f s",
                setup_.what.c_str(), c.complete, c.targets, c.final_errors, tasks.size(), left, per_minute,
                now - started_);
  put_line(0, line, A_BOLD);
  if (next.task != nullptr && next.why != TrainWait::kNone) {
    std::snprintf(line, sizeof line, "next train: %s in %.1f s (%s)", address_text(next.task->run.plan.dst_ip).c_str(),
                  std::max(0.0, next.at - now), wait_words(next.why));
    put_line(1, line);
  }
  std::snprintf(line, sizeof line, "%-3s %-40s %-9s %s", "#", "destination", "train", "bottleneck so far");
  put_line(3, line, A_UNDERLINE);
  int y = 4;
  int row = 0;
  for (const SurveyTask* t : tasks) {
    // Stops two rows above the bottom, leaving room for the key line.
    if (y >= LINES - 2) {
      put_line(y, "...");
      break;
    }
    const SurveySummary& s = t->summary;
    char so_far[128] = "not yet";
    if (s.bottleneck >= 0) {
      const SurveyHop& h = s.hops[static_cast<size_t>(s.bottleneck)];
      std::snprintf(so_far, sizeof so_far, "hop %02d, detection rate %.2f%s", h.hop, h.detection_rate,
                    s.noise.within_noise ? " (within the noise)" : "");
    } else if (s.worked > 0) {
      std::snprintf(so_far, sizeof so_far, "none among the choke points");
    }
    char train[32];
    const bool out = t->state == TaskState::kWaiting || t->state == TaskState::kStarting;
    // For example "4/10*" while a train is out; the '*' matches the legend on the key line.
    std::snprintf(train, sizeof train, "%zu/%d%s", t->trains.size() + (out ? 1 : 0), t->plan.trains, out ? "*" : "");
    char label[8];
    // Rows after the ninth get a blank label, since only keys 1 to 9 open a row; the format " "
    // ignores row + 1.
    std::snprintf(label, sizeof label, row < 9 ? "%d" : " ", row + 1);
    std::snprintf(line, sizeof line, "%-3s %-40.40s %-9s %s", label, address_text(t->run.plan.dst_ip).c_str(), train,
                  so_far);
    put_line(y++, line);
    ++row;
  }
  put_line(LINES - 1, "1-9 open a destination   q stop   p hold/let go sending   (* a train out)", A_DIM);
}

}  // namespace kovrin
