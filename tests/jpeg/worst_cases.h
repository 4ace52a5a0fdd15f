// Hostile pictures: the inputs that buy the most decoding work, or pool, for their bytes.
// The budget test counts their work; `voxajpeg_worst DIR` writes them for timing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jt {

struct WorstCase {
    std::string name;
    std::vector<uint8_t> jpeg;
};

// 320x240 stream: what the driver hands over for it (its longest picture, 128.5 KB)
constexpr size_t kStreamLimit320 = 320 * 240 / 2 * 3 + 0x4000;
constexpr size_t kFourMiB = 4u << 20;

// A baseline frame of side x side with the components' sampling factors (0x22: 2x2), a
// restart interval of one MCU and, in each interval, `dataBytes` bytes of `fill` (standard
// tables): restart markers up to `limit` bytes, then EOI.
std::vector<uint8_t> RestartFlood(int side, const std::vector<uint8_t> &hv, int dataBytes, uint8_t fill, size_t limit);
// A grey picture whose DHT segments, `limit` bytes of them, define two tables in turn.
std::vector<uint8_t> DhtFlood(size_t limit);
// A grey side x side progressive picture of restart intervals of one block with no data: a
// DC scan, then AC scans (band 1..63) up to `limit` bytes.
std::vector<uint8_t> EmptyIntervalsProgressive(int side, size_t limit);
// A grey side x side progressive picture: a DC scan, then first AC scans (band 1..63) of
// size-10 coefficients everywhere, repeated up to `limit` bytes.
std::vector<uint8_t> AcFlood(int side, size_t limit);
// A grey side x side progressive picture: a DC scan, a first AC scan giving every block one
// coefficient (at 63), then refinement scans of one end-of-band run over every block, up to
// `limit` bytes: a walk of every band for a bit per block.
std::vector<uint8_t> RefineWalk(int side, size_t limit);
// A baseline side x side picture of flat blocks, each two bits (one-bit DC and end-of-block
// codes): the most blocks a valid picture can pack into its bytes.
std::vector<uint8_t> FlatBlocks(int side, const std::vector<uint8_t> &hv);

// The table the budget test counts and the files voxajpeg_worst writes.
std::vector<WorstCase> WorstCases();

} // namespace jt
