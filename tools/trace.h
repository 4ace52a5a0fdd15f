// `voxacam trace`: a trace log written by `run --trace`, filtered by level and text.
#pragma once
#include <istream>
#include <ostream>
#include <cstdint>
#include <string>
#include <vector>

namespace voxacam {

// The level a debugger line was traced at, read from its wrapper: 1 error, 2 warning,
// 4 detail, 3 otherwise (level 0 shares the level-3 wrapper); 0 for a line that is none.
int TraceLevel(const std::string &line);

// Whether a file holds a trace log: text whose first line is a trace line. *why says what it
// is instead.
bool LooksLikeTrace(const std::vector<uint8_t> &bytes, std::string *why);

// Copies the lines at `maxLevel` or below that contain `grep`, unchanged (IRQL column and
// all). A line that is no trace line belongs to the message before it. Returns lines shown.
size_t FilterTrace(std::istream &in, std::ostream &out, int maxLevel, const std::string &grep);

} // namespace voxacam
