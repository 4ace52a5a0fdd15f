// Test program over the loaded images: loads them per test, and routes the decoder's exports
// to the loaded voxajpeg.sys (the linker's --wrap sends every call here).
#include "tests/image/images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "platform/voxajpeg.h"
#include "sim/classext.h"
#include "sim/image_stack.h"
#include "tests/machine.h"

// The linker binds the __real_ names to the definitions built into this program, which is how the
// wrappers below still reach them while a HostBuild lives.
EXTERN_C ULONG NTAPI __real_JpegStartup(void);
EXTERN_C ULONG NTAPI __real_JpegShutdown(void);
EXTERN_C NTSTATUS NTAPI __real_ConvertJpeg2RGB(PUCHAR, ULONG, PUCHAR, ULONG, LONG, LONG);

namespace voxaimage {
namespace {

std::string gDirectory;
bool gHostBuild = false;

// The shipped images, loaded into every simulation a test makes (none while a HostBuild
// lives): the shared suites this program runs drive them.
sim::ShippedImages *gLoaded = nullptr; // those of the running simulation

class LoadedImages : public voxatest::MachineLoad {
public:
    LoadedImages() : images_(gDirectory) { gLoaded = &images_; }
    ~LoadedImages() override { gLoaded = nullptr; }

private:
    sim::ShippedImages images_;
};

std::unique_ptr<voxatest::Machine> gMachine; // an ImageTest's

} // namespace

const std::string &ImageDirectory() { return gDirectory; }

sim::ShippedImages &Images() {
    if (!gLoaded) {
        std::fputs("voxa_image_tests: no images loaded (a HostBuild lives, or no simulation runs)\n", stderr);
        std::abort();
    }
    return *gLoaded;
}

ImageTest::ImageTest() { FreshSimulation(); }
ImageTest::~ImageTest() { gMachine.reset(); }

sim::Simulation &FreshSimulation() {
    gMachine.reset(); // one simulation at a time
    gMachine = std::make_unique<voxatest::Machine>();
    return gMachine->simulation();
}

HostBuild::HostBuild() {
    gHostBuild = true;
    FreshSimulation();
}
HostBuild::~HostBuild() {
    gHostBuild = false;
    FreshSimulation();
}

} // namespace voxaimage

using voxaimage::gHostBuild;
using voxaimage::Images;

EXTERN_C ULONG NTAPI __wrap_JpegStartup(void) {
    return gHostBuild ? __real_JpegStartup() : sim::CallImage(Images().decoder().jpegStartup);
}
EXTERN_C ULONG NTAPI __wrap_JpegShutdown(void) {
    return gHostBuild ? __real_JpegShutdown() : sim::CallImage(Images().decoder().jpegShutdown);
}
EXTERN_C NTSTATUS NTAPI __wrap_ConvertJpeg2RGB(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                               LONG lHeight) {
    return gHostBuild
               ? __real_ConvertJpeg2RGB(pJpeg, lJpegLen, pOut, lOutLen, lWidth, lHeight)
               : sim::CallImage(Images().decoder().convertJpeg2Rgb, pJpeg, lJpegLen, pOut, lOutLen, lWidth, lHeight);
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--images") == 0) voxaimage::gDirectory = argv[i + 1];
    if (voxaimage::gDirectory.empty()) {
        std::fprintf(stderr, "usage: %s --images BUILD/bin [gtest options]\n", argv[0]);
        return 2;
    }
    struct stat st {};
    const std::string camera = voxaimage::gDirectory + "/voxacam.sys";
    if (stat(camera.c_str(), &st) != 0) {
        std::fprintf(stderr, "no images in %s (build that target first)\n", voxaimage::gDirectory.c_str());
        return std::getenv("VOXA_REQUIRE_IMAGES") ? 1 : 77;
    }
    // A refused image is one clear line, before any test runs.
    try {
        const sim::Simulation simulation;
        sim::ShippedImages check(voxaimage::gDirectory);
    } catch (const sim::ImageError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("images from %s\n", voxaimage::gDirectory.c_str());
    voxatest::gMachineLoad = []() -> std::unique_ptr<voxatest::MachineLoad> {
        if (voxaimage::gHostBuild) return nullptr;
        return std::make_unique<voxaimage::LoadedImages>();
    };
    return RUN_ALL_TESTS();
}
