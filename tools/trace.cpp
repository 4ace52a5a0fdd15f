/*
 * Sorts each line of a trace log into a level by its wrapper text; the filter built on that copies
 * the lines that pass both the level test and the text test.
 */
#include "tools/trace.h"

namespace voxacam {

int TraceLevel(const std::string &line) {
    static const std::string kPrefix = "VOXA(IRQL ";
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
    size_t close = line.find("): ", kPrefix.size());
    if (close == std::string::npos) return 0;
    const std::string text = line.substr(close + 3);
    if (text.compare(0, 10, "!!ERROR!! ") == 0) return 1;
    if (text.compare(0, 10, "!WARNING! ") == 0) return 2;
    if (text.compare(0, 4, "    ") == 0) return 4;
    return 3;
}

size_t FilterTrace(std::istream &in, std::ostream &out, int maxLevel, const std::string &grep) {
    size_t shown = 0;
    // Lines ahead of the first wrapped line have no message to belong to and count as level 3.
    int level = 3;
    for (std::string line; std::getline(in, line);) {
        if (int l = TraceLevel(line)) level = l;
        if (level > maxLevel || line.find(grep) == std::string::npos) continue;
        out << line << '\n';
        ++shown;
    }
    return shown;
}

} // namespace voxacam
