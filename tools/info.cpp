// `voxacam info`: the camera as an application finds it. Everything shown comes from what the
// stream class publishes and serves (stream information, data ranges, property requests
// through its property layer); nothing is read from the driver's own state.
#include "tools/info.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ks.h"
#include "sim/kernel.h"
#include "sim/simulation.h"
#include "tools/camera_file.h"
#include "tools/session.h"

namespace voxacam {
namespace {

constexpr int kCaptureFrames = 15; // one second at the published rate
// A topology that claims more categories than this is not walked at all, rather than cut short;
// its list then stays empty.
constexpr ULONG kMaxCategories = 16;

// A null first argument compares as unequal, so optional pointers can be passed without a test.
// Comparing raw bytes works because a GUID has no padding: 4 + 2 + 2 + 8 bytes.
bool SameGuid(const GUID *a, const GUID &b) { return a && std::memcmp(a, &b, sizeof b) == 0; }

std::string GuidText(const GUID &g) {
    // Thirty-two hex digits, four hyphens and the terminator take 37 characters.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

// A subtype without a name here is shown as its GUID, so that the reader can still identify the
// format.
std::string PixelFormat(const KS_DATARANGE_VIDEO &r) {
    if (SameGuid(&r.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24)) return "RGB24";
    return GuidText(r.DataRange.SubFormat);
}

// Serves both the pin's category and the device categories of the topology. Null fails the three
// comparisons and ends as "none".
std::string CategoryName(const GUID *g) {
    if (SameGuid(g, KSCATEGORY_VIDEO)) return "video";
    if (SameGuid(g, KSCATEGORY_CAPTURE)) return "capture";
    if (SameGuid(g, PINNAME_VIDEO_CAPTURE)) return "video capture";
    return g ? GuidText(*g) : "none";
}

// The index is the bit number in the caps word: 0x5 has bits 0 and 2 set and reads "flip
// horizontal, external trigger enable". Keep the order when adding entries. Higher bits get no
// name and show only in the printed number.
const char *const kCapsFlags[] = {"flip horizontal", "flip vertical", "external trigger enable", "trigger"};

// Results of the short capture, filled while the stream is open and printed after the session has
// ended. Without a format no capture runs: done stays false and both statuses stay pending.
struct CaptureView {
    bool done = false;
    long width = 0, height = 0;
    // frames counts the reads made, delivered those that brought a picture: 15 reads with one
    // failing give 15 and 14.
    int frames = 0, delivered = 0;
    NTSTATUS rateStatus = STATUS_PENDING, dropStatus = STATUS_PENDING;
    int64_t interval = 0, maxInterval = 0;
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
};

// Makes a JSON string literal. Quotes, backslashes and control characters are escaped; bytes from
// 0x20 up pass unchanged, so UTF-8 text stays as it is.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The caller builds the value before the status is looked at, so its expression must also be valid
// after a failed request; the text is then dropped.
std::string StatusOrValue(NTSTATUS status, const std::string &value) {
    return NT_SUCCESS(status) ? value : "not readable (status " + StatusHex(status) + ")";
}

} // namespace

// Works in two stages: the inner block brings the camera up and copies everything wanted into the
// locals declared before it, then the report is made from those copies alone. A property that
// cannot be read does not stop the run; its status is kept and shown in place of the value.
int ShowInfo(const InfoOptions &options) {
    sim::Simulation simulation;
    simulation.kernel().SetKeepDbgLines(false);
    const sim::CameraDescription description =
        options.cameraFile.empty() ? sim::CameraDescription{} : ReadCameraFile(options.cameraFile);

    std::string driver;
    std::vector<std::string> categories;
    HW_STREAM_INFORMATION pin{}; // its pointers lead into the driver: read while it is loaded
    std::string pinName;
    std::vector<KS_DATARANGE_VIDEO> formats;
    std::vector<ControlView> controls;
    // Left without a value here because every path through the block assigns them: caps and mode
    // unconditionally, the rates in both branches of the format test.
    NTSTATUS capsStatus, modeStatus, ratesStatus;
    ULONG caps = 0;
    LONG mode = 0;
    std::vector<int64_t> rates;
    CaptureView capture;
    {
        CameraSession session(simulation, description, options.imagesDir);
        sim::Device &device = session.device();
        driver = session.driverName();
        pin = session.info().info;
        // Category is a pointer, so it is turned into text here. After the block only the plain
        // numbers in pin are used.
        pinName = CategoryName(pin.Category);
        formats = session.info().formats;
        const KSTOPOLOGY *topology = session.info().header.Topology;
        if (topology && topology->Categories && topology->CategoriesCount <= kMaxCategories) {
            for (ULONG i = 0; i < topology->CategoriesCount; ++i)
                categories.push_back(CategoryName(&topology->Categories[i]));
        }
        for (const ProcAmpName &item : ProcAmpItems()) {
            ControlView view = ReadControl(device, item);
            // Unpublished items are left out of the list and of its count. A published control
            // whose value cannot be read stays, and the report shows that in the value's place.
            if (view.published) controls.push_back(view);
        }
        capsStatus = VideoControlCaps(device, &caps);
        modeStatus = VideoControlMode(device, &mode);
        if (!formats.empty()) {
            const long w = formats[0].VideoInfoHeader.bmiHeader.biWidth,
                       h = formats[0].VideoInfoHeader.bmiHeader.biHeight;
            // Asked for the size of the first format, before the stream is opened.
            ratesStatus = FrameRates(device, 0, w, h, &rates);
            // The stream's own properties need a stream, and a measured rate some frames.
            session.Open(session.Format(0, 0));
            session.Start();
            // Taken from the session once it is open, so the report names the size the stream runs
            // at.
            capture.width = session.width();
            capture.height = session.height();
            for (; capture.frames < kCaptureFrames; ++capture.frames)
                capture.delivered += device.ReadFrame().delivered ? 1 : 0;
            capture.rateStatus = ActualFrameInterval(device, &capture.interval, &capture.maxInterval);
            capture.dropStatus = DroppedFrames(device, &capture.dropped);
            // Set last, after both property requests have stored their status, so the report can
            // take the whole view as filled.
            capture.done = true;
            session.Close();
        } else {
            // With no format there is no size to ask about. This status stands for the request
            // that was not made, so the rates show as not readable instead of as an empty list.
            ratesStatus = STATUS_NOT_FOUND;
        }
    }

    // Used by the text report only; the JSON gives the caps as a decimal number and leaves the
    // bits to the script.
    std::string capsText;
    for (size_t bit = 0; bit < sizeof kCapsFlags / sizeof kCapsFlags[0]; ++bit)
        if (caps & (1u << bit)) capsText += (capsText.empty() ? "" : ", ") + std::string(kCapsFlags[bit]);
    const char *flow = pin.DataFlow == KSPIN_DATAFLOW_OUT ? "out" : "in";

    if (options.json) {
        // The object is put together by hand, so each text from the camera must go through Quoted.
        // The flow word is one of two fixed literals and needs no escaping.
        std::string j = "{\n  \"driver\": " + Quoted(driver) + ",\n";
        j += "  \"stream\": {\"pin\": " + Quoted(pinName) + ", \"dataFlow\": \"" + flow +
             "\", \"instances\": " + std::to_string(pin.NumberOfPossibleInstances) + ", \"categories\": [";
        for (size_t i = 0; i < categories.size(); ++i) j += (i ? ", " : "") + Quoted(categories[i]);
        j += "]},\n  \"formats\": [";
        for (size_t i = 0; i < formats.size(); ++i) {
            const KS_DATARANGE_VIDEO &f = formats[i];
            const KS_BITMAPINFOHEADER &b = f.VideoInfoHeader.bmiHeader;
            // The std::string is needed: the next operand is a literal too, and two character
            // pointers cannot be added.
            j += std::string(i ? "," : "") + "\n    {\"index\": " + std::to_string(i) +
                 ", \"width\": " + std::to_string(b.biWidth) + ", \"height\": " + std::to_string(b.biHeight) +
                 ", \"pixelFormat\": " + Quoted(PixelFormat(f)) + ", \"bitCount\": " + std::to_string(b.biBitCount) +
                 ", \"bytesPerFrame\": " + std::to_string(b.biSizeImage) +
                 ", \"minFrameInterval\": " + std::to_string(f.ConfigCaps.MinFrameInterval) +
                 ", \"maxFrameInterval\": " + std::to_string(f.ConfigCaps.MaxFrameInterval) +
                 ", \"defaultFrameInterval\": " + std::to_string(f.VideoInfoHeader.AvgTimePerFrame) + "}";
        }
        j += "\n  ],\n  \"controls\": [";
        for (size_t i = 0; i < controls.size(); ++i) {
            const ControlView &c = controls[i];
            // A missing default or an unreadable value becomes null, so that a script can tell it
            // from a real 0.
            j += std::string(i ? "," : "") + "\n    {\"name\": " + Quoted(c.name) +
                 ", \"minimum\": " + std::to_string(c.minimum) + ", \"maximum\": " + std::to_string(c.maximum) +
                 ", \"step\": " + std::to_string(c.step) +
                 ", \"default\": " + (c.hasDefault ? std::to_string(c.defaultValue) : "null") +
                 ", \"value\": " + (NT_SUCCESS(c.getStatus) ? std::to_string(c.value) : "null") +
                 ", \"settable\": " + (c.settable ? "true" : "false") + "}";
        }
        j += "\n  ],\n  \"videoControl\": {\"caps\": " + (NT_SUCCESS(capsStatus) ? std::to_string(caps) : "null") +
             ", \"mode\": " + (NT_SUCCESS(modeStatus) ? std::to_string(mode) : "null") + ", \"frameRates\": ";
        if (NT_SUCCESS(ratesStatus)) {
            j += "[";
            for (size_t i = 0; i < rates.size(); ++i) j += (i ? ", " : "") + std::to_string(rates[i]);
            j += "]";
        } else {
            // The key is already written and must get a value, hence null first; the status
            // follows as a member that exists only in this case.
            j += "null, \"frameRatesStatus\": " + Quoted(StatusHex(ratesStatus));
        }
        j += "},\n  \"capture\": ";
        if (capture.done) {
            j += "{\"width\": " + std::to_string(capture.width) + ", \"height\": " + std::to_string(capture.height) +
                 ", \"frames\": " + std::to_string(capture.frames) +
                 ", \"delivered\": " + std::to_string(capture.delivered) + ", \"actualFrameInterval\": " +
                 (NT_SUCCESS(capture.rateStatus) ? std::to_string(capture.interval) : "null") +
                 ", \"maxAvailableFrameInterval\": " +
                 (NT_SUCCESS(capture.rateStatus) ? std::to_string(capture.maxInterval) : "null");
            // Either the three counters or the status member is written, so a script has to test
            // which of them is there.
            if (NT_SUCCESS(capture.dropStatus)) {
                j += ", \"pictureNumber\": " + std::to_string(capture.dropped.PictureNumber) +
                     ", \"dropCount\": " + std::to_string(capture.dropped.DropCount) +
                     ", \"averageFrameSize\": " + std::to_string(capture.dropped.AverageFrameSize);
            } else {
                j += ", \"droppedFramesStatus\": " + Quoted(StatusHex(capture.dropStatus));
            }
            j += "}";
        } else {
            j += "null";
        }
        j += "\n}\n";
        // Written with fputs because the text is data: a percent sign in a name would be taken as
        // a conversion by printf.
        std::fputs(j.c_str(), stdout);
    } else {
        std::printf("driver: %s\n", driver.c_str());
        std::string cats;
        for (const std::string &c : categories) cats += (cats.empty() ? "" : ", ") + c;
        // The count is cast to the type that %lu expects, whatever the width of ULONG on the
        // platform. The same holds for the other casts in these calls.
        std::printf("stream 0: %s pin, data %s, %lu instance%s; device categories %s\n", pinName.c_str(), flow,
                    static_cast<unsigned long>(pin.NumberOfPossibleInstances),
                    pin.NumberOfPossibleInstances == 1 ? "" : "s", cats.empty() ? "none" : cats.c_str());
        std::printf("formats: %zu\n", formats.size());
        for (size_t i = 0; i < formats.size(); ++i) {
            const KS_DATARANGE_VIDEO &f = formats[i];
            const KS_BITMAPINFOHEADER &b = f.VideoInfoHeader.bmiHeader;
            // The shortest interval is the highest rate, so the rates are printed with the ends
            // swapped: 333333..666666 x 100 ns reads as 15.00..30.00 fps.
            const int64_t lo = f.ConfigCaps.MinFrameInterval, hi = f.ConfigCaps.MaxFrameInterval;
            std::printf("  [%zu] %s %s, %u bits, %lu bytes per frame, frame interval %lld..%lld x 100 ns "
                        "(%.2f..%.2f fps)\n",
                        i, SizeText(b.biWidth, b.biHeight).c_str(), PixelFormat(f).c_str(), b.biBitCount,
                        static_cast<unsigned long>(b.biSizeImage), static_cast<long long>(lo),
                        static_cast<long long>(hi), FramesPerSecond(hi), FramesPerSecond(lo));
        }
        std::printf("controls (video proc-amp): %zu\n", controls.size());
        for (const ControlView &c : controls) {
            // The c_str() pointers lead into temporaries, which live until the whole printf call
            // is done. Moving one into a pointer variable before the call would leave it dangling.
            std::printf("  %-11s min %ld, max %ld, step %ld, default %s, value %s%s\n", c.name.c_str(),
                        static_cast<long>(c.minimum), static_cast<long>(c.maximum), static_cast<long>(c.step),
                        c.hasDefault ? std::to_string(c.defaultValue).c_str() : "none",
                        StatusOrValue(c.getStatus, std::to_string(c.value)).c_str(), c.settable ? "" : " (read-only)");
        }
        std::printf("video control:\n");
        // StatusHex serves here only to print the caps word in hexadecimal; the number is not a
        // status.
        std::printf("  caps: %s\n", StatusOrValue(capsStatus, (capsText.empty() ? std::string("none") : capsText) +
                                                                  " (" + StatusHex(static_cast<NTSTATUS>(caps)) + ")")
                                        .c_str());
        std::printf("  mode: %s\n", StatusOrValue(modeStatus, std::to_string(mode)).c_str());
        // Stays empty both when the request failed and when it gave no rates; the status tells the
        // two apart, and only the second prints "none".
        std::string list;
        for (int64_t r : rates) list += (list.empty() ? "" : ", ") + std::to_string(r) + " x 100 ns";
        std::printf("  frame rates: %s\n", StatusOrValue(ratesStatus, list.empty() ? "none" : list).c_str());
        if (capture.done) {
            std::printf("stream after %d frames at %s (%d delivered):\n", capture.frames,
                        SizeText(capture.width, capture.height).c_str(), capture.delivered);
            // Formatted before the status is checked; after a failed request StatusOrValue drops
            // this text.
            char rate[96];
            std::snprintf(rate, sizeof rate, "%.2f fps (interval %lld x 100 ns), at most %.2f fps",
                          FramesPerSecond(capture.interval), static_cast<long long>(capture.interval),
                          FramesPerSecond(capture.maxInterval));
            std::printf("  actual frame rate: %s\n", StatusOrValue(capture.rateStatus, rate).c_str());
            std::printf("  dropped frames: %s\n",
                        StatusOrValue(capture.dropStatus,
                                      std::to_string(capture.dropped.DropCount) + " of " +
                                          std::to_string(capture.dropped.PictureNumber) + " pictures, frames of " +
                                          std::to_string(capture.dropped.AverageFrameSize) + " bytes")
                            .c_str());
        }
    }

    // Asked once the session has ended. Only these problems make the exit status 1; unreadable
    // properties or undelivered frames are reported above but leave it at 0.
    const int problems = ReportVerifierProblems(simulation);
    return problems == 0 ? 0 : 1;
}

} // namespace voxacam
