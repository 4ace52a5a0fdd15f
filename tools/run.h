// `voxacam run`: a virtual camera brought up and streamed through the real driver code.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace voxacam {

struct RunOptions {
    int frames = 30;
    int width = 0; // 0: the size the driver publishes first (the camera's default)
    int height = 0;
    std::string source = "pattern"; // the built-in scene, a directory of JPEGs, one JPEG, or Motion-JPEG
    std::string cameraFile;         // the camera's description (camera_file.h); the built-in one when empty
    std::vector<std::pair<std::string, long>> controls; // brightness, contrast, hue: set before streaming
    std::string outDir;                                 // PNG frames, a contact sheet and an animation; none when empty
    std::string traceFile;                              // the driver's trace log; none when empty
    bool progress = false;                              // a progress bar on stdout (a terminal) for runs over a second
    double lossRate = 0;                                // share of transfers the pipe loses
    double corruptRate = 0;                             // share of transfers it garbles
    uint64_t seed = 1;                                  // of the pipe's faults
    std::string mjpegFile; // the pictures as the camera sent them, one after another; none when empty
    std::string imagesDir; // the shipped voxacam.sys and voxajpeg.sys to run (32-bit tool); this build's when empty
};

// The exit status of a run that SIGINT or SIGTERM stopped, once every file is finished.
constexpr int kInterruptedStatus = 130;

// Returns the process exit code; prints frames delivered and dropped by cause, the frame rate
// measured and as the driver reports it, the pictures' sizes, the dropped-frames property and
// the CPU cost per frame of the driver path, the decoder and the simulation. Throws
// std::runtime_error with one line for what stops the run before it streams.
int RunCamera(const RunOptions &options);

} // namespace voxacam
