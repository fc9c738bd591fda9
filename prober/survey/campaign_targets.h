// A campaign's targets file: one destination a line.
#ifndef KOVRIN_PROBER_SURVEY_CAMPAIGN_TARGETS_H_
#define KOVRIN_PROBER_SURVEY_CAMPAIGN_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kovrin {

// The most characters a destination may have.
constexpr size_t kMaxTargetLength = 255;
// Bounds of a targets file: the bytes of one line, its lines, its
// destinations.
constexpr size_t kMaxTargetLineBytes = 4 * kMaxTargetLength;
constexpr uint64_t kMaxTargetLines = 10000000;
constexpr size_t kMaxTargets = 1000000;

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

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_CAMPAIGN_TARGETS_H_
