// The virtual USB camera: answers vendor requests, holds a parameter block, sends pictures.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/nt.h"
#include "sim/scene.h"

namespace sim {

// One vendor request as the class extension received it from the driver.
struct VendorRequest {
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    bool toHost = false;        // TRUE: camera-to-host (driver reads)
    uint32_t lengthIn = 0;      // the length the driver offered
    std::vector<uint8_t> data;  // host-to-camera: bytes sent; camera-to-host: bytes answered
    bool hadCompletion = false; // a completion routine or context was passed
};

struct FrameSize {
    uint16_t width;
    uint16_t height;
};

// Ways the camera can spoil one picture on its data pipe (camera_stream.cpp).
enum class PictureFault {
    None,
    BadMarker,       // the bytes after the length word are not the start-of-image marker
    ShortFirstChunk, // the first transfer holds only the length word and one more byte
    ZeroLength,      // the length word says 0
    HugeLength,      // the length word says 0xFFFFFF00
    EmptyTransfers,  // an empty transfer before each transfer of the picture
    TruncatedJpeg,   // only the first half of the JPEG is sent, the length word says so
    CorruptJpeg,     // bytes in the middle of the entropy-coded data are overwritten
    EndOnBoundary,   // a comment segment pads length word + JPEG to whole transfers
    TrailingBytes,   // the last transfer is filled up with bytes after the picture's end
    NoHuffmanTables, // Motion-JPEG style: the Huffman tables are left out (the standard ones apply)
    RestartMarkers,  // encoded with a restart interval of one MCU row
    FillZeros,       // zero bytes after the end-of-image marker fill up the last transfer, counted in the length
    FillOnes,        // the same with 0xFF bytes
};

// Ways the data pipe can spoil one transfer on its way to the driver (camera_faults.cpp).
enum class TransferFault {
    None,
    Lost,       // the transfer never arrives
    Duplicated, // it arrives twice in a row
    Truncated,  // only its first bytes arrive
    Corrupt,    // a run of its bytes arrives garbled
    FalseStart, // a stray transfer that looks like a picture start comes before it
};
constexpr int kTransferFaultKinds = 6;
const char *TransferFaultName(TransferFault fault); // "lost", "duplicated", ...

// The length a false start announces: below a first chunk's payload, a plausible picture
// length, or far more than any picture.
enum class FalseStartLength { Small, Plausible, Huge };

// Transfer faults at random, each kind at its own rate per transfer, from a seed. At most one
// fault per transfer; a false start announces lengths of all three kinds in turn.
struct TransferFaultRates {
    double lost = 0, duplicated = 0, truncated = 0, corrupt = 0, falseStart = 0;
    uint64_t seed = 1;
};

// One picture the camera put on its data pipe.
struct SentPicture {
    uint64_t sceneFrame = 0; // Scene frame number it shows
    FrameSize size{};
    uint32_t announcedLength = 0; // the length word sent
    uint32_t jpegLength = 0;      // JPEG bytes actually sent
    uint32_t transfers = 0;       // transfers it was cut into, empty ones included
    PictureFault fault = PictureFault::None;
    bool endsWithEoi = true;                           // the JPEG as made ends with its end-of-image marker
    TransferFault transferFault = TransferFault::None; // the first that hit its transfers
    uint32_t transferFaults = 0;                       // how many did
};

// What the camera puts in its parameter block.
struct CameraDescription {
    uint16_t brightness = 4, brightnessMin = 0, brightnessMax = 8;
    uint16_t contrast = 3, contrastMin = 0, contrastMax = 6;
    uint16_t hue = 0, hueMin = 0, hueMax = 6;
    std::vector<uint16_t> skipWords; // words between offset 24 and the default index
    uint16_t defaultIndex = 0;
    std::vector<FrameSize> sizes = {{320, 240}, {160, 128}};
    // Overrides: a count word other than sizes.size(), a length word other than the real one.
    int countOverride = -1;
    int lengthWordOverride = -1;
};

class VirtualCamera {
public:
    VirtualCamera();
    explicit VirtualCamera(const CameraDescription &description);

    // ---- parameter block ----
    void SetDescription(const CameraDescription &description);
    const CameraDescription &description() const { return description_; }
    // The block as built from the description (big-endian words).
    std::vector<uint8_t> ParameterBlock() const;
    // Raw block to answer instead of the built one (hostile blocks).
    void SetRawParameterBlock(std::vector<uint8_t> block);
    // How many bytes the camera answers to the read; -1 = the whole block.
    int answerLength = -1;
    // The received length the class extension reports for the read, whatever was copied;
    // -1 = the bytes actually copied. Lets a test report more than the driver's buffer holds.
    int reportedLengthOverride = -1;

    // ---- vendor requests ----
    // Called by the class extension for USBCAMEX_ControlVendorCommand.
    NTSTATUS HandleVendorRequest(uint8_t request, uint16_t value, uint16_t index, void *buffer, uint32_t *length,
                                 bool toHost, bool hadCompletion);
    const std::vector<VendorRequest> &requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }
    // Refuse requests with this status (0 = accept). A request code of -1 refuses all.
    int refuseRequest = -2;  // request code to refuse; -2 = none
    int refuseSelector = -1; // with refuseRequest: only this selector (-1 = any)
    NTSTATUS refuseStatus = (NTSTATUS)0xC0000001L;
    // The nth request from now is refused with refuseStatus (1 = the next one); 0 = none.
    unsigned refuseNth = 0;

    // ---- state the camera keeps from requests ----
    bool streaming() const { return streaming_; }
    int frameSizeIndex() const { return frameSizeIndex_; }
    int control(int selector) const { return controls_[selector & 7]; }

    // ---- pictures on the data pipe (camera_stream.cpp) ----
    // The next transfer of the data pipe, at most `length` bytes, into `buffer`; returns the
    // bytes sent. Nothing is sent while streaming is off, and switching it off abandons the
    // picture being sent. A picture begins at the first byte of a transfer: its 4-byte
    // big-endian JPEG length, then the JPEG, cut into transfers of `length` bytes, the last
    // one short.
    uint32_t ReadTransfer(uint8_t *buffer, uint32_t length);
    // Spoils the next picture not yet begun (one fault per picture, in order).
    void QueueFault(PictureFault fault) { faults_.push_back(fault); }
    // Transfer faults at random from now on (all rates 0: none).
    void SetTransferFaults(const TransferFaultRates &rates);
    // One fault on transfer `transfer` (0 = the first) of picture `picture` (its index in
    // sentPictures()), for tests; a false start takes the given kind of length.
    void ScriptTransferFault(uint64_t picture, uint32_t transfer, TransferFault fault,
                             FalseStartLength length = FalseStartLength::Plausible);
    // The picture whose bytes the last transfer carried (index in sentPictures()); -1 for a
    // false start or before the first.
    int64_t lastTransferPicture() const { return lastTransferPicture_; }
    // The JPEG of one of the last kRecentJpegs pictures as made (before any fault); null if
    // older.
    static constexpr size_t kRecentJpegs = 16;
    const std::vector<uint8_t> *JpegOf(uint64_t picture) const;
    // The same picture's JPEG as it went on the pipe: with the runs corrupt transfers garbled.
    const std::vector<uint8_t> *SentJpegOf(uint64_t picture) const;
    const std::vector<SentPicture> &sentPictures() const { return sent_; }
    const std::vector<uint8_t> &lastJpeg() const { return lastJpeg_; }
    // The size the next picture will have: the description's size at frameSizeIndex(), the
    // first one when the index is beyond them.
    FrameSize pictureSize() const;
    int jpegQuality = 75;
    // Each picture begins this long after the one before: the simulated clock moves on by it
    // (0 leaves the clock alone). 15 pictures a second.
    int64_t frameInterval100ns = 666666;
    // The built-in scene's frame `frame` at `size` as the camera sends it: through its picture
    // controls as they stand now (scene.h: ApplyPictureControls), JPEG-encoded at jpegQuality.
    std::vector<uint8_t> ScenePicture(const FrameSize &size, uint64_t frame, int restartRows = 0) const;
    // The picture controls as the sensor applies them now: current values, announced ranges.
    PictureControls pictureControls() const;
    // When set, gives the JPEG of each picture instead of the built-in scene; the pictures go
    // out as they are given (the controls act on the sensor's scene only).
    std::function<std::vector<uint8_t>(const FrameSize &size, uint64_t frame)> pictureSource;

private:
    void BeginPicture(uint32_t length);
    // camera_faults.cpp
    TransferFault NextTransferFault(FalseStartLength *length);
    uint32_t SendTransfer(uint8_t *buffer, uint32_t length);
    void NoteTransferFault(TransferFault fault);

    TransferFaultRates rates_;
    uint64_t rng_ = 1;
    uint32_t falseStarts_ = 0; // false starts sent so far (length kinds rotate)
    struct Scripted {
        uint64_t picture;
        uint32_t transfer;
        TransferFault fault;
        FalseStartLength length;
    };
    std::vector<Scripted> scripted_;
    uint32_t pictureTransfer_ = 0;                // transfers of the current picture taken so far
    size_t pictureWireOffset_ = 0;                // bytes of it (length word included) taken so far
    std::deque<std::vector<uint8_t>> recentSent_; // the same JPEGs as they went on the pipe
    int64_t lastTransferPicture_ = -1;
    std::deque<std::vector<uint8_t>> recentJpegs_; // the last kRecentJpegs pictures' JPEGs

    std::deque<PictureFault> faults_;
    std::deque<std::vector<uint8_t>> transfers_; // the rest of the picture being sent
    std::vector<SentPicture> sent_;
    std::vector<uint8_t> lastJpeg_;
    uint64_t nextSceneFrame_ = 0;
    size_t requestsSeen_ = 0; // requests_ looked at by ReadTransfer

    CameraDescription description_;
    std::vector<uint8_t> rawBlock_;
    bool useRaw_ = false;
    std::vector<VendorRequest> requests_;
    bool streaming_ = false;
    int frameSizeIndex_ = 0;
    int controls_[8] = {};
};

} // namespace sim
