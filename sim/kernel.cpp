// The simulated NT kernel: pool, debug output, assertions, IRQL, interlocked operations,
// events, the synchronous IRP of a query-interface request, and a settable clock.
#include "sim/kernel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

namespace sim {
namespace {

// The payload starts 32 bytes into the allocation, and an equally long guard follows it. A block
// of 10 bytes has its front guard at offsets 0 to 31, its payload at 32 to 41 and its back guard
// at 42 to 73.
constexpr size_t kGuard = 32; // guard bytes on each side of a pool block
constexpr uint8_t kGuardByte = 0xFD;
constexpr uint8_t kFreshByte = 0xCD; // new blocks are not zeroed, as in the real pool

// Entries are keyed in State::blocks by the payload address the driver holds, while base is what
// malloc returned, so std::free must be given base and not the key.
struct Block {
    ULONG tag;
    size_t size;
    uint8_t *base; // guard + payload + guard
};

} // namespace

// The plain fields are read and written under mutex, which is not recursive; the atomics go
// without it. serial needs no lock because only the constructor sets it. Events have their own
// eventMutex, so a thread blocked in a wait does not hold up pool calls or debug output.
struct Kernel::State {
    uint64_t serial = 0; // tells this kernel's per-thread state from an earlier kernel's
    mutable std::mutex mutex;
    std::vector<std::string> dbgLines;
    std::vector<AssertRecord> asserts;
    std::vector<std::string> violations;
    std::map<const void *, Block> blocks;
    PoolStats stats;
    unsigned failNth = 0;
    bool failAll = false;
    bool failIrp = false;
    bool echo = false;
    bool keepLines = true;
    std::function<void(const std::string &)> sink;
    std::function<void()> beforeWait;
    std::atomic<int64_t> time100ns{0};
    std::atomic<int64_t> frequency{10000000};
    std::atomic<size_t> waits{0};
    std::atomic<long> liveIrps{0};       // built and not yet completed
    std::atomic<bool> offerXState{true}; // MmGetSystemRoutineAddress finds the extended-state save
    std::atomic<size_t> xstateSaves{0};
    std::condition_variable eventChanged;
    std::mutex eventMutex;
};

namespace {

// Set by the constructor and cleared by the destructor; the platform routines, which get no kernel
// argument, reach their state through it.
std::atomic<Kernel *> gRunning{nullptr};
// Incremented before use, so the first kernel gets serial 1 and the 0 in a fresh ThreadState
// matches no kernel.
std::atomic<uint64_t> gSerial{0};

// Aborts through Current() when no kernel runs, so callers need not check. It takes no lock; the
// caller locks mutex before touching the plain fields.
Kernel::State &S() { return Kernel::Current().state(); }

// What a thread holds of the kernel it runs in: its IRQL, and its floating-point and
// extended-state saves not yet restored, latest last, with the IRQL of each. Left by an
// earlier kernel, it counts for nothing: a new kernel's threads start at PASSIVE_LEVEL.
struct ThreadState {
    uint64_t kernel = 0;
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<std::pair<const void *, KIRQL>> floatSaves;
};
thread_local ThreadState tState;

// Brings the thread's state up to date on first use under a new kernel: a differing serial resets
// the IRQL and drops the old saves. Go through this rather than tState, or a thread that outlives
// one kernel would carry its raised IRQL into the next.
ThreadState &T() {
    const uint64_t serial = S().serial;
    if (tState.kernel != serial) {
        tState.kernel = serial;
        tState.irql = PASSIVE_LEVEL;
        tState.floatSaves.clear();
    }
    return tState;
}

std::string Hex(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Writes the tag from its highest byte down, so 0x41424344 gives "ABCD". A byte outside printable
// ASCII becomes '?', which keeps report lines readable.
std::string TagText(ULONG tag) {
    std::string t;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((tag >> shift) & 0xFF);
        t += (c >= 32 && c < 127) ? c : '?';
    }
    return t;
}

// Checks both guards in one pass. The caller holds the state's mutex or has the block to itself,
// and base must not have been freed yet.
bool GuardsIntact(const Block &b) {
    for (size_t i = 0; i < kGuard; ++i) {
        if (b.base[i] != kGuardByte || b.base[kGuard + b.size + i] != kGuardByte) return false;
    }
    return true;
}

} // namespace

// Works on state_ directly, since S() would abort until gRunning is set.
Kernel::Kernel() : state_(std::make_unique<State>()) {
    state_->serial = ++gSerial;
    Kernel *none = nullptr;
    // The exchange succeeds only if no kernel is registered, so two threads constructing at once
    // cannot both get through.
    if (!gRunning.compare_exchange_strong(none, this)) {
        std::fputs("sim: a second simulation while one runs (one at a time per process)\n", stderr);
        std::abort();
    }
}

Kernel::~Kernel() {
    // Blocks the driver leaked are released here, so any report about them has to be taken from
    // Problems() or LiveBlocks() before the kernel goes.
    for (auto &kv : state_->blocks) std::free(kv.second.base);
    gRunning = nullptr;
}

Kernel &Kernel::Current() {
    Kernel *k = gRunning.load(std::memory_order_acquire);
    if (!k) {
        std::fputs("sim: a platform routine was called while no simulation runs (create a sim::Simulation)\n", stderr);
        std::abort();
    }
    return *k;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// printing.
std::vector<std::string> Kernel::DbgLines() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().dbgLines;
}
void Kernel::ClearDbgLines() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().dbgLines.clear();
}
void Kernel::SetEcho(bool echo) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().echo = echo;
}
void Kernel::SetKeepDbgLines(bool keep) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().keepLines = keep;
}
void Kernel::SetDbgSink(std::function<void(const std::string &)> sink) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().sink = std::move(sink);
}

std::vector<AssertRecord> Kernel::Asserts() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().asserts;
}
void Kernel::ClearAsserts() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().asserts.clear();
}

// Changes the calling thread's IRQL only; it is thread-local, so no lock is needed and other
// threads keep theirs.
void Kernel::SetIrql(KIRQL irql) { T().irql = irql; }
KIRQL Kernel::Irql() const { return T().irql; }

PoolStats Kernel::Pool() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().stats;
}
std::vector<LiveBlock> Kernel::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<LiveBlock> out;
    for (auto &kv : S().blocks) out.push_back({kv.second.tag, kv.second.size, kv.first});
    return out;
}
size_t Kernel::LiveBlocksWithTag(ULONG tag) const {
    std::lock_guard<std::mutex> lock(S().mutex);
    size_t n = 0;
    for (auto &kv : S().blocks) n += kv.second.tag == tag;
    return n;
}
// Counts from this call on: with 3, two further requests pass, the third fails and the countdown
// is then off. 0 turns it off at once.
void Kernel::FailNthAllocation(unsigned nth) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().failNth = nth;
}
void Kernel::FailAllAllocations(bool fail) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().failAll = fail;
}
void Kernel::FailIrpBuild(bool fail) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().failIrp = fail;
}

std::vector<std::string> Kernel::Violations() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().violations;
}
// Takes the state's mutex, so a caller that holds it must release it first or it would deadlock on
// itself. The routines below therefore report either before locking or after an explicit unlock.
void Kernel::AddViolation(const std::string &what) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().violations.push_back(what);
}

void Kernel::ClearViolations() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().violations.clear();
}

// Gathers everything that should be empty at the end of a clean run, without clearing any of it.
// The saves checked are those of the calling thread alone, so it has to be asked on the thread
// that ran the driver code.
std::vector<std::string> Kernel::Problems() const {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<std::string> out = S().violations;
    if (!T().floatSaves.empty()) {
        out.push_back(std::to_string(T().floatSaves.size()) + " floating-point state save(s) never restored");
    }
    if (S().liveIrps != 0) {
        out.push_back(std::to_string(S().liveIrps.load()) + " IRP(s) built and never completed");
    }
    for (auto &kv : S().blocks) {
        std::ostringstream line;
        line << "leaked pool block: tag '" << TagText(kv.second.tag) << "', " << kv.second.size << " bytes at "
             << Hex(kv.first);
        // ExFreePool checks the guards of blocks that are freed; this covers the ones that were
        // not.
        if (!GuardsIntact(kv.second)) line << " (guard bytes overwritten)";
        out.push_back(line.str());
    }
    return out;
}

void Kernel::SetTime100ns(int64_t t) { S().time100ns = t; }
void Kernel::AdvanceTime100ns(int64_t dt) { S().time100ns += dt; }
int64_t Kernel::Time100ns() const { return S().time100ns; }
size_t Kernel::Waits() const { return S().waits; }
void Kernel::SetPerformanceFrequency(int64_t ticksPerSecond) { S().frequency = ticksPerSecond; }
// The hook runs on the waiting thread at the start of each KeWaitForSingleObject, which lets a
// test complete a pending request at that moment.
void Kernel::SetBeforeWait(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().beforeWait = std::move(hook);
}

} // namespace sim

using sim::S;

// ---------------- pool ----------------

EXTERN_C PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    auto &s = S();
    // A wrong IRQL is recorded and the allocation still goes ahead, so one run can show more than
    // one problem.
    if (sim::T().irql > DISPATCH_LEVEL) {
        sim::Kernel::Current().AddViolation("ExAllocatePoolWithTag at IRQL " + std::to_string(sim::T().irql) +
                                            " (above DISPATCH_LEVEL)");
    }
    // A page fault cannot be served above APC_LEVEL: paged memory is no use there.
    if (PoolType == PagedPool && sim::T().irql > APC_LEVEL) {
        sim::Kernel::Current().AddViolation("ExAllocatePoolWithTag of paged pool at IRQL " +
                                            std::to_string(sim::T().irql) + " (above APC_LEVEL)");
    }
    // Locked only now, because AddViolation above takes the same mutex.
    std::lock_guard<std::mutex> lock(s.mutex);
    bool fail = s.failAll;
    // The countdown runs on every request, also while failAll is set, and stops at 0 after failing
    // one.
    if (s.failNth != 0) {
        if (--s.failNth == 0) fail = true;
    }
    // Exactly 1 GiB is still tried, anything larger fails. The limit also keeps the addition of
    // the two guards below from wrapping around in a 32-bit SIZE_T.
    if (fail || NumberOfBytes > (SIZE_T(1) << 30)) {
        ++s.stats.failedAllocations;
        return nullptr;
    }
    auto *base = static_cast<uint8_t *>(std::malloc(NumberOfBytes + 2 * sim::kGuard));
    if (!base) {
        ++s.stats.failedAllocations;
        return nullptr;
    }
    std::memset(base, sim::kGuardByte, sim::kGuard);
    // The fill makes code that reads its block before writing it see a recognisable pattern
    // instead of zeros that might happen to work.
    std::memset(base + sim::kGuard, sim::kFreshByte, NumberOfBytes);
    std::memset(base + sim::kGuard + NumberOfBytes, sim::kGuardByte, sim::kGuard);
    void *p = base + sim::kGuard;
    s.blocks[p] = sim::Block{Tag, NumberOfBytes, base};
    ++s.stats.totalAllocations;
    ++s.stats.liveBlocks;
    s.stats.liveBytes += NumberOfBytes;
    return p;
}

EXTERN_C VOID NTAPI ExFreePool(PVOID P) {
    auto &s = S();
    if (sim::T().irql > DISPATCH_LEVEL) {
        sim::Kernel::Current().AddViolation("ExFreePool at IRQL " + std::to_string(sim::T().irql) +
                                            " (above DISPATCH_LEVEL)");
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.blocks.find(P);
    // A null pointer ends here too, as it is never a key. Nothing is freed, so a bad free does not
    // damage the host's heap.
    if (it == s.blocks.end()) {
        lock.unlock();
        sim::Kernel::Current().AddViolation("ExFreePool of " + sim::Hex(P) +
                                            ", which is not a live pool block (double or bad free)");
        return;
    }
    // Copied because erasing the entry invalidates the iterator, and the size, tag and base are
    // still needed.
    sim::Block b = it->second;
    s.blocks.erase(it);
    ++s.stats.frees;
    --s.stats.liveBlocks;
    s.stats.liveBytes -= b.size;
    // Has to come before std::free, after which the guards can no longer be read.
    bool intact = sim::GuardsIntact(b);
    std::free(b.base);
    if (!intact) {
        lock.unlock();
        sim::Kernel::Current().AddViolation("pool block at " + sim::Hex(P) + " of " + std::to_string(b.size) +
                                            " bytes, tag '" + sim::TagText(b.tag) +
                                            "': guard bytes overwritten (buffer overrun)");
    }
}

// ---------------- interlocked ----------------

EXTERN_C LONG VOXA_FASTCALL InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand) {
    LONG expected = Comparand;
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
EXTERN_C LONG VOXA_FASTCALL InterlockedExchange(LONG volatile *Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the new value, unlike InterlockedExchange, which returns the old one. The same holds for
// InterlockedDecrement, so a reference count's last release sees 0.
EXTERN_C LONG VOXA_FASTCALL InterlockedIncrement(LONG volatile *Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
EXTERN_C LONG VOXA_FASTCALL InterlockedDecrement(LONG volatile *Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

// ---------------- IRQL, debug output, assertions, memory ----------------

EXTERN_C KIRQL NTAPI KeGetCurrentIrql(void) { return sim::T().irql; }

constexpr size_t kDbgPrintMaxChars = 511;

// Formats into a stack buffer first and again into a string of the exact size when 1024 bytes are
// too few. A format error leaves an empty line, which is still recorded.
EXTERN_C ULONG VOXA_CDECL DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    char stackBuf[1024];
    va_list copy;
    // Formatting uses up a va_list, so the first try works on a copy and args stays fresh for a
    // second one.
    va_copy(copy, args);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, Format, copy);
    va_end(copy);
    std::string line;
    if (n >= 0 && static_cast<size_t>(n) < sizeof stackBuf) {
        line.assign(stackBuf, static_cast<size_t>(n));
    } else if (n >= 0) {
        // One extra character makes room for the NUL vsnprintf writes; the resize after it drops
        // that again.
        line.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&line[0], line.size(), Format, args);
        line.resize(static_cast<size_t>(n));
    }
    va_end(args);
    // One call carries 512 bytes, its NUL included; the rest never reaches the debugger.
    if (line.size() > kDbgPrintMaxChars) line.resize(kDbgPrintMaxChars);
    // The sink is copied under the lock and called after it is released, so it can call Kernel
    // methods that take the same mutex.
    std::function<void(const std::string &)> sink;
    bool echo;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        if (S().keepLines) S().dbgLines.push_back(line);
        sink = S().sink;
        echo = S().echo;
    }
    if (echo) std::fputs(line.c_str(), stderr);
    if (sink) sink(line);
    return 0;
}

// Only records and returns, so the code after a failed assertion goes on running. Null texts are
// stored as empty ones.
EXTERN_C VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().asserts.push_back({FailedAssertion ? static_cast<const char *>(FailedAssertion) : "",
                           FileName ? static_cast<const char *>(FileName) : "", LineNumber});
}

// Returns how many leading bytes match, not an ordering: the blocks are equal when the result is
// Length.
EXTERN_C SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length) {
    auto *a = static_cast<const uint8_t *>(Source1);
    auto *b = static_cast<const uint8_t *>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

// Formats the whole text first, then copies what fits. For "abcd", Count 5 stores it with its NUL
// and returns 4, Count 4 stores four characters without a NUL and returns 4, and Count 3 stores
// "abc" without a NUL and returns -1.
EXTERN_C int VOXA_CDECL _vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList) {
    va_list copy;
    va_copy(copy, ArgList);
    int n = std::vsnprintf(nullptr, 0, Format, copy);
    va_end(copy);
    if (n < 0) return -1;
    std::string full(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&full[0], full.size(), Format, ArgList);
    if (static_cast<size_t>(n) < Count) {
        std::memcpy(Buffer, full.data(), static_cast<size_t>(n) + 1);
        return n;
    }
    std::memcpy(Buffer, full.data(), Count); // no terminator, as ntoskrnl does
    return static_cast<size_t>(n) == Count ? n : -1;
}

// No registers are stored: the buffer is zeroed, and its address with the current IRQL goes on the
// thread's list for the matching restore to check.
EXTERN_C NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave) {
    if (sim::T().irql > DISPATCH_LEVEL)
        sim::Kernel::Current().AddViolation("KeSaveFloatingPointState above DISPATCH_LEVEL");
    std::memset(FloatSave, 0, sizeof *FloatSave);
    sim::T().floatSaves.emplace_back(FloatSave, sim::T().irql);
    return STATUS_SUCCESS;
}
namespace sim {
namespace {
// Saves nest: each restore takes back the latest save of its thread, at the IRQL it was made.
void TakeBackSave(const char *routine, const void *save) {
    auto &saves = T().floatSaves;
    // On a mismatch the list stays as it is, so the save still open also shows up in Problems().
    if (saves.empty() || saves.back().first != save) {
        Kernel::Current().AddViolation(std::string(routine) + " of " + Hex(save) +
                                       ", which is not the latest save of this thread");
        return;
    }
    // A restore at the wrong IRQL is reported but still counts as done, so it is not reported a
    // second time as missing.
    if (saves.back().second != T().irql) {
        Kernel::Current().AddViolation(std::string(routine) + " at IRQL " + std::to_string(T().irql) +
                                       ", saved at IRQL " + std::to_string(saves.back().second));
    }
    saves.pop_back();
}

// The extended-state routines of later systems, reached only through MmGetSystemRoutineAddress.
NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONGLONG Mask, PXSTATE_SAVE XStateSave) {
    if (T().irql > DISPATCH_LEVEL) Kernel::Current().AddViolation("KeSaveExtendedProcessorState above DISPATCH_LEVEL");
    if (Mask == 0) Kernel::Current().AddViolation("KeSaveExtendedProcessorState with an empty mask");
    std::memset(XStateSave, 0, sizeof *XStateSave);
    T().floatSaves.emplace_back(XStateSave, T().irql);
    ++S().xstateSaves;
    return STATUS_SUCCESS;
}
VOID NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave) {
    TakeBackSave("KeRestoreExtendedProcessorState", XStateSave);
}
} // namespace

void Kernel::OfferExtendedStateSave(bool offer) { S().offerXState = offer; }
size_t Kernel::ExtendedStateSaves() const { return S().xstateSaves; }
} // namespace sim

EXTERN_C NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave) {
    sim::TakeBackSave("KeRestoreFloatingPointState", FloatSave);
    return STATUS_SUCCESS;
}

EXTERN_C PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    if (sim::T().irql != PASSIVE_LEVEL)
        sim::Kernel::Current().AddViolation("MmGetSystemRoutineAddress above PASSIVE_LEVEL");
    if (!SystemRoutineName || !SystemRoutineName->Buffer) return nullptr;
    std::string name;
    // Length counts bytes, not characters, and the string need not end in a NUL, so the loop goes
    // by Length alone.
    for (USHORT i = 0; i < SystemRoutineName->Length / sizeof(WCHAR); i++)
        name += static_cast<char>(SystemRoutineName->Buffer[i]);
    // With the offer withdrawn both names give null, as on a system without these routines, and
    // the driver has to take its other path.
    if (!S().offerXState) return nullptr;
    if (name == "KeSaveExtendedProcessorState") return reinterpret_cast<PVOID>(&sim::KeSaveExtendedProcessorState);
    if (name == "KeRestoreExtendedProcessorState")
        return reinterpret_cast<PVOID>(&sim::KeRestoreExtendedProcessorState);
    return nullptr;
}

EXTERN_C LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    int64_t frequency = S().frequency.load();
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = frequency;
    // ticks = t * f / 10^7 without overflow for any realistic t and f
    int64_t t = S().time100ns.load();
    LARGE_INTEGER now;
    // Whole seconds and the remainder are scaled apart to keep the products small. For t =
    // 25000000 (2.5 s) and a frequency of 3000000 this is 2 * 3000000 + 5000000 * 3000000 /
    // 10000000 = 7500000.
    now.QuadPart = (t / 10000000) * frequency + (t % 10000000) * frequency / 10000000;
    return now;
}

// ---------------- events ----------------

EXTERN_C VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    std::memset(Event, 0, sizeof *Event);
    // KeWaitForSingleObject reads the type back to decide whether a satisfied wait resets the
    // event.
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.SignalState = State ? 1 : 0;
}

EXTERN_C LONG NTAPI KeSetEvent(PRKEVENT Event, LONG, BOOLEAN) {
    LONG previous;
    {
        // Setting the state under eventMutex keeps it from falling between a waiter's check and
        // its going to sleep, where the wakeup would be lost.
        std::lock_guard<std::mutex> lock(S().eventMutex);
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
    }
    // All events share this condition variable, so every waiter is woken and looks at its own
    // event. Event is not touched any more here: a released waiter may already have let go of it.
    S().eventChanged.notify_all();
    return previous;
}

EXTERN_C NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                              PLARGE_INTEGER Timeout) {
    // At DISPATCH_LEVEL or above only a zero timeout passes, as that merely polls the event.
    if (sim::T().irql >= DISPATCH_LEVEL && !(Timeout && Timeout->QuadPart == 0)) {
        sim::Kernel::Current().AddViolation("KeWaitForSingleObject at IRQL " + std::to_string(sim::T().irql) +
                                            " (a wait needs IRQL below DISPATCH_LEVEL)");
    }
    ++S().waits;
    std::function<void()> beforeWait;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        beforeWait = S().beforeWait;
    }
    // Called with no lock held, so the hook can itself call KeSetEvent or CompleteIrp; an event it
    // signals satisfies the wait below at once.
    if (beforeWait) beforeWait();
    auto *event = static_cast<PRKEVENT>(Object);
    std::unique_lock<std::mutex> lock(S().eventMutex);
    // A wait nobody will satisfy fails the test instead of hanging it.
    if (!S().eventChanged.wait_for(lock, std::chrono::seconds(10), [&] { return event->Header.SignalState != 0; })) {
        lock.unlock();
        sim::Kernel::Current().AddViolation("KeWaitForSingleObject: the event was never signalled (10 s)");
        return 0x102; // STATUS_TIMEOUT
    }
    // Done under the same lock as the check, so one KeSetEvent on a synchronization event lets a
    // single waiter through. A notification event stays signalled.
    if (event->Header.Type == SynchronizationEvent) event->Header.SignalState = 0;
    return STATUS_SUCCESS;
}

// ---------------- synchronous IRPs ----------------

namespace {
constexpr int kIrpStackCount = 2;
// irp must stay the first member: CompleteIrp casts the PIRP back to this struct to delete it.
struct IrpAllocation {
    IRP irp;
    IO_STACK_LOCATION stack[kIrpStackCount];
};
} // namespace

EXTERN_C PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT, PVOID Buffer, ULONG,
                                                 PLARGE_INTEGER, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    if (sim::T().irql != PASSIVE_LEVEL) {
        sim::Kernel::Current().AddViolation("IoBuildSynchronousFsdRequest at IRQL " + std::to_string(sim::T().irql) +
                                            " (it needs PASSIVE_LEVEL)");
    }
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        if (S().failIrp) return nullptr;
    }
    // Counted after the forced failure above, so a refused build does not appear as an IRP never
    // completed.
    ++S().liveIrps;
    auto *a = new IrpAllocation{};
    a->irp.StackCount = kIrpStackCount;
    a->irp.CurrentLocation = kIrpStackCount + 1;
    a->irp.UserEvent = Event;
    a->irp.UserIosb = IoStatusBlock;
    a->irp.UserBuffer = Buffer;
    // The current location sits one past the array, so the next one is the last entry.
    a->irp.Tail.Overlay.CurrentStackLocation = &a->stack[kIrpStackCount];
    // Fills in the location the first IofCallDriver will make current: stack[1], with
    // CurrentLocation going from 3 to 2.
    a->stack[kIrpStackCount - 1].MajorFunction = static_cast<UCHAR>(MajorFunction);
    return &a->irp;
}

// Ends the IRP's life: irp is invalid on return, and each IRP may come here once only.
void sim::CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    // The status block is written before the event is set, because the waiter reads it as soon as
    // it wakes.
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    if (irp->UserEvent) KeSetEvent(irp->UserEvent, 0, FALSE);
    delete reinterpret_cast<IrpAllocation *>(irp);
    --S().liveIrps;
}

EXTERN_C NTSTATUS VOXA_FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (sim::T().irql > DISPATCH_LEVEL) {
        sim::Kernel::Current().AddViolation("IofCallDriver at IRQL " + std::to_string(sim::T().irql) +
                                            " (above DISPATCH_LEVEL)");
    }
    // With two locations CurrentLocation runs 3, 2, 1, so a third call on the same IRP is refused.
    // The IRP is not completed then and stays counted as live.
    if (Irp->CurrentLocation <= 1) {
        sim::Kernel::Current().AddViolation("IofCallDriver with no stack location left (the kernel would stop here)");
        return STATUS_INVALID_PARAMETER;
    }
    // The next stack location becomes the current one for the target.
    Irp->Tail.Overlay.CurrentStackLocation -= 1;
    Irp->CurrentLocation -= 1;
    Irp->Tail.Overlay.CurrentStackLocation->DeviceObject = DeviceObject;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (DeviceObject && DeviceObject->dispatch) {
        status = DeviceObject->dispatch(Irp);
    } else {
        // With no dispatch routine the status the caller preset in the IRP becomes the answer. It
        // is read into a local first, since CompleteIrp deletes the IRP.
        status = Irp->IoStatus.Status; // nobody answered
        sim::CompleteIrp(Irp, status);
        return status;
    }
    // A dispatch routine that returns STATUS_PENDING leaves the IRP to be finished by a later
    // CompleteIrp. With any other status it must not have completed the IRP itself, as that
    // happens here.
    if (status != STATUS_PENDING) sim::CompleteIrp(Irp, status);
    return status;
}
