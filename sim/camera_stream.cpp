// The virtual camera's data pipe: JPEG pictures of the built-in scene (or of a picture
// source), each behind its 4-byte big-endian length, cut into raw transfers; spoiled on
// request the ways a misbehaving camera would.
#include <algorithm>
#include <cstring>

#include "sim/camera.h"
#include "sim/kernel.h"
#include "sim/scene.h"

namespace sim {
namespace {

// Only the length word carries this value; the JPEG behind it keeps its real size and is sent in
// full.
constexpr uint32_t kHugeLength = 0xFFFFFF00u;
constexpr size_t kHeaderLength = 4;
constexpr FrameSize kFallbackSize{320, 240};
// The set-picture-control selectors (the camera's own numbering of its controls).
constexpr int kBrightnessSelector = 1, kContrastSelector = 2, kHueSelector = 3;

// The first four bytes of wire must already exist, since they are overwritten, not appended. A
// length of 5000 (0x1388) is written as 00 00 13 88.
void PutLength(std::vector<uint8_t> &wire, uint32_t length) {
    wire[0] = static_cast<uint8_t>(length >> 24);
    wire[1] = static_cast<uint8_t>(length >> 16);
    wire[2] = static_cast<uint8_t>(length >> 8);
    wire[3] = static_cast<uint8_t>(length);
}

// Pads a JPEG with a comment segment right after its start-of-image marker so that the
// header and the JPEG together fill whole transfers.
void PadToBoundary(std::vector<uint8_t> &jpeg, uint32_t transfer) {
    // With 1024-byte transfers and a 2000-byte JPEG, 2004 % 1024 is 980, so pad is 44 and the wire
    // comes to 2048. The outer modulo turns a full transfer of padding into 0 when the picture
    // already ends on a boundary.
    size_t pad = (transfer - (kHeaderLength + jpeg.size()) % transfer) % transfer;
    if (pad != 0 && pad < 4) pad += transfer; // a segment is at least marker + length word
    if (pad == 0) return;
    const size_t segment = pad - 2; // the length word counts itself, not the marker
    // The segment length has two bytes only, so pad must not exceed 65537.
    std::vector<uint8_t> com = {0xFF, 0xFE, static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)};
    com.resize(pad, 'v');
    // Inserting at offset 2 keeps the start-of-image marker first; the JPEG must hold at least
    // those two bytes.
    jpeg.insert(jpeg.begin() + 2, com.begin(), com.end());
}

// Overwrites bytes in the middle of the entropy-coded data, past every table.
void Corrupt(std::vector<uint8_t> &jpeg) {
    // For 10000 bytes the run covers 6000 to 6063. The loop bound spares the last two bytes, so an
    // end-of-image marker there survives, and the fixed start value garbles equal pictures alike.
    size_t at = jpeg.size() * 3 / 5;
    uint32_t x = 0x9E3779B9u;
    for (size_t i = 0; i < 64 && at + i + 2 < jpeg.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        jpeg[at + i] = static_cast<uint8_t>(x >> 24);
    }
}

} // namespace

PictureControls VirtualCamera::pictureControls() const {
    const CameraDescription &d = description_;
    PictureControls c;
    c.brightness = {control(kBrightnessSelector), d.brightnessMin, d.brightnessMax};
    c.contrast = {control(kContrastSelector), d.contrastMin, d.contrastMax};
    c.hue = {control(kHueSelector), d.hueMin, d.hueMax};
    return c;
}

std::vector<uint8_t> VirtualCamera::ScenePicture(const FrameSize &size, uint64_t frame, int restartRows) const {
    std::vector<uint8_t> rgb = Scene::Render(size.width, size.height, frame);
    // The controls change the RGB pixels in place, so this has to come between rendering and
    // encoding.
    ApplyPictureControls(rgb.data(), static_cast<size_t>(size.width) * size.height, pictureControls());
    return EncodeJpeg(rgb.data(), size.width, size.height, jpegQuality, restartRows);
}

FrameSize VirtualCamera::pictureSize() const {
    const auto &sizes = description_.sizes;
    if (sizes.empty()) return kFallbackSize;
    // An index outside the list, negative included, falls back to the first size.
    if (frameSizeIndex_ >= 0 && static_cast<size_t>(frameSizeIndex_) < sizes.size()) return sizes[frameSizeIndex_];
    return sizes[0];
}

// SendTransfer calls this when no transfer is queued, and length is the size the picture is cut
// to. It must not be 0: the fill and padding sums divide by it, and the cutting loop would never
// advance.
void VirtualCamera::BeginPicture(uint32_t length) {
    // Each picture moves the simulated clock on by one frame interval before it is made; an
    // interval of 0 leaves the clock alone.
    if (frameInterval100ns != 0) Kernel::Current().AdvanceTime100ns(frameInterval100ns);

    SentPicture picture;
    picture.sceneFrame = nextSceneFrame_++;
    picture.size = pictureSize();
    picture.fault = PictureFault::None;
    if (!faults_.empty()) {
        // A queued fault spoils one picture, oldest first; once the queue is empty, pictures go
        // out unspoiled.
        picture.fault = faults_.front();
        faults_.pop_front();
    }

    std::vector<uint8_t> jpeg;
    if (pictureSource) {
        jpeg = pictureSource(picture.size, picture.sceneFrame);
    } else {
        // Restart markers are made by the encoder, so that fault changes only scene pictures, not
        // those of a picture source.
        jpeg = ScenePicture(picture.size, picture.sceneFrame, picture.fault == PictureFault::RestartMarkers ? 1 : 0);
    }
    switch (picture.fault) {
    case PictureFault::TruncatedJpeg: jpeg.resize(jpeg.size() / 2); break;
    case PictureFault::CorruptJpeg: Corrupt(jpeg); break;
    case PictureFault::EndOnBoundary: PadToBoundary(jpeg, length); break;
    case PictureFault::NoHuffmanTables: jpeg = StripHuffmanTables(jpeg); break;
    case PictureFault::FillZeros:
    case PictureFault::FillOnes: {
        // As cameras that pad their pictures send them: at least one fill byte, at most a
        // whole transfer's worth.
        size_t fill = (length - (kHeaderLength + jpeg.size()) % length) % length;
        // With 1024-byte transfers, a 2000-byte JPEG gets 44 fill bytes; one of 2044 already ends
        // on a boundary and gets 1024.
        if (fill == 0) fill = length;
        // The fill becomes part of jpeg, so the announced length counts it.
        jpeg.insert(jpeg.end(), fill, picture.fault == PictureFault::FillZeros ? 0x00 : 0xFF);
        break;
    }
    default: break;
    }

    std::vector<uint8_t> wire(kHeaderLength);
    // Taken after the switch above, so a truncated JPEG announces its truncated size, not its
    // first one.
    uint32_t announced = static_cast<uint32_t>(jpeg.size());
    if (picture.fault == PictureFault::ZeroLength) announced = 0;
    if (picture.fault == PictureFault::HugeLength) announced = kHugeLength;
    PutLength(wire, announced);
    wire.insert(wire.end(), jpeg.begin(), jpeg.end());
    // Only the wire loses its start-of-image marker; the copies kept below are taken from the
    // unchanged jpeg.
    if (picture.fault == PictureFault::BadMarker && wire.size() >= 6) {
        wire[4] = 0x00;
        wire[5] = 0x00;
    }

    size_t at = 0;
    // Moves up to n bytes from the wire into one transfer and advances at. With EmptyTransfers an
    // empty transfer goes before each real one.
    auto cut = [&](size_t n) {
        n = std::min(n, wire.size() - at);
        if (picture.fault == PictureFault::EmptyTransfers) transfers_.emplace_back();
        transfers_.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                                wire.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    };
    // The first transfer holds the length word and a single JPEG byte; the loop cuts the rest at
    // the usual size.
    if (picture.fault == PictureFault::ShortFirstChunk) cut(kHeaderLength + 1);
    while (at < wire.size()) cut(length);
    if (picture.fault == PictureFault::TrailingBytes && !transfers_.empty()) {
        std::vector<uint8_t> &last = transfers_.back();
        // The announced length leaves these bytes out. A last transfer that is already full gets
        // none.
        for (size_t i = last.size(); i < length; ++i) last.push_back(static_cast<uint8_t>(0xA0 + i % 16));
    }

    picture.announcedLength = announced;
    picture.jpegLength = static_cast<uint32_t>(jpeg.size());
    picture.endsWithEoi = jpeg.size() >= 2 && jpeg[jpeg.size() - 2] == 0xFF && jpeg.back() == 0xD9;
    // The last two bytes are now fill, so the test above cannot find the marker.
    if (picture.fault == PictureFault::FillZeros || picture.fault == PictureFault::FillOnes) picture.endsWithEoi = true;
    picture.transfers = static_cast<uint32_t>(transfers_.size());
    // NextTransferFault takes the picture's index from sent_.size() - 1, so the entry must be
    // added, and the transfer counter reset, before it runs.
    sent_.push_back(picture);
    pictureTransfer_ = 0;
    pictureWireOffset_ = 0;
    recentJpegs_.push_back(jpeg);
    // This copy takes the garbled bytes SendTransfer writes, while the one in recentJpegs_ stays
    // as made. Both lists grow and shrink together.
    recentSent_.push_back(jpeg);
    if (recentJpegs_.size() > kRecentJpegs) {
        recentJpegs_.pop_front();
        recentSent_.pop_front();
    }
    lastJpeg_ = std::move(jpeg);
}

uint32_t VirtualCamera::ReadTransfer(uint8_t *buffer, uint32_t length) {
    // Streaming switched off since the last transfer, even if on again: the picture is gone.
    if (requestsSeen_ > requests_.size()) requestsSeen_ = 0;
    // Going through the requests since the last read catches an off that was followed by an on,
    // which streaming_ alone would not show.
    for (size_t i = requestsSeen_; i < requests_.size(); ++i) {
        const VendorRequest &r = requests_[i];
        if (r.request == 0x00 && r.value == 6 && !r.toHost && r.data.size() == 2 && r.data[1] == 0) AbandonPicture();
    }
    requestsSeen_ = requests_.size();
    if (!streaming_ || !powered_) {
        AbandonPicture();
        return 0;
    }
    // Returns before SendTransfer, because a picture cannot be cut into transfers of no bytes.
    if (length == 0) return 0;
    return SendTransfer(buffer, length);
}

void VirtualCamera::AbandonPicture() {
    // Only a picture with transfers still queued is marked; one already handed over in full stays
    // complete. The next SendTransfer then begins a new picture.
    if (!transfers_.empty() && !sent_.empty()) sent_.back().cutShort = true;
    transfers_.clear();
}

const std::vector<uint8_t> *VirtualCamera::JpegOf(uint64_t picture) const {
    // The list holds the newest pictures: with 100 sent and 8 kept, first is 92, so picture 91
    // gives null and 92 is entry 0. The pointer lasts until BeginPicture drops that picture.
    const uint64_t first = sent_.size() - recentJpegs_.size();
    if (picture < first || picture >= sent_.size()) return nullptr;
    return &recentJpegs_[picture - first];
}

const std::vector<uint8_t> *VirtualCamera::SentJpegOf(uint64_t picture) const {
    const uint64_t first = sent_.size() - recentSent_.size();
    if (picture < first || picture >= sent_.size()) return nullptr;
    return &recentSent_[picture - first];
}

} // namespace sim
