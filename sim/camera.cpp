// The virtual camera's control side: its parameter block and the vendor requests it answers.
#include "sim/camera.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Plays the control side of a USB camera: it builds the parameter block the driver reads and
// carries out the vendor requests that change picture controls, frame size and streaming. A
// request is first recorded, then tested against power and the configured refusals, and only then
// interpreted. Accepted control values go into both controls_ and description_, so the next built
// block shows them. A second copy of the description, powerOn_, keeps the values that a power
// cycle can restore.
constexpr uint8_t kSetRequest = 0x01;
constexpr uint8_t kGetRequest = 0x02;
constexpr uint8_t kStreamingRequest = 0x00;
constexpr uint16_t kParamSelector = 0;
constexpr uint16_t kFrameSizeSelector = 5;
constexpr uint16_t kStreamingSelector = 6;
// A request the camera does not know is stalled; the class extension reports a failure.
constexpr NTSTATUS kStalled = STATUS_UNSUCCESSFUL;

// Appends the high byte first: 320 is 0x0140 and becomes 01 40. Only the low 16 bits survive, so
// 0x10000 would be written as 0.
void PutWord(std::vector<uint8_t> &block, unsigned value) {
    block.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    block.push_back(static_cast<uint8_t>(value & 0xFF));
}

} // namespace

VirtualCamera::VirtualCamera() : VirtualCamera(CameraDescription{}) {}

VirtualCamera::VirtualCamera(const CameraDescription &description) { SetDescription(description); }

// Keeps two copies: description_ follows later set requests, while powerOn_ stays as given for
// PowerOn. It also ends the use of a raw block, but leaves streaming and the chosen frame size
// alone.
void VirtualCamera::SetDescription(const CameraDescription &description) {
    description_ = description;
    powerOn_ = description;
    useRaw_ = false;
    controls_[1] = description.brightness;
    controls_[2] = description.contrast;
    controls_[3] = description.hue;
}

// Words before the skip list have fixed offsets; those after it move by two bytes per skip word.
// With the default description the default index is at 24, the size count at 26, the sizes start
// at 28, and the length is 36.
std::vector<uint8_t> VirtualCamera::ParameterBlock() const {
    if (useRaw_) return rawBlock_;
    const CameraDescription &d = description_;
    std::vector<uint8_t> block;
    PutWord(block, 0); // length, patched below
    for (unsigned word : {d.brightness, d.brightnessMin, d.brightnessMax, d.contrast, d.contrastMin, d.contrastMax,
                          d.hue, d.hueMin, d.hueMax})
        PutWord(block, word);
    PutWord(block, 0); // offset 20: not read by the driver
    PutWord(block, static_cast<unsigned>(d.skipWords.size()));
    for (uint16_t word : d.skipWords) PutWord(block, word);
    PutWord(block, d.defaultIndex);
    // The override changes only the announced count. With 5 announced and two sizes held, still
    // only two sizes are written.
    PutWord(block,
            d.countOverride >= 0 ? static_cast<unsigned>(d.countOverride) : static_cast<unsigned>(d.sizes.size()));
    for (const FrameSize &size : d.sizes) {
        PutWord(block, size.width);
        PutWord(block, size.height);
    }
    // Computed last, because the size is known only once everything is appended; it includes the
    // length word itself.
    const unsigned length =
        d.lengthWordOverride >= 0 ? static_cast<unsigned>(d.lengthWordOverride) : static_cast<unsigned>(block.size());
    block[0] = static_cast<uint8_t>((length >> 8) & 0xFF);
    block[1] = static_cast<uint8_t>(length & 0xFF);
    return block;
}

// The raw block is answered as it is, so later control changes do not show in it until
// SetDescription returns to the built block.
void VirtualCamera::SetRawParameterBlock(std::vector<uint8_t> block) {
    rawBlock_ = std::move(block);
    useRaw_ = true;
}

void VirtualCamera::PowerOff() {
    powered_ = false;
    streaming_ = false;
    AbandonPicture();
}

// Without forgetsSettingsWhenOff the controls and frame size survive, but streaming stays off
// after a PowerOff, which cleared it. Otherwise only current control values are restored; ranges
// and sizes do not change through requests.
void VirtualCamera::PowerOn() {
    powered_ = true;
    if (!forgetsSettingsWhenOff) return;
    streaming_ = false;
    frameSizeIndex_ = 0;
    description_.brightness = powerOn_.brightness;
    description_.contrast = powerOn_.contrast;
    description_.hue = powerOn_.hue;
    controls_[1] = powerOn_.brightness;
    controls_[2] = powerOn_.contrast;
    controls_[3] = powerOn_.hue;
}

NTSTATUS VirtualCamera::HandleVendorRequest(uint8_t request, uint16_t value, uint16_t index, void *buffer,
                                            uint32_t *length, bool toHost, bool hadCompletion) {
    VendorRequest record;
    record.request = request;
    record.value = value;
    record.index = index;
    record.toHost = toHost;
    record.lengthIn = length ? *length : 0;
    record.hadCompletion = hadCompletion;
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    // A null buffer counts as zero bytes whatever length was offered, so nothing below reads or
    // writes through it.
    const uint32_t offered = bytes ? record.lengthIn : 0;
    if (!toHost) record.data.assign(bytes, bytes + offered);

    if (!powered_) {
        // A suspended device answers nothing; the host controller reports it gone.
        if (toHost && length) *length = 0;
        requests_.push_back(std::move(record));
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // Counts down on each request that reaches a powered camera. With refuseNth at 2, the first
    // request lowers it to 1 and passes; the second brings it to 0 and is refused, and 0 then
    // leaves the counter idle.
    const bool nth = refuseNth != 0 && --refuseNth == 0;
    const bool refused =
        nth || refuseRequest == -1 || (refuseRequest == request && (refuseSelector < 0 || refuseSelector == value));
    if (refused) {
        if (toHost && length) *length = 0;
        requests_.push_back(std::move(record));
        return refuseStatus;
    }

    NTSTATUS status = STATUS_SUCCESS;
    if (toHost) {
        if (request == kGetRequest && value == kParamSelector && index == 0) {
            const std::vector<uint8_t> block = ParameterBlock();
            size_t answered = answerLength < 0 ? block.size() : static_cast<size_t>(answerLength);
            // The smallest limit wins: a 36-byte block, an answerLength of 30 and a 20-byte buffer
            // give 20 bytes.
            answered = std::min({answered, block.size(), static_cast<size_t>(offered)});
            if (answered) std::memcpy(bytes, block.data(), answered);
            record.data.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(answered));
            if (length)
                *length = reportedLengthOverride >= 0 ? static_cast<uint32_t>(reportedLengthOverride)
                                                      : static_cast<uint32_t>(answered);
        } else {
            if (length) *length = 0;
            status = kStalled;
        }
    } else {
        // The camera reads the whole 16-bit big-endian word; it knows no value above 0xFF.
        const int payload = record.data.size() == 2 ? (record.data[0] << 8) | record.data[1] : -1;
        // A payload that is not exactly two bytes became -1 and stalls here. 00 05 gives 5; 01 00
        // gives 256 and stalls as well.
        if (payload < 0 || payload > 0xFF || index != 0) {
            status = kStalled;
        } else if (request == kSetRequest && value >= 1 && value <= 3) {
            // The block reports the camera's current values, so a later read sees the set.
            controls_[value] = payload;
            // Indexed by selector, 1 to 3; the null entry only fills slot 0, which the branch
            // condition excludes.
            uint16_t *current[] = {nullptr, &description_.brightness, &description_.contrast, &description_.hue};
            *current[value] = static_cast<uint16_t>(payload);
        } else if (request == kSetRequest && value == kFrameSizeSelector) {
            // Stored without comparing it to the number of sizes; pictureSize() deals with an
            // index beyond them.
            frameSizeIndex_ = payload;
        } else if (request == kStreamingRequest && value == kStreamingSelector) {
            streaming_ = payload != 0;
        } else {
            status = kStalled;
        }
    }
    // Recorded after handling, so a read's entry includes the bytes answered; stalled requests are
    // recorded too.
    requests_.push_back(std::move(record));
    return status;
}

} // namespace sim
