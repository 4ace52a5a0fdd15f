// The class extension's streaming: frame-size selection and capture start around an open
// stream, the data pipe read in raw transfers and handed to the driver's raw-frame routine
// with the pending read's capture buffer, and the stop at close. The driver is reached only
// through the callback table it registered.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/camera.h"
#include "sim/classext.h"
#include "sim/image_stack.h"
#include "sim/kernel.h"

namespace sim {
namespace {

// The cast is needed because NTSTATUS is signed and the constant has its top bit set; that bit is
// also what makes NT_SUCCESS reject it.
constexpr NTSTATUS kStatusCancelled = static_cast<NTSTATUS>(0xC0000120L);
constexpr NTSTATUS kStatusInvalidDeviceState = static_cast<NTSTATUS>(0xC0000184L);
// ReadFrame allocates this many bytes past the image and checks them afterwards, so a write beyond
// the end is recorded instead of corrupting the heap.
constexpr size_t kCaptureGuard = 64;
// Non-zero, so that stray zeros written into the guard show as well; the image area itself starts
// as zeros.
constexpr uint8_t kCaptureGuardByte = 0xC7;
// No class extension reads a pipe in transfers of more than this.
constexpr ULONG kMaxRawFrameLength = 0x10000;
// Nor allocates capture buffers beyond this.
constexpr ULONG kMaxImageSize = 64u << 20;
// What the bytes-returned count holds before each call, so that a count left unset shows.
constexpr ULONG kReturnedUnset = 0xDEADBEEF;
// What the class extension stores in the capture buffer's first bytes before each raw-frame
// call (0xDEADBEEF as the x86 stores it); a frame is told from none by their change.
constexpr uint8_t kCaptureMarker[] = {0xEF, 0xBE, 0xAD, 0xDE};

// A buffer shorter than four bytes takes only the part of the marker that fits, and a size of 0
// writes nothing.
void PutMarker(uint8_t *capture, ULONG size) {
    std::memcpy(capture, kCaptureMarker, std::min<size_t>(size, sizeof kCaptureMarker));
}

std::string Hex(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
    return text;
}

// The class extension's verdict on one raw-frame call, from the status, the count and the
// marker: a frame must have changed the marker, no frame must leave it and return 0 bytes.
void JudgeRawFrameCall(const uint8_t *capture, ULONG size, NTSTATUS status, ULONG returned, ULONG actual) {
    // Must be the same minimum as in PutMarker. With a size of 0 the comparison covers no bytes
    // and counts as equal, which is why the frame case below also asks for n != 0.
    const size_t n = std::min<size_t>(size, sizeof kCaptureMarker);
    const bool markerKept = std::memcmp(capture, kCaptureMarker, n) == 0;
    const std::string call = "raw-frame routine, " + std::to_string(actual) + "-byte transfer: ";
    if (status == STATUS_SUCCESS) {
        if (n != 0 && markerKept)
            Kernel::Current().AddViolation(call + "reported a frame but left the capture buffer's marker in place");
        // An unset count is told from a wrong one by the value the caller stored before the call,
        // so every caller has to put kReturnedUnset there first.
        if (returned == kReturnedUnset)
            Kernel::Current().AddViolation(call + "reported a frame of an unset byte count");
        return;
    }
    if (!markerKept) {
        Kernel::Current().AddViolation(call + "reported no frame (" + Hex(static_cast<ULONG>(status)) +
                                       ") but changed the capture buffer's first four bytes");
    }
    // Independent of the marker check above: one refused call can record both violations. An
    // untouched count is printed as "unset", not as 3735928559.
    if (returned != 0) {
        Kernel::Current().AddViolation(call + "reported no frame (" + Hex(static_cast<ULONG>(status)) +
                                       ") with a byte count of " +
                                       (returned == kReturnedUnset ? std::string("unset") : std::to_string(returned)));
    }
}

// Copies instead of casting the byte pointer, so alignment does not matter. A shorter format
// leaves the remaining fields zero, and bytes past the structure are ignored.
KS_DATAFORMAT_VIDEOINFOHEADER AsVideoFormat(const std::vector<uint8_t> &bytes) {
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    std::memcpy(&f, bytes.data(), std::min(bytes.size(), sizeof f));
    return f;
}

} // namespace

// CPU time of the calling thread alone: time spent blocked or preempted is not in it, unlike
// MonotonicNs.
uint64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // The seconds are widened before the multiplication. With a 32-bit time_t, 5 seconds would
    // otherwise exceed 32 bits at 5,000,000,000.
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Allocates bandwidth, checks the raw length the driver chose, starts the capture, then sizes the
// buffers from that length. Each failure undoes the steps before it, and capturing_ is set only
// when all of them have succeeded. A call while already capturing changes nothing.
NTSTATUS Device::StartCapture() {
    if (capturing_) return STATUS_SUCCESS;
    if (!callbacksEx_ || !streamOpen_ || openFormat_.empty()) return kStatusInvalidDeviceState;
    const ULONG stream = streamObject_.StreamNumber;

    // The capture works from its own copy: SetDataFormat may replace openFormat_ while reads still
    // depend on the format the driver was started with.
    captureFormat_ = openFormat_;
    captureStats_ = CaptureStats{};
    // Both stamps start equal, so a dropped-frames query before the first read sees no elapsed
    // time and no pictures due.
    captureStats_.start100ns = captureStats_.last100ns = Kernel::Current().Time100ns();
    ULONG rawLength = 0;
    NTSTATUS status =
        CallImage(callbacksEx_->CamAllocateBandwidthEx, &pdo_, devCtx(), &rawLength, captureFormat_.data(), stream);
    if (!NT_SUCCESS(status)) return status;
    // The length sizes the transfer buffer and is the limit of each pipe read. The bandwidth has
    // already been granted here, so it is given back before refusing.
    if (rawLength == 0 || rawLength > kMaxRawFrameLength) {
        CallImage(callbacksEx_->CamFreeBandwidthEx, &pdo_, devCtx(), stream);
        return STATUS_INVALID_PARAMETER;
    }
    captureStats_.rawFrameLength = rawLength;
    status = CallImage(callbacksEx_->CamStartCaptureEx, &pdo_, devCtx(), stream);
    if (!NT_SUCCESS(status)) {
        // A failed start still gets a stop, then the free, in the same order StopCapture uses.
        // capturing_ is still false, so StopCapture itself would do nothing here.
        CallImage(callbacksEx_->CamStopCaptureEx, &pdo_, devCtx(), stream);
        CallImage(callbacksEx_->CamFreeBandwidthEx, &pdo_, devCtx(), stream);
        return status;
    }
    rawTransfer_.assign(rawLength, 0);
    // At least one byte, so that the driver is handed a real pointer even when it registered a
    // context size of 0.
    frameContext_.assign(std::max<ULONG>(ClassExtension::Current().registration().frameContextSize, 1), 0);
    capturing_ = true;
    FlushDeferred();
    return STATUS_SUCCESS;
}

// Returns the driver's stop status; the result of freeing the bandwidth is dropped. Calling it
// when nothing is captured succeeds without reaching the driver.
NTSTATUS Device::StopCapture() {
    if (!capturing_) return STATUS_SUCCESS;
    const ULONG stream = streamObject_.StreamNumber;
    // Cleared before the driver is called, so that a read whose betweenTransfers callback stops
    // the capture finds it false and ends.
    capturing_ = false;
    NTSTATUS status = CallImage(callbacksEx_->CamStopCaptureEx, &pdo_, devCtx(), stream);
    CallImage(callbacksEx_->CamFreeBandwidthEx, &pdo_, devCtx(), stream);
    FlushDeferred();
    return status;
}

// The capture is stopped before the close request goes out, because the driver's stop and free
// still refer to the open stream. The stop's status does not affect the result.
NTSTATUS Device::CloseStream() {
    StopCapture();
    if (!streamOpen_) return STATUS_SUCCESS;
    return SendAdapterSrb(SRB_CLOSE_STREAM, [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.StreamObject = &streamObject_; })
        .status();
}

// Sends the format to the driver and adopts it only when the driver's format routine really ran
// and agreed. A running capture is then restarted, since StartCapture is the only place where
// captureFormat_ and the raw length are refreshed.
NTSTATUS Device::SetDataFormat(const KS_DATAFORMAT_VIDEOINFOHEADER &format) {
    // The caller's FormatSize sets the length, with KSDATAFORMAT as the minimum. A FormatSize
    // larger than the structure leaves a zero tail, as the copy stops at the structure's end.
    std::vector<uint8_t> bytes(std::max<size_t>(format.DataFormat.FormatSize, sizeof(KSDATAFORMAT)), 0);
    std::memcpy(bytes.data(), &format, std::min(bytes.size(), sizeof format));
    const int callsBefore = setVideoFormatCalls;
    SrbRecord &r = SendStreamControlSrb(SRB_SET_DATA_FORMAT, [&](HW_STREAM_REQUEST_BLOCK &srb) {
        srb.CommandData.OpenFormat = reinterpret_cast<PKSDATAFORMAT>(bytes.data());
    });
    // A successful status is not enough: the call count must have risen during this request, or
    // setVideoFormatResult would be left over from an earlier one.
    const bool taken = NT_SUCCESS(r.status()) && setVideoFormatCalls > callsBefore && setVideoFormatResult;
    // This can return a success status although openFormat_ was left as it was.
    if (!taken) return r.status();
    openFormat_ = bytes;
    if (capturing_) {
        StopCapture();
        const NTSTATUS status = StartCapture();
        if (!NT_SUCCESS(status)) return status;
    }
    return r.status();
}

// Performs one read: announces a new frame, then feeds pipe transfers to the raw-frame routine
// until it reports a frame, maxTransfers are used up or the read is cut short. A read without a
// frame ends as cancelled, with delivered not set here.
CaptureFrame Device::ReadFrame(size_t maxTransfers) {
    CaptureFrame frame;
    if (!capturing_ || !camera_ || powerState_ != PowerDeviceD0) {
        frame.srbStatus = removed_ ? kStatusCancelled : kStatusInvalidDeviceState;
        return frame;
    }
    // Reset here so that a cancellation seen below belongs to this read.
    readCancelled_ = false;
    const KS_DATAFORMAT_VIDEOINFOHEADER format = AsVideoFormat(captureFormat_);
    const ULONG imageSize = std::min(format.VideoInfoHeader.bmiHeader.biSizeImage, kMaxImageSize);
    frame.width = format.VideoInfoHeader.bmiHeader.biWidth;
    frame.height = format.VideoInfoHeader.bmiHeader.biHeight;

    auto record = std::make_unique<SrbRecord>();
    // Refers to the record on the heap, not to the pointer in srbs_, so it stays valid if requests
    // sent during the read make the list grow.
    SrbRecord &r = *record;
    srbs_.push_back(std::move(record));
    r.srb.SizeOfThisPacket = sizeof r.srb;
    r.srb.Command = SRB_READ_DATA;
    r.srb.Status = STATUS_PENDING;
    r.srb.HwDeviceExtension = this;
    r.srb.StreamObject = &streamObject_;
    r.srb.NumberOfBuffers = 1;
    r.srb.NumberOfBytesToTransfer = imageSize;

    auto routine =
        reinterpret_cast<PCAM_STREAM_PACKET_ROUTINE>(reinterpret_cast<void (*)(void)>(streamObject_.ReceiveDataPacket));
    BOOLEAN completed = FALSE;
    if (routine) CallImage(routine, &r.srb, devCtx(), &completed);
    if (completed) {
        // Read requests are the class extension's to fill; the driver has no buffer for one.
        Kernel::Current().AddViolation("SRB_READ_DATA: the stream's data routine kept the read");
        frame.srbStatus = r.status();
        return frame;
    }

    // A fresh buffer per read, so that a frame the driver did not write shows.
    captureBuffer_.assign(imageSize + kCaptureGuard, 0);
    // The buffer is now imageSize zeros followed by 64 guard bytes; the check after the loop
    // relies on this layout.
    std::fill(captureBuffer_.end() - kCaptureGuard, captureBuffer_.end(), kCaptureGuardByte);
    const ULONG rawLength = static_cast<ULONG>(rawTransfer_.size());
    const ULONG stream = streamObject_.StreamNumber;

    // Before each read the minidriver hears of the new frame, at the read's DISPATCH_LEVEL;
    // it may shorten the frame, never lengthen it.
    ULONG frameLength = imageSize;
    {
        IrqlScope irql(DISPATCH_LEVEL);
        CallImage(callbacksEx_->CamNewVideoFrameEx, devCtx(), frameContext_.data(), stream, &frameLength);
    }
    ++captureStats_.newFrames;
    // The violation is recorded and the length clamped, so that the driver is never told of more
    // room than the image part of the buffer has.
    if (frameLength > imageSize) {
        Kernel::Current().AddViolation("new-frame routine lengthened the frame from " + std::to_string(imageSize) +
                                       " to " + std::to_string(frameLength) + " bytes");
        frameLength = imageSize;
    }
    // Lets the loop start, and stands for "no frame" if maxTransfers is 0.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG returned = 0;
    for (size_t i = 0; i < maxTransfers && status != STATUS_SUCCESS; ++i) {
        const ULONG actual = camera_->ReadTransfer(rawTransfer_.data(), rawLength);
        ++frame.transfers;
        ++captureStats_.transfers;
        if (actual == 0) ++captureStats_.emptyTransfers;
        returned = kReturnedUnset;
        // Renewed before every transfer, overwriting whatever an earlier call put in the first
        // four bytes. The call that reports the frame must therefore write the frame's start
        // itself.
        PutMarker(captureBuffer_.data(), frameLength);
        // The scope lasts to the end of the iteration, so the judging and the betweenTransfers
        // callback also run at this level.
        IrqlScope irql(rawFrameIrql);
        const uint64_t start = MonotonicNs();
        status =
            CallImage(callbacksEx_->CamProcessRawVideoFrameEx, &pdo_, devCtx(), frameContext_.data(),
                      captureBuffer_.data(), frameLength, rawTransfer_.data(), rawLength, 1, &returned, actual, stream);
        captureStats_.driverNs += MonotonicNs() - start;
        JudgeRawFrameCall(captureBuffer_.data(), frameLength, status, returned, actual);
        // STATUS_INVALID_PARAMETER is counted as the ordinary "no frame yet" answer; any other
        // failure is a refusal.
        if (status != STATUS_SUCCESS && status != STATUS_INVALID_PARAMETER) ++captureStats_.refused;
        // Called only while the frame is incomplete, which lets a caller remove, suspend or stop
        // the device in the middle of a read.
        if (status != STATUS_SUCCESS && betweenTransfers) {
            betweenTransfers(frame.transfers);
            // Removed (the read cancelled) or asleep: the read ends without a frame.
            if (readCancelled_ || !capturing_ || powerState_ != PowerDeviceD0) break;
        }
    }
    // With an imageSize of 1000 and a frame shortened to 800, offsets 800 to 999 must still be 0
    // and 1000 to 1063 must still hold the guard byte. Only the first differing offset is
    // recorded.
    for (size_t i = frameLength; i < captureBuffer_.size(); ++i) {
        if (captureBuffer_[i] != (i < imageSize ? 0 : kCaptureGuardByte)) {
            Kernel::Current().AddViolation("SRB_READ_DATA: capture buffer of " + std::to_string(frameLength) +
                                           " bytes written at offset " + std::to_string(i));
            break;
        }
    }

    if (status == STATUS_SUCCESS && (readCancelled_ || removed_)) {
        Kernel::Current().AddViolation("SRB_READ_DATA: a frame reported after the device was removed");
    }
    if (status == STATUS_SUCCESS && !readCancelled_) {
        // Recorded but not refused. The copy below is bounded by imageSize and not by this count,
        // so a count that is too large cannot read past the buffer.
        if (returned > frameLength) {
            Kernel::Current().AddViolation("raw-frame routine reported " + std::to_string(returned) + " bytes of a " +
                                           std::to_string(frameLength) + "-byte capture buffer");
        }
        frame.delivered = true;
        frame.bytes = returned;
        // The whole image area is handed over, including the zeros after a shortened frame;
        // frame.bytes tells how much the driver claimed.
        frame.data.assign(captureBuffer_.begin(), captureBuffer_.begin() + imageSize);
        ++captureStats_.frames;
        captureStats_.frameBytes += returned;
        r.srb.Status = STATUS_SUCCESS;
        r.srb.ActualBytesTransferred = returned;
    } else {
        r.srb.Status = kStatusCancelled;
        r.srb.ActualBytesTransferred = 0;
    }
    frame.srbStatus = r.srb.Status;
    ++r.completedByClassExt;
    captureStats_.last100ns = Kernel::Current().Time100ns();
    // A read completed once is checked: kept for the teardown's check, every read of a long
    // capture would add up.
    if (r.completions() == 1 && srbs_.back().get() == &r) srbs_.pop_back();
    return frame;
}

void Device::AnswerStreamProperty(HW_STREAM_REQUEST_BLOCK &srb) {
    const STREAM_PROPERTY_DESCRIPTOR *descriptor = srb.CommandData.PropertyInfo;
    // The answer for anything not recognised below, set first so that each early return leaves a
    // complete reply.
    srb.Status = STATUS_NOT_SUPPORTED;
    srb.ActualBytesTransferred = 0;
    if (!descriptor || !descriptor->Property || srb.Command != SRB_GET_STREAM_PROPERTY) return;
    if (std::memcmp(&descriptor->Property->Set, &PROPSETID_VIDCAP_DROPPEDFRAMES, sizeof(GUID)) != 0 ||
        descriptor->Property->Id != KSPROPERTY_DROPPEDFRAMES_CURRENT)
        return;
    if (descriptor->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) || !descriptor->PropertyInfo) {
        srb.Status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    // As a class driver counts them: the pictures the stream's frame interval says were due
    // between the capture start and the last read, and those of them not delivered.
    const KS_DATAFORMAT_VIDEOINFOHEADER format = AsVideoFormat(captureFormat_);
    const int64_t interval = format.VideoInfoHeader.AvgTimePerFrame;
    const int64_t elapsed = captureStats_.last100ns - captureStats_.start100ns;
    // With an interval of 333,333 and 10,000,000 units elapsed, 30 pictures were due. A missing
    // interval or no elapsed time gives 0 and avoids the division.
    const int64_t due = interval > 0 && elapsed > 0 ? elapsed / interval : 0;
    const int64_t frames = static_cast<int64_t>(captureStats_.frames);
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S reply{};
    // Taking the larger keeps the drop count from going negative: 28 frames of 30 due give 30 and
    // 2, while 31 frames give 31 and 0.
    reply.PictureNumber = std::max(due, frames);
    reply.DropCount = reply.PictureNumber - frames;
    reply.AverageFrameSize = frames ? static_cast<ULONG>(captureStats_.frameBytes / static_cast<uint64_t>(frames)) : 0;
    std::memcpy(descriptor->PropertyInfo, &reply, sizeof reply);
    srb.Status = STATUS_SUCCESS;
    srb.ActualBytesTransferred = sizeof reply;
}

// Calls the driver's stop and start on this thread while a second thread keeps feeding it raw
// transfers, so that the two really overlap. Returns the number of frames reported, and leaves the
// capture stopped.
size_t Device::OverlapStopsWithTransfers(const std::vector<std::vector<uint8_t>> &transfers, int restarts) {
    if (!capturing_ || transfers.empty()) return 0;
    const KS_DATAFORMAT_VIDEOINFOHEADER format = AsVideoFormat(captureFormat_);
    const ULONG imageSize = std::min(format.VideoInfoHeader.bmiHeader.biSizeImage, kMaxImageSize);
    const ULONG rawLength = static_cast<ULONG>(rawTransfer_.size());
    const ULONG stream = streamObject_.StreamNumber;
    std::atomic<bool> done{false};
    std::atomic<size_t> frames{0};

    // The read completion: its own capture and transfer buffers, nothing of the camera's.
    std::thread completion([&] {
        std::vector<uint8_t> capture(imageSize);
        std::vector<uint8_t> raw(rawLength);
        IrqlScope irql(DISPATCH_LEVEL);
        // The transfers are replayed in a circle until done is set, so the thread does not run dry
        // before the last stop.
        for (size_t i = 0; !done.load(); i = (i + 1) % transfers.size()) {
            const std::vector<uint8_t> &t = transfers[i];
            const ULONG actual = static_cast<ULONG>(std::min<size_t>(t.size(), rawLength));
            // Skipped for an empty transfer, whose data pointer may be null. Bytes of the previous
            // transfer stay in the buffer, but actual tells the driver that none are new.
            if (actual) std::memcpy(raw.data(), t.data(), actual);
            ULONG returned = kReturnedUnset;
            PutMarker(capture.data(), imageSize);
            const NTSTATUS status =
                CallImage(callbacksEx_->CamProcessRawVideoFrameEx, &pdo_, devCtx(), frameContext_.data(),
                          capture.data(), imageSize, raw.data(), rawLength, 1, &returned, actual, stream);
            JudgeRawFrameCall(capture.data(), imageSize, status, returned, actual);
            if (status == STATUS_SUCCESS) ++frames;
        }
    });
    for (int i = 0; i < restarts; ++i) {
        CallImage(callbacksEx_->CamStopCaptureEx, &pdo_, devCtx(), stream);
        CallImage(callbacksEx_->CamStartCaptureEx, &pdo_, devCtx(), stream);
        // Let some pictures through between the overlaps.
        const size_t seen = frames.load();
        // Waits for one more frame, but at most 1,000,000 yields, so a driver that stops producing
        // frames cannot hang the loop. The last round does not wait.
        for (int spin = 0; frames.load() == seen && i + 1 < restarts && spin < 1000000; ++spin)
            std::this_thread::yield();
    }
    // This stop still overlaps the running thread; only afterwards is the thread told to end.
    CallImage(callbacksEx_->CamStopCaptureEx, &pdo_, devCtx(), stream);
    done = true;
    completion.join();
    // Freed only after the join, so no raw-frame call is in progress by then. Clearing capturing_
    // next keeps a later StopCapture from stopping and freeing again.
    CallImage(callbacksEx_->CamFreeBandwidthEx, &pdo_, devCtx(), stream);
    capturing_ = false;
    return frames.load();
}

// Removes the device while a second thread is delivering transfers, then lets that thread make
// `after` more calls. Returns how many of those late calls still reported a frame.
size_t Device::OverlapRemovalWithTransfers(const std::vector<std::vector<uint8_t>> &transfers, size_t after) {
    if (!capturing_ || transfers.empty()) return 0;
    const KS_DATAFORMAT_VIDEOINFOHEADER format = AsVideoFormat(captureFormat_);
    const ULONG imageSize = std::min(format.VideoInfoHeader.bmiHeader.biSizeImage, kMaxImageSize);
    const ULONG rawLength = static_cast<ULONG>(rawTransfer_.size());
    const ULONG stream = streamObject_.StreamNumber;
    // Taken before the thread starts, so its calls do not look the routine up in callbacksEx_
    // during the removal.
    const auto rawFrame = callbacksEx_->CamProcessRawVideoFrameEx;
    std::atomic<bool> gone{false};
    std::atomic<size_t> frames{0}, late{0}, lateFrames{0};

    std::thread completion([&] {
        std::vector<uint8_t> capture(imageSize);
        std::vector<uint8_t> raw(rawLength);
        IrqlScope irql(DISPATCH_LEVEL);
        for (size_t i = 0; late.load() < after; i = (i + 1) % transfers.size()) {
            // Read before the call: a call that began before the removal had finished counts as an
            // ordinary one even if it returns afterwards.
            const bool afterRemoval = gone.load();
            const std::vector<uint8_t> &t = transfers[i];
            const ULONG actual = static_cast<ULONG>(std::min<size_t>(t.size(), rawLength));
            if (actual) std::memcpy(raw.data(), t.data(), actual);
            ULONG returned = 0;
            const bool frame = CallImage(rawFrame, &pdo_, devCtx(), frameContext_.data(), capture.data(), imageSize,
                                         raw.data(), rawLength, 1, &returned, actual, stream) == STATUS_SUCCESS;
            if (afterRemoval) {
                ++late;
                lateFrames += frame;
            } else {
                frames += frame;
            }
        }
    });
    // Some pictures first, so that the removal meets one in the middle.
    for (int spin = 0; frames.load() < 3 && spin < 10000000; ++spin) std::this_thread::yield();
    SurpriseRemove();
    // Set only once SurpriseRemove has returned; from then on the thread counts towards `after`
    // and ends by itself, so the join needs no other signal.
    gone = true;
    completion.join();
    return lateFrames.load();
}

} // namespace sim
