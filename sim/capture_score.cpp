// Judging a capture against the camera's pictures (capture_score.h).
#include "sim/capture_score.h"

#include <turbojpeg.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "sim/scene.h"

namespace sim {

const CaptureJudge::Picture *CaptureJudge::Reference(const std::vector<uint8_t> &jpeg, int width, int height) {
    const std::string_view bytes(reinterpret_cast<const char *>(jpeg.data()), jpeg.size());
    const auto key = std::make_pair(jpeg.size(), static_cast<uint64_t>(std::hash<std::string_view>()(bytes)));
    auto found = references_.find(key);
    if (found != references_.end()) return found->second.rgb.empty() ? nullptr : &found->second;
    // Pictures repeat (a tool's source, a test's few): each is decoded once, within a budget
    // of memory that long runs of large pictures do not outgrow.
    const size_t need = static_cast<size_t>(width) * height * 3 + DibStride(width) * height;
    if (references_.size() > kMaxReferences || referenceBytes_ + need > kMaxReferenceBytes) {
        references_.clear();
        referenceBytes_ = 0;
    }
    referenceBytes_ += need;
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    Picture picture;
    int w = 0, h = 0, sub = 0, space = 0;
    // Only a picture of the frame's own size that the reference decodes can be compared
    // (the driver's decoder scales others to the frame); any other stays unjudged (empty).
    if (tj &&
        tjDecompressHeader3(tj.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &space) ==
            0 &&
        w == width && h == height) {
        picture.rgb.resize(static_cast<size_t>(width) * height * 3);
        picture.dib.resize(DibStride(width) * height);
        if (tjDecompress2(tj.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), picture.rgb.data(), width,
                          width * 3, height, TJPF_RGB, 0) != 0 ||
            tjDecompress2(tj.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), picture.dib.data(), width,
                          static_cast<int>(DibStride(width)), height, TJPF_BGR, TJFLAG_BOTTOMUP) != 0) {
            picture = Picture{};
        }
    }
    const Picture &kept = references_.emplace(key, std::move(picture)).first->second;
    return kept.rgb.empty() ? nullptr : &kept;
}

namespace {

// What the rules call a whole picture, by the reference decoder: no error, no warning but
// at most kStrayBytes stray bytes before the end-of-image (cameras leave some; garbled data
// can look just like them, and JPEG has no checksum to tell).
constexpr unsigned kStrayBytes = 16;
bool LooksWhole(const std::vector<uint8_t> &jpeg, int width, int height) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    if (!tj) return false;
    if (tjDecompress2(tj.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), width, width * 3,
                      height, TJPF_RGB, TJFLAG_STOPONWARNING) == 0)
        return true;
    unsigned stray = 0, marker = 0;
    return tjGetErrorCode(tj.get()) == TJERR_WARNING &&
           std::sscanf(tjGetErrorStr2(tj.get()), "Corrupt JPEG data: %u extraneous bytes before marker 0x%x", &stray,
                       &marker) == 2 &&
           stray <= kStrayBytes && marker == 0xD9;
}

} // namespace

void CaptureJudge::Look(const CaptureFrame &frame) {
    if (!frame.delivered) return;
    const int64_t picture = camera_.lastTransferPicture();
    const std::vector<uint8_t> *jpeg = picture >= 0 ? camera_.JpegOf(static_cast<uint64_t>(picture)) : nullptr;
    if (!jpeg) {
        ++wrong_;
        if (picture < 0) ++fromFalseStart_;
        return;
    }
    const Picture *reference = Reference(*jpeg, frame.width, frame.height);
    // Most frames are the reference decoder's picture to the byte; only others are measured.
    const bool exact = !reference || frame.data == reference->dib;
    const double psnr =
        exact ? 1e9 : PsnrAgainstRgb(reference->rgb.data(), frame.data.data(), frame.width, frame.height);
    if (psnr <= minPsnr_) {
        ++wrong_;
        const std::vector<uint8_t> *sent = camera_.SentJpegOf(static_cast<uint64_t>(picture));
        if (sent && *sent != *jpeg && LooksWhole(*sent, frame.width, frame.height)) ++undetectable_;
        return;
    }
    ++faithful_;
    if (psnr < worstPsnr_) worstPsnr_ = psnr;
    if (delivered_.size() <= static_cast<size_t>(picture)) delivered_.resize(static_cast<size_t>(picture) + 1);
    delivered_[static_cast<size_t>(picture)] = true;
}

CaptureScore CaptureJudge::Score(size_t transfers) const {
    CaptureScore score;
    score.transfers = transfers;
    score.faithful = faithful_;
    score.wrong = wrong_;
    score.delivered = faithful_ + wrong_;
    score.fromFalseStart = fromFalseStart_;
    score.undetectable = undetectable_;
    score.worstPsnr = worstPsnr_;
    const std::vector<SentPicture> &sent = camera_.sentPictures();
    // The last picture may still be on its way.
    score.pictures = sent.empty() ? 0 : sent.size() - 1;
    for (size_t i = 0; i < score.pictures; ++i) {
        const bool delivered = i < delivered_.size() && delivered_[i];
        const bool touched = sent[i].transferFault != TransferFault::None || sent[i].fault != PictureFault::None;
        if (delivered) {
            if (touched) ++score.touchedDelivered;
            continue;
        }
        // A picture that was never whole (its source cut it short) is no good frame lost.
        const bool whole = sent[i].endsWithEoi;
        if (!touched && whole) ++score.untouchedLost;
        const char *cause = sent[i].transferFault != TransferFault::None ? TransferFaultName(sent[i].transferFault)
                            : touched                                    ? "camera fault"
                            : whole                                      ? "none"
                                                                         : "not whole, or damaged";
        ++score.dropped[cause];
    }
    return score;
}

} // namespace sim
