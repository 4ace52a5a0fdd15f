// `voxacam run`: a virtual camera brought up and streamed through the real driver code.
#pragma once
#include <string>

namespace voxacam {

struct RunOptions {
    int frames = 30;
    int width = 320;
    int height = 240;
    std::string source = "pattern";   // the built-in scene, a directory of JPEGs, or one JPEG
    std::string outDir;               // PNG frames and a contact sheet; none when empty
    std::string traceFile;            // the driver's trace log; none when empty
};

// Returns the process exit code; prints frames delivered, dropped and CPU cost per frame.
int RunCamera(const RunOptions &options);

}  // namespace voxacam
