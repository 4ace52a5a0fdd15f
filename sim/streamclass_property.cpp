// The stream class's property layer: what stands between an application's property request
// and the minidriver. A class driver serves requests from the property sets the minidriver
// published; it answers itself what the published tables say (unknown sets and items, items
// not gettable or settable, buffers below the item's sizes, basic support, default values)
// and hands the minidriver only the gets and sets it accepted.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/classext.h"
#include "sim/kernel.h"
#include "sim/streamclass_descriptors.h"

namespace sim {
namespace {

// What a class driver answers for sets and items it was not given.
constexpr NTSTATUS kStatusPropsetNotFound = static_cast<NTSTATUS>(0xC0000490L);
constexpr NTSTATUS kStatusInvalidBufferSize = static_cast<NTSTATUS>(0xC0000206L);
// A stream request with no stream open.
constexpr NTSTATUS kStatusInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010L);
// A members list the class reads: more than this is a broken table, not a property.
constexpr ULONG kMaxMembersBytes = 0x1000;

bool SameGuid(const GUID *a, const GUID &b) { return a && std::memcmp(a, &b, sizeof b) == 0; }

// The boolean a stream-class item keeps in its handler slot.
bool Supported(PFNKSHANDLER slot) { return slot != nullptr; }

ULONG AccessFlags(const KSPROPERTY_ITEM &item) {
    ULONG flags = KSPROPERTY_TYPE_BASICSUPPORT;
    if (Supported(item.GetPropertyHandler)) flags |= KSPROPERTY_TYPE_GET;
    if (Supported(item.SetPropertyHandler)) flags |= KSPROPERTY_TYPE_SET;
    return flags;
}

// The description of an item's value lists: the default ones for a default-values request,
// the others for basic support. Laid out as KSPROPERTY_DESCRIPTION, then each list's
// members header followed by its members.
std::vector<uint8_t> Description(const KSPROPERTY_ITEM &item, bool defaults) {
    KSPROPERTY_DESCRIPTION head{};
    head.AccessFlags = AccessFlags(item);
    std::vector<uint8_t> lists;
    const KSPROPERTY_VALUES *values = item.Values;
    if (values) {
        head.PropTypeSet = values->PropTypeSet;
        for (ULONG i = 0; i < values->MembersListCount && values->MembersList; ++i) {
            const KSPROPERTY_MEMBERSLIST &list = values->MembersList[i];
            const bool isDefault = (list.MembersHeader.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) != 0;
            if (isDefault != defaults) continue;
            const uint64_t bytes = uint64_t{list.MembersHeader.MembersSize} * list.MembersHeader.MembersCount;
            if (bytes > kMaxMembersBytes || (bytes != 0 && list.Members == nullptr)) {
                Kernel::Current().AddViolation("property " + std::to_string(item.PropertyId) +
                                               " publishes a members list of " + std::to_string(bytes) + " bytes at " +
                                               (list.Members ? "a table" : "no table"));
                continue;
            }
            const auto *header = reinterpret_cast<const uint8_t *>(&list.MembersHeader);
            lists.insert(lists.end(), header, header + sizeof list.MembersHeader);
            const auto *members = static_cast<const uint8_t *>(list.Members);
            lists.insert(lists.end(), members, members + bytes);
            ++head.MembersListCount;
        }
    }
    head.DescriptionSize = static_cast<ULONG>(sizeof head + lists.size());
    std::vector<uint8_t> out(sizeof head);
    std::memcpy(out.data(), &head, sizeof head);
    out.insert(out.end(), lists.begin(), lists.end());
    return out;
}

// Basic support and default values: the access flags alone into four bytes, the description
// head into a buffer that holds it, the whole description into one that holds all of it.
PropertyAnswer AnswerDescription(const KSPROPERTY_ITEM &item, bool defaults, void *data, ULONG dataSize) {
    PropertyAnswer a;
    const std::vector<uint8_t> description = Description(item, defaults);
    const auto *head = reinterpret_cast<const KSPROPERTY_DESCRIPTION *>(description.data());
    if (defaults && head->MembersListCount == 0) {
        a.status = STATUS_NOT_FOUND; // no default published
    } else if (dataSize == 0) {
        a.status = STATUS_BUFFER_OVERFLOW;
        a.bytes = static_cast<ULONG>(description.size());
    } else if (dataSize == sizeof(ULONG) && !defaults) {
        std::memcpy(data, &head->AccessFlags, sizeof(ULONG));
        a.status = STATUS_SUCCESS;
        a.bytes = sizeof(ULONG);
    } else if (dataSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        a.status = STATUS_BUFFER_TOO_SMALL;
    } else {
        a.bytes = dataSize >= description.size() ? static_cast<ULONG>(description.size())
                                                 : static_cast<ULONG>(sizeof(KSPROPERTY_DESCRIPTION));
        std::memcpy(data, description.data(), a.bytes);
        a.status = STATUS_SUCCESS;
    }
    return a;
}

} // namespace

PropertyAnswer Device::DeviceProperty(void *request, ULONG requestSize, void *data, ULONG dataSize) {
    return ServeProperty(false, request, requestSize, data, dataSize);
}

PropertyAnswer Device::StreamProperty(void *request, ULONG requestSize, void *data, ULONG dataSize) {
    if (!streamOpen_) {
        PropertyAnswer a;
        a.status = kStatusInvalidDeviceRequest; // no stream to ask
        return a;
    }
    return ServeProperty(true, request, requestSize, data, dataSize);
}

PropertyAnswer Device::ServeProperty(bool onStream, void *request, ULONG requestSize, void *data, ULONG dataSize) {
    PropertyAnswer a;
    if (request == nullptr || requestSize < sizeof(KSPROPERTY)) {
        a.status = kStatusInvalidBufferSize;
        return a;
    }
    if (data == nullptr) dataSize = 0;
    auto *property = static_cast<KSPROPERTY *>(request);
    const KSPROPERTY_SET *sets = onStream ? streamPropertySets_ : propertySets_;
    const ULONG setCount = onStream ? streamPropertySetCount_ : propertySetCount_;
    // The sets are read again, whole, before one is served.
    DescriptorReader reader(ClassExtension::Current().driverCode());
    if (!described_ || !ReadPropertySets(reader, sets, setCount,
                                         onStream ? "stream information StreamPropertiesArray"
                                                  : "stream header DevicePropertiesArray")) {
        a.status = kStatusPropsetNotFound;
        return a;
    }

    ULONG setIndex = 0;
    const KSPROPERTY_SET *set = nullptr;
    for (ULONG i = 0; i < setCount && !set; ++i) {
        if (SameGuid(sets[i].Set, property->Set)) {
            set = &sets[i];
            setIndex = i;
        }
    }
    if (!set) {
        a.status = kStatusPropsetNotFound;
        return a;
    }
    const KSPROPERTY_ITEM *item = nullptr;
    for (ULONG i = 0; i < set->PropertiesCount && set->PropertyItem && !item; ++i) {
        if (set->PropertyItem[i].PropertyId == property->Id) item = &set->PropertyItem[i];
    }
    if (!item) {
        a.status = STATUS_NOT_FOUND;
        return a;
    }
    if (requestSize < item->MinProperty) {
        a.status = STATUS_BUFFER_TOO_SMALL;
        return a;
    }

    bool isSet = false;
    switch (property->Flags) {
    case KSPROPERTY_TYPE_BASICSUPPORT: return AnswerDescription(*item, false, data, dataSize);
    case KSPROPERTY_TYPE_DEFAULTVALUES: return AnswerDescription(*item, true, data, dataSize);
    case KSPROPERTY_TYPE_GET:
        if (!Supported(item->GetPropertyHandler)) {
            a.status = STATUS_NOT_FOUND;
            return a;
        }
        // A get may ask for the size it needs with an empty buffer.
        if (dataSize < item->MinData) {
            a.status = dataSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
            a.bytes = dataSize == 0 ? item->MinData : 0;
            return a;
        }
        break;
    case KSPROPERTY_TYPE_SET:
        if (!Supported(item->SetPropertyHandler)) {
            a.status = STATUS_NOT_FOUND;
            return a;
        }
        if (dataSize < item->MinData) {
            a.status = STATUS_BUFFER_TOO_SMALL;
            return a;
        }
        isSet = true;
        break;
    default:
        a.status = STATUS_INVALID_PARAMETER; // no request type a class driver serves
        return a;
    }

    STREAM_PROPERTY_DESCRIPTOR descriptor{property, setIndex, data, requestSize, dataSize};
    auto prepare = [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.PropertyInfo = &descriptor; };
    SrbRecord &r = onStream ? SendStreamControlSrb(isSet ? SRB_SET_STREAM_PROPERTY : SRB_GET_STREAM_PROPERTY, prepare)
                            : SendAdapterSrb(isSet ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY, prepare);
    // What the stream's routine handed back the class extension answers: it serves the
    // stream's property sets.
    if (onStream && r.completedByDriver == 0) AnswerStreamProperty(r.srb);
    r.srb.CommandData.PropertyInfo = nullptr; // the descriptor lives for the call only
    a.reachedDriver = true;
    a.status = r.status();
    a.bytes = r.srb.ActualBytesTransferred;
    // A reply longer than the buffer is only a size the driver asks for.
    if (a.bytes > dataSize && a.status != STATUS_BUFFER_OVERFLOW) {
        Kernel::Current().AddViolation("SRB " + std::string(isSet ? "set" : "get") + " of property " +
                                       std::to_string(property->Id) + " reported " + std::to_string(a.bytes) +
                                       " bytes of a " + std::to_string(dataSize) + "-byte buffer");
    }
    return a;
}

bool Device::DescriptorReadable() {
    DescriptorReader reader(ClassExtension::Current().driverCode());
    return described_ && ReadStreamDescriptor(reader, describedHeader_, describedInfo_);
}

PinAnswer Device::QueryPin(ULONG pin) {
    PinAnswer a;
    if (!DescriptorReadable()) {
        a.status = STATUS_INVALID_DEVICE_STATE;
        return a;
    }
    // The descriptor buffer holds one stream record.
    if (pin >= describedHeader_.NumberOfStreams || pin >= 1) {
        a.status = STATUS_INVALID_PARAMETER;
        return a;
    }
    const HW_STREAM_INFORMATION &info = describedInfo_;
    a.possibleInstances = info.NumberOfPossibleInstances;
    a.dataFlow = info.DataFlow;
    a.category = *info.Category;
    a.name = *info.Name;
    a.mediums.assign(info.Mediums, info.Mediums + info.MediumsCount);
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
        KS_DATARANGE_VIDEO range{};
        std::memcpy(&range, info.StreamFormatsArray[i], sizeof range);
        a.ranges.push_back(range);
    }
    a.status = STATUS_SUCCESS;
    return a;
}

TopologyAnswer Device::QueryTopology() {
    TopologyAnswer a;
    if (!DescriptorReadable()) {
        a.status = STATUS_INVALID_DEVICE_STATE;
        return a;
    }
    if (const KSTOPOLOGY *topology = describedHeader_.Topology) {
        a.categories.assign(topology->Categories, topology->Categories + topology->CategoriesCount);
        a.nodes = topology->TopologyNodesCount;
        a.connections = topology->TopologyConnectionsCount;
    }
    a.status = STATUS_SUCCESS;
    return a;
}

} // namespace sim
