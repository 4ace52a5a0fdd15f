// The image loader reads files a user names (voxacam bench decode --image): whatever their
// bytes, it loads them or refuses them with a reason, and reads nothing outside them. Here in
// every build, the sanitizer ones included; only the 32-bit build goes on to run images.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sim/image_loader.h"
#include "sim/scene.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ImageLoaderInput, SpoiledImagesAreLoadedOrRefusedWithAReason) {
    const std::string path = std::string(VOXA_IMAGE_DIR) + "/voxajpeg.sys";
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.empty()) GTEST_SKIP() << "no target image at " << path << " (build the win32 preset first)";
    constexpr size_t kHeaders = 0x400; // headers, section table and more: the dense part
    sim::JpegMutator mutator(11);
    size_t refused = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes spoiled = file;
        if (i % 2 == 0) {
            mutator.Mutate(spoiled, 4);
        } else {
            Bytes head(spoiled.begin(), spoiled.begin() + kHeaders);
            mutator.Mutate(head, 3);
            spoiled.erase(spoiled.begin(), spoiled.begin() + kHeaders);
            spoiled.insert(spoiled.begin(), head.begin(), head.end());
        }
        // Mostly with a checksum made right again, so that the checks behind it see the spoils.
        if (i % 4 != 3) sim::StampPeChecksum(spoiled);
        sim::ImageLoader loader;
        try {
            loader.Load("voxajpeg.sys", spoiled);
        } catch (const sim::ImageError &e) {
            ++refused;
            ASSERT_EQ(std::string(e.what()).rfind("voxajpeg.sys: ", 0), 0u) << e.what();
        }
    }
    EXPECT_GT(refused, 0u);
}

} // namespace
