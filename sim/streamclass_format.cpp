// The stream class's side of stream description and format negotiation: reading the stream
// descriptor, the two-pass data intersection, and opening the stream. Buffers handed to the
// driver carry guard bytes, so a write past what was handed over is a verifier finding even
// without a sanitizer.
#include <algorithm>
#include <cstring>
#include <string>

#include "sim/classext.h"
#include "sim/kernel.h"
#include "sim/streamclass_descriptors.h"

namespace sim {
namespace {

constexpr size_t kGuardBytes = 32;
constexpr uint8_t kGuardFill = 0xA5;
// Larger than any format a minidriver could sensibly answer; the stream class refuses more.
constexpr ULONG kMaxFormatSize = 0x10000;

// A buffer of `size` bytes followed by guard bytes.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size, uint8_t fill = 0) : size_(size), bytes_(size + kGuardBytes, kGuardFill) {
        std::fill(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size), fill);
    }
    uint8_t *data() { return bytes_.data(); }
    size_t size() const { return size_; }
    std::vector<uint8_t> contents() const {
        return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    }
    // Reports a write into the guard bytes; true when they are intact.
    bool CheckGuard(const std::string &what) const {
        for (size_t i = size_; i < bytes_.size(); ++i) {
            if (bytes_[i] != kGuardFill) {
                Kernel::Current().AddViolation(what + ": wrote past the end of the " + std::to_string(size_) +
                                               "-byte buffer (byte " + std::to_string(i) + ")");
                return false;
            }
        }
        return true;
    }

private:
    size_t size_;
    std::vector<uint8_t> bytes_;
};

// A record handed over as exactly its declared size (never less than its fixed head), so that
// a sanitizer sees any read past it.
std::vector<uint8_t> AsDeclared(const void *record, size_t declaredSize, size_t minimum, size_t available) {
    std::vector<uint8_t> bytes(std::max(declaredSize, minimum), 0);
    std::memcpy(bytes.data(), record, std::min(bytes.size(), available));
    return bytes;
}

} // namespace

KS_DATAFORMAT_VIDEOINFOHEADER IntersectResult::videoFormat() const {
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    std::memcpy(&f, format.data(), std::min(format.size(), sizeof f));
    return f;
}

StreamInfoView Device::GetStreamInfo() {
    StreamInfoView view;
    GuardedBuffer descriptor(sizeof(HW_STREAM_DESCRIPTOR));
    SrbRecord &r = SendAdapterSrb(SRB_GET_STREAM_INFO, [&](HW_STREAM_REQUEST_BLOCK &srb) {
        srb.CommandData.StreamBuffer = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(descriptor.data());
        srb.NumberOfBytesToTransfer = static_cast<ULONG>(descriptor.size());
    });
    descriptor.CheckGuard("SRB_GET_STREAM_INFO");
    view.status = r.status();
    std::memcpy(&view.header, descriptor.data(), sizeof view.header);
    std::memcpy(&view.info, descriptor.data() + offsetof(HW_STREAM_DESCRIPTOR, StreamInfo), sizeof view.info);

    // The stream class follows every pointer of what it was given before it uses any, and
    // serves property requests from the sets the header and the stream information name.
    describedHeader_ = view.header;
    describedInfo_ = view.info;
    DescriptorReader reader(ClassExtension::Current().driverCode());
    described_ = ReadStreamDescriptor(reader, view.header, view.info);
    propertySets_ = described_ ? view.header.DevicePropertiesArray : nullptr;
    propertySetCount_ = described_ ? view.header.NumDevPropArrayEntries : 0;
    streamPropertySets_ = described_ ? view.info.StreamPropertiesArray : nullptr;
    streamPropertySetCount_ = described_ ? view.info.NumStreamPropArrayEntries : 0;
    if (!described_) return view;
    for (ULONG i = 0; i < view.info.NumberOfFormatArrayEntries; ++i) {
        const KSDATAFORMAT *entry = view.info.StreamFormatsArray[i];
        KS_DATARANGE_VIDEO range{};
        std::memcpy(&range, entry, std::min<size_t>(entry->FormatSize, sizeof range));
        view.formats.push_back(range);
    }
    return view;
}

SrbRecord &Device::SendIntersection(const void *range, ULONG streamNumber, void *buffer, ULONG bufferSize) {
    const auto *head = static_cast<const KSDATARANGE *>(range);
    std::vector<uint8_t> declared = AsDeclared(range, head->FormatSize, sizeof(KSDATARANGE),
                                               std::max<size_t>(head->FormatSize, sizeof(KSDATARANGE)));
    STREAM_DATA_INTERSECT_INFO info{};
    info.StreamNumber = streamNumber;
    info.DataRange = reinterpret_cast<PKSDATARANGE>(declared.data());
    info.DataFormatBuffer = buffer;
    info.SizeOfDataFormatBuffer = bufferSize;
    SrbRecord &r = SendAdapterSrb(SRB_GET_DATA_INTERSECTION, [&](HW_STREAM_REQUEST_BLOCK &srb) {
        srb.CommandData.IntersectInfo = &info;
        srb.NumberOfBytesToTransfer = bufferSize; // the output buffer's length
    });
    // The request record and the range live only for the call, as the stream class's do.
    r.srb.CommandData.IntersectInfo = nullptr;
    return r;
}

IntersectResult Device::Intersect(const KS_DATARANGE_VIDEO &range, ULONG streamNumber) {
    IntersectResult result;
    const ULONG declared = range.DataRange.FormatSize;
    // The range as the client gave it: its declared size, the rest of the record when longer.
    std::vector<uint8_t> rangeBytes(std::max<size_t>(declared, sizeof(KSDATARANGE)), 0);
    std::memcpy(rangeBytes.data(), &range, std::min(rangeBytes.size(), sizeof range));

    GuardedBuffer none(0);
    SrbRecord &query = SendIntersection(rangeBytes.data(), streamNumber, none.data(), 0);
    none.CheckGuard("SRB_GET_DATA_INTERSECTION size query");
    result.sizeStatus = query.status();
    result.sizeNeeded = query.srb.ActualBytesTransferred;
    result.status = result.sizeStatus;
    if (result.sizeStatus != STATUS_BUFFER_OVERFLOW) return result;
    if (result.sizeNeeded == 0 || result.sizeNeeded > kMaxFormatSize) {
        Kernel::Current().AddViolation("SRB_GET_DATA_INTERSECTION asked for a " + std::to_string(result.sizeNeeded) +
                                       "-byte format buffer");
        return result;
    }

    GuardedBuffer buffer(result.sizeNeeded, 0xEE);
    SrbRecord &call = SendIntersection(rangeBytes.data(), streamNumber, buffer.data(), result.sizeNeeded);
    buffer.CheckGuard("SRB_GET_DATA_INTERSECTION");
    result.secondCall = true;
    result.status = call.status();
    result.bytesTransferred = call.srb.ActualBytesTransferred;
    result.format = buffer.contents();
    return result;
}

SrbRecord &Device::SendOpenStream(const void *format, ULONG streamNumber) {
    // Every open gets a new stream object, as the stream class creates one per pin instance.
    streamObject_ = HW_STREAM_OBJECT{};
    streamObject_.SizeOfThisPacket = sizeof streamObject_;
    streamObject_.StreamNumber = streamNumber;
    streamObject_.HwDeviceExtension = this;
    if (format != nullptr) {
        const auto *head = static_cast<const KSDATAFORMAT *>(format);
        openFormat_ = AsDeclared(format, head->FormatSize, sizeof(KSDATAFORMAT),
                                 std::max<size_t>(head->FormatSize, sizeof(KSDATAFORMAT)));
    } else {
        openFormat_.clear();
    }
    return SendAdapterSrb(SRB_OPEN_STREAM, [&](HW_STREAM_REQUEST_BLOCK &srb) {
        srb.StreamObject = &streamObject_;
        srb.CommandData.OpenFormat =
            openFormat_.empty() ? nullptr : reinterpret_cast<PKSDATAFORMAT>(openFormat_.data());
    });
}

NTSTATUS Device::OpenStream(const KS_DATAFORMAT_VIDEOINFOHEADER &format, ULONG streamNumber) {
    // Handed over as its declared size; bytes past the record read as zero.
    std::vector<uint8_t> bytes(std::max<size_t>(format.DataFormat.FormatSize, sizeof(KSDATAFORMAT)), 0);
    std::memcpy(bytes.data(), &format, std::min(bytes.size(), sizeof format));
    return SendOpenStream(bytes.data(), streamNumber).status();
}

} // namespace sim
