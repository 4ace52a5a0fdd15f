// The driver's descriptor tables as loaded, for a test whose cases each start from them (each
// test's simulation puts them back at its end: voxatest::DriverTables). Also a checker for
// records laid out field by field at published offsets, with a per-field diff.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "tests/fixture.h"

namespace voxatest {

struct DescriptorTables {
    KS_DATARANGE_VIDEO range320x240;
    KS_DATARANGE_VIDEO range160x128;
    PKSDATAFORMAT formats[MAX_STREAM_FORMAT_NUM];
    ULONG frameSizeCount;
    ULONG frameWidths[MAX_STREAM_FORMAT_NUM];
    KSPROPERTY_STEPPING_LONG brightness, contrast, hue;
    LONG brightnessDefault, contrastDefault, hueDefault;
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
        t.brightnessDefault = BrightnessDefault;
        t.contrastDefault = ContrastDefault;
        t.hueDefault = HueDefault;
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
        BrightnessDefault = brightnessDefault;
        ContrastDefault = contrastDefault;
        HueDefault = hueDefault;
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

// ---- records checked field by field at their published offsets ----

// "73646976-0000-0010-8000-00AA00389B71" as the platform stores it.
inline GUID GuidFromText(const std::string &text) {
    unsigned d1, d2, d3, b[8];
    int n = std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                        &b[3], &b[4], &b[5], &b[6], &b[7]);
    EXPECT_EQ(n, 11) << text;
    GUID g{d1, static_cast<USHORT>(d2), static_cast<USHORT>(d3), {}};
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UCHAR>(b[i]);
    return g;
}

inline std::string GuidText(const GUID &g) {
    char s[40];
    std::snprintf(s, sizeof s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

inline const char *const kVideo = "73646976-0000-0010-8000-00AA00389B71";
inline const char *const kRgb24 = "E436EB7D-524F-11CE-9F53-0020AF0BA770";
inline const char *const kVideoInfo = "05589F80-C356-11CE-BF01-00AA0055595A";

// An expected record written field by field at its published offsets; the fields must
// cover the record without gap or overlap.
class ExpectedRecord {
public:
    explicit ExpectedRecord(size_t size) : size_(size) {}
    void U16(size_t offset, const std::string &name, uint16_t v) { Put(offset, name, &v, 2); }
    void U32(size_t offset, const std::string &name, uint32_t v) { Put(offset, name, &v, 4); }
    void I64(size_t offset, const std::string &name, int64_t v) { Put(offset, name, &v, 8); }
    void Guid(size_t offset, const std::string &name, const char *text) {
        GUID g = GuidFromText(text);
        Put(offset, name, &g, 16);
    }
    void Zero(size_t offset, const std::string &name, size_t size) {
        std::vector<uint8_t> z(size, 0);
        Put(offset, name, z.data(), size);
    }

    // Empty when the actual bytes equal the expected ones; otherwise one line per field.
    std::string Diff(const void *actual) const {
        std::ostringstream out;
        size_t next = 0;
        for (const Field &f : fields_) {
            if (f.offset != next) out << "layout table: gap or overlap at offset " << next << "\n";
            next = f.offset + f.bytes.size();
            const auto *a = static_cast<const uint8_t *>(actual) + f.offset;
            if (std::memcmp(a, f.bytes.data(), f.bytes.size()) != 0) {
                out << "offset " << f.offset << " " << f.name << ": expected " << Hex(f.bytes.data(), f.bytes.size())
                    << " got " << Hex(a, f.bytes.size()) << "\n";
            }
        }
        if (next != size_) out << "layout table ends at " << next << ", record is " << size_ << " bytes\n";
        return out.str();
    }

private:
    struct Field {
        size_t offset;
        std::string name;
        std::vector<uint8_t> bytes;
    };
    void Put(size_t offset, const std::string &name, const void *v, size_t n) {
        const auto *p = static_cast<const uint8_t *>(v);
        fields_.push_back({offset, name, std::vector<uint8_t>(p, p + n)});
    }
    static std::string Hex(const uint8_t *p, size_t n) {
        std::ostringstream s;
        for (size_t i = 0; i < n; ++i)
            s << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int(p[i]);
        return s.str();
    }
    size_t size_;
    std::vector<Field> fields_;
};

} // namespace voxatest
