// The image stack: two small switches in i386 assembly, one each way, over a handful of
// words of state. Only one thread measures at a time, so the state is the process's; a call
// from an image on any other stack passes straight through (and is counted while a
// measurement runs, being a chain nobody measured).
#include "sim/image_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {
constexpr size_t kStackBytes = 64 * 1024;
constexpr size_t kGuardBytes = 4096;
// Above the start of the first call: the switch to the simulation copies this many bytes of
// arguments from above an image's stack pointer, wherever that is.
constexpr size_t kArgumentBytes = 256;
constexpr size_t kHeadroomBytes = 2 * kArgumentBytes;
constexpr uint32_t kPaint = 0x5AC3E1F7u;

thread_local sim::ImageStack *tCurrent = nullptr;
sim::ImageStack *gOwner = nullptr;
} // namespace

// The switches' state. voxa_stack_low/high bound the image stack while a measurement runs (both
// 0 otherwise); the two tops are where each stack goes on at the next switch onto it.
extern "C" {
uintptr_t voxa_stack_low = 0;
uintptr_t voxa_stack_high = 0;
uintptr_t voxa_stack_sim_top = 0;
uintptr_t voxa_stack_image_top = 0;
uintptr_t voxa_stack_target = 0; // the simulation routine being switched to
uint32_t voxa_stack_active = 0;
uint32_t voxa_stack_off = 0;
uint64_t voxa_image_call(const void *routine, const uint32_t *words, size_t count);
void voxa_image_import(void);
}

#if defined(__i386__) && !defined(__PIC__)
// voxa_image_call(routine, words, count), cdecl: copies the arguments below the image stack's
// top, 16-byte aligned like the simulation's own calls, and calls the routine there. Its
// frame stays on the simulation's stack, which goes on below it should the image call back.
//
// voxa_image_import: what the loader binds an image's imports to, entered with the routine
// in EAX (ECX and EDX may carry fastcall arguments). On the image stack it moves to the
// simulation's, copies kArgumentBytes of arguments there, calls the routine, and returns to
// the image popping what the routine popped (stdcall arguments, or none). Elsewhere it jumps
// to the routine.
// clang-format off
asm(R"(
    .text
    .globl voxa_image_call
    .type voxa_image_call, @function
voxa_image_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl voxa_stack_sim_top
    movl %esp, voxa_stack_sim_top
    movl 16(%ebp), %ecx
    leal 0(,%ecx,4), %eax
    movl voxa_stack_image_top, %edi
    subl %eax, %edi
    andl $-16, %edi
    movl %edi, %edx
    movl 12(%ebp), %esi
    cld
    rep movsl
    movl %edx, %esp
    call *8(%ebp)
    leal -16(%ebp), %esp
    popl voxa_stack_sim_top
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size voxa_image_call, .-voxa_image_call

    .globl voxa_image_import
    .type voxa_image_import, @function
voxa_image_import:
    cmpl voxa_stack_low, %esp
    jb 1f
    cmpl voxa_stack_high, %esp
    jae 1f
    movl %eax, voxa_stack_target
    movl %esp, %eax
    movl voxa_stack_sim_top, %esp
    pushl voxa_stack_image_top
    movl %eax, voxa_stack_image_top
    pushl %eax
    pushl %ebp
    pushl %esi
    pushl %edi
    pushl %ecx
    pushl %edx
    movl %esp, %ebp
    leal -256(%ebp), %edi
    andl $-16, %edi
    movl %edi, %esp
    leal 4(%eax), %esi
    movl $64, %ecx
    cld
    rep movsl
    movl 4(%ebp), %ecx
    movl (%ebp), %edx
    call *voxa_stack_target
    leal -256(%ebp), %ecx
    andl $-16, %ecx
    movl %esp, %esi
    subl %ecx, %esi
    movl 24(%ebp), %ecx
    movl %ecx, voxa_stack_image_top
    movl 20(%ebp), %ecx
    movl (%ecx), %edi
    addl %esi, %ecx
    movl %edi, (%ecx)
    movl 8(%ebp), %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ebp
    movl %ecx, %esp
    ret
1:  cmpl $0, voxa_stack_active
    je 2f
    lock incl voxa_stack_off
2:  jmp *%eax
    .size voxa_image_import, .-voxa_image_import
)");
// clang-format on
static_assert(kArgumentBytes == 256, "the import switch copies 64 words");
#else
uint64_t voxa_image_call(const void *, const uint32_t *, size_t) { std::abort(); }
void voxa_image_import(void) { std::abort(); }
#endif

namespace sim {

ImageStack *ImageStack::Current() { return tCurrent; }

ImageStack::ImageStack() {
    if (!kImageStackSupported) return;
    if (gOwner) {
        std::fprintf(stderr, "ImageStack: one measurement at a time\n");
        std::abort();
    }
    mappingSize_ = kGuardBytes + kStackBytes;
    mapping_ = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        std::perror("ImageStack");
        std::abort();
    }
    // An image that overruns it faults at once instead of writing over something else.
    mprotect(mapping_, kGuardBytes, PROT_NONE);
    low_ = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(mapping_) + kGuardBytes);
    words_ = kStackBytes / 4;
    for (size_t i = 0; i < words_; ++i) low_[i] = kPaint;
    gOwner = this;
    tCurrent = this;
    voxa_stack_off = 0;
    voxa_stack_image_top = reinterpret_cast<uintptr_t>(low_ + words_) - kHeadroomBytes;
    voxa_stack_low = reinterpret_cast<uintptr_t>(low_);
    voxa_stack_high = reinterpret_cast<uintptr_t>(low_ + words_);
    voxa_stack_active = 1;
}

ImageStack::~ImageStack() {
    if (!mapping_) return;
    voxa_stack_active = 0;
    voxa_stack_low = voxa_stack_high = 0;
    tCurrent = nullptr;
    gOwner = nullptr;
    munmap(mapping_, mappingSize_);
}

size_t ImageStack::CallsOffStack() const { return voxa_stack_off; }

uint64_t ImageStack::Call(const void *routine, const uint32_t *words, size_t count) {
    const uintptr_t top = reinterpret_cast<uintptr_t>(low_ + words_) - kHeadroomBytes;
    if (voxa_stack_image_top != top) return voxa_image_call(routine, words, count); // nested
    ++calls_;
    // Where the arguments begin, as voxa_image_call places them.
    const uintptr_t start = ((top - 4 * count) & ~uintptr_t{15}) + 4 * count;
    const uint64_t result = voxa_image_call(routine, words, count);
    size_t lowest = 0;
    while (lowest < words_ && low_[lowest] == kPaint) ++lowest;
    const uintptr_t reached = reinterpret_cast<uintptr_t>(low_ + lowest);
    if (reached < start && start - reached > deepest_) deepest_ = start - reached;
    for (size_t i = lowest; i < words_; ++i) low_[i] = kPaint;
    return result;
}

void *ImageCallable(void *routine) {
    if (!kImageStackSupported) return routine;
    // mov eax, routine; jmp voxa_image_import: 10 bytes, in slots of 16.
    static std::mutex mutex;
    static std::map<void *, uint8_t *> stubs;
    static uint8_t *page = nullptr;
    static size_t used = 0;
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::lock_guard<std::mutex> lock(mutex);
    auto it = stubs.find(routine);
    if (it != stubs.end()) return it->second;
    if (!page || used + 16 > pageSize) {
        void *p = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("ImageCallable");
            std::abort();
        }
        page = static_cast<uint8_t *>(p);
        used = 0;
    }
    uint8_t *stub = page + used;
    used += 16;
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
    const uint32_t next = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stub + 10));
    const uint32_t jump = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&voxa_image_import)) - next;
    stub[0] = 0xB8;
    std::memcpy(stub + 1, &address, 4);
    stub[5] = 0xE9;
    std::memcpy(stub + 6, &jump, 4);
    stubs[routine] = stub;
    return stub;
}

} // namespace sim
