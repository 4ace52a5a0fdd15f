/*
 * Drives a simulated camera through the driver's own interfaces and reads or sets its properties.
 * A CameraSession works in a fixed order: the constructor loads the driver, brings the device up
 * and reads the stream information; Format picks a size from that information; Open, Start and
 * Close then run the stream. A step the driver refuses throws std::runtime_error with the NTSTATUS
 * in hex. The free functions need only a sim::Device: they fill a KSPROPERTY request, send it and
 * decode the reply, leaving a failed status for the caller to judge.
 */
#include "tools/session.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace voxacam {
namespace {

// The standard proc-amp items beyond the three the platform headers name.
constexpr ULONG kSaturation = 3, kSharpness = 4, kGamma = 5, kColorEnable = 6, kWhiteBalance = 7, kBacklight = 8,
                kGain = 9;

// An item's value description as basic support and default-value requests return it, for a
// control with one members list: a stepped range, or a value.
struct OneList {
    KSPROPERTY_DESCRIPTION head;
    KSPROPERTY_MEMBERSHEADER members;
    union {
        // Both union members start right after the header; members.MembersFlags tells which one
        // the driver filled.
        KSPROPERTY_STEPPING_LONG range;
        LONG value;
    };
};

KSPROPERTY Request(const GUID &set, ULONG id, ULONG flags) {
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    return p;
}

} // namespace

std::string SizeText(long width, long height) { return std::to_string(width) + "x" + std::to_string(height); }

// The cast to unsigned keeps a negative status to eight digits: -1073741823 prints as 0xC0000001,
// which fits the buffer with its terminator.
std::string StatusHex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// The interval counts 100 ns units, 1e7 to the second, so 333333 gives about 30 frames per second.
// Zero or a negative interval gives 0 instead of a division.
double FramesPerSecond(int64_t interval100ns) {
    return interval100ns > 0 ? 1e7 / static_cast<double>(interval100ns) : 0;
}

CameraSession::CameraSession(sim::Simulation &simulation, const sim::CameraDescription &description,
                             const std::string &imagesDir)
    : camera_(description) {
    if (!imagesDir.empty()) {
        // The shipped images hold 32-bit code, so a build with 8-byte pointers is turned away
        // before they are opened.
        if (sizeof(void *) != 4) throw std::runtime_error("--images needs the 32-bit tool (build/host32/bin/voxacam)");
        images_ = std::make_unique<sim::ShippedImages>(imagesDir);
        driverName_ = imagesDir + "/voxacam.sys, " + imagesDir + "/voxajpeg.sys";
    } else {
        driverName_ = "voxacam.sys and voxajpeg.sys of this build";
    }
    // The load is skipped when the simulation already has a registered driver, so a later session
    // on the same simulation does not run DriverEntry again.
    if (!simulation.registration().done && !NT_SUCCESS(simulation.LoadDriver()))
        throw std::runtime_error("DriverEntry failed");
    // The device keeps working on this session's camera_, so camera_ has to outlive it.
    device_ = std::make_unique<sim::Device>(&camera_);
    const NTSTATUS status = device_->BringUp();
    // A throw in the constructor means ~CameraSession never runs; the members built so far are
    // destroyed on their own.
    if (!NT_SUCCESS(status)) throw std::runtime_error("camera bring-up failed: status " + StatusHex(status));
    // The stream class reads the stream information first: it publishes the property sets too.
    info_ = device_->GetStreamInfo();
    if (!NT_SUCCESS(info_.status))
        throw std::runtime_error("stream information failed: status " + StatusHex(info_.status));
}

// The stream is closed while the device still exists, then the device goes while camera_ and
// images_ are still alive, whatever order the members are declared in.
CameraSession::~CameraSession() {
    Close();
    device_.reset();
}

// The reference points into info_.formats, so it must not be used after the session is gone. On a
// miss the message lists what was offered, for example "the driver publishes 640x480, 320x240; not
// 800x600".
const KS_DATARANGE_VIDEO &CameraSession::Format(int width, int height) const {
    std::string offered;
    for (const KS_DATARANGE_VIDEO &r : info_.formats) {
        const long w = r.VideoInfoHeader.bmiHeader.biWidth, h = r.VideoInfoHeader.bmiHeader.biHeight;
        // Only 0 for both sides means the default; 640 by 0 is compared as it stands and ends in
        // the exception unless a range has exactly that size.
        if ((width == 0 && height == 0) || (w == width && h == height)) return r;
        offered += (offered.empty() ? "" : ", ") + SizeText(w, h);
    }
    if (offered.empty()) throw std::runtime_error("the driver offers no frame size for this camera");
    throw std::runtime_error("the driver publishes " + offered + "; not " + SizeText(width, height));
}

// Intersection turns the published range into the one concrete format that OpenStream takes. The
// size is stored first because both error messages use it, so it stays set even when opening
// fails.
void CameraSession::Open(const KS_DATARANGE_VIDEO &format) {
    width_ = format.VideoInfoHeader.bmiHeader.biWidth;
    height_ = format.VideoInfoHeader.bmiHeader.biHeight;
    const sim::IntersectResult intersection = device_->Intersect(format);
    if (!NT_SUCCESS(intersection.status)) {
        throw std::runtime_error("data intersection for " + SizeText(width_, height_) + " failed: status " +
                                 StatusHex(intersection.status));
    }
    const NTSTATUS status = device_->OpenStream(intersection.videoFormat());
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error("opening the stream at " + SizeText(width_, height_) + " failed: status " +
                                 StatusHex(status));
    }
}

void CameraSession::Start() {
    const NTSTATUS status = device_->StartCapture();
    if (!NT_SUCCESS(status)) throw std::runtime_error("capture start failed: status " + StatusHex(status));
}

// Does nothing without a device or an open stream, so the destructor can call it whether or not
// Open ever succeeded.
void CameraSession::Close() {
    if (device_ && device_->streamOpen()) device_->CloseStream();
}

const std::vector<ProcAmpName> &ProcAmpItems() {
    static const std::vector<ProcAmpName> items = {
        {"brightness", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS},
        {"contrast", KSPROPERTY_VIDEOPROCAMP_CONTRAST},
        {"hue", KSPROPERTY_VIDEOPROCAMP_HUE},
        {"saturation", kSaturation},
        {"sharpness", kSharpness},
        {"gamma", kGamma},
        {"colorenable", kColorEnable},
        {"whitebalance", kWhiteBalance},
        {"backlight", kBacklight},
        {"gain", kGain},
    };
    return items;
}

// The match is exact, case included. When no item matches, *id is left untouched.
bool ProcAmpId(const std::string &name, ULONG *id) {
    for (const ProcAmpName &item : ProcAmpItems()) {
        if (name == item.name) {
            *id = item.id;
            return true;
        }
    }
    return false;
}

// Three requests fill the view: basic support for access and range, default values for the
// default, then a plain get for the current value. A failure in one does not stop the others; its
// fields just keep their initial state.
ControlView ReadControl(sim::Device &device, const ProcAmpName &item) {
    ControlView view;
    view.name = item.name;
    view.id = item.id;
    for (ULONG flags : {KSPROPERTY_TYPE_BASICSUPPORT, KSPROPERTY_TYPE_DEFAULTVALUES}) {
        KSPROPERTY_VIDEOPROCAMP_S request{};
        request.Property = Request(PROPSETID_VIDCAP_VIDEOPROCAMP, item.id, flags);
        OneList data{};
        const sim::PropertyAnswer answer = device.DeviceProperty(&request, sizeof request, &data, sizeof data);
        // Both headers must have arrived, with at least one members list, before anything in them
        // is read.
        if (!NT_SUCCESS(answer.status) || answer.bytes < sizeof data.head + sizeof data.members ||
            data.head.MembersListCount < 1)
            continue;
        // Cannot wrap, since the check above ensured the headers are there. A 72-byte reply less
        // 40 and 16 bytes of headers leaves 16, just enough for a stepped range.
        const size_t members = answer.bytes - sizeof data.head - sizeof data.members;
        if (flags == KSPROPERTY_TYPE_BASICSUPPORT) {
            view.settable = (data.head.AccessFlags & KSPROPERTY_TYPE_SET) != 0;
            if (data.members.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES && members >= sizeof data.range) {
                // Set only once a whole stepped range has arrived; PublishedRange relies on this
                // before it quotes the limits.
                view.published = true;
                view.minimum = data.range.Bounds.SignedMinimum;
                view.maximum = data.range.Bounds.SignedMaximum;
                view.step = static_cast<LONG>(data.range.SteppingDelta);
            }
        } else if (data.members.MembersFlags == KSPROPERTY_MEMBER_VALUES && members >= sizeof data.value) {
            view.hasDefault = true;
            view.defaultValue = data.value;
        }
    }
    KSPROPERTY_VIDEOPROCAMP_S request{}, data{};
    request.Property = Request(PROPSETID_VIDCAP_VIDEOPROCAMP, item.id, KSPROPERTY_TYPE_GET);
    data = request;
    // The value read below means something only when this status is a success.
    view.getStatus = device.DeviceProperty(&request, sizeof request, &data, sizeof data).status;
    view.value = data.Value;
    return view;
}

// Sets the value, then reads it back, so the result shows what the driver kept and not just what
// was asked. The read is sent even when the set fails.
SetResult SetControl(sim::Device &device, ULONG id, LONG value) {
    SetResult result;
    for (bool set : {true, false}) {
        KSPROPERTY_VIDEOPROCAMP_S request{}, data{};
        request.Property = Request(PROPSETID_VIDCAP_VIDEOPROCAMP, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET);
        data = request;
        // The read's buffer starts with the requested value too, so result.value counts only when
        // getStatus is a success.
        data.Value = value;
        data.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        const sim::PropertyAnswer answer = device.DeviceProperty(&request, sizeof request, &data, sizeof data);
        (set ? result.setStatus : result.getStatus) = answer.status;
        if (!set) result.value = data.Value;
    }
    return result;
}

// Gives a clause for an error message, such as "the driver publishes 0..255". An unknown id and a
// control without a stepped range both get the fallback text.
std::string PublishedRange(sim::Device &device, ULONG id) {
    for (const ProcAmpName &item : ProcAmpItems()) {
        if (item.id != id) continue;
        const ControlView view = ReadControl(device, item);
        if (view.published)
            return "the driver publishes " + std::to_string(view.minimum) + ".." + std::to_string(view.maximum);
    }
    return "its range could not be read";
}

// Both outputs are written whatever the status; they are zero if the driver filled in nothing.
NTSTATUS ActualFrameInterval(sim::Device &device, int64_t *interval, int64_t *maxAvailable) {
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S request{}, data{};
    request.Property =
        Request(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, KSPROPERTY_TYPE_GET);
    data = request;
    const NTSTATUS status = device.DeviceProperty(&request, sizeof request, &data, sizeof data).status;
    *interval = data.CurrentActualFrameRate;
    *maxAvailable = data.CurrentMaxAvailableFrameRate;
    return status;
}

NTSTATUS VideoControlCaps(sim::Device &device, ULONG *caps) {
    KSPROPERTY_VIDEOCONTROL_CAPS_S request{}, data{};
    request.Property = Request(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, KSPROPERTY_TYPE_GET);
    data = request;
    const NTSTATUS status = device.DeviceProperty(&request, sizeof request, &data, sizeof data).status;
    *caps = data.VideoControlCaps;
    return status;
}

NTSTATUS VideoControlMode(sim::Device &device, LONG *mode) {
    KSPROPERTY_VIDEOCONTROL_MODE_S request{}, data{};
    request.Property = Request(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, KSPROPERTY_TYPE_GET);
    data = request;
    const NTSTATUS status = device.DeviceProperty(&request, sizeof request, &data, sizeof data).status;
    *mode = data.Mode;
    return status;
}

// Appends to *intervals without clearing it, and adds nothing when either request fails.
NTSTATUS FrameRates(sim::Device &device, ULONG range, long width, long height, std::vector<int64_t> *intervals) {
    KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S request{};
    request.Property = Request(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET);
    request.RangeIndex = range;
    request.Dimensions.cx = width;
    request.Dimensions.cy = height;
    // The size first, then the list: a multiple item of 64-bit intervals.
    const sim::PropertyAnswer size = device.DeviceProperty(&request, sizeof request, nullptr, 0);
    // With no buffer the expected answer is this warning status plus the size needed. NT_SUCCESS
    // is false for it, so it is compared directly.
    if (size.status != STATUS_BUFFER_OVERFLOW) return size.status;
    // The lower bound keeps the header copy below inside the buffer; the upper one caps the
    // allocation at 4096 bytes.
    if (size.bytes < sizeof(KSMULTIPLE_ITEM) || size.bytes > 0x1000) return STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> data(size.bytes);
    const sim::PropertyAnswer answer = device.DeviceProperty(&request, sizeof request, data.data(), size.bytes);
    if (!NT_SUCCESS(answer.status)) return answer.status;
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, data.data(), sizeof head);
    // The loop stops at the driver's count or at the bytes returned, whichever comes first: 24
    // bytes hold the 8-byte header and two intervals, even if Count says 5.
    for (ULONG i = 0; i < head.Count && sizeof head + (i + 1) * sizeof(int64_t) <= answer.bytes; ++i) {
        int64_t interval;
        std::memcpy(&interval, data.data() + sizeof head + i * sizeof interval, sizeof interval);
        intervals->push_back(interval);
    }
    return answer.status;
}

// Goes through StreamProperty, unlike the other queries here, because the counts belong to a
// stream and not to the device.
NTSTATUS DroppedFrames(sim::Device &device, KSPROPERTY_DROPPEDFRAMES_CURRENT_S *reply) {
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S request{};
    request.Property = Request(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, KSPROPERTY_TYPE_GET);
    *reply = request;
    return device.StreamProperty(&request, sizeof request, reply, sizeof *reply).status;
}

// Adds up the problems from the kernel and the class extension, so 0 means neither recorded one.
// They go to stderr, apart from normal output.
int ReportVerifierProblems(const sim::Simulation &simulation) {
    int problems = 0;
    for (const std::string &p : simulation.kernel().Problems()) {
        std::fprintf(stderr, "voxacam: verifier: %s\n", p.c_str());
        ++problems;
    }
    for (const std::string &p : simulation.classExtension().SrbProblems()) {
        std::fprintf(stderr, "voxacam: SRB: %s\n", p.c_str());
        ++problems;
    }
    return problems;
}

} // namespace voxacam
