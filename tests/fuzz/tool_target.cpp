// The tool's own readers of files users hand it: camera descriptions, Motion-JPEG files (split
// into pictures, each frame header read) and trace logs. The first input byte picks the
// reader, the rest is the file. Beyond not crashing, each reader keeps its promises: a camera
// file without errors is one the virtual camera can be, every finding is printable text,
// the pictures of a Motion-JPEG file are pieces of it in order, a file refused as no trace
// log says why, a trace filter shows only lines of its input.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/voxajpeg.h"
#include "sim/scene.h"
#include "tests/fuzz/fuzz_common.h"
#include "tools/camera_file.h"
#include "tools/jpeg_file.h"
#include "tools/trace.h"

namespace {

using voxafuzz::Bytes;

enum Reader : uint8_t { kCamera = 0, kMotionJpeg = 1, kTrace = 2, kReaders = 3 };

[[noreturn]] void Broken(const char *reader, const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", reader, what.c_str());
    std::abort();
}

void CameraText(const std::string &text) {
    const voxacam::CameraFile file = voxacam::ParseCameraText(text);
    int line = 0;
    for (const voxacam::CameraFileNote &n : file.notes) {
        for (unsigned char c : n.text)
            if (c < 0x20 || c >= 0x7F) Broken("camera file", "a finding echoes a byte unescaped: " + n.text);
        if (n.line < line && n.line != 0) Broken("camera file", "findings out of line order");
        line = n.line;
    }
    if (file.HasErrors()) return;
    const sim::CameraDescription &d = file.description;
    if (d.sizes.empty() || d.defaultIndex >= d.sizes.size()) Broken("camera file", "default index beyond the sizes");
    for (const sim::FrameSize &s : d.sizes)
        if (s.width == 0 || s.height == 0) Broken("camera file", "a size with a side of 0");
    const uint16_t ranges[][3] = {{d.brightness, d.brightnessMin, d.brightnessMax},
                                  {d.contrast, d.contrastMin, d.contrastMax},
                                  {d.hue, d.hueMin, d.hueMax}};
    for (const auto &r : ranges)
        if (r[0] < r[1] || r[0] > r[2]) Broken("camera file", "a current value outside its range");
}

void MotionJpeg(const Bytes &file) {
    const std::vector<Bytes> pictures = voxacam::SplitMotionJpeg(file);
    size_t at = 0; // pictures are found in order and never overlap
    for (const Bytes &p : pictures) {
        if (p.size() < 2 || p[0] != 0xFF || p[1] != 0xD8) Broken("Motion-JPEG", "a picture without its start");
        const auto hit = std::search(file.begin() + static_cast<std::ptrdiff_t>(at), file.end(), p.begin(), p.end());
        if (hit == file.end()) Broken("Motion-JPEG", "a picture that is no piece of the file, in order");
        at = static_cast<size_t>(hit - file.begin()) + p.size();
        voxacam::FrameHeader frame;
        std::string why;
        if (voxacam::ReadFrameHeader(p.data(), p.size(), &frame, &why)) {
            if (frame.width < 1 || frame.height < 1 || frame.width > VOXAJPEG_MAX_OUTPUT_DIMENSION ||
                frame.height > VOXAJPEG_MAX_OUTPUT_DIMENSION)
                Broken("frame header", "accepted a size the decoder refuses");
        } else if (why.empty()) {
            Broken("frame header", "refused without a reason");
        }
    }
}

void TraceLog(const std::string &text, int level, const std::string &grep) {
    std::string why;
    if (!voxacam::LooksLikeTrace(std::vector<uint8_t>(text.begin(), text.end()), &why) && why.empty())
        Broken("trace", "a file refused without a reason");
    std::istringstream in(text);
    std::ostringstream out;
    const size_t shown = voxacam::FilterTrace(in, out, level, grep);
    std::istringstream back(out.str());
    std::string all = "\n" + text + "\n";
    size_t lines = 0;
    for (std::string line; std::getline(back, line); ++lines) {
        if (line.find(grep) == std::string::npos) Broken("trace", "a line shown without the text looked for");
        if (all.find("\n" + line + "\n") == std::string::npos) Broken("trace", "a line shown that is not the input's");
        const int l = voxacam::TraceLevel(line);
        if (l < 0 || l > 4) Broken("trace", "a level outside 0..4");
    }
    if (lines != shown) Broken("trace", "the count shown is not the lines written");
}

} // namespace

std::vector<Bytes> voxafuzz::Seeds() {
    auto with = [](Reader r, const std::string &text) {
        Bytes b{r};
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    std::vector<Bytes> seeds = {
        with(kCamera, "# a camera\nsizes 176x144 352x288 640x480\ndefault 1\nbrightness 5 0 15\ncontrast 3 0 6\n"
                      "hue 0 0 300\n"),
        with(kCamera, "sizes 5000x480 322x240\r\ndefault 2\nzoom 1\nhue 9 0 6\nsizes 1x1\n"),
        with(kTrace, std::string("\x04") + "Set" + '\0' +
                         "VOXA(IRQL 00): VOXA_Initialize ++\n"
                         "VOXA(IRQL 02): !WARNING! Frame sizes refused!\nVOXA(IRQL 00):     Set Brightness( 5 )\n"
                         "continued\nVOXA(IRQL 00): !!ERROR!! bad !!\n"),
    };
    // Two camera pictures and a cut third, with bytes between them.
    Bytes mjpeg{kMotionJpeg};
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> rgb = sim::Scene::Render(16, 8, static_cast<uint64_t>(i));
        Bytes jpeg = sim::EncodeJpeg(rgb.data(), 16, 8, 50);
        if (i == 2) jpeg.resize(jpeg.size() / 2);
        mjpeg.insert(mjpeg.end(), jpeg.begin(), jpeg.end());
        mjpeg.push_back(0x00);
    }
    seeds.push_back(mjpeg);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const voxafuzz::InputSimulation input("the tool's readers"); // the header reader's pool
    voxafuzz::Input in(data, size);
    const uint8_t reader = in.U8() % kReaders;
    if (reader == kTrace) {
        // A level, then the text looked for up to a NUL, then the log.
        const int level = in.U8() % 5;
        std::string grep;
        while (!in.Done()) {
            const uint8_t c = in.U8();
            if (c == 0) break;
            grep += static_cast<char>(c);
        }
        const Bytes log = in.Rest();
        TraceLog(std::string(log.begin(), log.end()), level, grep);
        return 0;
    }
    const Bytes file = in.Rest();
    if (reader == kCamera) {
        CameraText(std::string(file.begin(), file.end()));
    } else {
        MotionJpeg(file);
    }
    return 0;
}
