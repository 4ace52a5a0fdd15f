// A stack of their own for the loaded images' code, painted, so that the stack a call into an
// image takes can be read off it with none of the simulation's frames mixed in.
//
// While an ImageStack lives, every call of its thread from the simulation into an image
// (CallImage) runs on it, and every call from an image into the simulation (the routines the
// loader binds, and any the simulation hands over through ImageCallable) goes back to the
// simulation's stack for the time of the call. A call into an image made from a routine an
// image called goes on below the frame of that image's call, as it would on one kernel stack.
// A call's figure is how far below the start of the simulation's arguments the images wrote:
// the arguments, the return address and every image frame under them, the decoder's frames
// within the driver's included. Only the 32-bit build can switch stacks; elsewhere calls run
// where they are and nothing is measured.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/nt.h"

namespace sim {

#if defined(__i386__) && !defined(__PIC__)
constexpr bool kImageStackSupported = true;
#else
constexpr bool kImageStackSupported = false;
#endif

class ImageStack {
public:
    // One at a time in the process; the calling thread's calls into images use it.
    ImageStack();
    ~ImageStack();
    ImageStack(const ImageStack &) = delete;
    ImageStack &operator=(const ImageStack &) = delete;

    // The most bytes one call from the simulation took, nested calls counted in it.
    size_t Deepest() const { return deepest_; }
    // Calls from the simulation into images made on it (nested ones not counted).
    size_t Calls() const { return calls_; }
    // Calls from an image into the simulation made while it lived that did not come from it:
    // image code that ran where no CallImage put it, and so was not measured.
    size_t CallsOffStack() const;

    // Whether p lies on it.
    bool Contains(const void *p) const {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        return b >= reinterpret_cast<const uint8_t *>(low_) && b < reinterpret_cast<const uint8_t *>(low_ + words_);
    }

    // For CallImage: the call made on it, its figure kept.
    uint64_t Call(const void *routine, const uint32_t *words, size_t count);
    static ImageStack *Current(); // this thread's, or nullptr

private:
    uint32_t *low_ = nullptr; // the usable stack, above a guard page
    size_t words_ = 0;
    void *mapping_ = nullptr;
    size_t mappingSize_ = 0;
    size_t deepest_ = 0;
    size_t calls_ = 0;
};

// What an image is handed for a simulation routine, so that the routine runs on the
// simulation's stack when an image calls it during a measurement (the routine itself where
// stacks are not switched).
void *ImageCallable(void *routine);

namespace detail {
template <class T> struct Same { using type = T; };
template <class T> uint32_t Word(T value) {
    static_assert(sizeof(T) <= 4 && std::is_trivially_copyable<T>::value, "one stack word per argument");
    uint32_t word = 0;
    std::memcpy(&word, &value, sizeof value);
    return word;
}
} // namespace detail

// Calls a routine of a loaded image as the kernel's components call it: on the image stack
// while one is in use on this thread, else directly.
template <class R, class... A> R CallImage(R(NTAPI *routine)(A...), typename detail::Same<A>::type... args) {
    if constexpr (kImageStackSupported) {
        if (ImageStack *stack = ImageStack::Current()) {
            const uint32_t words[sizeof...(A) + 1] = {detail::Word<A>(args)..., 0};
            const uint64_t result = stack->Call(reinterpret_cast<const void *>(routine), words, sizeof...(A));
            if constexpr (!std::is_void<R>::value) {
                static_assert(sizeof(R) <= 8 && std::is_trivially_copyable<R>::value, "returned in EDX:EAX");
                R value;
                std::memcpy(&value, &result, sizeof value);
                return value;
            } else {
                return;
            }
        }
    }
    return routine(args...);
}

} // namespace sim
