// Picture files the tool reads and writes: JPEG in, PPM and PNG out, capture-buffer layout.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace voxacam {

// Top-down RGB, three bytes a pixel.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// The whole file; a directory, or a file that cannot be read, throws one line naming it.
std::vector<uint8_t> ReadFile(const std::string &path);
// Bytes of a 24-bit bottom-up BGR capture buffer of that size (rows padded to four bytes).
size_t CaptureBufferSize(int width, int height);
RgbImage FromCaptureBuffer(const uint8_t *buffer, int width, int height);
void WritePpm(const std::string &path, const RgbImage &image);
void WritePng(const std::string &path, const RgbImage &image);
// Frames side by side in rows of `columns`, scaled down to at most `cell` pixels wide.
RgbImage ContactSheet(const std::vector<RgbImage> &frames, int columns, int cell);
// Nearest-neighbour resampling to width x height.
RgbImage Scaled(const RgbImage &image, int width, int height);
// An animated GIF that loops for ever, `delayCs` hundredths of a second a frame, every frame
// scaled as the first is to at most `maxWidth` pixels wide, each with its own colour table.
// Frames are written as they are added; the file is opened at construction, so that a path
// that cannot be written is known before anything is captured.
class GifWriter {
public:
    GifWriter(const std::string &path, int delayCs, int maxWidth);
    ~GifWriter(); // closes the file if Close was not called (errors then go unreported)
    GifWriter(const GifWriter &) = delete;
    GifWriter &operator=(const GifWriter &) = delete;
    void Add(const RgbImage &frame);
    // Ends the file (a GIF of no frame gets one black frame: every GIF has one).
    void Close();
    size_t frames() const { return frames_; }

private:
    void Fail(const char *what);
    std::string path_;
    int delayCs_, maxWidth_;
    void *gif_ = nullptr; // GifFileType, open until Close
    int width_ = 0, height_ = 0;
    size_t frames_ = 0;
};

// A contact sheet of a run whose length is not known in advance: at most `cells` frames,
// evenly spaced over the frames offered so far, each scaled down to at most `cell` pixels wide.
class ContactSampler {
public:
    ContactSampler(size_t cells, int cell) : cells_(cells), cell_(cell) {}
    // Offers frame number `index` (0, 1, 2, ... in order); kept only when it is one of the samples.
    bool Wants(size_t index) const { return index % stride_ == 0; }
    void Offer(size_t index, const RgbImage &frame);
    RgbImage Sheet(int columns) const;
    size_t kept() const { return kept_.size(); }

private:
    size_t cells_;
    int cell_;
    size_t stride_ = 1; // every stride_-th frame is a sample; doubles when the sheet is full
    std::vector<std::pair<size_t, RgbImage>> kept_;
};

} // namespace voxacam
