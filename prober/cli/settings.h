// The prober's settings, read from the command line.
#ifndef KOVRIN_PROBER_CLI_SETTINGS_H_
#define KOVRIN_PROBER_CLI_SETTINGS_H_

#include <cstdint>
#include <cstdio>

#include "prober/run/plan.h"

namespace kovrin {

// One setting per option of the usage text: the values of the plans
// (prober/run/plan.h) as the command line gives them.
struct Settings : PlanValues {};

enum class ParseResult {
  kRun,       // settings complete, *operand names the destination (nullptr
              // for a campaign, whose destinations come from its file)
  kHelp,      // -h: usage text, exit 0
  kLongHelp,  // --help: usage text and the long options, exit 0
  kVersion,   // --version: the version line, exit 0
  kUsage,     // wrong command line: usage text, exit 2
  kBadValue,  // a value the tables cannot hold: its stderr line is printed, exit 2
};

// Reads the options into s with getopt_long (options stop at the first
// operand) and checks every value against the bounds of the plans
// (check_train_bounds) and the fixed tables before anything is opened;
// s.command gets the words that the command resuming a campaign repeats.
// Prints nothing on kRun, kHelp and kUsage (getopt has printed its own
// diagnostic for a bad option), and one line on standard error for
// kBadValue.
ParseResult parse_command_line(int argc, char** argv, Settings& s,
                               const char** operand);

// The usage text, on standard output (or another stream).
void print_usage(FILE* out = stdout);

// What --help adds to the usage text: the options that have no place in
// it, on standard output.
void print_long_options();

}  // namespace kovrin

#endif  // KOVRIN_PROBER_CLI_SETTINGS_H_
