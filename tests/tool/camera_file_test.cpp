// voxacam as a user meets it with a camera of their own: a camera file read like any input
// (every line the driver could not honour or no camera would mean named by file and line),
// and picture controls whose effect shows in the frames.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the voxacam executable through the shell and compares its exit status, output and error
// text with what a user should see. Each test has a scratch folder: Write puts a camera file
// there, Run starts the tool inside it and returns an Outcome, and ReadLuma measures the PNG
// frames the tool leaves behind. Messages are compared whole, so a change of wording in the tool
// has to be made here too. The tests cover findings in camera files, paths that are no usable
// file, and picture controls.
struct Outcome {
    int status = -1;
    std::string out, err;
};

class CameraFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Test name plus process id keeps tests running in parallel processes out of each other's
        // folders.
        dir_ = fs::path(::testing::TempDir()) /
               ("camera_file_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(getpid()));
        // Process ids are reused, so a folder left by an interrupted earlier run could otherwise
        // lend its files to this one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string &name) const { return (dir_ / name).string(); }

    // A file that cannot be opened yields an empty string, not an error.
    static std::string Slurp(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The tool run from the test's folder, so that a camera file is named as the user wrote it.
    Outcome Run(const std::string &args) const {
        // The cd comes first, so both redirections land in the test folder and a relative VOXACAM
        // path would be looked up from there. The shell splits args into words, so one string can
        // hold several options.
        const std::string command =
            "cd " + dir_.string() + " && " + std::string(VOXACAM) + " " + args + " >stdout 2>stderr";
        const int raw = std::system(command.c_str());
        Outcome o;
        // system() returns a wait status, not an exit code, and WEXITSTATUS means something only
        // after a normal exit. Anything else becomes -1, which no test expects.
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = Slurp(dir_ / "stdout");
        o.err = Slurp(dir_ / "stderr");
        return o;
    }

    void Write(const std::string &name, const std::string &bytes) const {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before Run starts the tool. Binary mode keeps line ends and odd bytes as given.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

    fs::path dir_;
};

TEST_F(CameraFile, EveryFindingNamesItsLine) {
    // Two cases rest on arithmetic. 4000x4000 at 15 frames a second is 240,000,000 pixels, and at
    // 24 bits each 5,760,000,000 bits, above the 32-bit maximum of 4,294,967,295. A 322-pixel row
    // takes 966 bytes, padded to 968, and is accepted without a warning.
    struct Case {
        const char *what;
        // A std::string because the binary case contains a zero byte and passes its length, 10,
        // explicitly. In the case with bytes beyond ASCII the literal is split before the "e",
        // since a hex escape would take that letter as another digit.
        std::string text;
        // 0 when there are only warnings, 1 when there is an error. Warnings alone still end in 1
        // if they leave no size to offer.
        int status;
        const char *err; // all of stderr
    } cases[] = {
        {.what = "three sizes: the third is never published",
         .text = "sizes 176x144 352x288 640x480\n",
         .status = 0,
         .err = "voxacam: cam.txt:1: warning: 640x480 is not offered: the driver publishes at most 2 frame sizes, the "
                "camera's first\n"},
        {.what = "a default beyond the two published",
         .text = "# a camera of four sizes\nsizes 176x144 352x288 640x480 800x600\ndefault 3\n",
         .status = 0,
         .err = "voxacam: cam.txt:2: warning: 640x480, 800x600 are not offered: the driver publishes at most 2 frame "
                "sizes, "
                "the camera's first\n"
                "voxacam: cam.txt:3: warning: default 3 names 800x600, which the driver does not publish: it offers "
                "176x144 first\n"},
        {.what = "a side above the decoder's limit",
         .text = "sizes 5000x480 320x240\n",
         .status = 0,
         .err = "voxacam: cam.txt:1: warning: 5000x480 is not offered: a side above the decoder's limit of 4096\n"},
        {.what = "a size whose published counts overflow",
         .text = "sizes 4000x4000 320x240\n",
         .status = 0,
         .err = "voxacam: cam.txt:1: warning: 4000x4000 is not offered: its bit rate at 15 frames a second does not "
                "fit the "
                "format's 32-bit field\n"},
        {.what = "a width no multiple of 4: delivered with padded rows",
         .text = "sizes 322x240\n",
         .status = 0,
         .err = ""},
        {.what = "Windows line ends and a byte-order mark",
         .text = "\xEF\xBB\xBFsizes 320x240\r\ndefault 0\r\n",
         .status = 0,
         .err = ""},
        {.what = "a range no set request can carry",
         .text = "contrast 2 0 300\n",
         .status = 0,
         .err =
             "voxacam: cam.txt:1: warning: contrast range 0..300 is not published: a set carries 255 at most, and the "
             "driver keeps its own range\n"},
        {.what = "no size the driver can publish",
         .text = "sizes 5000x480 6000x4\n",
         .status = 1,
         .err = "voxacam: cam.txt:1: warning: 5000x480 is not offered: a side above the decoder's limit of 4096\n"
                "voxacam: cam.txt:1: warning: 6000x4 is not offered: a side above the decoder's limit of 4096\n"
                "voxacam: cam.txt:1: warning: no size is offered: the driver can publish none of these\n"
                "voxacam: the driver offers no frame size for this camera\n"},
        {.what = "default index out of range",
         .text = "sizes 176x144 352x288\ndefault 2\n",
         .status = 1,
         .err = "voxacam: cam.txt:2: default 2 is beyond the 2 sizes (indexes 0 to 1)\n"},
        {.what = "default index against the built-in sizes",
         .text = "default 5\n",
         .status = 1,
         .err = "voxacam: cam.txt:1: default 5 is beyond the 2 sizes (indexes 0 to 1)\n"},
        {.what = "current value outside its range",
         .text = "brightness 9 0 8\n",
         .status = 1,
         .err = "voxacam: cam.txt:1: brightness 9 is outside its range 0..8\n"},
        {.what = "duplicate sizes",
         .text = "sizes 320x240 160x128 320x240\n",
         .status = 1,
         .err = "voxacam: cam.txt:1: 320x240 is given twice\n"},
        {.what = "a key given twice",
         .text = "hue 0 0 6\nhue 1 0 6\n",
         .status = 1,
         .err = "voxacam: cam.txt:2: hue given again (first on line 1)\n"},
        {.what = "non-text bytes shown escaped",
         .text = std::string("sizes 320x240\nhue 1 0 6\x1b[2J\n"),
         .status = 1,
         .err = "voxacam: cam.txt:2: not text: byte \\x1B in 'hue 1 0 6\\x1B[2J'\n"},
        {.what = "bytes beyond ASCII in a key, escaped",
         .text = "h\xc3\xbc"
                 "e 1 0 6\n",
         .status = 1,
         .err = "voxacam: cam.txt:1: unknown key 'h\\xC3\\xBCe' (sizes, default, brightness, contrast, hue)\n"},
        {.what = "a binary file",
         .text = std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10),
         .status = 1,
         .err = "voxacam: cam.txt: not a camera description: it holds binary bytes\n"},
        {.what = "every error and warning, in line order",
         .text = "sizes 176x144 352x288 640x480\nbrightness 9 0 8\ncontrast 1 0 300\nzoom 2\n",
         .status = 1,
         .err =
             "voxacam: cam.txt:1: warning: 640x480 is not offered: the driver publishes at most 2 frame sizes, the "
             "camera's first\n"
             "voxacam: cam.txt:2: brightness 9 is outside its range 0..8\n"
             "voxacam: cam.txt:3: warning: contrast range 0..300 is not published: a set carries 255 at most, and the "
             "driver keeps its own range\n"
             "voxacam: cam.txt:4: unknown key 'zoom' (sizes, default, brightness, contrast, hue)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file, so the expected messages can all name cam.txt.
        Write("cam.txt", c.text);
        const Outcome o = Run("run --frames 1 --camera cam.txt");
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.err, c.err);
        // An error stops the command before anything streams.
        if (c.status != 0) {
            EXPECT_EQ(o.out, "");
        }
    }
}

TEST_F(CameraFile, WhatIsNoFileIsOneLine) {
    fs::create_directories(dir_ / "cams");
    const Outcome directory = Run("run --camera cams");
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "voxacam: cams: is a directory, not a file\n");
    const Outcome missing = Run("run --camera none.txt");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "voxacam: cannot read none.txt: No such file or directory\n");
    // 102,400 bytes against a limit of 65,536. A line starting with # is a comment, so length is
    // the only thing wrong with it.
    Write("big.txt", std::string(100 * 1024, '#'));
    const Outcome big = Run("run --camera big.txt");
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.err, "voxacam: big.txt: not a camera description: longer than 64 KiB\n");
}

// Every command that takes a camera file says which findings stop it, and reads it alike.
TEST_F(CameraFile, EveryCommandTakingOneSaysWhatIsAnErrorAndWhatAWarning) {
    for (const char *command : {"run", "info"}) {
        SCOPED_TRACE(command);
        const Outcome help = Run(std::string(command) + " --help");
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Errors stop the command (FILE:LINE: what)"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Warnings (FILE:LINE: warning: what)"), std::string::npos) << help.out;
        Write("cam.txt", "sizes 176x144 352x288 640x480\nhue 7 0 6\n");
        const Outcome o = Run(std::string(command) + " --camera cam.txt");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "voxacam: cam.txt:1: warning: 640x480 is not offered: the driver publishes at most 2 frame "
                         "sizes, the camera's first\n"
                         "voxacam: cam.txt:2: hue 7 is outside its range 0..6\n");
        EXPECT_EQ(o.out, "");
    }
}

// Mean luma and its spread of a PNG the tool wrote.
struct Luma {
    // Both are in luma levels, 0 to 255 for the mean. ReadLuma returns -1 for both when the PNG
    // cannot be read, a value no picture gives.
    double mean = 0, spread = 0;
};
Luma ReadLuma(const std::string &path) {
    png_image image{};
    // libpng's simplified API wants the structure zeroed and the version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {-1, -1};
    // Must follow the header read and precede PNG_IMAGE_SIZE, which computes the buffer from this
    // format: three bytes a pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {-1, -1};
    double sum = 0, squares = 0;
    const size_t n = px.size() / 3;
    for (size_t i = 0; i < n; ++i) {
        // The weights add up to 1, so a grey pixel of 100, 100, 100 has luma 100.
        const double y = 0.299 * px[3 * i] + 0.587 * px[3 * i + 1] + 0.114 * px[3 * i + 2];
        sum += y;
        squares += y * y;
    }
    Luma l;
    l.mean = sum / n;
    // Standard deviation as the mean of squares less the square of the mean. Two pixels of luma 0
    // and 200 give 20,000 - 10,000, so a spread of 100. On a flat picture rounding can push the
    // difference just below zero, where sqrt would return NaN; max prevents that.
    l.spread = std::sqrt(std::max(0.0, squares / n - l.mean * l.mean));
    return l;
}

// The camera's sensor applies the controls: a frame at each end of a range differs from the
// other, in the direction the control names.
TEST_F(CameraFile, ControlsShowInTheFrames) {
    auto frame = [&](const std::string &control) {
        // The control's own text names the output folder, so each setting keeps its frames apart
        // from the others.
        const Outcome o = Run("run --frames 1 --control " + control + " --out " + control);
        EXPECT_EQ(o.status, 0) << o.err;
        return ReadLuma(Path(control + "/frame0000.png"));
    };
    const Luma dark = frame("brightness=0"), bright = frame("brightness=8");
    // The two ends of the range must differ by more than 80 luma levels, far beyond encoding
    // noise.
    EXPECT_GT(bright.mean, dark.mean + 80) << dark.mean << " " << bright.mean;
    const Luma flat = frame("contrast=0"), steep = frame("contrast=6");
    // Contrast is judged by spread, not mean: a flat frame with a spread of 20 needs a steep one
    // above 50.
    EXPECT_GT(steep.spread, 2.5 * flat.spread) << flat.spread << " " << steep.spread;
    // Hue keeps the luma within the encoder's error and changes the picture.
    const Luma plain = frame("hue=0"), turned = frame("hue=3");
    EXPECT_NEAR(turned.mean, plain.mean, 6);
    // Near-equal luma would also hold if hue did nothing, so the files themselves must differ. Two
    // missing files would both read as empty and fail here.
    EXPECT_NE(Slurp(dir_ / "hue=0/frame0000.png"), Slurp(dir_ / "hue=3/frame0000.png"));
}

} // namespace
