/*
 * Splits a targets file into trimmed destinations, keeping each one's line number and whether it
 * reads as one address or host name; text after '#' and blank lines are dropped, and the first
 * line over a bound ends the read with an error.
 */
#include "prober/survey/campaign_targets.h"

#include <cerrno>
#include <cstring>

#include "prober/run/destination.h"
#include "prober/survey/line_reader.h"

namespace kovrin {

bool read_targets(FILE* file, std::vector<Target>* targets, std::string* error) {
  std::string line;
  for (uint64_t number = 1;; ++number) {
    const LineRead read = read_line(file, kMaxTargetLineBytes, &line);
    if (read == LineRead::kEnd) return true;
    if (read == LineRead::kFailed) {
      *error = std::string(" ") + std::strerror(errno);
      return false;
    }
    // Checked only after a line was read, so a file of exactly kMaxTargetLines lines passes and
    // the error names the line after.
    if (number > kMaxTargetLines) {
      *error = std::to_string(number) + ": more than " + std::to_string(kMaxTargetLines) + " lines";
      return false;
    }
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    const bool blank = first == std::string::npos;
    // A line that read_line cut at kMaxTargetLineBytes fails even when its trimmed text would be
    // short.
    if (read == LineRead::kTooLong || (!blank && last - first + 1 > kMaxTargetLength)) {
      *error = std::to_string(number) + ": a destination of more than " + std::to_string(kMaxTargetLength) +
               " characters";
      return false;
    }
    if (blank) continue;
    if (targets->size() == kMaxTargets) {
      *error = std::to_string(number) + ": more than " + std::to_string(kMaxTargets) + " destinations";
      return false;
    }
    Target t;
    t.text = line.substr(first, last - first + 1);
    t.line = number;
    t.whole = is_destination_text(t.text);
    targets->push_back(std::move(t));
  }
}

}  // namespace kovrin
