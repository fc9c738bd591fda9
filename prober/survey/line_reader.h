// The one line reader of a campaign's input files: its targets file and
// the earlier output that --resume reads.
#ifndef KOVRIN_PROBER_SURVEY_LINE_READER_H_
#define KOVRIN_PROBER_SURVEY_LINE_READER_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace kovrin {

// The file of that name open for reading, standard input for "-";
// nullptr with errno when it cannot be opened.
FILE* open_input(const char* name);

enum class LineRead { kLine, kCut, kEnd, kTooLong, kFailed };

// The next line of file into *line, without its newline: kLine, kCut for a
// last line without one, kEnd, kTooLong (reading stops at `limit` bytes,
// so an endless line costs no more), kFailed for a failed read.
LineRead read_line(FILE* file, size_t limit, std::string* line);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_LINE_READER_H_
