// The stream class follows every pointer of what SRB_GET_STREAM_INFO publishes (and the class
// extension every slot of the routine tables it is handed) before it uses any: a descriptor
// that cannot be read, or holds what the driver never publishes there, is a verifier finding
// that names it, and the stream class then serves nothing from it.
#include <cstring>
#include <string>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr NTSTATUS kPropsetNotFound = static_cast<NTSTATUS>(0xC0000490L);

template <class T> T *Wild(uintptr_t address) { return reinterpret_cast<T *>(address); }

// The writable tables the spoils below touch, besides those TablesAtLoad holds.
struct OtherTables {
    KSTOPOLOGY topology = Topology;
    KSPROPERTY_SET device[2] = {DevicePropertySets[0], DevicePropertySets[1]};
    KSPROPERTY_SET stream[2] = {StreamPropertySets[0], StreamPropertySets[1]};
    USBCAMEX_DEVICE_DATA callbacks = CameraCallbacks;
    void Restore() const {
        Topology = topology;
        std::memcpy(DevicePropertySets, device, sizeof device);
        std::memcpy(StreamPropertySets, stream, sizeof stream);
        CameraCallbacks = callbacks;
    }
};

class DescriptorReadingTest : public VoxaTest {
protected:
    static std::string Findings() {
        std::string all;
        for (const std::string &p : sim::Kernel::Current().Problems()) all += p + "\n";
        return all;
    }
    const OtherTables saved;
    sim::VirtualCamera camera;
};

} // namespace

TEST_F(DescriptorReadingTest, EachUnreadableOrImplausibleDescriptorIsNamed) {
    const struct {
        const char *what;
        void (*spoil)();
        std::string finding;
    } cases[] = {
        {"category at a wild address", [] { StreamInfo.Category = Wild<GUID>(0x10); },
         "stream information Category: 0x10 (16 bytes) is not readable"},
        {"no name", [] { StreamInfo.Name = nullptr; }, "stream information Name: is null"},
        {"a category the driver never publishes there",
         [] { StreamInfo.Category = const_cast<GUID *>(&KSCATEGORY_VIDEO); },
         "stream information Category: is 6994AD05-93EF-11D0-A3CC-00A0C9223196, not an identifier published there"},
        {"a medium counted but not given",
         [] {
             StreamInfo.Mediums = nullptr;
             StreamInfo.MediumsCount = 1;
         },
         "stream information Mediums: is null"},
        {"a format slot at a wild address", [] { StreamFormats[1] = Wild<KSDATAFORMAT>(0x20); },
         "stream information StreamFormatsArray[1]: 0x20 (64 bytes) is not readable"},
        {"a video range of 300 bytes", [] { StreamFormat160x128.DataRange.FormatSize = 300; },
         "stream information StreamFormatsArray[1]: declares 300 bytes"},
        {"too many formats", [] { StreamInfo.NumberOfFormatArrayEntries = 65; },
         "stream information StreamFormatsArray: counts 65 entries"},
        {"a device property set without its GUID", [] { DevicePropertySets[1].Set = nullptr; },
         "stream header DevicePropertiesArray[1] Set: is null"},
        {"device property items at a wild address",
         [] { DevicePropertySets[0].PropertyItem = Wild<const KSPROPERTY_ITEM>(0x30); },
         "stream header DevicePropertiesArray[0] PropertyItem: 0x30 (" + std::to_string(3 * sizeof(KSPROPERTY_ITEM)) +
             " bytes) is not readable"},
        {"stream property items past reason", [] { StreamPropertySets[0].PropertiesCount = 65; },
         "stream information StreamPropertiesArray[0] PropertyItem: counts 65 entries"},
        {"topology categories at a wild address", [] { Topology.Categories = Wild<const GUID>(0x40); },
         "stream header Topology Categories: 0x40 (32 bytes) is not readable"},
        {"an inverted brightness range", [] { BrightnessRange.Bounds.SignedMinimum = 9; },
         "stream header DevicePropertiesArray[0] PropertyItem[0] Values MembersList[0] Members: steps by 1 from 9 "
         "to 8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Kernel::Current().ClearViolations();
        sim::Device device(&camera);
        ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
        c.spoil();
        const sim::StreamInfoView view = device.GetStreamInfo();
        EXPECT_NE(Findings().find(c.finding + "\n"), std::string::npos) << Findings();
        EXPECT_TRUE(view.formats.empty()) << "nothing is used of a descriptor that cannot be read";
        EXPECT_EQ(device.QueryPin(0).status, STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(device.QueryTopology().status, STATUS_INVALID_DEVICE_STATE);
        KSPROPERTY_VIDEOPROCAMP_S request{};
        request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        KSPROPERTY_VIDEOPROCAMP_S reply{};
        const sim::PropertyAnswer a = device.DeviceProperty(&request, sizeof request, &reply, sizeof reply);
        EXPECT_EQ(a.status, kPropsetNotFound);
        EXPECT_FALSE(a.reachedDriver);
        saved.Restore();
        voxatest::TablesAtLoad().Restore();
    }
    sim::Kernel::Current().ClearViolations(); // the findings were the point
}

// A descriptor read whole once is read again for each property request: one spoiled since
// is found there, before the request reaches the driver.
TEST_F(DescriptorReadingTest, PropertyRequestsReadTheSetsAgain) {
    sim::Device device(&camera);
    ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
    ASSERT_EQ(device.GetStreamInfo().formats.size(), 2u);
    ASSERT_EQ(device.QueryPin(0).status, STATUS_SUCCESS);
    DevicePropertySets[1].PropertyItem = Wild<const KSPROPERTY_ITEM>(0x50);
    KSPROPERTY_VIDEOPROCAMP_S request{};
    request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_VIDEOPROCAMP_S reply{};
    const sim::PropertyAnswer a = device.DeviceProperty(&request, sizeof request, &reply, sizeof reply);
    EXPECT_FALSE(a.reachedDriver);
    EXPECT_NE(Findings().find("stream header DevicePropertiesArray[1] PropertyItem: 0x50 (" +
                              std::to_string(4 * sizeof(KSPROPERTY_ITEM)) + " bytes) is not readable"),
              std::string::npos)
        << Findings();
    saved.Restore();
    sim::Kernel::Current().ClearViolations();
}

// Every slot of the version-1 table handed over with SRB_INITIALIZE_DEVICE is called by some
// class extension: a missing one is found there, and the camera is not brought up.
TEST_F(DescriptorReadingTest, AMissingCameraRoutineIsNamed) {
    CameraCallbacks.CamSaveState = nullptr;
    {
        sim::Device device(&camera);
        EXPECT_EQ(device.BringUp(), STATUS_UNSUCCESSFUL);
    }
    EXPECT_NE(Findings().find("SRB_INITIALIZE_DEVICE's CameraCallbacks SaveState: is null"), std::string::npos)
        << Findings();
    saved.Restore();
    sim::Kernel::Current().ClearViolations();
}
