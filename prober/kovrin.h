// The run sequence of kovrin: options, destination, source address, sockets,
// one probe run, the report.
#ifndef KOVRIN_PROBER_KOVRIN_H_
#define KOVRIN_PROBER_KOVRIN_H_

namespace kovrin {

// Runs kovrin once and returns its exit status.  Failed system calls do not
// return: they end the process with kExitFailure.
int run_kovrin(int argc, char** argv);

// The process-wide records back to their state at program start: default
// settings, no sockets or packet buffer.  For the tests and the fuzzer,
// which run the prober many times in one process (each run begins its own
// tables with begin_train).
void reset_prober_state();

struct Run;
struct RunPlan;
struct Settings;
struct SurveyPlan;

// What a run needs of the settings: its plan, with the debug and verbose
// streams of debug_out(); and what a survey needs.
RunPlan run_plan(const Settings& s);
SurveyPlan survey_plan(const Settings& s);

// The run of the last run_kovrin, for the tests.
const Run& last_run();

}  // namespace kovrin

#endif  // KOVRIN_PROBER_KOVRIN_H_
