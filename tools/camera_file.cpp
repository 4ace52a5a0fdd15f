/*
 * Parses a camera description line by line over the defaults of sim::CameraDescription. A line
 * loses its comment, then splits into a key and its arguments, and the key picks the fields to
 * overwrite; a later line with the same key replaces an earlier one. The first bad line throws, so
 * a partly filled description is never returned.
 */
#include "tools/camera_file.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tools/images.h"

namespace voxacam {
namespace {

// Parameter-block words are 16-bit.
bool Word(const std::string &text, uint16_t *value) {
    // The digit check refuses signs, spaces and trailing letters that std::stoul would accept, and
    // the length limit keeps it from overflowing. 65536 passes here and is refused by the range
    // check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(text);
    if (v > 0xFFFF) return false;
    *value = static_cast<uint16_t>(v);
    return true;
}

} // namespace

sim::CameraDescription ParseCameraText(const std::string &text, const std::string &name) {
    sim::CameraDescription d;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Always throws, so the code after a call can rely on the condition it checked. The line
        // number counts blank and comment lines too, matching what an editor shows.
        auto fail = [&](const std::string &why) -> void {
            throw std::runtime_error(name + ":" + std::to_string(number) + ": " + why);
        };
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        if (key == "sizes") {
            if (args.empty()) fail("sizes needs at least one WxH");
            // A sizes line replaces the built-in list instead of adding to it.
            d.sizes.clear();
            for (const std::string &a : args) {
                size_t x = a.find_first_of("xX");
                sim::FrameSize size{};
                // For "640x480" the split gives "640" and "480". In "640x480x2" the second part is
                // "480x2", which Word refuses.
                if (x == std::string::npos || !Word(a.substr(0, x), &size.width) ||
                    !Word(a.substr(x + 1), &size.height)) {
                    fail("'" + a + "' is not a size WxH (16-bit numbers)");
                }
                if (size.width == 0 || size.height == 0) fail("'" + a + "' has a side of 0");
                d.sizes.push_back(size);
            }
        } else if (key == "default") {
            if (args.size() != 1 || !Word(args[0], &d.defaultIndex)) fail("default needs one frame-size index");
        } else if (key == "brightness" || key == "contrast" || key == "hue") {
            // The pointers follow the order of the arguments: current value, minimum, maximum.
            // They start at brightness and are redirected for the other two keys, so one check
            // serves all three.
            uint16_t *fields[3] = {&d.brightness, &d.brightnessMin, &d.brightnessMax};
            if (key == "contrast") fields[0] = &d.contrast, fields[1] = &d.contrastMin, fields[2] = &d.contrastMax;
            if (key == "hue") fields[0] = &d.hue, fields[1] = &d.hueMin, fields[2] = &d.hueMax;
            if (args.size() != 3 || !Word(args[0], fields[0]) || !Word(args[1], fields[1]) ||
                !Word(args[2], fields[2])) {
                fail(key + " needs three numbers: current value, minimum, maximum");
            }
            if (*fields[1] > *fields[2]) fail(key + " minimum " + args[1] + " is above its maximum " + args[2]);
        } else {
            fail("unknown key '" + key + "' (sizes, default, brightness, contrast, hue)");
        }
    }
    return d;
}

sim::CameraDescription ReadCameraFile(const std::string &path) {
    std::vector<uint8_t> bytes = ReadFile(path);
    return ParseCameraText(std::string(bytes.begin(), bytes.end()), path);
}

} // namespace voxacam
