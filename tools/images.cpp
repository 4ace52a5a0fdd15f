/*
 * Reads files, turns bottom-up BGR capture buffers into top-down RGB images, and writes such
 * images as PPM, PNG or animated GIF. RgbImage is the common form: three bytes a pixel, rows
 * without padding. A GifWriter is opened by its constructor, fed by Add and ended by Close; its
 * first frame fixes the size of the animation, and later ones are scaled to it. ContactSampler
 * thins a run of unknown length to a bounded set of shrunken frames, which Sheet hands to
 * ContactSheet. Failures are thrown as std::runtime_error.
 */
#include "tools/images.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace voxacam {

std::vector<uint8_t> ReadFile(const std::string &path) {
    std::error_code error;
    // On Linux fopen can open a directory for reading, with the failure showing up at the first
    // read; this gives a plainer message.
    if (std::filesystem::is_directory(path, error)) throw std::runtime_error(path + ": is a directory, not a file");
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    // Reads until fread returns 0 without asking for the size first, so a pipe works as well. An
    // empty file gives an empty vector.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) != 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(file.get())) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    return bytes;
}

size_t CaptureBufferSize(int width, int height) {
    // Rows are padded to a multiple of 4 bytes: a 5x3 picture has 15 bytes of pixels in a row, 16
    // with padding, and needs 48. FromCaptureBuffer computes the same stride, and the two must
    // agree.
    return ((static_cast<size_t>(width) * 3 + 3) & ~size_t(3)) * static_cast<size_t>(height);
}

RgbImage FromCaptureBuffer(const uint8_t *buffer, int width, int height) {
    RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    for (int y = 0; y < height; ++y) {
        // The first row of the buffer is the bottom of the picture, so output row 0 comes from
        // buffer row height - 1. The buffer must hold CaptureBufferSize(width, height) bytes.
        const uint8_t *row = buffer + stride * static_cast<size_t>(height - 1 - y); // bottom-up
        uint8_t *out = &image.rgb[static_cast<size_t>(y) * width * 3];
        for (int x = 0; x < width; ++x) {
            // Bytes 0 and 2 trade places: the buffer holds blue first, the image red first.
            out[3 * x + 0] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x + 0];
        }
    }
    return image;
}

void WritePpm(const std::string &path, const RgbImage &image) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char *>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WritePng(const std::string &path, const RgbImage &image) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers both failures: no png at all, or a png without its info. The one destroy call
    // releases whichever was made.
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng cannot start");
    }
    // libpng reports errors by jumping back here instead of returning. The jump runs no
    // destructors, so an object that owns something must not be created between this line and the
    // end of the writing. The file is opened above and is closed by the throw.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot encode " + path);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Fast compression: a run writes every frame as it arrives, and the time shows in the run.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        png_write_row(png, &image.rgb[static_cast<size_t>(y) * image.width * 3]);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

RgbImage ContactSheet(const std::vector<RgbImage> &frames, int columns, int cell) {
    if (frames.empty()) return {};
    int maxW = 0, maxH = 0;
    for (const RgbImage &f : frames) {
        maxW = std::max(maxW, f.width);
        maxH = std::max(maxH, f.height);
    }
    // One whole-number scale for all frames, rounded up so that the widest fits the cell: 640 wide
    // with a cell of 200 gives (640 + 199) / 200 = 4, thus 160 pixels. The height follows the same
    // scale and is not limited by cell. Both cell and columns must be above 0.
    int scale = std::max(1, (maxW + cell - 1) / cell);
    int cw = maxW / scale, ch = maxH / scale, gap = 4;
    int rows = (static_cast<int>(frames.size()) + columns - 1) / columns;
    // A sheet with fewer frames than columns is made no wider than its frames need.
    int cols = std::min<int>(columns, static_cast<int>(frames.size()));
    RgbImage sheet{cols * (cw + gap) + gap, rows * (ch + gap) + gap, {}};
    // Dark grey fills the gaps, the unused cells, and what a frame smaller than the largest leaves
    // free at its right and bottom.
    sheet.rgb.assign(static_cast<size_t>(sheet.width) * sheet.height * 3, 32);
    for (size_t i = 0; i < frames.size(); ++i) {
        const RgbImage &f = frames[i];
        int ox = gap + static_cast<int>(i % columns) * (cw + gap);
        int oy = gap + static_cast<int>(i / columns) * (ch + gap);
        for (int y = 0; y < f.height / scale; ++y) {
            for (int x = 0; x < f.width / scale; ++x) {
                // Shrinks by taking the top-left pixel of each scale x scale block, without
                // averaging.
                const uint8_t *src = &f.rgb[(static_cast<size_t>(y * scale) * f.width + x * scale) * 3];
                uint8_t *dst = &sheet.rgb[(static_cast<size_t>(oy + y) * sheet.width + ox + x) * 3];
                std::copy(src, src + 3, dst);
            }
        }
    }
    return sheet;
}

RgbImage Scaled(const RgbImage &image, int width, int height) {
    RgbImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        // Nearest-neighbour sampling: going from 4 rows to 2 takes rows 0 and 2. The product is
        // formed in 64 bits, and since y is below height the result stays below image.height.
        const int sy = static_cast<int>(static_cast<int64_t>(y) * image.height / height);
        for (int x = 0; x < width; ++x) {
            const int sx = static_cast<int>(static_cast<int64_t>(x) * image.width / width);
            const uint8_t *src = &image.rgb[(static_cast<size_t>(sy) * image.width + sx) * 3];
            std::copy(src, src + 3, &out.rgb[(static_cast<size_t>(y) * width + x) * 3]);
        }
    }
    return out;
}

namespace {

// Floyd-Steinberg error diffusion onto the frame's palette: the scene's smooth gradients
// would show as bands and streaks with the nearest colour alone. Nearest colours come from
// a table over 5 bits a channel.
void Dither(const RgbImage &image, const GifColorType *palette, int count, std::vector<GifByteType> *index) {
    // One entry for each 15-bit colour, so the palette is searched 32768 times at most per frame,
    // however many pixels there are.
    std::vector<uint8_t> nearest(1 << 15);
    for (int key = 0; key < (1 << 15); ++key) {
        // Adding 4 takes the middle of the 8 values that share the same upper five bits: 0 to 7
        // are looked up as 4.
        const int r = ((key >> 10) << 3) + 4, g = (((key >> 5) & 31) << 3) + 4, b = ((key & 31) << 3) + 4;
        int best = 0, bestDistance = 1 << 30;
        for (int c = 0; c < count; ++c) {
            const int dr = r - palette[c].Red, dg = g - palette[c].Green, db = b - palette[c].Blue;
            // Squared distance with green weighted most and red least. The largest possible value,
            // 9 * 255 * 255 = 585225, is well below the starting bestDistance.
            const int distance = 2 * dr * dr + 4 * dg * dg + 3 * db * db;
            if (distance < bestDistance) bestDistance = distance, best = c;
        }
        nearest[key] = static_cast<uint8_t>(best);
    }
    const int w = image.width, h = image.height;
    // Errors are kept in sixteenths. The margin on both sides lets the first and last pixels pass
    // their share outwards without a bounds test, and is why pixel x sits at x + 1.
    std::vector<int> error(static_cast<size_t>(w + 2) * 2 * 3, 0); // this row and the next, one pixel of margin
    for (int y = 0; y < h; ++y) {
        int *row = &error[static_cast<size_t>(y & 1) * (w + 2) * 3];
        int *next = &error[static_cast<size_t>((y + 1) & 1) * (w + 2) * 3];
        // This buffer still holds the errors of an earlier row, already used up; without clearing
        // they would be added again.
        std::fill(next, next + (w + 2) * 3, 0);
        for (int x = 0; x < w; ++x) {
            const uint8_t *px = &image.rgb[(static_cast<size_t>(y) * w + x) * 3];
            int v[3];
            // The clamp also keeps the table index below in range. An excess beyond 0 or 255 is
            // dropped, not passed on.
            for (int c = 0; c < 3; ++c) v[c] = std::clamp(px[c] + row[(x + 1) * 3 + c] / 16, 0, 255);
            const int chosen = nearest[((v[0] >> 3) << 10) | ((v[1] >> 3) << 5) | (v[2] >> 3)];
            (*index)[static_cast<size_t>(y) * w + x] = static_cast<GifByteType>(chosen);
            const int got[3] = {palette[chosen].Red, palette[chosen].Green, palette[chosen].Blue};
            for (int c = 0; c < 3; ++c) {
                const int e = v[c] - got[c];
                // The shares 7, 3, 5 and 1 add up to 16, so the whole error is handed on. An error
                // of 4 gives the right neighbour 28, which adds 28 / 16 = 1 to its value.
                row[(x + 2) * 3 + c] += e * 7;
                next[x * 3 + c] += e * 3;
                next[(x + 1) * 3 + c] += e * 5;
                next[(x + 2) * 3 + c] += e;
            }
        }
    }
}

} // namespace

GifWriter::GifWriter(const std::string &path, int delayCs, int maxWidth)
    : path_(path), delayCs_(delayCs), maxWidth_(maxWidth) {
    int error = 0;
    // Opened here: giflib would create the file readable by its owner alone.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    GifFileType *gif = EGifOpenFileHandle(fd, &error);
    if (!gif) {
        // Without a GifFileType nothing else owns the descriptor; once one exists, EGifCloseFile
        // closes it.
        close(fd);
        throw std::runtime_error("cannot write " + path + ": " + GifErrorString(error));
    }
    EGifSetGifVersion(gif, true); // 89a: frame delays and the loop are extensions
    gif_ = gif;
}

// Covers a writer dropped without Close, for instance while an exception unwinds. A destructor
// should not throw, so an error here is dropped; call Close to learn of it.
GifWriter::~GifWriter() {
    if (!gif_) return;
    int error = 0;
    EGifCloseFile(static_cast<GifFileType *>(gif_), &error);
}

// Ends the writer for good: with gif_ null, a later Add throws, while Close and the destructor do
// nothing.
void GifWriter::Fail(const char *what) {
    int error = 0;
    EGifCloseFile(static_cast<GifFileType *>(gif_), &error);
    gif_ = nullptr;
    throw std::runtime_error("cannot write " + path_ + ": " + what);
}

void GifWriter::Add(const RgbImage &frame) {
    if (!gif_) throw std::runtime_error("cannot write " + path_ + ": already closed");
    GifFileType *gif = static_cast<GifFileType *>(gif_);
    if (frames_ == 0) {
        // Rounded up, so the result is not wider than maxWidth_: 640 wide with a maximum of 300
        // gives scale 3 and a width of 213.
        const int scale = std::max(1, (frame.width + maxWidth_ - 1) / maxWidth_);
        width_ = std::max(1, frame.width / scale);
        height_ = std::max(1, frame.height / scale);
        // Each frame carries its own colour table, so the screen has none.
        if (EGifPutScreenDesc(gif, width_, height_, 8, 0, nullptr) == GIF_ERROR) Fail("screen");
        // Loop for ever (the NETSCAPE2.0 application extension, count 0).
        static const GifByteType kLoop[3] = {1, 0, 0};
        if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
            EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
            EGifPutExtensionBlock(gif, 3, kLoop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR) {
            Fail("loop extension");
        }
    }
    const int w = width_, h = height_;
    const size_t pixels = static_cast<size_t>(w) * h;
    std::vector<GifByteType> r(pixels), g(pixels), b(pixels), index(pixels);
    const RgbImage small = Scaled(frame, w, h);
    for (size_t i = 0; i < pixels; ++i) {
        r[i] = small.rgb[3 * i];
        g[i] = small.rgb[3 * i + 1];
        b[i] = small.rgb[3 * i + 2];
    }
    // Zeroed because quantisation may return fewer than 256 colours, and the whole table is
    // written further down.
    GifColorType colours[256] = {};
    int count = 256;
    if (GifQuantizeBuffer(static_cast<unsigned>(w), static_cast<unsigned>(h), &count, r.data(), g.data(), b.data(),
                          index.data(), colours) == GIF_ERROR) {
        Fail("colour quantisation");
    }
    // Replaces the indexes GifQuantizeBuffer chose; of its output only the palette and the count
    // are used from here on.
    Dither(small, colours, count, &index);
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSE_DO_NOT;
    control.DelayTime = delayCs_;
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    // giflib takes colour table sizes that are powers of two, so this passes 256 and not count.
    ColorMapObject *map = GifMakeMapObject(256, colours);
    if (!map) Fail("colour table");
    const bool ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) != GIF_ERROR &&
                    EGifPutImageDesc(gif, 0, 0, w, h, false, map) != GIF_ERROR;
    // Freed before the result is looked at, because Fail throws and would leave the table behind.
    GifFreeMapObject(map);
    if (!ok) Fail("frame header");
    for (int y = 0; y < h; ++y) {
        if (EGifPutLine(gif, &index[static_cast<size_t>(y) * w], w) == GIF_ERROR) Fail("frame");
    }
    ++frames_;
}

void GifWriter::Close() {
    if (!gif_) return;
    // A GIF without a screen description or image is not a usable file, so an unused writer ends
    // with one black pixel. Add writes the headers as it would for a first frame.
    if (frames_ == 0) Add(RgbImage{1, 1, {0, 0, 0}});
    int error = 0;
    GifFileType *gif = static_cast<GifFileType *>(gif_);
    // Cleared before the closing call, so that a throw does not lead the destructor to close the
    // same handle again.
    gif_ = nullptr;
    if (EGifCloseFile(gif, &error) == GIF_ERROR)
        throw std::runtime_error("cannot write " + path_ + ": " + GifErrorString(error));
}

void ContactSampler::Offer(size_t index, const RgbImage &frame) {
    if (!Wants(index)) return;
    // Thinning happens when a further frame is wanted, not when the last cell fills. With four
    // cells holding 0, 1, 2 and 3, a stride going from 1 to 2 leaves 0 and 2.
    if (kept_.size() == cells_) {
        // Full: every other sample goes, and from now on every other frame is skipped too.
        stride_ *= 2;
        std::vector<std::pair<size_t, RgbImage>> half;
        for (auto &k : kept_)
            if (k.first % stride_ == 0) half.push_back(std::move(k));
        kept_ = std::move(half);
        // The stride has changed since the first test, so the frame that caused the thinning may
        // itself no longer be wanted.
        if (!Wants(index)) return;
    }
    // Kept frames are shrunk at once, so memory is bounded by the cells and not by the size of the
    // source frames. The max keeps a very flat frame at least one pixel high.
    const int scale = std::max(1, (frame.width + cell_ - 1) / cell_);
    kept_.emplace_back(index, Scaled(frame, std::max(1, frame.width / scale), std::max(1, frame.height / scale)));
}

RgbImage ContactSampler::Sheet(int columns) const {
    std::vector<RgbImage> frames;
    for (const auto &k : kept_) frames.push_back(k.second);
    // The frames are at most cell_ wide already, so ContactSheet works at scale 1 and does not
    // shrink them twice. With nothing kept it returns an empty image.
    return ContactSheet(frames, columns, cell_);
}

} // namespace voxacam
