// The loaded images on the paths beside the main one that the hosts and applications take:
// what an application reads of the pin and the topology, every command the dispatcher names,
// refused formats and property requests, a class interface that fails or pends, a camera
// that refuses or pends its vendor requests. Each scenario runs on the images and on the
// simulation's own 32-bit build, which must answer, trace and find the same: a word of the
// image the loader failed to relocate shows as a difference, a finding or a fault.
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

#include "sim/camera.h"
#include "sim/image_stack.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"
#include "tests/image/images.h"

namespace {

// An empty fixture: it adds no state of its own, so setup and teardown come from ImageTest. The
// tests hand their scenario to ExpectSameAsHost, which does the running and comparing.
class EveryPathSameAsHostBuild : public voxaimage::ImageTest {};

using voxatest::GuidText;

// What one run leaves behind, kept as plain strings. They are copies, so they can be compared
// after the device and camera of that run are gone, and an entry of one build can be set against
// the entry at the same index in the other.
struct PathRun {
    std::vector<std::string> results; // "what: value"
    std::vector<std::string> lines;
    std::vector<std::string> asserts;
    std::vector<std::string> problems;
};

// The scenario's notebook. Each call appends one entry to the run's results, and entries are
// compared by position, so a scenario must make the same calls in the same order on both builds.
// It only refers to the PathRun, which must outlive it.
class Log {
public:
    explicit Log(PathRun &run) : run_(run) {}
    // Written in lower-case hex without leading zeros, so success reads "what: 0x0". The pin test
    // searches for whole entries in this form, such as "pin 1: 0xc000000d", and a change of format
    // would break it.
    void Status(const std::string &what, NTSTATUS status) {
        std::ostringstream s;
        s << what << ": 0x" << std::hex << static_cast<ULONG>(status);
        run_.results.push_back(s.str());
    }
    void Value(const std::string &what, const std::string &value) { run_.results.push_back(what + ": " + value); }
    // The cast to int makes a byte print as a decimal number; a uint8_t would go to the stream as
    // a character. The bytes 0, 255 give "0 255". With n of 0 the pointer is not read and the
    // entry has an empty value.
    void Bytes(const std::string &what, const void *p, size_t n) {
        std::ostringstream s;
        for (size_t i = 0; i < n; ++i) s << (i ? " " : "") << int(static_cast<const uint8_t *>(p)[i]);
        Value(what, s.str());
    }

private:
    PathRun &run_;
};

using Scenario = std::function<void(sim::Device &, sim::VirtualCamera &, Log &)>;

// Plays the scenario once and gathers its traces. The simulation is fetched before the camera and
// device are built, and its trace, asserts and problems are read only after the device is
// destroyed.
PathRun RunScenario(const Scenario &scenario) {
    PathRun run;
    Log log(run);
    sim::Simulation &simulation = voxaimage::FreshSimulation();
    sim::VirtualCamera camera;
    {
        // The inner scope ends the device before the trace is collected, so lines and problems
        // that its teardown causes are part of the run. The camera is declared outside because the
        // device holds a pointer to it.
        sim::Device device(&camera);
        scenario(device, camera, log);
    }
    // A buffer's address can differ from run to run without meaning anything, so it is masked:
    // "FrameBuffer = 0x1a2b" becomes "FrameBuffer = (address)". The pattern takes lower-case
    // digits only, and an address traced under another label would still count as a difference.
    const std::regex address("FrameBuffer = 0x[0-9a-f]+");
    for (const std::string &line : simulation.kernel().DbgLines())
        run.lines.push_back(std::regex_replace(line, address, "FrameBuffer = (address)"));
    // File and line are part of the text, so the same condition asserted at another place counts
    // as a different entry.
    for (const sim::AssertRecord &a : simulation.kernel().Asserts())
        run.asserts.push_back(a.condition + " " + a.file + ":" + std::to_string(a.line));
    run.problems = simulation.Problems();
    return run;
}

// Walks to the end of the longer list, so a list that merely stops early is a difference too: with
// 3 image entries against 4 host entries it reports entry 3, image "(none)". An empty return means
// equal, and callers compare with "" so that a failing expectation prints the differing pair.
std::string FirstDifference(const std::vector<std::string> &image, const std::vector<std::string> &host) {
    for (size_t i = 0; i < std::max(image.size(), host.size()); ++i) {
        const std::string a = i < image.size() ? image[i] : "(none)", b = i < host.size() ? host[i] : "(none)";
        if (a != b) return "entry " + std::to_string(i) + ": image \"" + a + "\", host \"" + b + "\"";
    }
    return "";
}

// Tells a checked driver image by its import of RtlAssert, the kernel routine that the ASSERT
// macro calls in checked builds. A free build compiles those asserts out and does not import it
// for them. Only the camera image is looked at.
bool CheckedImage() {
    for (const std::string &i : voxaimage::Images().camera().Imports())
        if (i == "ntoskrnl.exe!RtlAssert") return true;
    return false;
}

// Runs the scenario on the images and on the host build. Trace lines written on other threads
// (pending completions) come in no fixed order: those runs compare them as sets.
PathRun ExpectSameAsHost(const Scenario &scenario, bool linesInOrder = true) {
    // The image runs first, while no HostBuild object exists. Each run gets its own simulation,
    // camera and device from RunScenario, and the scenario itself is called twice, so it must not
    // carry state over from one call to the next.
    const PathRun image = RunScenario(scenario);
    PathRun host;
    {
        // Lives just for the second run. The scope ends it before the comparisons, so a later
        // scenario starts on the images again.
        voxaimage::HostBuild hostBuild;
        host = RunScenario(scenario);
    }
    // Results are compared in order even when the trace is not, because the scenario logs them
    // itself, one after the other.
    EXPECT_EQ(FirstDifference(image.results, host.results), "");
    if (linesInOrder) {
        EXPECT_EQ(FirstDifference(image.lines, host.lines), "");
    } else {
        // Sorted copies, so the run returned to the caller keeps its order. Repeats still count: a
        // line traced twice on one side and once on the other shifts the sorted lists and shows as
        // a difference.
        std::vector<std::string> a = image.lines, b = host.lines;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(FirstDifference(a, b), "");
    }
    // A free image is expected to record no asserts at all, whatever the host build recorded; a
    // checked one must match it entry for entry. With pending completions the order is not fixed,
    // so asserts are left out of the comparison.
    if (linesInOrder) {
        EXPECT_EQ(image.asserts, CheckedImage() ? host.asserts : std::vector<std::string>{});
    }
    // The message after << is evaluated only when the expectation fails, so front() is not reached
    // on an empty list.
    EXPECT_TRUE(image.problems.empty()) << image.problems.front();
    EXPECT_TRUE(host.problems.empty()) << host.problems.front();
    // Guards against an empty success: two runs that traced nothing would compare as equal.
    EXPECT_FALSE(image.lines.empty());
    return image;
}

// Asks for the published range at the slot and returns the format the intersection answers. A slot
// past the end, as when bring-up published no ranges, gives an all-zero format instead of a
// failure, so the scenario carries on and the open's answer to it is logged for both builds.
KS_DATAFORMAT_VIDEOINFOHEADER Negotiated(sim::Device &device, size_t slot) {
    const sim::StreamInfoView info = device.GetStreamInfo();
    if (slot >= info.formats.size()) return {};
    return device.Intersect(info.formats[slot]).videoFormat();
}

// A property request handed straight to the driver, as SRB_GET/SET_DEVICE_PROPERTY, with a
// request record of `requestSize` and a data buffer of `dataSize`.
void DriverProperty(sim::Device &device, Log &log, const GUID &set, ULONG id, bool isSet, ULONG requestSize,
                    ULONG dataSize, LONG value = 0, ULONG streamIndex = 0) {
    // Both buffers have at least 64 bytes whatever size is announced. The writes below reach byte
    // 28 (a 24-byte KSPROPERTY and 4 bytes after it), so they stay inside even for a request that
    // announces 0 or 8 bytes; the driver is told the announced sizes only.
    std::vector<uint8_t> request(std::max<size_t>(requestSize, 64), 0), data(std::max<size_t>(dataSize, 64), 0);
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    std::memcpy(request.data(), &p, sizeof p);
    std::memcpy(request.data() + sizeof p, &streamIndex, sizeof streamIndex);
    // Written for a get as well as a set, so the data logged after a get holds this value wherever
    // the driver did not write.
    std::memcpy(data.data() + sizeof p, &value, sizeof value); // proc-amp Value, video-control StreamIndex
    // The set index is 0 for whichever property set is asked for; the GUID in the request is what
    // tells the sets apart. The descriptor and both buffers are locals, so they last until the
    // answer has been logged.
    STREAM_PROPERTY_DESCRIPTOR desc{reinterpret_cast<PKSPROPERTY>(request.data()), 0, data.data(), requestSize,
                                    dataSize};
    sim::SrbRecord &r = device.SendAdapterSrb(isSet ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY,
                                              [&](HW_STREAM_REQUEST_BLOCK &s) { s.CommandData.PropertyInfo = &desc; });
    // The label keeps the first eight digits of the GUID, then the item and direction, as in
    // "C6E13360 0 get". Two requests may share a label, and their position in the results then
    // tells them apart.
    const std::string what = GuidText(set).substr(0, 8) + " " + std::to_string(id) + (isSet ? " set" : " get");
    log.Status(what, r.status());
    log.Value(what + " bytes", std::to_string(r.srb.ActualBytesTransferred));
    // Logs the announced size, not the padded buffer: an announced 0 gives an empty entry, and the
    // filler up to 64 bytes stays out of the comparison.
    log.Bytes(what + " data", data.data(), dataSize);
}

} // namespace

// What an application's kernel-streaming proxy reads of the filter: the pin's instances, data
// flow, category, name, mediums and data ranges, and the topology's categories.
TEST_F(EveryPathSameAsHostBuild, PinNameMediumsRangesAndTopology) {
    const PathRun image = ExpectSameAsHost([](sim::Device &device, sim::VirtualCamera &, Log &log) {
        log.Status("bring-up", device.BringUp());
        log.Status("stream info", device.GetStreamInfo().status);
        // Pin 1 is one past the only pin. Its refusal is logged, and the continue skips the
        // fields, which have no answer to show.
        for (ULONG pin : {0u, 1u}) {
            const sim::PinAnswer a = device.QueryPin(pin);
            const std::string p = "pin " + std::to_string(pin);
            log.Status(p, a.status);
            if (a.status != STATUS_SUCCESS) continue;
            log.Value(p + " instances", std::to_string(a.possibleInstances));
            log.Value(p + " data flow", std::to_string(a.dataFlow));
            log.Value(p + " category", GuidText(a.category));
            log.Value(p + " name", GuidText(a.name));
            for (const KSPIN_MEDIUM &m : a.mediums)
                log.Value(p + " medium", GuidText(m.Set) + " " + std::to_string(m.Id) + " " + std::to_string(m.Flags));
            // The whole structure goes in as bytes, so a difference in any of its fields shows,
            // including ones that no other entry names.
            for (const KS_DATARANGE_VIDEO &r : a.ranges) log.Bytes(p + " range", &r, sizeof r);
        }
        const sim::TopologyAnswer t = device.QueryTopology();
        log.Status("topology", t.status);
        for (const GUID &g : t.categories) log.Value("topology category", GuidText(g));
        log.Value("topology nodes", std::to_string(t.nodes) + " connections " + std::to_string(t.connections));
    });
    // Matches a complete entry, label included. These fixed expectations are needed beside the
    // comparison, which would pass if both builds gave the same wrong answer.
    const auto has = [&](const std::string &entry) {
        return std::find(image.results.begin(), image.results.end(), entry) != image.results.end();
    };
    EXPECT_TRUE(has("pin 0: 0x0"));
    EXPECT_TRUE(has("pin 1: 0xc000000d"));
    EXPECT_TRUE(has("pin 0 category: FB6C4281-0353-11D1-905F-0000C0CC16BA"));
    EXPECT_TRUE(has("pin 0 name: FB6C4281-0353-11D1-905F-0000C0CC16BA"));
    EXPECT_TRUE(has("pin 0 medium: 4747B320-62CE-11CF-A5D6-28DB04C10000 0 0"));
    EXPECT_TRUE(has("topology category: 6994AD05-93EF-11D0-A3CC-00A0C9223196"));
    EXPECT_TRUE(has("topology category: 65E8773D-8F56-11D0-A3B9-00A0C9223196"));
    EXPECT_TRUE(has("topology nodes: 0 connections 0"));
}

// Every command code the dispatcher hands on names itself in the trace, among them the stream
// commands and codes no stream class sends; the stream's control routine does the same.
TEST_F(EveryPathSameAsHostBuild, EveryCommandIsNamed) {
    ExpectSameAsHost([](sim::Device &device, sim::VirtualCamera &, Log &log) {
        log.Status("bring-up", device.BringUp());
        std::vector<ULONG> codes;
        // Stream command codes go to the adapter routine here, before a stream is open; the loop
        // further down sends them to the stream's own control routine.
        for (ULONG c = SRB_READ_DATA; c <= SRB_END_FLUSH; ++c) codes.push_back(c);
        for (ULONG c : {0x102u, 0x103u, 0x104u, 0x108u, 0x10Au, 0x10Bu, 0x10Fu, 0x110u, 0x1FFu, 0xFFFFFFFFu})
            codes.push_back(c);
        for (ULONG c : codes)
            log.Status("adapter " + std::to_string(c), device.SendAdapterSrb(SRB_COMMAND(c)).status());

        const KS_DATAFORMAT_VIDEOINFOHEADER format = Negotiated(device, 0);
        log.Status("open", device.OpenStream(format));
        // Runs two codes past SRB_END_FLUSH to reach the routine's answer to codes it does not
        // know.
        for (ULONG c = SRB_READ_DATA; c <= SRB_END_FLUSH + 2; ++c) {
            // These two commands carry a format in their command data, which this loop does not
            // fill in. RefusedFormats sends them with sound, spoiled and null formats.
            if (c == SRB_SET_DATA_FORMAT || c == SRB_PROPOSE_DATA_FORMAT) continue;
            log.Status("stream " + std::to_string(c), device.SendStreamControlSrb(SRB_COMMAND(c)).status());
        }
        log.Status("close", device.CloseStream());
        // Size 0 goes with a null pointer and size 100 with a real buffer. The vector has at least
        // one element only to keep it from being empty; that byte is not handed over.
        for (ULONG size : {0u, 100u}) {
            std::vector<uint8_t> buffer(std::max<ULONG>(size, 1));
            sim::SrbRecord &r = device.SendAdapterSrb(SRB_GET_STREAM_INFO, [&](HW_STREAM_REQUEST_BLOCK &srb) {
                srb.CommandData.StreamBuffer = size ? reinterpret_cast<PHW_STREAM_DESCRIPTOR>(buffer.data()) : nullptr;
                srb.NumberOfBytesToTransfer = size;
            });
            log.Status("stream info into " + std::to_string(size) + " bytes", r.status());
        }
        // Sent last, after the close, so that no other request in the scenario follows it.
        log.Status("surprise removal", device.SendAdapterSrb(SRB_SURPRISE_REMOVAL).status());
    });
}

// Formats the driver refuses, at open, at a proposal, at a format change and in the
// intersection, each with its own trace.
TEST_F(EveryPathSameAsHostBuild, RefusedFormats) {
    ExpectSameAsHost([](sim::Device &device, sim::VirtualCamera &, Log &log) {
        log.Status("bring-up", device.BringUp());
        const sim::StreamInfoView info = device.GetStreamInfo();
        // The one sound format that the spoiled copies start from. With no published range at()
        // throws, which fails the test at once instead of letting it refuse formats for the wrong
        // reason.
        const KS_DATAFORMAT_VIDEOINFOHEADER good = device.Intersect(info.formats.at(0)).videoFormat();
        log.Status("open without a format", device.SendOpenStream(nullptr, 0).status());
        log.Status("open of stream 1", device.OpenStream(good, 1));
        KS_DATAFORMAT_VIDEOINFOHEADER small = good;
        // One byte short of the 152 a KS_DATAFORMAT_VIDEOINFOHEADER takes: 64 for the data format
        // and 88 for the video header.
        small.DataFormat.FormatSize = 151;
        log.Status("open of 151 bytes", device.OpenStream(small));
        log.Status("open", device.OpenStream(good)); // the stream's control routine from here on
        // Each entry changes one field of a good format, so a refusal can be put down to that
        // field. "sound" changes nothing and shows how the unspoiled format is answered. The
        // lambdas capture nothing, which lets them convert to plain function pointers.
        const struct {
            const char *what;
            void (*spoil)(KS_DATAFORMAT_VIDEOINFOHEADER &);
        } spoils[] = {
            {"sound", [](KS_DATAFORMAT_VIDEOINFOHEADER &) {}},
            {"FormatSize 151", [](KS_DATAFORMAT_VIDEOINFOHEADER &f) { f.DataFormat.FormatSize = 151; }},
            {"biSize 41", [](KS_DATAFORMAT_VIDEOINFOHEADER &f) { f.VideoInfoHeader.bmiHeader.biSize = 41; }},
            {"SampleSize short", [](KS_DATAFORMAT_VIDEOINFOHEADER &f) { f.DataFormat.SampleSize -= 1; }},
            {"biSizeImage long", [](KS_DATAFORMAT_VIDEOINFOHEADER &f) { f.VideoInfoHeader.bmiHeader.biSizeImage++; }},
            {"width 100", [](KS_DATAFORMAT_VIDEOINFOHEADER &f) { f.VideoInfoHeader.bmiHeader.biWidth = 100; }},
            {"other subtype", [](KS_DATAFORMAT_VIDEOINFOHEADER &f) { f.DataFormat.SubFormat.Data1 ^= 1; }},
            {"16 bits a pixel", [](KS_DATAFORMAT_VIDEOINFOHEADER &f) { f.VideoInfoHeader.bmiHeader.biBitCount = 16; }},
            {"other specifier", [](KS_DATAFORMAT_VIDEOINFOHEADER &f) { f.DataFormat.Specifier.Data1 ^= 1; }},
        };
        // A fresh copy for every entry keeps the changes from adding up. Propose goes before set,
        // so the driver is asked about a format before it is told to switch to it.
        for (const auto &s : spoils) {
            KS_DATAFORMAT_VIDEOINFOHEADER f = good;
            s.spoil(f);
            for (const char *command : {"propose", "set"}) {
                sim::SrbRecord &r = device.SendStreamControlSrb(
                    std::strcmp(command, "set") == 0 ? SRB_SET_DATA_FORMAT : SRB_PROPOSE_DATA_FORMAT,
                    [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.OpenFormat = &f.DataFormat; });
                log.Status(std::string(command) + " " + s.what, r.status());
            }
        }
        log.Status("format query", device.SendStreamControlSrb(SRB_GET_DATA_FORMAT).status());
        for (const char *command : {"propose", "set"}) {
            sim::SrbRecord &r = device.SendStreamControlSrb(
                std::strcmp(command, "set") == 0 ? SRB_SET_DATA_FORMAT : SRB_PROPOSE_DATA_FORMAT,
                [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.OpenFormat = nullptr; });
            log.Status(std::string(command) + " without a format", r.status());
        }

        // The range is copied from the published one again before each change of another field, so
        // every request departs from it in one respect. The two stream requests share a label; the
        // first entry is stream 0.
        KS_DATARANGE_VIDEO range = info.formats.at(0);
        for (ULONG stream : {0u, 1u}) log.Status("intersection of stream", device.Intersect(range, stream).status);
        range.VideoInfoHeader.bmiHeader.biSize = 44;
        log.Status("intersection with biSize 44", device.Intersect(range).status);
        range = info.formats.at(0);
        range.VideoInfoHeader.bmiHeader.biWidth += 2;
        log.Status("intersection of another width", device.Intersect(range).status);
        range = info.formats.at(0);
        range.DataRange.SubFormat.Data1 ^= 1;
        log.Status("intersection of another subtype", device.Intersect(range).status);
        range = info.formats.at(0);
        range.VideoInfoHeader.bmiHeader.biBitCount = 16;
        log.Status("intersection of 16 bits a pixel", device.Intersect(range).status);
        range = info.formats.at(0);
        range.DataRange.Specifier.Data1 ^= 1;
        log.Status("intersection of another specifier", device.Intersect(range).status);
        range = info.formats.at(0);
        // The interval counts 100-nanosecond units, so 1 is far shorter than a frame and 10000000
        // is one second. The answered bytes are logged instead of the status, to show which
        // interval the driver settled on. Reading 152 bytes needs an answer that holds a whole
        // format.
        range.VideoInfoHeader.AvgTimePerFrame = 1;
        log.Bytes("intersection of a short interval", device.Intersect(range).format.data(), 152);
        range.VideoInfoHeader.AvgTimePerFrame = 10000000;
        log.Bytes("intersection of a long interval", device.Intersect(range).format.data(), 152);
        // 4 bytes is one ULONG, 2 is less than that, and 100 is more but still short of a 152-byte
        // format. The buffer has exactly the announced size and is logged whatever the status, so
        // a partial write shows as well.
        for (ULONG size : {2u, 4u, 100u}) {
            std::vector<uint8_t> buffer(size);
            sim::SrbRecord &r = device.SendIntersection(&info.formats.at(0), 0, buffer.data(), size);
            log.Status("intersection into " + std::to_string(size) + " bytes", r.status());
            log.Bytes("intersection into " + std::to_string(size) + " bytes", buffer.data(), size);
        }
        log.Status("close", device.CloseStream());
    });
}

// Property requests the stream class would filter out, handed straight to the driver: every
// item of both sets and one past them, out-of-range values, other streams, short buffers.
TEST_F(EveryPathSameAsHostBuild, PropertyRequestsStraightToTheDriver) {
    ExpectSameAsHost([](sim::Device &device, sim::VirtualCamera &camera, Log &log) {
        log.Status("bring-up", device.BringUp());
        const GUID &procAmp = PROPSETID_VIDCAP_VIDEOPROCAMP, &control = PROPSETID_VIDCAP_VIDEOCONTROL;
        GUID other = procAmp;
        // One bit off in the last byte makes a set the driver does not know. The first eight
        // digits stay the same, so its entries carry the same label as the proc-amp ones.
        other.Data4[7] ^= 1;
        // Asked before a stream is open, up to item 4. Item 2 gets just 16 bytes here, less than
        // the property header alone; the later requests repeat items 0 to 3 with a stream open.
        for (ULONG id = 0; id <= 4; ++id) DriverProperty(device, log, control, id, false, 32, id == 2 ? 16 : 56);
        const KS_DATAFORMAT_VIDEOINFOHEADER format = Negotiated(device, 0);
        log.Status("open", device.OpenStream(format));
        for (ULONG stream : {0u, 1u})
            for (ULONG id = 0; id <= 3; ++id) DriverProperty(device, log, control, id, false, 40, 56, 0, stream);
        for (ULONG size : {0u, 8u}) DriverProperty(device, log, control, 2, false, 40, size);
        DriverProperty(device, log, control, 3, true, 32, 32, 7);
        // The get comes before the sets, so it shows the item as it stood before this loop changed
        // it. The values then run from below zero upwards, and each status tells whether the
        // driver took it.
        for (ULONG id = 0; id <= 3; ++id) {
            DriverProperty(device, log, procAmp, id, false, 40, 40);
            for (LONG value : {-1, 0, 6, 7, 9}) DriverProperty(device, log, procAmp, id, true, 40, 40, value);
        }
        camera.refuseRequest = -1;
        DriverProperty(device, log, procAmp, 0, true, 40, 40, 2);
        camera.refuseRequest = -2;
        DriverProperty(device, log, other, 0, false, 40, 40);
        DriverProperty(device, log, other, 0, true, 40, 40);
        log.Status("close", device.CloseStream());
    });
}

// A class extension that fails the interface query, does not answer it, or answers it later.
TEST_F(EveryPathSameAsHostBuild, ClassInterfaceQueryFailsOrPends) {
    for (const sim::QueryAnswer answer : {sim::QueryAnswer::Fail, sim::QueryAnswer::NoDriver, sim::QueryAnswer::Pend}) {
        SCOPED_TRACE(static_cast<int>(answer));
        ExpectSameAsHost([answer](sim::Device &device, sim::VirtualCamera &, Log &log) {
            // Set before bring-up, so the answer is in place when the driver queries the
            // interface. The later steps run whatever bring-up returned, which also covers a
            // driver that has to work without the interface.
            device.queryAnswer = answer;
            log.Status("bring-up", device.BringUp());
            const KS_DATAFORMAT_VIDEOINFOHEADER format = Negotiated(device, 1);
            log.Status("open", device.OpenStream(format));
            log.Status("format change", device.SetDataFormat(format));
            log.Status("close", device.CloseStream());
        });
    }
}

// A camera that refuses its vendor requests one after the other, and one whose class
// extension answers them later through the completion routine.
TEST_F(EveryPathSameAsHostBuild, VendorRequestsRefusedOrPending) {
    // Each refusal gets its own pair of runs with a new camera, so the count starts from the first
    // request again. The steps after a refused one still run, and their statuses show how the
    // driver goes on.
    for (unsigned nth = 1; nth <= 6; ++nth) {
        SCOPED_TRACE("request " + std::to_string(nth) + " refused");
        ExpectSameAsHost([nth](sim::Device &device, sim::VirtualCamera &camera, Log &log) {
            camera.refuseNth = nth;
            log.Status("bring-up", device.BringUp());
            const KS_DATAFORMAT_VIDEOINFOHEADER format = Negotiated(device, 0);
            log.Status("open", device.OpenStream(format));
            log.Status("start", device.StartCapture());
            log.Status("read", device.ReadFrame(64).srbStatus);
            log.Status("close", device.CloseStream());
        });
    }
    ExpectSameAsHost(
        [](sim::Device &device, sim::VirtualCamera &, Log &log) {
            // The property set further down adds a vendor request made while a capture runs. The
            // false at the end of this call sorts the trace lines before comparing them and leaves
            // the asserts out.
            device.pendVendorRequests = true;
            log.Status("bring-up", device.BringUp());
            const KS_DATAFORMAT_VIDEOINFOHEADER format = Negotiated(device, 0);
            log.Status("open", device.OpenStream(format));
            log.Status("start", device.StartCapture());
            log.Status("read", device.ReadFrame(64).srbStatus);
            DriverProperty(device, log, PROPSETID_VIDCAP_VIDEOPROCAMP, 1, true, 40, 40, 5);
            log.Status("close", device.CloseStream());
        },
        false);
}

// A version-1 class extension calls the routines of the table handed over with
// SRB_INITIALIZE_DEVICE; each must be there and answer as the host build does.
TEST_F(EveryPathSameAsHostBuild, VersionOneCameraRoutines) {
    ExpectSameAsHost([](sim::Device &device, sim::VirtualCamera &, Log &log) {
        // Sent by hand instead of through BringUp, because the table handed over is read from this
        // request's record. The reference is still used after the next request has gone out, so
        // the device has to keep its records in place.
        sim::SrbRecord &init = device.SendAdapterSrb(SRB_INITIALIZE_DEVICE);
        log.Status("initialize", init.status());
        log.Status("initialization complete", device.SendAdapterSrb(SRB_INITIALIZATION_COMPLETE).status());
        const auto *v1 = static_cast<const USBCAMEX_DEVICE_DATA *>(init.handOver.table);
        // An ASSERT macro returns from the lambda only. The run is still collected and compared,
        // with the results logged up to here.
        ASSERT_NE(v1, nullptr);
        PDEVICE_OBJECT pdo = device.physicalDeviceObject();
        PVOID ctx = device.devCtx();

        // Starting from -1 makes a pipe index that the driver leaves unset visible in the log.
        LONG dataPipe = -1, syncPipe = -1;
        log.Status("configure",
                   sim::CallImage(v1->CamConfigure, pdo, ctx, device.interfaceInfo(), nullptr, &dataPipe, &syncPipe));
        log.Value("pipes", std::to_string(dataPipe) + " " + std::to_string(syncPipe));
        // A structure copy carries only the first pipe, since USBD_INTERFACE_INFORMATION declares
        // a single element and further pipes lie behind it. That is enough with NumberOfPipes set
        // to 1.
        USBD_INTERFACE_INFORMATION one = *device.interfaceInfo();
        one.NumberOfPipes = 1;
        log.Status("configure one pipe",
                   sim::CallImage(v1->CamConfigure, pdo, ctx, &one, nullptr, &dataPipe, &syncPipe));
        // The same record over an isochronous data pipe, read into a buffer of both pipes.
        std::vector<uint8_t> iso(device.interfaceInfo()->Length);
        // Length covers the header and its pipes, so copying that many bytes keeps both pipes.
        // Only the copy's first pipe is changed; the device's own record stays as it was for the
        // calls below.
        std::memcpy(iso.data(), device.interfaceInfo(), iso.size());
        reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(iso.data())->Pipes[0].PipeType = UsbdPipeTypeIsochronous;
        log.Status("configure an isochronous pipe",
                   sim::CallImage(v1->CamConfigure, pdo, ctx, reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(iso.data()),
                                  nullptr, &dataPipe, &syncPipe));
        log.Status("initialize", sim::CallImage(v1->CamInitialize, pdo, ctx));

        KS_DATAFORMAT_VIDEOINFOHEADER format = Negotiated(device, 1);
        log.Status("open", device.OpenStream(format));
        ULONG rawLength = 0;
        log.Status("allocate bandwidth", sim::CallImage(v1->CamAllocateBandwidth, pdo, ctx, &rawLength, &format));
        log.Value("raw length", std::to_string(rawLength));
        // The pool fails for this one start. It is restored before the stop, so the second start
        // runs with memory available and the frame calls below follow a start that could allocate.
        sim::Kernel::Current().FailAllAllocations(true);
        log.Status("start without pool", sim::CallImage(v1->CamStartCapture, pdo, ctx));
        sim::Kernel::Current().FailAllAllocations(false);
        log.Status("stop", sim::CallImage(v1->CamStopCapture, pdo, ctx));
        log.Status("start", sim::CallImage(v1->CamStartCapture, pdo, ctx));
        uint8_t frameContext[4] = {}, raw[64] = {}, buffer[64] = {};
        // The new-frame routine gets the frame context before the raw-frame and packet routines
        // use it, the order a class extension keeps. It returns nothing to log.
        sim::CallImage(v1->CamNewVideoFrame, ctx, static_cast<PVOID>(frameContext));
        ULONG bytes = 0;
        log.Status("raw frame", sim::CallImage(v1->CamProcessRawVideoFrame, pdo, ctx, static_cast<PVOID>(frameContext),
                                               static_cast<PVOID>(buffer), ULONG{sizeof buffer},
                                               static_cast<PVOID>(raw), ULONG{sizeof raw}, ULONG{0}, &bytes));
        log.Value("raw frame bytes", std::to_string(bytes));
        BOOLEAN complete = FALSE, still = FALSE;
        log.Value("packet", std::to_string(sim::CallImage(v1->CamProcessUSBPacket, pdo, ctx,
                                                          static_cast<PVOID>(frameContext), nullptr, nullptr, nullptr,
                                                          static_cast<PVOID>(raw), &complete, &still)));
        log.Status("save", sim::CallImage(v1->CamSaveState, pdo, ctx));
        log.Status("restore", sim::CallImage(v1->CamRestoreState, pdo, ctx));
        log.Status("stop", sim::CallImage(v1->CamStopCapture, pdo, ctx));
        log.Status("free bandwidth", sim::CallImage(v1->CamFreeBandwidth, pdo, ctx));

        // The version-2 slots of the same kind, as the class extension calls them before a read
        // and, on an isochronous pipe, for each packet.
        const USBCAMEX_DEVICE_DATA2 *v2 = device.callbacksEx();
        ASSERT_NE(v2, nullptr);
        // Room for four two-byte pipe records, more than the one or two the calls announce. The
        // calls each depart from a full configuration in one way: a short count, a null list, one
        // pipe, a null interface.
        UCHAR pipeConfig[4][2] = {};
        log.Status("configure with a short pipe list",
                   sim::CallImage(v2->CamConfigureEx, pdo, ctx, device.interfaceInfo(), nullptr, ULONG{1},
                                  &pipeConfig[0][0], nullptr));
        log.Status("configure without a pipe list", sim::CallImage(v2->CamConfigureEx, pdo, ctx, device.interfaceInfo(),
                                                                   nullptr, ULONG{2}, nullptr, nullptr));
        log.Status("configure one pipe",
                   sim::CallImage(v2->CamConfigureEx, pdo, ctx, &one, nullptr, ULONG{2}, &pipeConfig[0][0], nullptr));
        log.Status("configure without an interface",
                   sim::CallImage(v2->CamConfigureEx, pdo, ctx, static_cast<PUSBD_INTERFACE_INFORMATION>(nullptr),
                                  nullptr, ULONG{2}, &pipeConfig[0][0], nullptr));
        // Goes in as 4096 and is logged afterwards, as the routine itself returns no status; a
        // changed value shows what the driver wrote back.
        ULONG frameLength = 4096;
        sim::CallImage(v2->CamNewVideoFrameEx, ctx, static_cast<PVOID>(frameContext), ULONG{0}, &frameLength);
        log.Value("frame length", std::to_string(frameLength));
        log.Value("packet", std::to_string(sim::CallImage(v2->CamProcessUSBPacketEx, pdo, ctx,
                                                          static_cast<PVOID>(frameContext), nullptr, nullptr, nullptr,
                                                          static_cast<PVOID>(raw), &complete, &still, ULONG{0})));
        log.Status("close", device.CloseStream());
    });
}

// Parameter blocks a camera should not send: values and ranges out of bounds, blocks cut
// short, sizes that cannot be delivered, a default that is not among them, more sizes than
// format slots. What the stream class is then shown must be the same.
TEST_F(EveryPathSameAsHostBuild, HostileParameterBlocks) {
    const struct {
        const char *what;
        void (*set)(sim::VirtualCamera &);
    } cameras[] = {
        {"every value past its range",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             d.brightness = 12, d.contrast = 9, d.hue = 7;
             c.SetDescription(d);
         }},
        {"every range inverted",
         [](sim::VirtualCamera &c) {
             // The lower bound lies above the upper one and the current value between them: 7, 1
             // and 3 for brightness. No value can satisfy such a range, so the driver has to
             // settle on something, and both builds must settle on the same.
             sim::CameraDescription d;
             d.brightnessMin = 7, d.brightnessMax = 1, d.brightness = 3;
             d.contrastMin = 5, d.contrastMax = 2, d.contrast = 3;
             d.hueMin = 5, d.hueMax = 2, d.hue = 3;
             c.SetDescription(d);
         }},
        {"a block cut in the sizes", [](sim::VirtualCamera &c) { c.answerLength = 30; }},
        {"a block cut before the sizes", [](sim::VirtualCamera &c) { c.answerLength = 26; }},
        {"a block of ten bytes", [](sim::VirtualCamera &c) { c.answerLength = 10; }},
        {"no deliverable size",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             d.sizes = {{0, 0}};
             c.SetDescription(d);
         }},
        {"a default not offered",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             d.defaultIndex = 5;
             c.SetDescription(d);
         }},
        {"a second size not deliverable",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             // The default index names the very size that has a side of 0, so the driver can
             // follow neither the index nor that size.
             d.sizes = {{160, 120}, {0, 120}};
             d.defaultIndex = 1;
             c.SetDescription(d);
         }},
        {"one size",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             d.sizes = {{176, 144}};
             c.SetDescription(d);
         }},
        {"the default second of two",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             d.defaultIndex = 1;
             c.SetDescription(d);
         }},
        {"the first size not deliverable",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             // The index counts the sizes as the block lists them, so 1 names 160x128, the only
             // one here without a side of 0.
             d.sizes = {{0, 0}, {160, 128}};
             d.defaultIndex = 1;
             c.SetDescription(d);
         }},
        {"the first size not deliverable and the default",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             d.sizes = {{0, 0}, {160, 128}};
             c.SetDescription(d);
         }},
        {"more sizes than slots",
         [](sim::VirtualCamera &c) {
             sim::CameraDescription d;
             d.sizes = {{320, 240}, {160, 128}, {640, 480}, {176, 144}};
             c.SetDescription(d);
         }},
    };
    for (const auto &c : cameras) {
        SCOPED_TRACE(c.what);
        // Capturing the table entry by reference is fine because both runs finish before the loop
        // moves on.
        ExpectSameAsHost([&c](sim::Device &device, sim::VirtualCamera &camera, Log &log) {
            // The shared tables keep what the camera initialised last told them, and a cut
            // block leaves some as they were: first a camera as it ships, in both builds.
            {
                // This camera and device are gone before the hostile camera is brought up. The
                // device passed in exists already but has not been brought up, so its values are
                // the ones told last.
                sim::VirtualCamera shipped;
                sim::Device first(&shipped);
                log.Status("camera as it ships", first.BringUp());
            }
            // Must come before bring-up, when the parameter block is read; a later change would
            // not reach the tables this scenario logs.
            c.set(camera);
            log.Status("bring-up", device.BringUp());
            // The comma operator fixes the order: stream information is requested first and its
            // result dropped, then the pin is queried, so the ranges logged are those shown after
            // that request.
            const sim::PinAnswer pin = (device.GetStreamInfo(), device.QueryPin(0));
            log.Status("pin", pin.status);
            for (const KS_DATARANGE_VIDEO &r : pin.ranges) log.Bytes("range", &r, sizeof r);
        });
    }
}

// Raw transfers the class extension should not hand over: before the capture runs, longer
// than the transfer they were read into, and a picture whole by its markers that does not
// decode.
TEST_F(EveryPathSameAsHostBuild, RawTransfersOutsideTheRules) {
    ExpectSameAsHost([](sim::Device &device, sim::VirtualCamera &, Log &log) {
        log.Status("bring-up", device.BringUp());
        log.Status("open", device.OpenStream(Negotiated(device, 1)));
        const USBCAMEX_DEVICE_DATA2 *v2 = device.callbacksEx();
        ASSERT_NE(v2, nullptr);
        // The frame holds a 160x128 picture at 3 bytes a pixel, 61440 bytes. The 0x11 filler
        // matters later: left between the picture's markers, it is what keeps the picture from
        // decoding.
        std::vector<uint8_t> frame(160 * 128 * 3), raw(1024, 0x11);
        uint8_t frameContext[4] = {};
        // Hands over the same 1024-byte buffer each time; only the count of bytes said to have
        // arrived differs. What raw holds at the time of the call decides the case.
        const auto call = [&](const std::string &what, ULONG actual) {
            ULONG bytes = 0;
            log.Status(what,
                       sim::CallImage(v2->CamProcessRawVideoFrameEx, device.physicalDeviceObject(), device.devCtx(),
                                      static_cast<PVOID>(frameContext), static_cast<PVOID>(frame.data()),
                                      static_cast<ULONG>(frame.size()), static_cast<PVOID>(raw.data()), ULONG{1024},
                                      ULONG{0}, &bytes, actual, ULONG{0}));
            log.Value(what + " bytes", std::to_string(bytes));
        };
        call("before the capture", 100);
        log.Status("start", device.StartCapture());
        call("more than the transfer", 2000);
        constexpr ULONG kLength = 600;
        // The length word is big-endian: 600 is 0x258, so the four bytes are 00 00 02 58.
        raw[0] = 0, raw[1] = 0, raw[2] = kLength >> 8, raw[3] = kLength & 0xFF;
        // Start marker at bytes 4 and 5, end marker at 602 and 603, the last two of the 600
        // announced. With the length word that makes 604 bytes, so the whole picture fits into one
        // transfer.
        raw[4] = 0xFF, raw[5] = 0xD8, raw[4 + kLength - 2] = 0xFF, raw[4 + kLength - 1] = 0xD9;
        call("a picture that does not decode", 4 + kLength);
        log.Status("stop", device.StopCapture());

        // A start the pool gave only a small buffer, and a picture that needs more when the
        // pool has none: the picture is dropped, then the next start finds no buffer.
        sim::Kernel::Current().FailNthAllocation(1);
        log.Status("start on a small buffer", device.StartCapture());
        constexpr ULONG kLong = 0x6000;
        // Only the low two bytes change, the high ones being 0 already, and the word now announces
        // 24576 bytes. One transfer brings 1020 of them after the length word, so this is the
        // opening of a longer picture and not a whole one.
        raw[2] = kLong >> 8, raw[3] = kLong & 0xFF;
        sim::Kernel::Current().FailAllAllocations(true);
        call("a long picture without pool", 1024);
        sim::Kernel::Current().FailAllAllocations(false);
        // The pool works again, but no start lies between this call and the last. The same bytes,
        // length word first, are offered to a capture that has lost its buffer.
        call("a picture without a buffer", 1024);
        log.Status("close", device.CloseStream());
    });
}
