// The data pipe between the virtual camera and the class extension, with the faults a real
// USB pipe shows now and then: a transfer lost, repeated, cut short or garbled, and stray
// transfers that look like picture starts. Faults come at random from a seed, or scripted
// onto one transfer of one picture for a test; each is booked on the picture it spoils.
#include <algorithm>
#include <cstring>

#include "sim/camera.h"

namespace sim {
namespace {

constexpr size_t kHeaderLength = 4;
// What false starts announce: less than the 1020 payload bytes of a first chunk, a length
// like a real picture's, and far more than any picture of any size.
constexpr uint32_t kSmallFalseLength = 300;
constexpr uint32_t kPlausibleFalseLength = 5000;
constexpr uint32_t kHugeFalseLength = 0x00FFFF00u;
constexpr size_t kMinGarbledRun = 16;

// splitmix64: a good spread from any seed, the same sequence on every platform.
uint64_t NextRandom(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A uniform draw in [0, 1).
double Uniform(uint64_t &state) { return static_cast<double>(NextRandom(state) >> 11) / 9007199254740992.0; }

uint32_t Below(uint64_t &state, uint32_t n) { return n ? static_cast<uint32_t>(NextRandom(state) % n) : 0; }

} // namespace

const char *TransferFaultName(TransferFault fault) {
    switch (fault) {
    case TransferFault::None: return "none";
    case TransferFault::Lost: return "lost";
    case TransferFault::Duplicated: return "duplicated";
    case TransferFault::Truncated: return "truncated";
    case TransferFault::Corrupt: return "corrupt";
    case TransferFault::FalseStart: return "false start";
    }
    return "?";
}

void VirtualCamera::SetTransferFaults(const TransferFaultRates &rates) {
    rates_ = rates;
    rng_ = rates.seed;
    falseStarts_ = 0;
}

void VirtualCamera::ScriptTransferFault(uint64_t picture, uint32_t transfer, TransferFault fault,
                                        FalseStartLength length) {
    scripted_.push_back({picture, transfer, fault, length});
}

TransferFault VirtualCamera::NextTransferFault(FalseStartLength *length) {
    const uint64_t picture = sent_.size() - 1;
    for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
        if (it->picture != picture || it->transfer != pictureTransfer_) continue;
        const TransferFault fault = it->fault;
        *length = it->length;
        scripted_.erase(it);
        return fault;
    }
    const double r = Uniform(rng_);
    double edge = 0;
    const std::pair<double, TransferFault> kinds[] = {{rates_.lost, TransferFault::Lost},
                                                      {rates_.duplicated, TransferFault::Duplicated},
                                                      {rates_.truncated, TransferFault::Truncated},
                                                      {rates_.corrupt, TransferFault::Corrupt},
                                                      {rates_.falseStart, TransferFault::FalseStart}};
    for (const auto &kind : kinds) {
        edge += kind.first;
        if (r < edge) {
            if (kind.second == TransferFault::FalseStart) {
                *length = static_cast<FalseStartLength>(falseStarts_++ % 3);
            }
            return kind.second;
        }
    }
    return TransferFault::None;
}

void VirtualCamera::NoteTransferFault(TransferFault fault) {
    SentPicture &picture = sent_.back();
    if (picture.transferFaults++ == 0) picture.transferFault = fault;
}

uint32_t VirtualCamera::SendTransfer(uint8_t *buffer, uint32_t length) {
    if (transfers_.empty()) BeginPicture(length);
    FalseStartLength falseLength = FalseStartLength::Plausible;
    TransferFault fault = NextTransferFault(&falseLength);
    if (fault == TransferFault::Lost) {
        // Gone: the class extension reads the next one instead (never two lost in a row).
        NoteTransferFault(fault);
        pictureWireOffset_ += transfers_.front().size();
        transfers_.pop_front();
        ++pictureTransfer_;
        if (transfers_.empty()) BeginPicture(length);
        fault = TransferFault::None;
    }
    if (fault != TransferFault::None) NoteTransferFault(fault);

    if (fault == TransferFault::FalseStart) {
        // A stray chunk of the length word and the start-of-image marker, then noise; the
        // picture's own transfer comes next.
        const uint32_t announced = falseLength == FalseStartLength::Small       ? kSmallFalseLength
                                   : falseLength == FalseStartLength::Plausible ? kPlausibleFalseLength
                                                                                : kHugeFalseLength;
        const uint32_t n = length;
        for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(NextRandom(rng_));
        for (size_t i = 0; i < kHeaderLength && i < n; ++i) buffer[i] = static_cast<uint8_t>(announced >> (24 - 8 * i));
        if (n > 5) {
            buffer[4] = 0xFF;
            buffer[5] = 0xD8;
        }
        lastTransferPicture_ = -1;
        return n;
    }

    std::vector<uint8_t> next = transfers_.front();
    const size_t wireOffset = pictureWireOffset_;
    if (fault != TransferFault::Duplicated) {
        transfers_.pop_front();
        ++pictureTransfer_;
        pictureWireOffset_ += next.size();
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(next.size(), length));
    if (fault == TransferFault::Truncated && n > 1) n = 1 + Below(rng_, n - 1);
    if (fault == TransferFault::Corrupt && n > 0) {
        // A garbled run, as a damaged packet inside the transfer would leave it.
        const uint32_t run = std::min<uint32_t>(n, kMinGarbledRun + Below(rng_, n));
        const uint32_t at = Below(rng_, n - run + 1);
        for (uint32_t i = 0; i < run; ++i) next[at + i] = static_cast<uint8_t>(NextRandom(rng_));
        // The picture's bytes as they went on the pipe, for judging what any decoder could
        // have told.
        std::vector<uint8_t> &sent = recentSent_.back();
        for (uint32_t i = 0; i < run; ++i) {
            const size_t wire = wireOffset + at + i;
            if (wire >= kHeaderLength && wire - kHeaderLength < sent.size()) sent[wire - kHeaderLength] = next[at + i];
        }
    }
    if (n) std::memcpy(buffer, next.data(), n);
    lastTransferPicture_ = static_cast<int64_t>(sent_.size()) - 1;
    return n;
}

} // namespace sim
