// The --wrap side of the call log: each __wrap_X logs and then calls the real X, with the
// platform's prototype and calling convention so that -m32 callers stay balanced.
#include "tests/call_log.h"

#include <iomanip>
#include <mutex>

#include "platform/nt.h"
#include "platform/usbcamex.h"
#include "platform/voxajpeg.h"

namespace voxatest {
namespace {

// The mutex guards both the switch and the list, because calls may be logged from any thread while
// a test reads or clears them.
struct Log {
    std::mutex mutex;
    bool on = false;
    std::vector<Call> calls;
};

// A function-local static is built on first use, so a wrapped call made during static
// initialisation still finds a constructed log.
Log &TheLog() {
    static Log log;
    return log;
}

// Kept per thread, so that a logged call in progress on one thread does not hide calls made on
// another.
thread_local int tDepth = 0;

// Logs the call when it comes from outside every logged call; the scope marks the callee.
class Logged {
public:
    explicit Logged(Call call) {
        // The depth is raised even when nothing is recorded, since the destructor lowers it
        // regardless. When JpegShutdown is logged at depth 0, an ExFreePool inside it finds depth
        // 1 and is left out.
        if (tDepth++ != 0) return;
        Log &log = TheLog();
        std::lock_guard<std::mutex> lock(log.mutex);
        // The lock ends with the constructor, so the real function runs without it and may come
        // back into other wrappers.
        if (log.on) log.calls.push_back(std::move(call));
    }
    ~Logged() { --tDepth; }
    Logged(const Logged &) = delete;
    Logged &operator=(const Logged &) = delete;
};

} // namespace

// Used by the test framework to print mismatches. A streaming-on request reads
// USBCAMEX_ControlVendorCommand(0x0, 0x6) 00 01. The int cast keeps bytes from being printed as
// characters.
std::ostream &operator<<(std::ostream &os, const Call &c) {
    os << c.name << "(";
    for (size_t i = 0; i < c.args.size(); ++i) os << (i ? ", " : "") << "0x" << std::hex << c.args[i] << std::dec;
    os << ")";
    for (uint8_t b : c.bytes) os << " " << std::hex << std::setw(2) << std::setfill('0') << int(b) << std::dec;
    return os;
}

// All recordings share one log, so two must not overlap: a second would clear the first one's
// calls, and its end would stop the recording.
CallRecording::CallRecording() {
    std::lock_guard<std::mutex> lock(TheLog().mutex);
    TheLog().calls.clear();
    TheLog().on = true;
}

CallRecording::~CallRecording() {
    std::lock_guard<std::mutex> lock(TheLog().mutex);
    TheLog().on = false;
    TheLog().calls.clear();
}

// Returns a copy taken under the lock. It has to be fetched while the recording lives, as the
// destructor empties the log.
std::vector<Call> CallRecording::Calls() const {
    std::lock_guard<std::mutex> lock(TheLog().mutex);
    return TheLog().calls;
}

// Takes no lock of its own, because Calls() does and std::mutex must not be locked twice by one
// thread.
std::vector<Call> CallRecording::Named(const std::string &name) const {
    std::vector<Call> out;
    for (const Call &c : Calls())
        if (c.name == name) out.push_back(c);
    return out;
}

} // namespace voxatest

using voxatest::Call;
using voxatest::Logged;

// The linker's --wrap option binds each __real_ name to the original function and sends calls to
// the plain name to the __wrap_ one.
EXTERN_C NTSTATUS NTAPI __real_ConvertJpeg2RGB(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                               LONG lHeight);
EXTERN_C ULONG NTAPI __real_JpegStartup(void);
EXTERN_C ULONG NTAPI __real_JpegShutdown(void);
EXTERN_C NTSTATUS NTAPI __real_USBCAMEX_ControlVendorCommand(PVOID DeviceContext, UCHAR Request, USHORT Value,
                                                             USHORT Index, PVOID Buffer, PULONG BufferLength,
                                                             BOOLEAN GetData,
                                                             PCOMMAND_COMPLETE_FUNCTION CommandComplete,
                                                             PVOID CommandContext);
EXTERN_C VOID NTAPI __real_ExFreePool(PVOID P);

EXTERN_C NTSTATUS NTAPI __wrap_ConvertJpeg2RGB(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                               LONG lHeight) {
    // The JPEG's first bytes as they were at the call; the buffer is reused afterwards.
    std::vector<uint8_t> head;
    // At most two bytes are read and no more than the length given; a null pointer leaves the list
    // empty.
    if (pJpeg) head.assign(pJpeg, pJpeg + (lJpegLen < 2 ? lJpegLen : 2));
    // Width and height are sign-extended to 64 bits, as Call::Decode does, so a negative height
    // compares equal on both sides.
    Logged logged({"ConvertJpeg2RGB",
                   {Call::Ptr(pJpeg), lJpegLen, Call::Ptr(pOut), lOutLen, static_cast<uint64_t>(lWidth),
                    static_cast<uint64_t>(lHeight)},
                   head});
    return __real_ConvertJpeg2RGB(pJpeg, lJpegLen, pOut, lOutLen, lWidth, lHeight);
}

EXTERN_C ULONG NTAPI __wrap_JpegStartup(void) {
    Logged logged(Call::Startup());
    return __real_JpegStartup();
}

EXTERN_C ULONG NTAPI __wrap_JpegShutdown(void) {
    Logged logged(Call::Shutdown());
    return __real_JpegShutdown();
}

EXTERN_C NTSTATUS NTAPI __wrap_USBCAMEX_ControlVendorCommand(PVOID DeviceContext, UCHAR Request, USHORT Value,
                                                             USHORT Index, PVOID Buffer, PULONG BufferLength,
                                                             BOOLEAN GetData,
                                                             PCOMMAND_COMPLETE_FUNCTION CommandComplete,
                                                             PVOID CommandContext) {
    // What goes to the camera; a read brings its bytes back only afterwards.
    std::vector<uint8_t> payload;
    // For a write, *BufferLength is the number of bytes to send, so it is read before the real
    // call gets the chance to change it.
    if (!GetData && Buffer && BufferLength) {
        const auto *p = static_cast<const uint8_t *>(Buffer);
        payload.assign(p, p + *BufferLength);
    }
    Logged logged(Call::Vendor(Request, Value, payload));
    return __real_USBCAMEX_ControlVendorCommand(DeviceContext, Request, Value, Index, Buffer, BufferLength, GetData,
                                                CommandComplete, CommandContext);
}

EXTERN_C VOID NTAPI __wrap_ExFreePool(PVOID P) {
    // Logged as a number before the block goes; nothing reads through the pointer later.
    Logged logged(Call::Free(P));
    __real_ExFreePool(P);
}
