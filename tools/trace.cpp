/*
 * Grades each debugger line by the marker behind its IRQL wrapper; both the check that a file is a
 * trace log and the line-by-line filter rest on that grade.
 */
#include "tools/trace.h"

#include <algorithm>

namespace voxacam {

int TraceLevel(const std::string &line) {
    static const std::string kPrefix = "VOXA(IRQL ";
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
    size_t close = line.find("): ", kPrefix.size());
    if (close == std::string::npos) return 0;
    // Skips the three characters of "): ", so "VOXA(IRQL 02): !WARNING! x" leaves "!WARNING! x",
    // level 2.
    const std::string text = line.substr(close + 3);
    if (text.compare(0, 10, "!!ERROR!! ") == 0) return 1;
    if (text.compare(0, 10, "!WARNING! ") == 0) return 2;
    if (text.compare(0, 4, "    ") == 0) return 4;
    return 3;
}

bool LooksLikeTrace(const std::vector<uint8_t> &bytes, std::string *why) {
    if (bytes.empty()) {
        *why = "it is empty";
        return false;
    }
    for (const uint8_t b : bytes) {
        if (b == 0 || (b < 0x20 && b != '\n' && b != '\r' && b != '\t')) {
            *why = "it holds binary bytes";
            return false;
        }
    }
    const auto end = std::find(bytes.begin(), bytes.end(), '\n');
    if (TraceLevel(std::string(bytes.begin(), end)) == 0) {
        *why = "its first line is no trace line \"VOXA(IRQL nn): ...\"";
        return false;
    }
    return true;
}

size_t FilterTrace(std::istream &in, std::ostream &out, int maxLevel, const std::string &grep) {
    size_t shown = 0;
    // Lines ahead of the first trace line count as level 3.
    int level = 3;
    for (std::string line; std::getline(in, line);) {
        // A 0 keeps the previous level, so a continuation line passes or fails the level test with
        // its message.
        if (int l = TraceLevel(line)) level = l;
        if (level > maxLevel || line.find(grep) == std::string::npos) continue;
        out << line << '\n';
        ++shown;
    }
    return shown;
}

} // namespace voxacam
