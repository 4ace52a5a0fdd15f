// What the driver calls outside itself, in order: the decoder's three entry points, the class
// extension's vendor requests and pool releases. The test binary links these through the
// linker's --wrap, so the driver's own code is untouched; nothing is kept unless a test
// records. Calls made from inside a logged call (the decoder freeing its own memory) are the
// callee's business and are not logged.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace voxatest {

struct Call {
    std::string name;
    std::vector<uint64_t> args; // the arguments that matter, pointers as numbers
    std::vector<uint8_t> bytes; // vendor payload sent; first two bytes of a decoded JPEG

    bool operator==(const Call &o) const { return name == o.name && args == o.args && bytes == o.bytes; }

    static uint64_t Ptr(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
    static Call Decode(const void *jpeg, uint64_t jpegLen, const void *out, uint64_t outLen, int64_t width,
                       int64_t height) {
        return {"ConvertJpeg2RGB",
                {Ptr(jpeg), jpegLen, Ptr(out), outLen, static_cast<uint64_t>(width), static_cast<uint64_t>(height)},
                {0xFF, 0xD8}};
    }
    static Call Vendor(unsigned request, unsigned value, std::vector<uint8_t> payload) {
        return {"USBCAMEX_ControlVendorCommand", {request, value}, std::move(payload)};
    }
    static Call Free(const void *p) { return {"ExFreePool", {Ptr(p)}, {}}; }
    static Call Startup() { return {"JpegStartup", {}, {}}; }
    static Call Shutdown() { return {"JpegShutdown", {}, {}}; }
};

std::ostream &operator<<(std::ostream &os, const Call &c);

// Clears the log and records from construction to destruction.
class CallRecording {
public:
    CallRecording();
    ~CallRecording();
    CallRecording(const CallRecording &) = delete;
    CallRecording &operator=(const CallRecording &) = delete;

    std::vector<Call> Calls() const;
    std::vector<Call> Named(const std::string &name) const;
};

} // namespace voxatest
