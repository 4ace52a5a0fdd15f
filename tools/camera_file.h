// `run --camera FILE`: a camera described in a few lines of text, so the driver can be tried
// against cameras other than the built-in one.
//
//   # what the camera announces in its parameter block
//   sizes      176x144 352x288 640x480    frame sizes, in the camera's order
//   default    1                          index of the default size
//   brightness 5 0 15                     current value, minimum, maximum
//   contrast   3 0 6
//   hue        0 0 6
//
// Every key is optional (the built-in camera's value stays); '#' starts a comment.
#pragma once
#include <string>

#include "sim/camera.h"

namespace voxacam {

// Throws std::runtime_error "FILE:LINE: what is wrong" for a line it cannot take.
sim::CameraDescription ReadCameraFile(const std::string &path);
sim::CameraDescription ParseCameraText(const std::string &text, const std::string &name);

} // namespace voxacam
