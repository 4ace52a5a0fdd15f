// The stream class reads what a minidriver publishes: after SRB_GET_STREAM_INFO it follows
// every pointer of the stream header and stream information (and again on property
// requests), as the real one and the kernel-streaming proxy do. Each pointer must lead to a
// whole record where a driver's descriptors can be (inside its loaded image; for the
// simulation's own build, readable memory) with plausible contents; each finding is a
// verifier finding that names the descriptor ("stream information Category: ...").
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ks.h"
#include "platform/strmini.h"

namespace sim {

class DescriptorReader {
public:
    // Reads for the driver whose code holds `driverCode` (a routine it registered): a loaded
    // image's, or the simulation's own build.
    explicit DescriptorReader(uintptr_t driverCode);

    // Copies the `size`-byte record `what` at `address` into `out`; on a finding reports it and
    // leaves `out` alone.
    bool Read(const void *address, size_t size, const std::string &what, void *out);
    template <class T> bool Read(const T *address, const std::string &what, T &out) {
        return Read(address, sizeof(T), what, &out);
    }
    // A routine slot: null, or code of the driver's image.
    bool Routine(const void *address, const std::string &what);
    // Names an address outside the driver's image: a word of it left unrelocated, or wild.
    std::string Outside(uintptr_t address, size_t size) const;
    // Reports a record whose contents cannot be right.
    void Implausible(const std::string &what, const std::string &why);

    size_t findings() const { return findings_; }
    // Where the driver's records lie, as findings name it ("voxacam.sys", "the host build").
    const std::string &where() const { return where_; }

private:
    bool image_ = false; // the driver runs from a loaded image spanning [base_, base_ + size_)
    uintptr_t base_ = 0, preferredBase_ = 0;
    size_t size_ = 0;
    std::string where_;
    size_t findings_ = 0;
};

// Follows everything the header and the stream's record point at. True without findings.
bool ReadStreamDescriptor(DescriptorReader &reader, const HW_STREAM_HEADER &header, const HW_STREAM_INFORMATION &info);
// Follows `count` property sets at `sets` and everything their items point at; `what` names
// the table ("device property sets").
bool ReadPropertySets(DescriptorReader &reader, const KSPROPERTY_SET *sets, ULONG count, const std::string &what);

// The class extension keeps the camera routine tables it is handed (the version-1 table on the
// pass-through of SRB_INITIALIZE_DEVICE, the version-2 one at registration) and calls every slot
// in some situation: each must be code of the driver. `what` names the table.
bool ReadCallbackTable(DescriptorReader &reader, const void *table, const std::string &what);

} // namespace sim
