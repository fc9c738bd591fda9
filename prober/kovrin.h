// The run sequence of kovrin: options, destination, source address, the
// prober (sockets opened with privilege, then the privilege given up), one
// probe run, a survey or a campaign, the report.
#ifndef KOVRIN_PROBER_KOVRIN_H_
#define KOVRIN_PROBER_KOVRIN_H_

namespace kovrin {

struct Run;

// Runs kovrin once and returns its exit status.  Failed system calls do not
// return: they end the process with kExitFailure.  The settings are read
// into a record of this call and the prober is made by it: a second call
// starts afresh.
int run_kovrin(int argc, char** argv);

// The same with the caller's run, which holds the last train's tables
// afterwards (for the tests).
int run_kovrin(int argc, char** argv, Run& run);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_KOVRIN_H_
