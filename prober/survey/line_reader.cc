/*
 * Reads input one line at a time, from a named file or from standard input, and reports how each
 * read ended.
 */
#include "prober/survey/line_reader.h"

#include <cstring>

namespace kovrin {

FILE* open_input(const char* name) { return std::strcmp(name, "-") == 0 ? stdin : std::fopen(name, "r"); }

LineRead read_line(FILE* file, size_t limit, std::string* line) {
  line->clear();
  int c;
  while ((c = std::getc(file)) != EOF && c != '\n') {
    // The check runs before the byte is appended: with limit 3, "abc\n" is kLine, while a fourth
    // byte returns kTooLong and leaves the rest of that line unread.
    if (line->size() == limit) return LineRead::kTooLong;
    line->push_back(static_cast<char>(c));
  }
  if (std::ferror(file)) return LineRead::kFailed;
  if (c == '\n') return LineRead::kLine;
  // A final line with no newline returns kCut rather than kEnd, so its text is not dropped.
  return line->empty() ? LineRead::kEnd : LineRead::kCut;
}

}  // namespace kovrin
