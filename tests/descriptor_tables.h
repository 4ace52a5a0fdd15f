// The driver's shared descriptor tables are process-wide and camera initialisation rewrites
// them. Tests that depend on their load-time contents restore them first.
#pragma once
#include <cstring>

#include "driver/voxa.h"

namespace voxatest {

struct DescriptorTables {
    KS_DATARANGE_VIDEO range320x240;
    KS_DATARANGE_VIDEO range160x128;
    PKSDATAFORMAT formats[MAX_STREAM_FORMAT_NUM];
    ULONG frameSizeCount;
    ULONG frameWidths[MAX_STREAM_FORMAT_NUM];
    KSPROPERTY_STEPPING_LONG brightness, contrast, hue;
    HW_STREAM_INFORMATION info;
    HW_STREAM_HEADER header;

    static DescriptorTables Take() {
        DescriptorTables t;
        t.range320x240 = StreamFormat320x240;
        t.range160x128 = StreamFormat160x128;
        std::memcpy(t.formats, StreamFormats, sizeof t.formats);
        t.frameSizeCount = FrameSizeCount;
        std::memcpy(t.frameWidths, FrameWidths, sizeof t.frameWidths);
        t.brightness = BrightnessRange;
        t.contrast = ContrastRange;
        t.hue = HueRange;
        t.info = StreamInfo;
        t.header = StreamHeader;
        return t;
    }

    void Restore() const {
        StreamFormat320x240 = range320x240;
        StreamFormat160x128 = range160x128;
        std::memcpy(StreamFormats, formats, sizeof formats);
        FrameSizeCount = frameSizeCount;
        std::memcpy(FrameWidths, frameWidths, sizeof frameWidths);
        BrightnessRange = brightness;
        ContrastRange = contrast;
        HueRange = hue;
        StreamInfo = info;
        StreamHeader = header;
    }
};

// Taken during static initialisation of the test program, before any test has run: the
// tables then still hold what the driver image was loaded with.
inline const DescriptorTables &TablesAtLoad() {
    static const DescriptorTables atLoad = DescriptorTables::Take();
    return atLoad;
}
namespace detail {
inline const DescriptorTables &kForceEarlySnapshot = TablesAtLoad();
}

}  // namespace voxatest
