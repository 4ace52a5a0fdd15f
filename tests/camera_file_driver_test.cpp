// The tool's camera-file reader tells the truth about the driver: the sizes it says the driver
// offers, and their order, are the formats the driver publishes for that camera, and the
// limits it warns about are the driver's own.
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"
#include "tools/camera_file.h"

namespace {

class CameraFileDriverTest : public VoxaTest {};

std::string Sizes(const std::vector<sim::FrameSize> &sizes) {
    std::string s;
    for (const sim::FrameSize &f : sizes)
        s += (s.empty() ? "" : " ") + std::to_string(f.width) + "x" + std::to_string(f.height);
    return s;
}

TEST_F(CameraFileDriverTest, OfferedSizesAreThePublishedFormats) {
    const struct Case {
        const char *text;
        const char *offered; // what the reader says, and the driver must publish
    } cases[] = {
        {"", "320x240 160x128"},
        {"sizes 176x144 352x288 640x480\n", "176x144 352x288"},
        {"sizes 176x144 352x288 640x480\ndefault 1\n", "352x288 176x144"},
        {"sizes 176x144 352x288 640x480\ndefault 2\n", "176x144 352x288"},
        {"sizes 5000x480 322x240\n", "322x240"},
        {"sizes 5000x480 322x240\ndefault 1\n", "322x240"},
        // The largest height whose bit rate at 4096 wide fits 32 bits, and the next.
        {"sizes 4096x2912 4096x2913\n", "4096x2912"},
        {"sizes 4096x2913 4096x2912\ndefault 1\n", "4096x2912"},
        {"sizes 5000x480 6000x4\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const voxacam::CameraFile file = voxacam::ParseCameraText(c.text);
        ASSERT_FALSE(file.HasErrors());
        EXPECT_EQ(Sizes(file.offered), c.offered);
        voxatest::TablesAtLoad().Restore();
        sim::VirtualCamera camera(file.description);
        sim::Device device(&camera);
        ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
        std::vector<sim::FrameSize> published;
        for (const KS_DATARANGE_VIDEO &r : device.GetStreamInfo().formats) {
            published.push_back({static_cast<uint16_t>(r.VideoInfoHeader.bmiHeader.biWidth),
                                 static_cast<uint16_t>(r.VideoInfoHeader.bmiHeader.biHeight)});
        }
        EXPECT_EQ(Sizes(published), c.offered);
    }
}

TEST(CameraFileLimits, AreTheDriversOwn) {
    size_t backed = 0;
    while (backed < MAX_STREAM_FORMAT_NUM && StreamFormats[backed] != nullptr) ++backed;
    EXPECT_EQ(voxacam::kPublishedFrameSizes, backed);
    EXPECT_EQ(voxacam::kPictureWireMax, static_cast<unsigned>(VOXA_PICTURE_WIRE_MAX));
}

} // namespace
