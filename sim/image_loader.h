// The i386 image loader: maps a shipped kernel image (.sys) into the 32-bit simulation the
// way the kernel's loader does, binds its imports to the simulation's own routines and to
// the exports of images loaded before it, and unmaps it again. Only the 32-bit build can
// run what it maps; elsewhere Load refuses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/nt.h"
#include "sim/kernel.h"

namespace sim {

// Why an image was refused, as one readable line ("voxacam.sys: ...").
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LoadedImage {
public:
    ~LoadedImage();
    LoadedImage(const LoadedImage &) = delete;
    LoadedImage &operator=(const LoadedImage &) = delete;

    const std::string &name() const { return name_; } // file name, lower case
    uintptr_t base() const { return reinterpret_cast<uintptr_t>(base_); }
    uintptr_t preferredBase() const { return preferredBase_; } // where it was linked to run
    size_t size() const { return size_; }
    bool Contains(uintptr_t address) const { return address - base() < size_; }
    // The image's entry point (DriverEntry).
    void *EntryPoint() const { return entry_; }
    // An exported routine by name; nullptr when the image does not export it.
    void *Export(const std::string &name) const;
    // What it imported, as "module!name", in table order.
    const std::vector<std::string> &Imports() const { return imports_; }

private:
    friend class ImageLoader;
    LoadedImage() = default;

    std::string name_;
    uint8_t *base_ = nullptr; // the mapping, size_ bytes, owned
    size_t size_ = 0;
    uintptr_t preferredBase_ = 0;
    void *reserved_ = nullptr; // the preferred range, kept inaccessible, owned
    size_t reservedSize_ = 0;
    void *entry_ = nullptr;
    std::map<std::string, void *> exports_;
    std::vector<std::string> imports_;
};

class ImageLoader {
public:
    ImageLoader();
    ~ImageLoader(); // unloads in reverse order
    ImageLoader(const ImageLoader &) = delete;
    ImageLoader &operator=(const ImageLoader &) = delete;

    // Maps and binds one image; throws ImageError with the reason. The checksum field must
    // hold the image's checksum (0, none computed, is refused too). Imports of a module that
    // is neither the simulation's (ntoskrnl.exe, hal.dll, stream.sys, usbcamex.sys) nor an
    // image loaded before are refused, as is any name the module does not export.
    LoadedImage &Load(const std::string &path);
    // The same from bytes in memory, under the given file name.
    LoadedImage &Load(const std::string &name, const std::vector<uint8_t> &file);
    void UnloadAll();

private:
    std::vector<std::unique_ptr<LoadedImage>> images_;
};

// The image checksum as the kernel's loader computes it: the file's 16-bit words summed with
// end-around carry (an odd last byte a word of its own, the checksum field itself as zero),
// plus the file's length. The field sits 64 bytes into the optional header; a file too short
// to have one has a checksum of its length alone.
uint32_t PeChecksum(const std::vector<uint8_t> &file);
// Writes PeChecksum into the file's checksum field (tools and tests that edit an image).
void StampPeChecksum(std::vector<uint8_t> &file);

// Routines with the platform's conventions, as an image's entry points are typed.
typedef NTSTATUS(NTAPI *PDLL_INITIALIZE_ROUTINE)(PUNICODE_STRING RegistryPath);
typedef NTSTATUS(NTAPI *PDLL_UNLOAD_ROUTINE)(void);

// The decoder image as the kernel loads an export driver: DllInitialize once it is mapped,
// DllUnload before it goes; its three exports ready to call.
class DecoderImage {
public:
    DecoderImage(ImageLoader &loader, const std::string &path);
    ~DecoderImage();
    DecoderImage(const DecoderImage &) = delete;
    DecoderImage &operator=(const DecoderImage &) = delete;

    LoadedImage &image() { return *image_; }
    ULONG(NTAPI *jpegStartup)(void) = nullptr;
    ULONG(NTAPI *jpegShutdown)(void) = nullptr;
    NTSTATUS(NTAPI *convertJpeg2Rgb)(PUCHAR, ULONG, PUCHAR, ULONG, LONG, LONG) = nullptr;

private:
    LoadedImage *image_ = nullptr; // owned by the loader
    PDLL_UNLOAD_ROUTINE dllUnload_ = nullptr;
};

// The two shipped images from one build directory, loaded into the running simulation as the
// kernel loads them for a camera: the export driver first, then the camera driver, whose
// DriverEntry the simulation calls from then on (LoadDriver). Destruction, while the same
// simulation runs, undoes it all: the simulation's own build of the driver again, DllUnload,
// unmapping.
class ShippedImages {
public:
    explicit ShippedImages(const std::string &directory);
    ~ShippedImages();
    ShippedImages(const ShippedImages &) = delete;
    ShippedImages &operator=(const ShippedImages &) = delete;

    LoadedImage &camera() { return *camera_; }
    DecoderImage &decoder() { return decoder_; }

private:
    ImageLoader loader_; // first in, last out: it unmaps both
    DecoderImage decoder_;
    LoadedImage *camera_ = nullptr;
};

} // namespace sim
