// What a capture delivered, judged against what the camera sent: frames delivered, pictures
// dropped by the fault that hit them, good pictures lost, and delivered frames that do not
// show their picture (spliced or garbage). For the fault tests and `voxacam run`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/camera.h"
#include "sim/classext.h"

namespace sim {

struct CaptureScore {
    size_t transfers = 0;      // raw transfers the class extension handed over
    size_t pictures = 0;       // pictures the camera finished sending
    size_t delivered = 0;      // frames delivered
    size_t faithful = 0;       // of them, showing the picture that completed them
    size_t wrong = 0;          // of them, showing something else: spliced, garbage
    size_t fromFalseStart = 0; // of the wrong ones, completed by a stray transfer
    // Of the wrong ones, pictures garbled on the pipe into data the reference decoder finds
    // whole (at most a few stray bytes before the end): JPEG has no checksum, and no decoder
    // can tell these from a camera's own pictures.
    size_t undetectable = 0;
    size_t untouchedLost = 0;    // pictures no fault touched that were not delivered
    size_t touchedDelivered = 0; // pictures a fault touched that still came out whole
    // Pictures not delivered, by the first transfer fault that hit them ("camera fault": a
    // picture the camera spoiled itself, "not whole, or damaged": one made without its
    // end-of-image marker, "none": a good picture lost).
    std::map<std::string, size_t> dropped;
    double worstPsnr = 1e9; // over the faithful frames (1e9: all exact)
};

class CaptureJudge {
public:
    // A delivered frame shows its picture when its PSNR against the reference decode of
    // that picture is above minPsnr (pictures of another size than the frame are not
    // compared).
    CaptureJudge(const VirtualCamera &camera, double minPsnr) : camera_(camera), minPsnr_(minPsnr) {}

    // After each read: a delivered frame is compared with the picture whose transfer
    // completed it.
    void Look(const CaptureFrame &frame);
    // The score over every picture the camera has finished sending.
    CaptureScore Score(size_t transfers) const;
    // Whether picture `picture` (index in the camera's sentPictures()) was delivered whole.
    bool Delivered(size_t picture) const { return picture < delivered_.size() && delivered_[picture]; }

private:
    struct Picture {
        std::vector<uint8_t> rgb; // top-down RGB
        std::vector<uint8_t> dib; // the capture buffer's layout
    };
    const Picture *Reference(const std::vector<uint8_t> &jpeg, int width, int height);

    const VirtualCamera &camera_;
    double minPsnr_;
    std::vector<bool> delivered_; // by picture index
    size_t wrong_ = 0, faithful_ = 0, fromFalseStart_ = 0, undetectable_ = 0;
    double worstPsnr_ = 1e9;
    std::map<std::pair<size_t, uint64_t>, Picture> references_; // by JPEG length and hash
    static constexpr size_t kMaxReferences = 256;
    static constexpr size_t kMaxReferenceBytes = size_t{64} << 20;
    size_t referenceBytes_ = 0; // what references_ may hold: counted for every picture judged
};

} // namespace sim
