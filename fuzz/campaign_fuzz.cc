// Feeds arbitrary bytes to the two readers of a campaign: the targets file
// and an earlier campaign's output (what --resume trusts).
//
// Input: two bytes (big-endian) give the length of the targets file's
// part; the rest is the earlier output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json_read.h"
#include "prober/run/destination.h"
#include "prober/survey/campaign_resume.h"
#include "prober/survey/campaign_targets.h"

namespace {

// fmemopen refuses an empty buffer; an empty file is /dev/null.
FILE* memory_file(const uint8_t* data, size_t size) {
  return size == 0 ? std::fopen("/dev/null", "r") : fmemopen(const_cast<uint8_t*>(data), size, "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovrin;
  if (size < 2) return 0;
  size_t split = static_cast<size_t>(data[0]) << 8 | data[1];
  data += 2;
  size -= 2;
  if (split > size) split = size;

  FILE* f = memory_file(data, split);
  if (f == nullptr) std::abort();
  std::vector<Target> targets;
  std::string error;
  if (read_targets(f, &targets, &error)) {
    for (const Target& t : targets) {
      // A target is trimmed, bounded, and whole only as one address or name.
      if (t.text.empty() || t.text.size() > kMaxTargetLength || t.text.front() == ' ' || t.text.back() == ' ' ||
          t.text.find('#') != std::string::npos || t.whole != is_destination_text(t.text) ||
          (t.whole && t.text.find('\0') != std::string::npos)) {
        std::abort();
      }
    }
  } else if (error.empty()) {
    std::abort();
  }
  std::fclose(f);

  common::JsonValue settings;
  std::string why;
  if (!common::json_parse("{\"trains\":1,\"protocol\":\"udp\"}", settings, why)) std::abort();
  f = memory_file(data + split, size - split);
  if (f == nullptr) std::abort();
  EarlierOutput earlier;
  if (!read_earlier_output(f, settings, &earlier, &error) && error.empty()) std::abort();
  // A target counts only from a line that holds it: at most one per line.
  size_t lines = 1;
  for (size_t i = split; i < size; ++i) lines += data[i] == '\n';
  if (earlier.complete.size() > lines) std::abort();
  std::fclose(f);
  return 0;
}
