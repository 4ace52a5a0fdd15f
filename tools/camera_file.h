// `--camera FILE`: a camera described in a few lines of text, so the driver can be tried
// against cameras other than the built-in one.
//
//   # what the camera announces in its parameter block
//   sizes      176x144 352x288            frame sizes, in the camera's order
//   default    1                          index of the default size
//   brightness 5 0 15                     current value, minimum, maximum
//   contrast   3 0 6
//   hue        0 0 6
//
// Every key is optional (the built-in camera's value stays); '#' starts a comment.
//
// The file is read like any input a user hands over: each line the driver could not honour
// or that no camera would mean is reported as "FILE:LINE: what". Errors are lines that cannot
// describe a camera (the run does not start); warnings are lines a camera could send but
// the driver serves only in part (the run goes on, as the driver would with such a camera).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "sim/camera.h"

// What --help says about camera files, for every command that takes one.
#define VOXACAM_CAMERA_FILE_HELP                                                                                       \
    "  --camera FILE     the camera's description, lines of:\n"                                                        \
    "                      sizes 176x144 352x288 ...   frame sizes, in the camera's order\n"                           \
    "                      default 1                    index of the default size\n"                                   \
    "                      brightness 5 0 8             current value, minimum, maximum\n"                             \
    "                      contrast 3 0 6 / hue 0 0 6   the same; '#' starts a comment\n"                              \
    "                    Errors stop the command (FILE:LINE: what): an unknown key, a value\n"                         \
    "                    that is no 16-bit number, a side of 0, a size or a key given twice, a\n"                      \
    "                    default index beyond the sizes, a current value outside its range, a\n"                       \
    "                    minimum above its maximum, bytes that are not text.\n"                                        \
    "                    Warnings (FILE:LINE: warning: what) name what the driver will not honour,\n"                  \
    "                    and the command goes on: sizes after the first two (the driver publishes\n"                   \
    "                    two), a side above the decoder's limit of 4096, a size whose bit rate\n"                      \
    "                    overflows the format's 32-bit field, a range above 255.\n"

namespace voxacam {

// The driver has two format records: it publishes the camera's first two sizes at most.
constexpr size_t kPublishedFrameSizes = 2;
// The most a set-picture-control request carries (one data byte): the driver keeps its own
// range for a camera that announces more.
constexpr unsigned kPictureWireMax = 255;
// A description is a few lines; anything longer is not one.
constexpr size_t kMaxCameraFileBytes = 64 * 1024;

// One finding, in line order; `text` is what is wrong, without the file and line.
struct CameraFileNote {
    int line = 0; // 0: the file as a whole
    bool error = false;
    std::string text;
};

struct CameraFile {
    sim::CameraDescription description;
    std::vector<CameraFileNote> notes;
    // The sizes the driver will publish for this camera, in its order (the default first when
    // it is one of them).
    std::vector<sim::FrameSize> offered;
    bool HasErrors() const;
    // "NAME:LINE: what", "NAME:LINE: warning: what".
    static std::string Format(const std::string &name, const CameraFileNote &note);
};

// Never throws: every problem is a note.
CameraFile ParseCameraText(const std::string &text);

// What the commands that take --camera call: warnings go to stderr as they are found; the
// first errors too, and the last one is thrown (std::runtime_error, one line) so that the
// command stops. A file that cannot be read, or is a directory, is one error.
sim::CameraDescription ReadCameraFile(const std::string &path);

} // namespace voxacam
