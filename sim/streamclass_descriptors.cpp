// Reading the published descriptors as the stream class does. Nothing is dereferenced before
// it is known to lie where the driver's records may be: inside the driver's loaded image, or
// for the simulation's own build, memory the process can read (copied with
// process_vm_readv, so that a wild pointer is a finding rather than a fault).
#include "sim/streamclass_descriptors.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/usbcamex.h"
#include "sim/image_map.h"
#include "sim/kernel.h"

namespace sim {
namespace {

// Bounds a stream class puts on what it reads; more is a broken table.
constexpr ULONG kMaxEntries = 64;
// Limits the buffer that ReadValues sizes from the driver's own member count and size.
constexpr ULONG kMaxMembersBytes = 0x1000;
// Bounds both the FormatSize of a data range, which sizes a buffer, and the MinData of a property
// item.
constexpr ULONG kMaxFormatSize = 0x10000;
// Records whose types the platform headers leave incomplete: KSEVENT_SET (Set, EventsCount,
// EventItem), KSMETHOD_SET (the same), KSTOPOLOGY_CONNECTION (four ULONGs).
constexpr size_t kEventSetSize = 12, kMethodSetSize = 12, kConnectionSize = 16;

std::string Hex(uintptr_t v) {
    char s[24];
    std::snprintf(s, sizeof s, "0x%lx", static_cast<unsigned long>(v));
    return s;
}

// Names nest as the readers descend, as in "stream information Mediums[0] Set", so a finding tells
// the path to the bad field.
std::string Index(const std::string &what, size_t i) { return what + "[" + std::to_string(i) + "]"; }

// Comparing raw bytes is exact because a GUID has no padding between its fields.
bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool OneOf(const GUID &g, std::initializer_list<const GUID *> known) {
    for (const GUID *k : known)
        if (SameGuid(g, *k)) return true;
    return false;
}

// The text is 36 characters, which fits the buffer with its terminator.
std::string GuidText(const GUID &g) {
    char s[40];
    std::snprintf(s, sizeof s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

// A GUID the driver publishes in this place: one of `known`.
bool KnownGuid(DescriptorReader &reader, const GUID &g, const std::string &what,
               std::initializer_list<const GUID *> known) {
    if (OneOf(g, known)) return true;
    reader.Implausible(what, "is " + GuidText(g) + ", not an identifier published there");
    return false;
}

bool ReadGuid(DescriptorReader &reader, const GUID *address, const std::string &what,
              std::initializer_list<const GUID *> known) {
    GUID g{};
    // The comparison is skipped when the read fails, so a bad pointer yields one finding and not a
    // second about an all-zero GUID.
    return reader.Read(address, what, g) && KnownGuid(reader, g, what, known);
}

// `count` records of `size` bytes at `address`: none may be null unless the count is 0.
bool ReadArray(DescriptorReader &reader, const void *address, ULONG count, size_t size, const std::string &what,
               std::vector<uint8_t> &out) {
    // Checked before any buffer is sized from the count, so a wild count costs neither memory nor
    // a read. A count of 64 passes, 65 is a finding.
    if (count > kMaxEntries) {
        reader.Implausible(what, "counts " + std::to_string(count) + " entries");
        return false;
    }
    out.assign(size_t{count} * size, 0);
    // The address is not looked at here, so an empty table may have any pointer, null included.
    if (count == 0) return true;
    return reader.Read(address, out.size(), what, out.data());
}

// Copies record i out of the raw bytes, which avoids reading them through a pointer of another
// type. Nothing checks i: it must stay below the count that ReadArray accepted for the same T.
template <class T> T At(const std::vector<uint8_t> &bytes, size_t i) {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    return v;
}

// Descends from the values record to its member lists and then to each list's members, copying and
// checking each level before using the pointers in it. A bad list does not end the walk, so the
// lists after it are reported too; an unknown kind of member does end it.
bool ReadValues(DescriptorReader &reader, const KSPROPERTY_VALUES *address, const std::string &what) {
    KSPROPERTY_VALUES values{};
    if (!reader.Read(address, what, values)) return false;
    bool ok = true;
    if (!SameGuid(values.PropTypeSet.Set, KSPROPTYPESETID_General))
        reader.Implausible(what + " PropTypeSet", "is " + GuidText(values.PropTypeSet.Set) + ", not a type set"),
            ok = false;
    std::vector<uint8_t> lists;
    if (!ReadArray(reader, values.MembersList, values.MembersListCount, sizeof(KSPROPERTY_MEMBERSLIST),
                   what + " MembersList", lists))
        return false;
    for (ULONG i = 0; i < values.MembersListCount; ++i) {
        const auto list = At<KSPROPERTY_MEMBERSLIST>(lists, i);
        const std::string name = Index(what + " MembersList", i);
        const KSPROPERTY_MEMBERSHEADER &h = list.MembersHeader;
        // Multiplied in 64 bits because two 32-bit factors can wrap: 0x10000 members of 0x10000
        // bytes would come to 0 and pass the limit.
        const uint64_t bytes = uint64_t{h.MembersSize} * h.MembersCount;
        size_t memberSize = 0;
        switch (h.MembersFlags) {
        case KSPROPERTY_MEMBER_RANGES: memberSize = sizeof(KSPROPERTY_BOUNDS_LONG); break;
        case KSPROPERTY_MEMBER_STEPPEDRANGES: memberSize = sizeof(KSPROPERTY_STEPPING_LONG); break;
        case KSPROPERTY_MEMBER_VALUES:
            // Only for VT_I4 is the member size known here. For another type the declared size is
            // taken as it is, and just the count and the total are checked.
            memberSize = values.PropTypeSet.Id == VT_I4 ? sizeof(LONG) : h.MembersSize;
            break;
        default: reader.Implausible(name, "has members of kind " + std::to_string(h.MembersFlags)); return false;
        }
        // The header must agree with itself before the members are read, since the buffer and the
        // read are both sized from it. A list without members is a finding as well.
        if (h.MembersSize != memberSize || h.MembersCount == 0 || bytes > kMaxMembersBytes) {
            reader.Implausible(name, std::to_string(h.MembersCount) + " members of " + std::to_string(h.MembersSize) +
                                         " bytes (" + std::to_string(memberSize) + " expected)");
            ok = false;
            continue;
        }
        std::vector<uint8_t> members(static_cast<size_t>(bytes));
        if (!reader.Read(list.Members, members.size(), name + " Members", members.data())) {
            ok = false;
            continue;
        }
        if (h.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES) {
            for (ULONG m = 0; m < h.MembersCount; ++m) {
                const auto step = At<KSPROPERTY_STEPPING_LONG>(members, m);
                // A step of zero would never leave the minimum. A minimum equal to the maximum is
                // accepted as a range of one value.
                if (step.SteppingDelta == 0 || step.Bounds.SignedMinimum > step.Bounds.SignedMaximum)
                    reader.Implausible(name + " Members", "steps by " + std::to_string(step.SteppingDelta) + " from " +
                                                              std::to_string(step.Bounds.SignedMinimum) + " to " +
                                                              std::to_string(step.Bounds.SignedMaximum)),
                        ok = false;
            }
        }
    }
    return ok;
}

// Runs each check even after one has failed, so a single pass reports what is wrong in the
// handlers, the sizes, the values and the relations together.
bool ReadItem(DescriptorReader &reader, const KSPROPERTY_ITEM &item, const std::string &what) {
    bool ok = true;
    // A stream-class item keeps booleans in its handler slots; anything else is a handler.
    const auto slot = [&](PFNKSHANDLER handler, const char *name) {
        const auto value = reinterpret_cast<uintptr_t>(handler);
        // 0 and 1 pass as FALSE and TRUE. Larger values are taken as addresses and must satisfy
        // Routine.
        if (value > 1 && !reader.Routine(reinterpret_cast<const void *>(value), what + " " + name)) ok = false;
    };
    slot(item.GetPropertyHandler, "GetPropertyHandler");
    slot(item.SetPropertyHandler, "SetPropertyHandler");
    if (item.SupportHandler &&
        !reader.Routine(reinterpret_cast<const void *>(item.SupportHandler), what + " SupportHandler"))
        ok = false;
    // A property request starts with a KSPROPERTY, so a smaller minimum could not even name the
    // property asked for.
    if (item.MinProperty < sizeof(KSPROPERTY) || item.MinData > kMaxFormatSize) {
        reader.Implausible(what, "asks for a request of " + std::to_string(item.MinProperty) + " and data of " +
                                     std::to_string(item.MinData) + " bytes");
        ok = false;
    }
    // Values are optional. The pointer is tested first because ReadValues would report null as a
    // finding.
    if (item.Values && !ReadValues(reader, item.Values, what + " Values")) ok = false;
    std::vector<uint8_t> relations;
    if (!ReadArray(reader, item.Relations, item.RelationsCount, sizeof(KSPROPERTY), what + " Relations", relations))
        ok = false;
    return ok;
}

// Reads the record twice: first the common head, which holds the identifiers and the true size,
// then the whole record once that size has been accepted.
bool ReadDataRange(DescriptorReader &reader, const KSDATAFORMAT *address, const std::string &what) {
    KSDATAFORMAT head{};
    if (!reader.Read(address, what, head)) return false;
    bool ok = KnownGuid(reader, head.MajorFormat, what + " MajorFormat", {&KSDATAFORMAT_TYPE_VIDEO});
    // The &= form still calls KnownGuid when an earlier identifier was wrong, so each of the three
    // gets its own finding.
    ok &= KnownGuid(reader, head.SubFormat, what + " SubFormat", {&KSDATAFORMAT_SUBTYPE_RGB24});
    ok &= KnownGuid(reader, head.Specifier, what + " Specifier", {&KSDATAFORMAT_SPECIFIER_VIDEOINFO});
    const bool video = SameGuid(head.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
    // A video range must have exactly the size of KS_DATARANGE_VIDEO, which is also what keeps the
    // copy into range below within the buffer.
    if (head.FormatSize < sizeof head || head.FormatSize > kMaxFormatSize ||
        (video && head.FormatSize != sizeof(KS_DATARANGE_VIDEO))) {
        reader.Implausible(what, "declares " + std::to_string(head.FormatSize) + " bytes");
        return false;
    }
    std::vector<uint8_t> whole(head.FormatSize);
    if (!reader.Read(address, whole.size(), what + " (all " + std::to_string(head.FormatSize) + " bytes)",
                     whole.data()))
        return false;
    if (video) {
        KS_DATARANGE_VIDEO range;
        std::memcpy(&range, whole.data(), sizeof range);
        const KS_BITMAPINFOHEADER &bmi = range.VideoInfoHeader.bmiHeader;
        // The width must be positive, but a negative height is let through: in a bitmap header it
        // marks a top-down picture. Only zero is refused.
        if (bmi.biSize != sizeof bmi || bmi.biWidth <= 0 || bmi.biHeight == 0 ||
            !SameGuid(range.ConfigCaps.guid, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
            reader.Implausible(what, "describes a " + std::to_string(bmi.biWidth) + "x" + std::to_string(bmi.biHeight) +
                                         " picture with a " + std::to_string(bmi.biSize) + "-byte header");
            ok = false;
        }
    }
    return ok;
}

// Checks the categories by content, but the nodes, connections and node names only by count and
// place. The one buffer serves all four arrays, since ReadArray replaces what it held.
bool ReadTopology(DescriptorReader &reader, const KSTOPOLOGY *address, const std::string &what) {
    KSTOPOLOGY topology{};
    if (!reader.Read(address, what, topology)) return false;
    bool ok = true;
    std::vector<uint8_t> bytes;
    if (ReadArray(reader, topology.Categories, topology.CategoriesCount, sizeof(GUID), what + " Categories", bytes)) {
        for (ULONG i = 0; i < topology.CategoriesCount; ++i)
            ok &= KnownGuid(reader, At<GUID>(bytes, i), Index(what + " Categories", i),
                            {&KSCATEGORY_VIDEO, &KSCATEGORY_CAPTURE});
    } else {
        ok = false;
    }
    ok &= ReadArray(reader, topology.TopologyNodes, topology.TopologyNodesCount, sizeof(GUID), what + " TopologyNodes",
                    bytes);
    ok &= ReadArray(reader, topology.TopologyConnections, topology.TopologyConnectionsCount, kConnectionSize,
                    what + " TopologyConnections", bytes);
    // The names are optional and have no count of their own: there is one for each node.
    if (topology.TopologyNodesNames)
        ok &= ReadArray(reader, topology.TopologyNodesNames, topology.TopologyNodesCount, sizeof(GUID),
                        what + " TopologyNodesNames", bytes);
    return ok;
}

// The event and method tables: the driver publishes none, so only their place is checked.
bool ReadOpaqueSets(DescriptorReader &reader, const void *address, LONG count, size_t size, const std::string &what) {
    std::vector<uint8_t> bytes;
    // Refused before the cast, so the finding shows -1 and not 4294967295.
    if (count < 0) {
        reader.Implausible(what, "counts " + std::to_string(count) + " entries");
        return false;
    }
    return ReadArray(reader, address, static_cast<ULONG>(count), size, what, bytes);
}

} // namespace

// Picks the rule for the reads that follow. When driverCode lies in a loaded image, pointers must
// stay within that image's span; when it is 0 or in no known image, the process's readable memory
// is the limit.
DescriptorReader::DescriptorReader(uintptr_t driverCode) {
    ImageSpan span;
    if (driverCode != 0 && FindLoadedImage(driverCode, &span)) {
        image_ = true;
        base_ = span.base;
        preferredBase_ = span.preferredBase;
        size_ = span.size;
        where_ = span.name;
    } else {
        where_ = "the host build";
    }
}

// Each finding passes through here. It is counted for callers that compare findings() before and
// after, and recorded with the running kernel, so a simulation has to be alive.
void DescriptorReader::Implausible(const std::string &what, const std::string &why) {
    ++findings_;
    Kernel::Current().AddViolation(what + ": " + why);
}

// Copies size bytes to out, or records one finding and returns false. After a failure the contents
// of out must not be used, since part of it may have been written.
bool DescriptorReader::Read(const void *address, size_t size, const std::string &what, void *out) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    if (a == 0) {
        Implausible(what, "is null");
        return false;
    }
    if (image_) {
        // The subtraction is unsigned, so an address below the base wraps to a huge offset and one
        // comparison covers both ends. The size is compared with the room left, not added, so it
        // cannot overflow: with base 0x1000 and size 0x200, 0x20 bytes at 0x11F0 have only 0x10
        // left and are refused.
        if (a - base_ >= size_ || size > size_ - (a - base_)) {
            Implausible(what, Outside(a, size));
            return false;
        }
        std::memcpy(out, address, size);
        return true;
    }
    // The host build's records are the process's own: they must be readable, whole.
    iovec local{out, size}, remote{const_cast<void *>(address), size};
    // The call returns how many bytes it copied, or -1. A record that runs into an unmapped page
    // is copied in part, so anything but the full size counts as unreadable.
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
        Implausible(what, Hex(a) + " (" + std::to_string(size) + " bytes) is not readable");
        return false;
    }
    return true;
}

// Checks only that the address lies somewhere in the loaded image, not that it is in a code
// section. In the host build each address passes, null too, so callers that forbid null must test
// for it themselves.
bool DescriptorReader::Routine(const void *address, const std::string &what) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    if (!image_ || a - base_ < size_) return true;
    Implausible(what, Outside(a, 0));
    return false;
}

// Words the finding for an address that failed the bounds of a loaded image. An address that fits
// an image's preferred range gets its own text, because it points to a pointer left at its
// link-time value.
std::string DescriptorReader::Outside(uintptr_t address, size_t size) const {
    // The driver's own preferred range first: images may share one.
    ImageSpan unrelocated{where_, base_, preferredBase_, size_};
    // With preferred base 0x10000 and size 0x8000, address 0x12340 reads as the image's name
    // +0x2340. If the own range matches, FindUnrelocated is not called and the names set above
    // stand.
    if (address - preferredBase_ < size_ || FindUnrelocated(address, &unrelocated))
        return Hex(address) + " is " + unrelocated.name + "+" + Hex(address - unrelocated.preferredBase) +
               " unrelocated (a relocation is missing)";
    // Routine passes size 0, as a code address has no length to report.
    if (size == 0) return Hex(address) + " is not code of " + where_;
    return Hex(address) + " (" + std::to_string(size) + " bytes) lies outside " + where_;
}

bool ReadCallbackTable(DescriptorReader &reader, const void *table, const std::string &what) {
    // Must follow the order of the slots in USBCAMEX_DEVICE_DATA from CamInitialize on, because
    // names and pointers are paired by index.
    static const char *const kSlots[] = {
        "Initialize",  "UnInitialize", "ProcessUSBPacket", "NewVideoFrame", "ProcessRawVideoFrame", "StartCapture",
        "StopCapture", "Configure",    "SaveState",        "RestoreState",  "AllocateBandwidth",    "FreeBandwidth"};
    constexpr size_t kSlotCount = sizeof kSlots / sizeof kSlots[0];
    constexpr size_t kFirstSlot = offsetof(USBCAMEX_DEVICE_DATA, CamInitialize);
    // Breaks the build when a slot is added or removed without its name. It cannot notice two
    // names that are swapped.
    static_assert(sizeof(USBCAMEX_DEVICE_DATA) == kFirstSlot + kSlotCount * sizeof(void *), "slot names");
    USBCAMEX_DEVICE_DATA copy{};
    if (!reader.Read(static_cast<const USBCAMEX_DEVICE_DATA *>(table), what, copy)) return false;
    void *slots[kSlotCount];
    // Takes the slots as plain pointers, so that one loop can check routines of different types.
    std::memcpy(slots, reinterpret_cast<const uint8_t *>(&copy) + kFirstSlot, sizeof slots);
    bool ok = true;
    for (size_t i = 0; i < kSlotCount; ++i) {
        const std::string name = what + " " + kSlots[i];
        // Tested apart from Routine, which accepts null in the host build.
        if (!slots[i]) {
            reader.Implausible(name, "is null (every slot is called in some situation)");
            ok = false;
        } else {
            ok &= reader.Routine(slots[i], name);
        }
    }
    return ok;
}

// Walks sets, then the items of each set. False means at least one finding, but only an unreadable
// table of sets stops the walk early.
bool ReadPropertySets(DescriptorReader &reader, const KSPROPERTY_SET *sets, ULONG count, const std::string &what) {
    std::vector<uint8_t> bytes;
    if (!ReadArray(reader, sets, count, sizeof(KSPROPERTY_SET), what, bytes)) return false;
    bool ok = true;
    for (ULONG i = 0; i < count; ++i) {
        const auto set = At<KSPROPERTY_SET>(bytes, i);
        const std::string name = Index(what, i);
        ok &= ReadGuid(reader, set.Set, name + " Set",
                       {&PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_VIDEOCONTROL, &KSPROPSETID_Connection,
                        &PROPSETID_VIDCAP_DROPPEDFRAMES});
        // Either field alone is enough for a finding, so a count without a table is caught as
        // well.
        if (set.FastIoCount != 0 || set.FastIoTable != nullptr) {
            reader.Implausible(name, "publishes fast I/O items, which a stream-class minidriver cannot serve");
            ok = false;
        }
        std::vector<uint8_t> items;
        if (!ReadArray(reader, set.PropertyItem, set.PropertiesCount, sizeof(KSPROPERTY_ITEM), name + " PropertyItem",
                       items)) {
            ok = false;
            // Without its items this set has nothing more to check; the sets after it are still
            // read.
            continue;
        }
        for (ULONG j = 0; j < set.PropertiesCount; ++j)
            ok &= ReadItem(reader, At<KSPROPERTY_ITEM>(items, j), Index(name + " PropertyItem", j));
    }
    return ok;
}

// Checks the header first, then the one stream's information. The results of most readers are
// dropped on purpose: the number of findings decides at the end, so one call reports problems from
// the whole descriptor.
bool ReadStreamDescriptor(DescriptorReader &reader, const HW_STREAM_HEADER &header, const HW_STREAM_INFORMATION &info) {
    const size_t before = reader.findings();
    // The descriptor buffer the stream class hands over holds one stream's record.
    if (header.NumberOfStreams != 1)
        reader.Implausible("stream header NumberOfStreams",
                           "is " + std::to_string(header.NumberOfStreams) + " in a descriptor of one stream");
    // A different size means the driver lays its stream records out differently from the structure
    // read here.
    if (header.SizeOfHwStreamInformation != sizeof(HW_STREAM_INFORMATION))
        reader.Implausible("stream header SizeOfHwStreamInformation",
                           "is " + std::to_string(header.SizeOfHwStreamInformation) + ", not " +
                               std::to_string(sizeof(HW_STREAM_INFORMATION)));
    ReadPropertySets(reader, header.DevicePropertiesArray, header.NumDevPropArrayEntries,
                     "stream header DevicePropertiesArray");
    ReadOpaqueSets(reader, header.DeviceEventsArray, static_cast<LONG>(header.NumDevEventArrayEntries), kEventSetSize,
                   "stream header DeviceEventsArray");
    ReadOpaqueSets(reader, header.DeviceMethodsArray, header.NumDevMethodArrayEntries, kMethodSetSize,
                   "stream header DeviceMethodsArray");
    // The routine is optional, and in a loaded image Routine would report null as lying outside.
    if (header.DeviceEventRoutine)
        reader.Routine(reinterpret_cast<const void *>(header.DeviceEventRoutine), "stream header DeviceEventRoutine");
    if (header.Topology) ReadTopology(reader, header.Topology, "stream header Topology");

    std::vector<uint8_t> formats;
    // The array holds pointers, not formats, so there are two levels to check: the table here,
    // then each address in ReadDataRange. The loop is skipped if the table could not be read, as
    // there would be no entries to take.
    if (ReadArray(reader, info.StreamFormatsArray, info.NumberOfFormatArrayEntries, sizeof(PKSDATAFORMAT),
                  "stream information StreamFormatsArray", formats)) {
        for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i)
            ReadDataRange(reader, At<PKSDATAFORMAT>(formats, i), Index("stream information StreamFormatsArray", i));
    }
    ReadPropertySets(reader, info.StreamPropertiesArray, info.NumStreamPropArrayEntries,
                     "stream information StreamPropertiesArray");
    ReadOpaqueSets(reader, info.StreamEventsArray, static_cast<LONG>(info.NumStreamEventArrayEntries), kEventSetSize,
                   "stream information StreamEventsArray");
    // Category and Name are pointers to GUIDs. Null is a finding for both, and both have to name
    // the video capture pin.
    ReadGuid(reader, info.Category, "stream information Category", {&PINNAME_VIDEO_CAPTURE});
    ReadGuid(reader, info.Name, "stream information Name", {&PINNAME_VIDEO_CAPTURE});
    std::vector<uint8_t> mediums;
    // Of each medium only the Set identifier is compared; the rest of the record just has to be
    // readable.
    if (ReadArray(reader, info.Mediums, info.MediumsCount, sizeof(KSPIN_MEDIUM), "stream information Mediums",
                  mediums)) {
        for (ULONG i = 0; i < info.MediumsCount; ++i)
            KnownGuid(reader, At<KSPIN_MEDIUM>(mediums, i).Set, Index("stream information Mediums", i) + " Set",
                      {&KSMEDIUMSETID_Standard});
    }
    // Compared with the count at entry, not with zero, because the same reader may already carry
    // findings from another table.
    return reader.findings() == before;
}

} // namespace sim
