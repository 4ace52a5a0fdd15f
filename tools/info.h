// `voxacam info`: what an application sees of the camera, through the stream class alone.
#pragma once
#include <string>

namespace voxacam {

struct InfoOptions {
    std::string cameraFile; // the camera's description; the built-in one when empty
    std::string imagesDir;  // the shipped images to run (32-bit tool); this build's when empty
    bool json = false;      // one JSON object for scripts instead of the text
};

// Brings the camera up, prints its stream, formats, controls and video-control properties,
// then the stream's properties after a one-second capture at the first format. Returns the
// exit status; throws one line for what stops it.
int ShowInfo(const InfoOptions &options);

} // namespace voxacam
