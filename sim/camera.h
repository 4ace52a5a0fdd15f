// The virtual USB camera: answers vendor requests, holds a parameter block, sends pictures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/nt.h"

namespace sim {

// One vendor request as the class extension received it from the driver.
struct VendorRequest {
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    bool toHost = false;             // TRUE: camera-to-host (driver reads)
    uint32_t lengthIn = 0;           // the length the driver offered
    std::vector<uint8_t> data;       // host-to-camera: bytes sent; camera-to-host: bytes answered
    bool hadCompletion = false;      // a completion routine or context was passed
};

struct FrameSize {
    uint16_t width;
    uint16_t height;
};

// What the camera puts in its parameter block.
struct CameraDescription {
    uint16_t brightness = 4, brightnessMin = 0, brightnessMax = 8;
    uint16_t contrast = 3, contrastMin = 0, contrastMax = 6;
    uint16_t hue = 0, hueMin = 0, hueMax = 6;
    std::vector<uint16_t> skipWords;           // words between offset 24 and the default index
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

    // ---- vendor requests ----
    // Called by the class extension for USBCAMEX_ControlVendorCommand.
    NTSTATUS HandleVendorRequest(uint8_t request, uint16_t value, uint16_t index, void *buffer,
                                 uint32_t *length, bool toHost, bool hadCompletion);
    const std::vector<VendorRequest> &requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }
    // Refuse requests with this status (0 = accept). A request code of -1 refuses all.
    int refuseRequest = -2;          // request code to refuse; -2 = none
    int refuseSelector = -1;         // with refuseRequest: only this selector (-1 = any)
    NTSTATUS refuseStatus = (NTSTATUS)0xC0000001L;

    // ---- state the camera keeps from requests ----
    bool streaming() const { return streaming_; }
    int frameSizeIndex() const { return frameSizeIndex_; }
    int control(int selector) const { return controls_[selector & 7]; }

private:
    CameraDescription description_;
    std::vector<uint8_t> rawBlock_;
    bool useRaw_ = false;
    std::vector<VendorRequest> requests_;
    bool streaming_ = false;
    int frameSizeIndex_ = 0;
    int controls_[8] = {};
};

}  // namespace sim
