// voxacam as a user meets it: exit statuses and messages of its commands, a camera from a
// description file, picture controls read back, Motion-JPEG sources, decode without --size.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "jpeg/reasons.h"
#include "sim/scene.h"
#include "tests/jpeg/jpeg_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in a nested #if because a compiler without __has_feature could not parse a
// call to it, even behind a defined() on the same line.
#define VOXA_CLANG_SANITIZED 1
#endif
#endif
#ifndef VOXA_CLANG_SANITIZED
// The fallback of 0 gives the macro a value on every compiler, so the long-run test can use it in
// a plain #if beside the __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__ checks.
#define VOXA_CLANG_SANITIZED 0
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// What one run of the tool left behind. A status of -1 cannot be confused with an exit status,
// which lies in 0..255: it stands for a process that did not exit by itself or could not be waited
// for.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Reads a file byte for byte. A file that cannot be opened gives an empty string and no error, so
// tests that depend on its presence assert that the result is not empty before using it.
std::string Slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a scratch directory that holds its inputs, the tool's outputs and the captured
// streams. The captures have fixed names, so a later run overwrites them; Outcome therefore
// carries copies of the text, and one run must be finished before the next starts.
class Voxacam : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name and process id together keep test processes that run side by side out of
        // each other's files.
        dir_ = fs::path(::testing::TempDir()) /
               ("voxacam_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(getpid()));
        // A test process that died before TearDown may have left a directory under the same name
        // once its process id comes round again; tests that check a file is absent would be misled
        // by the remains.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // An empty name gives the directory itself with a trailing separator, which the
    // camera-description test uses as a prefix for file names in expected messages.
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }

    // Runs the tool with stdout and stderr captured (stdout is no terminal: no progress bar).
    Outcome Run(const std::string &args) const {
        // The line goes through the shell, which splits args at blanks and applies the
        // redirections. Nothing is quoted here, so an argument containing a blank or a shell
        // character has to be started with Start instead.
        const std::string command = std::string(VOXACAM) + " " + args + " >" + Path("stdout") + " 2>" + Path("stderr");
        Outcome o;
        const int raw = std::system(command.c_str());
        // The result of system is a wait status, not an exit status: an exit with 2 has to be
        // unpacked before it compares equal to 2. A failed system call, -1, does not count as an
        // exit either and stays -1.
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = Slurp(dir_ / "stdout");
        o.err = Slurp(dir_ / "stderr");
        return o;
    }

    // Starts the tool as a user would, stdout and stderr into files; returns its process id.
    pid_t Start(const std::vector<std::string> &args) const {
        // Unlike Run, no shell stands between: the process id returned is the tool's own, so a
        // signal sent to it reaches the tool and the resource usage collected by Finish is the
        // tool's. Each Start needs one Finish, or the child stays unreaped.
        const std::string out = Path("stdout"), err = Path("stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Both streams must be replaced before execv, since the new program inherits whatever
            // descriptors 1 and 2 refer to at that moment.
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            // execv wants pointers to non-const char, hence the casts. They point into args, which
            // the child has as its own copy after fork, and the list has to end in a null pointer.
            std::vector<char *> argv{const_cast<char *>(VOXACAM)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(VOXACAM, argv.data());
            // Reached only when execv fails. _exit leaves without running the test program's exit
            // handlers or flushing its copied stdio buffers a second time; 127 is also what a
            // shell reports for a command it cannot find.
            _exit(127);
        }
        return pid;
    }
    // Waits for it; the outcome, and its peak resident memory in KiB.
    Outcome Finish(pid_t pid, long *maxRssKib = nullptr) const {
        int raw = 0;
        rusage usage{};
        Outcome o;
        // wait4 blocks until this child ends and reports the usage of this child alone, whereas
        // getrusage for children would mix in earlier runs. If the wait fails, the untouched
        // Outcome with status -1 goes back and maxRssKib keeps its value.
        if (wait4(pid, &raw, 0, &usage) != pid) return o;
        // A tool killed by a signal gives -1 here, so a test that expects 130 also proves that the
        // tool caught the signal and exited by its own path.
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = Slurp(dir_ / "stdout");
        o.err = Slurp(dir_ / "stderr");
        if (maxRssKib) *maxRssKib = usage.ru_maxrss;
        return o;
    }

    std::string Write(const std::string &name, const std::string &bytes) const {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. That lets callers write an input and start the tool on it within a single
        // expression. An existing file of that name is replaced.
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }
    std::string Write(const std::string &name, const Bytes &bytes) const {
        return Write(name, std::string(bytes.begin(), bytes.end()));
    }

    fs::path dir_;
};

// A one-colour picture: what a frame shows is then told by one pixel.
Bytes Plain(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    // A flat picture gives quantisation and the halved chroma resolution no edges to blur, so it
    // decodes close to the colour asked for; the tests compare within 6 levels and not for
    // equality.
    jt::Rgb img{w, h, {}};
    for (int i = 0; i < w * h; ++i) img.px.insert(img.px.end(), {r, g, b});
    return jt::Encode(img, jt::S422, 90);
}

// A PNG the tool wrote, as top-down RGB; empty when unreadable.
jt::Rgb ReadPng(const std::string &path) {
    // libpng's simplified reader needs a zeroed structure with the version filled in before the
    // first call; reading the header then fills in width and height.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // The format has to be chosen before PNG_IMAGE_SIZE is used, as the buffer size follows from
    // it: with PNG_FORMAT_RGB, 160x128 takes 160 * 128 * 3 = 61440 bytes.
    image.format = PNG_FORMAT_RGB;
    jt::Rgb out{static_cast<int>(image.width), static_cast<int>(image.height),
                std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 means tightly packed rows from the top, which is the layout that the pixel
    // indexing and the comparisons in the tests count on.
    if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) return {};
    return out;
}

// Red, green and blue of the middle pixel, or an empty vector when the PNG could not be read;
// callers check the length before indexing.
std::vector<int> CentrePixel(const std::string &path) {
    const jt::Rgb image = ReadPng(path);
    if (image.px.empty()) return {};
    // For 320x240 this is (120 * 320 + 160) * 3 = 115680, the offset of the red byte. The cast
    // makes the multiplication run in size_t.
    const size_t at = (static_cast<size_t>(image.h / 2) * image.w + image.w / 2) * 3;
    return {image.px[at], image.px[at + 1], image.px[at + 2]};
}

// Pins down the split between the two failure statuses: 2 for a command line the tool cannot
// accept, with a pointer to the matching help, and 1 for a well-formed request that is refused
// when carried out. The messages are compared in full, so rewording one in the tool means changing
// it here.
TEST_F(Voxacam, HelpAndBadCommandLines) {
    struct Case {
        const char *args;
        int status;
        const char *out; // how stdout begins
        const char *err; // all of stderr
    } cases[] = {
        {.args = "--help", .status = 0, .out = "usage: voxacam COMMAND", .err = ""},
        {.args = "run --help", .status = 0, .out = "usage: voxacam run ", .err = ""},
        {.args = "decode --help", .status = 0, .out = "usage: voxacam decode ", .err = ""},
        {.args = "bench --help", .status = 0, .out = "usage: voxacam bench ", .err = ""},
        {.args = "trace --help", .status = 0, .out = "usage: voxacam trace ", .err = ""},
        {.args = "run --frames 3 --help", .status = 0, .out = "usage: voxacam run ", .err = ""},
        {.args = "info --help", .status = 0, .out = "usage: voxacam info ", .err = ""},
        {.args = "",
         .status = 2,
         .out = "",
         .err = "voxacam: a command is needed: run, info, decode, bench or trace (voxacam --help)\n"},
        {.args = "stream", .status = 2, .out = "", .err = "voxacam: unknown command stream (voxacam --help)\n"},
        {.args = "run --bogus",
         .status = 2,
         .out = "",
         .err = "voxacam run: unknown option --bogus (voxacam run --help)\n"},
        {.args = "run --frames",
         .status = 2,
         .out = "",
         .err = "voxacam run: --frames needs a value (voxacam run --help)\n"},
        {.args = "run --frames 0",
         .status = 2,
         .out = "",
         .err = "voxacam run: bad --frames 0 (a number from 1 to 1000000) (voxacam run --help)\n"},
        {.args = "run --size 640",
         .status = 2,
         .out = "",
         .err = "voxacam run: bad --size 640 (WxH, each 1 to 4096) (voxacam run --help)\n"},
        {.args = "run --control gamma=2",
         .status = 2,
         .out = "",
         .err = "voxacam run: bad --control gamma=2 (brightness=N, contrast=N or hue=N) (voxacam run --help)\n"},
        {.args = "run --loss-rate 1.5",
         .status = 2,
         .out = "",
         .err = "voxacam run: bad --loss-rate 1.5 (0 to 1) (voxacam run --help)\n"},
        {.args = "run --loss-rate 0.6 --corrupt-rate 0.6",
         .status = 2,
         .out = "",
         .err = "voxacam run: --loss-rate and --corrupt-rate add up to more than 1 (voxacam run --help)\n"},
        {.args = "decode only.jpg",
         .status = 2,
         .out = "",
         .err = "voxacam decode: needs IN.jpg and OUT.ppm (or OUT.png) (voxacam decode --help)\n"},
        {.args = "info --size 320x240",
         .status = 2,
         .out = "",
         .err = "voxacam info: unknown option --size (voxacam info --help)\n"},
        {.args = "run --mjpeg",
         .status = 2,
         .out = "",
         .err = "voxacam run: --mjpeg needs a value (voxacam run --help)\n"},
        {.args = "trace t.log --level 5",
         .status = 2,
         .out = "",
         .err = "voxacam trace: bad --level 5 (a number from 0 to 4) (voxacam trace --help)\n"},
        {.args = "bench encode x.jpg",
         .status = 2,
         .out = "",
         .err = "voxacam bench: the one benchmark is: bench decode FILE (voxacam bench --help)\n"},
        // Refused by the camera or the driver: errors of the run, status 1.
        {.args = "run --size 641x480",
         .status = 1,
         .out = "",
         .err = "voxacam: the driver publishes 320x240, 160x128; not 641x480\n"},
        {.args = "run --control hue=9",
         .status = 1,
         .out = "",
         .err = "voxacam: hue=9 refused (status 0xC000000D; the driver publishes 0..6)\n"},
        {.args = "run --source no/such/dir",
         .status = 1,
         .out = "",
         .err = "voxacam: --source no/such/dir: no such file or directory (or use 'pattern')\n"},
    };
    for (const Case &c : cases) {
        Outcome o = Run(c.args);
        EXPECT_EQ(o.status, c.status) << c.args;
        // Only the beginning of stdout is compared, which leaves the help text free to grow. An
        // empty c.out matches whatever was printed, since zero characters are compared, so the
        // failing cases need the separate check for empty stdout below.
        EXPECT_EQ(o.out.compare(0, std::strlen(c.out), c.out), 0) << c.args << "\n" << o.out;
        if (c.status != 0) {
            EXPECT_EQ(o.out, "") << c.args;
        }
        EXPECT_EQ(o.err, c.err) << c.args;
    }
}

// Follows a camera file through the whole tool: which sizes get published and in what order, how a
// surplus size is reported, and whether controls and output files follow the command line.
TEST_F(Voxacam, CameraFromADescriptionStreamsOneOfItsSizes) {
    const std::string camera = Write("camera.txt", "# three sizes: the driver's two format slots take the first two\n"
                                                   "sizes 176x144 352x288 640x480\n"
                                                   "default 1\n"
                                                   "brightness 5 0 8\n"
                                                   "contrast 2 0 6   # current, minimum, maximum\n");
    const std::string warning = "voxacam: " + camera +
                                ":2: warning: 640x480 is not offered: the driver publishes at most 2 frame sizes, the "
                                "camera's first\n";
    // 640x480 is in the file but gets no slot, so asking for it fails like an unknown size. The
    // message lists 352x288 before 176x144, the default having moved to the front of the file's
    // order.
    Outcome offered = Run("run --camera " + camera + " --size 640x480");
    EXPECT_EQ(offered.status, 1);
    EXPECT_EQ(offered.err, warning + "voxacam: the driver publishes 352x288, 176x144; not 640x480\n");

    Outcome o = Run("run --camera " + camera +
                    " --size 176x144 --frames 4 --control brightness=7 --control contrast=0 "
                    "--out " +
                    Path("out"));
    EXPECT_EQ(o.status, 0) << o.err;
    // The warning about the surplus size is repeated on a run that succeeds, and it must be the
    // whole of stderr.
    EXPECT_EQ(o.err, warning);
    EXPECT_NE(o.out.find("brightness: set 7, reads back 7\ncontrast: set 0, reads back 0\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("176x144: 4 frames delivered, 0 dropped\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("CPU per frame: driver path "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" us, decoder "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" us, simulation "), std::string::npos) << o.out;
    // Four frames are numbered 0000 to 0003, so checking the first, the last and the absence of
    // 0004 fixes both the numbering and the count.
    for (const char *f : {"frame0000.png", "frame0003.png", "contact.png", "run.gif"}) {
        EXPECT_TRUE(fs::exists(dir_ / "out" / f)) << f;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out" / "frame0004.png"));
    EXPECT_EQ(Slurp(dir_ / "out" / "run.gif").compare(0, 6, "GIF89a"), 0);

    // The default is the camera's default size, published first.
    Outcome byDefault = Run("run --camera " + camera + " --frames 1");
    EXPECT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_NE(byDefault.out.find("352x288: 1 frames delivered"), std::string::npos) << byDefault.out;
}

// Each offered size streams the scene at that size, not the default size squeezed into it.
TEST_F(Voxacam, SceneStreamsAtTheSizeChosen) {
    for (const char *size : {"320x240", "160x128"}) {
        // The size string doubles as the name of the output directory, which keeps the two runs'
        // frame0000.png apart.
        Outcome o = Run(std::string("run --frames 1 --size ") + size + " --out " + Path(size));
        ASSERT_EQ(o.status, 0) << o.err;
        const jt::Rgb frame = ReadPng(Path(std::string(size) + "/frame0000.png"));
        ASSERT_FALSE(frame.px.empty()) << size;
        // The reference is rendered at the dimensions read from the PNG, so both buffers have the
        // same length and the loop below can index them together.
        const std::vector<uint8_t> scene = sim::Scene::Render(frame.w, frame.h, 0);
        double error = 0;
        // The bytes are promoted to int before the subtraction, so a difference may be negative
        // without wrapping: 10 - 250 gives -240 and adds 57600.
        for (size_t i = 0; i < scene.size(); ++i) error += (scene[i] - frame.px[i]) * (scene[i] - frame.px[i]);
        // This is 10 * log10(255² / mean squared error), with the mean written as error /
        // scene.size(). The floor of 1.0 avoids a division by zero for identical pictures. The
        // limit of 33 dB corresponds to a mean squared error of about 32.6, or nearly 6 levels per
        // sample.
        const double psnr = 10 * std::log10(255.0 * 255.0 * scene.size() / std::max(error, 1.0));
        // 35 dB and more at quality 75; the scene of another size scaled into the frame stays near 30.
        EXPECT_GT(psnr, 33.0) << size;
    }
}

// A refused set reports the range the driver publishes, not the one the camera file gives.
TEST_F(Voxacam, RefusedControlReportsThePublishedRange) {
    // The two controls behave differently: brightness 0..15 is published as the file gives it,
    // while a hue maximum of 300 does not fit in a set's 255 and leaves the driver at 0..6. The
    // cases below step one past each published maximum, 7 and 16.
    const std::string camera = Write("camera.txt", "hue 1 0 300\nbrightness 5 0 15\n");
    const struct {
        const char *control, *err;
    } cases[] = {
        {"hue=7", "voxacam: hue=7 refused (status 0xC000000D; the driver publishes 0..6)\n"},
        {"brightness=16", "voxacam: brightness=16 refused (status 0xC000000D; the driver publishes 0..15)\n"},
    };
    for (const auto &c : cases) {
        Outcome o = Run("run --frames 1 --camera " + camera + " --control " + c.control);
        EXPECT_EQ(o.status, 1) << c.control;
        // The warning about hue belongs to loading the file, so it precedes the refusal in both
        // cases, including the one that sets brightness.
        EXPECT_EQ(o.err, "voxacam: " + camera +
                             ":1: warning: hue range 0..300 is not published: a set carries 255 at most, and the "
                             "driver keeps its own range\n" +
                             c.err);
    }
}

// Every case is a file the tool must reject with status 1 and one message that gives file, line
// and offending text. The sizes include 70000, past the 16-bit maximum of 65535, and sides of 0
// both alone and after a valid size.
TEST_F(Voxacam, CameraDescriptionErrorsNameTheLine) {
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"sizes 320x240\nzoom 3\n", "camera.txt:2: unknown key 'zoom' (sizes, default, brightness, contrast, hue)"},
        {"sizes 320x\n", "camera.txt:1: '320x' is not a size WxH (16-bit numbers)"},
        {"sizes 70000x240\n", "camera.txt:1: '70000x240' is not a size WxH (16-bit numbers)"},
        {"hue 1 2\n", "camera.txt:1: hue needs three numbers: current value, minimum, maximum"},
        {"default -1\n", "camera.txt:1: default needs one frame-size index"},
        {"sizes 320x240 0x0\n", "camera.txt:1: '0x0' has a side of 0"},
        {"sizes 320x0\n", "camera.txt:1: '320x0' has a side of 0"},
        {"brightness 5 10 2\n", "camera.txt:1: brightness minimum 10 is above its maximum 2"},
    };
    for (const Case &c : cases) {
        // The same file is overwritten for each case, so the name in the expected messages stays
        // constant.
        const std::string camera = Write("camera.txt", c.text);
        Outcome o = Run("run --frames 1 --camera " + camera);
        EXPECT_EQ(o.status, 1) << c.text;
        // Path("") supplies the directory with its trailing separator, and c.err continues with
        // the file name and line number.
        EXPECT_EQ(o.err, "voxacam: " + Path("") + c.err + "\n") << c.text;
    }
}

// A pipe that loses and garbles transfers: the pictures it hit are dropped by cause, every
// good one arrives, and each frame shows the picture the camera sent for it.
TEST_F(Voxacam, FaultyPipeDropsOnlyThePicturesItHit) {
    // --frames counts delivered frames, so the dropped pictures come on top of the 200. The fixed
    // seed makes the faults repeatable; it has to yield at least one corrupt and one lost picture,
    // because the checks below look for both causes. A change in how the simulation draws its
    // faults may call for another seed.
    Outcome o = Run("run --size 160x128 --frames 200 --loss-rate 0.03 --corrupt-rate 0.03 --seed 5");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("160x128: 200 frames delivered, "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" dropped (corrupt: "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(", lost: "), std::string::npos) << o.out;
    // The first figure guards against dropping an undamaged neighbour of a faulty picture, the
    // second against delivering a frame with the contents of a different one.
    EXPECT_NE(o.out.find("good frames lost: 0; frames not showing their picture: 0\n"), std::string::npos) << o.out;
}

TEST_F(Voxacam, MotionJpegFileIsSplitIntoItsPictures) {
    // One-colour pictures: the first with an end-of-image pair inside a comment segment,
    // bytes between pictures, the last without its end-of-image marker (not whole: dropped).
    Bytes red = Plain(320, 240, 230, 20, 20), green = Plain(320, 240, 20, 230, 20), blue = Plain(320, 240, 20, 20, 230),
          cut = Plain(320, 240, 230, 230, 20);
    // A comment segment: marker FF FE, then the length 0x0006, which counts its own two bytes and
    // the four that follow. A splitter that searches for FF D9 without stepping over segments
    // would end the picture inside it.
    const Bytes comment = {0xFF, 0xFE, 0x00, 0x06, 'a', 0xFF, 0xD9, 'b'};
    // The offset of 2 puts the segment right after the start-of-image marker, ahead of the
    // picture's other segments.
    red.insert(red.begin() + 2, comment.begin(), comment.end());
    // Cuts off the closing FF D9, the last two bytes.
    cut.resize(cut.size() - 2);
    Bytes file = red;
    file.insert(file.end(), {0x00, 0x13, 0x37});
    for (const Bytes *p : {&green, &blue, &cut}) file.insert(file.end(), p->begin(), p->end());
    const std::string mjpeg = Write("clip.mjpeg", file);

    // The file holds three whole pictures and four frames are asked for, so the source has to
    // start over: red, green, blue, the cut one dropped, then red again. This is where the single
    // drop and the repeated red in the expected list come from.
    Outcome o = Run("run --source " + mjpeg + " --frames 4 --out " + Path("out"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("320x240: 4 frames delivered, 1 dropped (not whole: 1)\n"), std::string::npos) << o.out;
    const std::vector<std::vector<int>> expected = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {230, 20, 20}};
    for (size_t i = 0; i < expected.size(); ++i) {
        // The name is built with a single digit, which holds for the four frames here and would
        // stop working from the tenth on.
        std::vector<int> px = CentrePixel(Path("out/frame000" + std::to_string(i) + ".png"));
        ASSERT_EQ(px.size(), 3u) << i;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], expected[i][c], 6) << "frame " << i << " channel " << c;
    }
    EXPECT_EQ(Run("run --source " + Write("empty.mjpeg", std::string("no pictures here"))).err,
              "voxacam: " + Path("empty.mjpeg") + " holds no JPEG picture\n");
}

TEST_F(Voxacam, DecodesA3x2PictureWithoutSize) {
    // With 3x2 luma sampling one coding unit covers 24x16 pixels. 101 = 4 * 24 + 5 and 67 = 4 * 16
    // + 3, so the picture ends inside a unit on the right and at the bottom, and the cropping is
    // tested as well.
    const Bytes jpeg = jt::EncodeSampled(jt::Scene(101, 67), "3x2,1x1,1x1", 85);
    if (jpeg.empty()) GTEST_SKIP() << "cjpeg is not installed (libjpeg-turbo-progs)";
    jt::Rgb reference;
    ASSERT_TRUE(jt::Reference(jpeg, &reference));
    Outcome o = Run("decode " + Write("in.jpg", jpeg) + " " + Path("out.ppm"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Path("out.ppm") + ": 101x67, baseline 3x2,1x1,1x1 sampling, decoded\n");
    const std::string ppm = Slurp(dir_ / "out.ppm");
    const std::string header = "P6\n101 67\n255\n";
    // An assertion and not an expectation, because substr below throws if the file is shorter than
    // the header.
    ASSERT_EQ(ppm.compare(0, header.size(), header), 0);
    // The pixels must equal the reference decoder's byte for byte; no tolerance is allowed here.
    EXPECT_EQ(ppm.substr(header.size()), std::string(reference.px.begin(), reference.px.end()));
}

// Past the frame header the decoder itself says why a picture is not whole.
TEST_F(Voxacam, DecodeNamesTheDecodersReason) {
    const Bytes whole = jt::Encode(jt::Scene(64, 48), jt::S422, 75);
    // Half the file must still contain the frame header and part of the scan, as the expected line
    // names the size and the sampling as well as the damage.
    const Bytes cut(whole.begin(), whole.begin() + (long)whole.size() / 2);
    // where the scan's data ends: the scan stops at a marker no scan ends at (before the frame
    // the picture is refused)
    Bytes twoSoi = whole;
    // The pair goes in front of the final FF D9, so the coded data is complete and the decoder
    // meets a start-of-image marker where it expects the end.
    twoSoi.insert(twoSoi.end() - 2, {0xFF, 0xD8});
    const std::string damaged = "damaged, filled as far as the data goes: ";
    struct {
        const char *name;
        Bytes jpeg;
        std::string says;
    } cases[] = {
        {"cut.jpg", cut, damaged + vj::ReasonText(vj::WHY_DATA_ENDED)},
        {"soi.jpg", twoSoi, damaged + vj::ReasonText(vj::WHY_FALSE_MARKER)},
    };
    for (const auto &c : cases) {
        Outcome o = Run("decode " + Write(c.name, c.jpeg) + " " + Path("out.ppm"));
        // A damaged picture still has a result: the report with the output path goes to stdout,
        // while the status is 1. Refusals at the frame header, tested further down, go to stderr
        // and write no file.
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_EQ(o.out, Path("out.ppm") + ": 64x48, baseline 4:2:2, " + c.says + "\n") << c.name;
    }
    // 6 MiB of coefficients for a 320x240 capture buffer
    const Bytes big = jt::Encode(jt::Scene(1024, 1024), jt::S444, 75, true);
    Outcome o = Run("decode " + Write("big.jpg", big) + " " + Path("out.ppm") + " --size 320x240");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, Path("out.ppm") + ": 320x240, progressive 4:4:4, refused (not supported), picture filled: " +
                         vj::ReasonText(vj::WHY_COEF_MEMORY) + "\n");
}

// Takes one valid 16x16 picture and changes a few header bytes per case, so that each refusal can
// be traced to a single cause. For all of them the tool must print one line naming the input,
// return 1 and leave no output file.
TEST_F(Voxacam, DecodeRefusesAtTheFrameHeader) {
    const Bytes base = jt::Encode(jt::Scene(16, 16), jt::S444, 90);
    size_t sof = 0;
    // Finds the FF C0 marker of a baseline frame. The search starts after the start-of-image
    // marker, so 0 is free to mean not found, and the loop condition ends it at the first hit.
    for (size_t i = 2; i + 1 < base.size() && !sof; ++i) sof = base[i] == 0xFF && base[i + 1] == 0xC0 ? i : 0;
    ASSERT_NE(sof, 0u);
    // Returns a patched copy of base; offsets count from the FF of the frame marker. 1 is the
    // marker code, 4 the sample precision, 5 and 6 the height, 7 and 8 the width, high byte first,
    // and 12 the first component's quantisation table. So 0x80 0x20 at 5 and 6 announces a height
    // of 32800.
    auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> patch) {
        Bytes b = base;
        for (const auto &[at, v] : patch) b[sof + at] = v;
        return b;
    };
    Bytes secondSof = base;
    // Duplicates the whole frame segment in front of itself: 2 marker bytes plus a length of 17,
    // which is 8 fixed bytes and 3 for each of the 3 components.
    secondSof.insert(secondSof.begin() + static_cast<std::ptrdiff_t>(sof),
                     base.begin() + static_cast<std::ptrdiff_t>(sof),
                     base.begin() + static_cast<std::ptrdiff_t>(sof + 2 + 17)); // SOF0 of 3 components
    Bytes secondSoi = base;
    secondSoi.insert(secondSoi.begin() + 2, {0xFF, 0xD8});
    struct Case {
        const char *what;
        Bytes jpeg;
        std::string why;
    } cases[] = {
        // A small file announcing a picture of gigabytes: refused before any buffer is made.
        {"huge", with({{5, 0x80}, {6, 0x20}, {7, 0xF0}, {8, 0x20}}),
         "baseline 4:4:4 announcing 61472x32800: above the decoder's limit of 4096x4096"},
        {"just above", with({{5, 0x00}, {6, 0x10}, {7, 0x10}, {8, 0x01}}),
         "baseline 4:4:4 announcing 4097x16: above the decoder's limit of 4096x4096"},
        {"lossless", with({{1, 0xC3}}),
         "lossless (SOF3): the decoder reads baseline, extended and progressive pictures only"},
        {"arithmetic", with({{1, 0xC9}}),
         "arithmetic-coded sequential (SOF9): the decoder reads baseline, extended and progressive pictures only"},
        {"12-bit", with({{1, 0xC1}, {4, 12}}),
         "extended sequential 4:4:4, 12-bit samples: the decoder reads 8-bit samples only"},
        {"DNL height", with({{5, 0}, {6, 0}}),
         std::string("baseline 4:4:4: ") + vj::ReasonText(vj::WHY_DNL_HEIGHT) + ", which the decoder does not read"},
        {"not a JPEG", Bytes{'P', '6', '\n'}, "not a JPEG picture (it does not begin with a start-of-image marker)"},
        {"no frame", Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(sof)),
         "damaged: no frame header before the scan"},
        // The decoder's own rules beyond the frame's fields, which the header mode applies too.
        {"quantisation selector 4", with({{12, 4}}),
         std::string("baseline 4:4:4: damaged, ") + vj::ReasonText(vj::WHY_TABLE_SELECTOR)},
        {"second frame header", secondSof,
         std::string("baseline 4:4:4: damaged, ") + vj::ReasonText(vj::WHY_BAD_FRAME)},
        {"second start-of-image", secondSoi, std::string("damaged, ") + vj::ReasonText(vj::WHY_SECOND_SOI)},
    };
    for (const Case &c : cases) {
        const std::string in = Write("in.jpg", c.jpeg);
        // The output is removed before each case so that its presence afterwards can only come
        // from this run.
        fs::remove(dir_ / "out.ppm");
        Outcome o = Run("decode " + in + " " + Path("out.ppm"));
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_EQ(o.err, "voxacam: " + in + ": " + c.why + "\n") << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "out.ppm")) << c.what;
    }
    // The benchmark sizes its buffers by the same reader.
    const std::string huge = Write("huge.jpg", cases[0].jpeg);
    // Refers to the table's first row, the huge picture, by position; a row inserted ahead of it
    // changes what is tested here.
    EXPECT_EQ(Run("bench decode " + huge + " --repeat 1").err, "voxacam: " + huge + ": " + cases[0].why + "\n");
    // The header reader and the decoder agree on the last size taken.
    Outcome o =
        Run("decode " + Write("edge.jpg", with({{5, 0x00}, {6, 0x10}, {7, 0x10}, {8, 0x00}})) + " " + Path("out.ppm"));
    // The patched header announces 4096x16, exactly at the limit, but the scan still holds the
    // data of a 16x16 picture. The status is therefore left unchecked; what counts is that the
    // limit is not cited and that an output file appears, the loop's last case having left none.
    EXPECT_EQ(o.err.find("above the decoder's limit"), std::string::npos) << o.err;
    EXPECT_TRUE(fs::exists(dir_ / "out.ppm"));
}

TEST_F(Voxacam, TraceShowsTheRunsLinesFiltered) {
    // The hue setting puts the Set Hue( 2 ) line into the log that the --grep case looks for, so
    // the value here and the one in the table belong together.
    ASSERT_EQ(Run("run --frames 2 --control hue=2 --trace " + Path("t.log")).status, 0);
    struct Case {
        const char *args;
        const char *line;     // a line that must be shown, unchanged
        const char *notShown; // text no shown line may hold
    } cases[] = {
        {"", "VOXA(IRQL 00): VOXA_Initialize ++\n", nullptr},
        {"--level 3", "VOXA(IRQL 00): VOXA_Initialize ++\n", "VOXA(IRQL 00):     "},
        {"--grep Set", "VOXA(IRQL 00):     Set Hue( 2 )\n", "VOXA_Initialize"},
        {"--level 2", nullptr, "VOXA("},
    };
    // A null field switches off its check. In these cases level 3 keeps the unindented function
    // lines and hides the indented ones, while level 2 hides both.
    for (const Case &c : cases) {
        Outcome o = Run("trace " + Path("t.log") + " " + c.args);
        EXPECT_EQ(o.status, 0) << c.args;
        if (c.line) {
            EXPECT_NE(o.out.find(c.line), std::string::npos) << c.args << "\n" << o.out.substr(0, 400);
        }
        if (c.notShown) {
            EXPECT_EQ(o.out.find(c.notShown), std::string::npos) << c.args;
        }
    }
    EXPECT_EQ(Run("trace " + Path("none.log")).err,
              "voxacam: cannot read " + Path("none.log") + ": No such file or directory\n");
}

// The shipped decoder image timed through the loader (32-bit tool only), then this tool's
// build and libjpeg-turbo on the same picture; a file that is no decoder image is refused.
TEST_F(Voxacam, BenchDecodeTimesTheShippedDecoderImage) {
    const std::vector<uint8_t> rgb = sim::Scene::Render(64, 48, 0);
    const std::string picture = Write("p.jpg", sim::EncodeJpeg(rgb.data(), 64, 48));
    const std::string images = VOXA_IMAGE_DIR;
    // The test's own pointer size stands in for the tool's, so both have to be built for the same
    // word size.
    if (sizeof(void *) != 4) {
        EXPECT_EQ(Run("bench decode " + picture + " --image " + images + "/voxajpeg.sys").err,
                  "voxacam: --image needs the 32-bit tool (build/host32/bin/voxacam)\n");
        return;
    }
    // The images are separate build products, so their absence skips the test instead of failing
    // it.
    if (!fs::exists(images + "/voxajpeg.sys")) GTEST_SKIP() << "no target images in " << images;
    const Outcome o = Run("bench decode " + picture + " --repeat 3 --image " + images + "/voxajpeg.sys");
    EXPECT_EQ(o.status, 0) << o.err;
    // each figure names the kernels behind it: ours, then libjpeg-turbo's version, ABI and SIMD
    EXPECT_TRUE(std::regex_match(
        o.out, std::regex("3 pictures, median [0-9.]+ us per picture: voxajpeg.sys, ours [a-z0-9]+ \\(IDCT [^)]+\\)\n"
                          "same run, 64x48: voxajpeg.sys [0-9.]+ us, this tool's build [0-9.]+ us "
                          "\\(ours [a-z0-9]+ \\(IDCT [^)]+\\)\\), libjpeg-turbo [0-9.]+ i386, [^\n]+ [0-9.]+ us "
                          "per picture\n")))
        << o.out;
    // voxacam.sys is a real image of the wrong kind: it needs voxajpeg.sys, which is not loaded in
    // this mode, and the message names that import.
    const Outcome wrong = Run("bench decode " + picture + " --image " + images + "/voxacam.sys");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "voxacam: voxacam.sys: imports from voxajpeg.sys, which is neither simulated nor loaded\n");
}

// Every option a command takes is in its help.
TEST_F(Voxacam, EveryOptionIsInItsHelp) {
    const struct {
        const char *command;
        std::vector<const char *> options;
    } commands[] = {
        {"run",
         {"--frames", "--size", "--source", "--camera", "--control", "--loss-rate", "--corrupt-rate", "--seed", "--out",
          "--mjpeg", "--trace", "--images"}},
        {"info", {"--camera", "--images", "--json"}},
        {"decode", {"--size"}},
        {"bench", {"--repeat", "--image"}},
        {"trace", {"--level", "--grep"}},
    };
    // The general help has to contain the help of each command word for word, which the last check
    // in the loop verifies against this text.
    const std::string all = Run("--help").out;
    for (const auto &c : commands) {
        const Outcome o = Run(std::string(c.command) + " --help");
        EXPECT_EQ(o.status, 0) << c.command;
        for (const char *option : c.options) {
            // The blanks on both sides make this an exact match in the option list, so --images
            // cannot pass for --image. The next check looks for the option in brackets in the
            // usage line, where an option is shown as optional.
            EXPECT_NE(o.out.find(std::string("  ") + option + " "), std::string::npos) << c.command << " " << option;
            EXPECT_NE(o.out.find(std::string("[") + option), std::string::npos) << c.command << " " << option;
        }
        EXPECT_NE(all.find(o.out), std::string::npos) << c.command;
    }
    const Outcome version = Run("--version");
    EXPECT_EQ(version.status, 0);
    // regex_match covers the entire output, so an extra line after the version would fail.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("voxacam [^ ]+ \\((32|64)-bit build\\)\n"))) << version.out;
}

// What an application sees, for the built-in camera and for one described in a file: the
// formats and ranges the camera announced, the values it holds, the rate after a capture.
TEST_F(Voxacam, InfoShowsWhatAnApplicationSees) {
    const Outcome builtIn = Run("info");
    EXPECT_EQ(builtIn.status, 0) << builtIn.err;
    EXPECT_EQ(builtIn.err, "");
    // The figures are tied together: 320 * 240 * 3 = 230400 and 160 * 128 * 3 = 61440 bytes per
    // frame, and 666666 units of 100 ns are 66.67 ms, or 15.00 frames per second.
    for (const char *line : {
             "stream 0: video capture pin, data out, 1 instance; device categories video, capture\n",
             "formats: 2\n",
             "  [0] 320x240 RGB24, 24 bits, 230400 bytes per frame, frame interval 666666..666666 x 100 ns "
             "(15.00..15.00 fps)\n",
             "  [1] 160x128 RGB24, 24 bits, 61440 bytes per frame, frame interval 666666..666666 x 100 ns "
             "(15.00..15.00 fps)\n",
             "controls (video proc-amp): 3\n",
             "  brightness  min 0, max 8, step 1, default 4, value 4\n",
             "  contrast    min 0, max 6, step 1, default 3, value 3\n",
             "  hue         min 0, max 6, step 1, default 0, value 0\n",
             "  caps: none (0x00000000)\n",
             "  mode: 0\n",
             // Published as not gettable: the stream class refuses it before the driver.
             "  frame rates: not readable (status 0xC0000225)\n",
             "stream after 15 frames at 320x240 (15 delivered):\n",
             "  actual frame rate: 15.00 fps (interval 666666 x 100 ns), at most 15.00 fps\n",
             "  dropped frames: 0 of 15 pictures, frames of 230400 bytes\n",
         }) {
        EXPECT_NE(builtIn.out.find(line), std::string::npos) << line << "\n" << builtIn.out;
    }

    // Chosen so that file and driver defaults differ. The hue range starts at 1, which moves the
    // driver's default of 0 up to 1, while its brightness default of 4 lies within 0..15 and
    // stays; the current values 5 and 2 come from the file.
    const std::string camera = Write("camera.txt", "sizes 176x144 352x288\ndefault 1\nbrightness 5 0 15\nhue 2 1 5\n");
    const Outcome described = Run("info --camera " + camera);
    EXPECT_EQ(described.status, 0) << described.err;
    for (const char *line : {
             "  [0] 352x288 RGB24, 24 bits, 304128 bytes per frame",
             "  [1] 176x144 RGB24, 24 bits, 76032 bytes per frame",
             // The published range follows the camera; the default is the driver's own, within it.
             "  brightness  min 0, max 15, step 1, default 4, value 5\n",
             "  hue         min 1, max 5, step 1, default 1, value 2\n",
             "stream after 15 frames at 352x288 (15 delivered):\n",
         }) {
        EXPECT_NE(described.out.find(line), std::string::npos) << line << "\n" << described.out;
    }

    const Outcome json = Run("info --json --camera " + camera);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.front(), '{');
    // Counting braces is a cheap test that the output was closed properly, not a parse; it relies
    // on no string value containing a brace.
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '{'), std::count(json.out.begin(), json.out.end(), '}'));
    // These fragments include the order of fields and the blanks between them, so a change in
    // formatting shows up here even if the JSON means the same. Unreadable frame rates appear as
    // null with the status beside them.
    for (const char *field : {
             "\"width\": 352, \"height\": 288, \"pixelFormat\": \"RGB24\", \"bitCount\": 24, "
             "\"bytesPerFrame\": 304128, \"minFrameInterval\": 666666",
             "{\"name\": \"brightness\", \"minimum\": 0, \"maximum\": 15, \"step\": 1, \"default\": 4, \"value\": 5, "
             "\"settable\": true}",
             "\"frameRates\": null, \"frameRatesStatus\": \"0xC0000225\"",
             "\"actualFrameInterval\": 666666",
             "\"pictureNumber\": 15, \"dropCount\": 0, \"averageFrameSize\": 304128",
         }) {
        EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n" << json.out;
    }
}

// The figures an engineer acts on: rates measured and reported, picture sizes, transfers,
// the dropped-frames property agreeing with the pictures dropped.
TEST_F(Voxacam, RunSummaryReportsRatesSizesAndTheDroppedFramesProperty) {
    // Without faults the pictures arrive at equal intervals, so the measured rate and a jitter of
    // 0.00 can be compared as exact text.
    const Outcome clean = Run("run --size 160x128 --frames 30");
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.out.find("frame rate: 15.00 fps measured (interval 66.67 ms, jitter 0.00 ms), 15.00 fps as the "
                             "driver reports it\n"),
              std::string::npos)
        << clean.out;
    EXPECT_TRUE(std::regex_search(clean.out, std::regex("\npictures: [0-9]+ bytes smallest, [0-9]+ median, [0-9]+ "
                                                        "largest; [0-9]\\.[0-9] transfers per picture\n")))
        << clean.out;
    EXPECT_NE(clean.out.find("dropped-frames property: 0 dropped of 30 pictures, frames of 61440 bytes\n"),
              std::string::npos)
        << clean.out;

    const Outcome faulty = Run("run --size 160x128 --frames 100 --loss-rate 0.05 --seed 3");
    EXPECT_EQ(faulty.status, 0) << faulty.err;
    std::smatch m;
    // Only losses are injected, and the closing parenthesis right after the lost count rules out a
    // second cause. The two captured numbers, total and lost, must therefore be equal.
    ASSERT_TRUE(
        std::regex_search(faulty.out, m, std::regex("100 frames delivered, ([0-9]+) dropped \\(lost: ([0-9]+)\\)")))
        << faulty.out;
    EXPECT_EQ(m[1], m[2]);
    // The property counts pictures sent, not frames delivered: with 5 dropped it has to read 5
    // dropped of 105 pictures.
    EXPECT_NE(faulty.out.find("dropped-frames property: " + m[1].str() + " dropped of " +
                              std::to_string(100 + std::stoi(m[1])) + " pictures"),
              std::string::npos)
        << faulty.out;
    // Drops stretch intervals: the measured rate falls below the camera's, and jitter shows.
    EXPECT_TRUE(std::regex_search(faulty.out, std::regex("frame rate: 1[0-4]\\.[0-9]+ fps measured \\(interval [0-9.]+ "
                                                         "ms, jitter [1-9][0-9.]* ms\\)")))
        << faulty.out;
}

// Pictures the driver or decoder can never deliver are refused before anything streams,
// as decode refuses them; pictures that arrive broken are dropped under what broke them.
TEST_F(Voxacam, SourcePicturesRefusedOrDroppedForWhatTheyAre) {
    const Bytes big = jt::Encode(jt::Scene(400, 400), jt::S444, 95);
    // Above what the driver takes from a camera of 160x128 pictures, below its 320x240 bound.
    ASSERT_GT(big.size(), 65536u);
    ASSERT_LT(big.size(), 131584u);
    const std::string small = Write("small.txt", "sizes 160x128\n");
    const Bytes good = Plain(320, 240, 20, 200, 20);
    Bytes arithmetic = good;
    // Changes the frame marker from baseline to SOF9 and leaves the data alone; that is enough,
    // because the picture is refused on its header. The break keeps a later FF C0 from being
    // touched.
    for (size_t i = 2; i + 1 < arithmetic.size(); ++i) {
        if (arithmetic[i] == 0xFF && arithmetic[i + 1] == 0xC0) {
            arithmetic[i + 1] = 0xC9;
            break;
        }
    }
    // Sampling factors 3x1 and 2x1: within what the frame header may say, a ratio the decoder
    // does not take, which only the decoder itself tells.
    Bytes fractional = jt::Encode(jt::Scene(64, 48), jt::S444, 80);
    for (size_t i = 2; i + 14 < fractional.size(); ++i) {
        if (fractional[i] == 0xFF && fractional[i + 1] == 0xC0) {
            // Offsets 11 and 14 from the marker are the sampling bytes of the first and second
            // component, horizontal factor in the high half: 0x31 is 3x1 and 0x21 is 2x1. The
            // ratio between them is 1.5, and the third component stays at 1x1.
            fractional[i + 11] = 0x31;
            fractional[i + 14] = 0x21;
            break;
        }
    }
    // Its scan cut short and an end-of-image marker put after: whole on the pipe, damaged inside.
    Bytes damaged(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 3 / 5));
    damaged.insert(damaged.end(), {0xFF, 0xD9});

    // Adds up to 94 bytes: 7 here, 64 table entries and 23 for the frame and scan headers. The
    // table's length 0x43 is 67, that is 2 length bytes, 1 selector and 64 entries.
    Bytes tiny{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    tiny.insert(tiny.end(), 64, 0x01);
    tiny.insert(tiny.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11,
                             0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});

    const std::string bigFile = Write("big.jpg", big);
    const struct {
        std::string args, err;
    } refused[] = {
        {"--camera " + small + " --source " + bigFile,
         bigFile + ": " + std::to_string(big.size()) + " bytes: longer than the driver takes for a picture of 160x128"},
        // A table, a frame and a scan header and no data: what the decoder's header checks take,
        // and shorter than any picture the driver takes.
        {"--source " + Write("tiny.jpg", tiny), Path("tiny.jpg") + ": 94 bytes: too short for the driver at 320x240"},
        {"--source " + Write("fractional.jpg", fractional),
         Path("fractional.jpg") +
             ": baseline 3x1,2x1,1x1 sampling: refused (not supported): " + vj::ReasonText(vj::WHY_SAMPLING)},
        {"--source " + Write("arith.jpg", arithmetic),
         Path("arith.jpg") + ": arithmetic-coded sequential (SOF9): the decoder reads baseline, extended and "
                             "progressive pictures only"},
    };
    for (const auto &c : refused) {
        // The cases share one output directory, and none may create it, so the check for its
        // absence stays meaningful from the first case to the last.
        const Outcome o = Run("run --frames 3 --out " + Path("out") + " " + c.args);
        EXPECT_EQ(o.status, 1) << c.args;
        EXPECT_EQ(o.err, "voxacam: " + c.err + "\n") << c.args;
        EXPECT_EQ(o.out, "") << c.args;
        EXPECT_FALSE(fs::exists(dir_ / "out")) << c.args; // refused before anything was made
    }
    // The bound is the largest size the camera publishes: from the built-in camera the same
    // picture streams, at 160x128 too.
    EXPECT_EQ(Run("run --frames 2 --size 160x128 --source " + bigFile).status, 0);
    // In a Motion-JPEG file, the picture is named by its place.
    Bytes clip = good;
    clip.insert(clip.end(), arithmetic.begin(), arithmetic.end());
    const Outcome named = Run("run --frames 3 --source " + Write("clip.mjpeg", clip));
    // Only the start of the message is compared, up to the reason's first word. Pictures are
    // counted from 1, so the second in the file is picture 2.
    EXPECT_EQ(named.err.compare(0, std::string("voxacam: " + Path("clip.mjpeg") + " picture 2: arithmetic").size(),
                                "voxacam: " + Path("clip.mjpeg") + " picture 2: arithmetic"),
              0)
        << named.err;

    Bytes mixed = good;
    mixed.insert(mixed.end(), damaged.begin(), damaged.end());
    const Outcome o = Run("run --frames 4 --source " + Write("mixed.mjpeg", mixed));
    EXPECT_EQ(o.status, 0) << o.err;
    // The source alternates between the good and the damaged picture. Four good frames therefore
    // pass three damaged ones in between, and the run ends before a fourth.
    EXPECT_NE(o.out.find("320x240: 4 frames delivered, 3 dropped (damaged: 3)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("good frames lost: 0; "), std::string::npos) << o.out;
}

// --out, --mjpeg and --trace are made before streaming: a path that cannot be written costs
// no capture.
TEST_F(Voxacam, OutputPathsCheckedBeforeStreaming) {
    // A regular file used as a directory: given directly it exists but is of the wrong kind, and
    // with /sub appended the system refuses to create anything beneath it.
    const std::string file = Write("file", std::string("x"));
    const struct {
        std::string args, err;
    } cases[] = {
        {"--out " + file, "voxacam: --out " + file + ": exists and is not a directory\n"},
        {"--out " + file + "/sub", "voxacam: --out " + file + "/sub: Not a directory\n"},
        {"--trace " + Path("no/such/t.log"),
         "voxacam: cannot write " + Path("no/such/t.log") + ": No such file or directory\n"},
        {"--mjpeg " + Path("no/such/c.mjpeg"),
         "voxacam: cannot write " + Path("no/such/c.mjpeg") + ": No such file or directory\n"},
    };
    for (const auto &c : cases) {
        // With 100000 frames, a tool that noticed the path only on first writing or at the end
        // would have done work and printed something by then; the empty stdout expected below
        // shows the refusal came first.
        const Outcome o = Run("run --frames 100000 " + c.args);
        EXPECT_EQ(o.status, 1) << c.args;
        EXPECT_EQ(o.err, c.err) << c.args;
        EXPECT_EQ(o.out, "") << c.args;
    }
}

// --mjpeg keeps the pictures byte for byte as the camera made them, whatever the pipe did.
TEST_F(Voxacam, MotionJpegOutputHoldsThePicturesAsSent) {
    const Bytes red = Plain(160, 128, 230, 20, 20), blue = Plain(160, 128, 20, 20, 230);
    Bytes clip = red;
    clip.insert(clip.end(), blue.begin(), blue.end());
    // The two colours differ, so a picture missing from the output or written twice would break
    // the alternation and show up in the comparison.
    const Outcome o = Run("run --size 160x128 --frames 6 --loss-rate 0.1 --seed 2 --source " + Write("in.mjpeg", clip) +
                          " --mjpeg " + Path("out.mjpeg"));
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string out = Slurp(dir_ / "out.mjpeg");
    ASSERT_FALSE(out.empty());
    // Red, blue, red, ...: every picture the camera finished, the dropped ones too.
    std::string expected;
    // Builds the expected file from whole pictures until it is at least as long as the real one.
    // If the tool wrote a partial picture at the end, expected comes out longer and the comparison
    // fails. The assertion above makes sure the loop runs at least once.
    for (int i = 0; expected.size() < out.size(); ++i) {
        const Bytes &next = i % 2 ? blue : red;
        expected.append(next.begin(), next.end());
    }
    EXPECT_EQ(out, expected);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, std::regex("mjpeg: [^\n]+: ([0-9]+) pictures\n"))) << o.out;
    // Six frames were delivered, and lost pictures are counted here too, so the number may be
    // higher but not lower.
    EXPECT_GE(std::stoi(m[1]), 6);
}

// SIGINT or SIGTERM during a run: the capture is stopped through the driver, every file is
// finished (frames so far, contact sheet, animation, Motion-JPEG, a whole trace), the
// summary printed, and the status is 130.
TEST_F(Voxacam, SignalStopsTheRunAndFinishesEveryFile) {
    for (const int signal : {SIGINT, SIGTERM}) {
        const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        const fs::path out = dir_ / ("out_" + name);
        // 1000000 is the largest count --frames accepts, so the run is still going when the signal
        // arrives. Start is used because the signal must reach the tool and not a shell.
        const pid_t pid = Start({"run", "--size", "160x128", "--frames", "1000000", "--out", out.string(), "--trace",
                                 Path(name + ".log"), "--mjpeg", Path(name + ".mjpeg")});
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The appearance of the 21st frame shows that streaming is well under way. If it does not
        // come within the deadline, the signal is sent all the same, so the child is still told to
        // stop and the checks below report the failure.
        while (!fs::exists(out / "frame0020.png") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid, signal);
        const Outcome o = Finish(pid);
        // Both signals are expected to give 130, although a shell would report a process killed by
        // SIGTERM as 143.
        EXPECT_EQ(o.status, 130) << name << "\n" << o.err;
        EXPECT_EQ(o.err, "") << name;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(o.out, m, std::regex("^stopped by " + name + " after ([0-9]+) of 1000000 frames\n")))
            << o.out;
        // The tool's own count is the yardstick for the rest: the summary, the highest frame
        // number, and the least number of pictures in the Motion-JPEG file must agree with it.
        const int reads = std::stoi(m[1]);
        EXPECT_GE(reads, 21);
        EXPECT_NE(o.out.find("160x128: " + std::to_string(reads) + " frames delivered, 0 dropped\n"), std::string::npos)
            << o.out;
        // Every frame delivered is on disk, whole, and no more.
        char last[32];
        // Frames are numbered from 0, so the last one is reads - 1 and a file numbered reads must
        // not exist. The field is at least four digits wide and grows beyond that; the buffer has
        // room for the longest name this run can produce.
        std::snprintf(last, sizeof last, "frame%04d.png", reads - 1);
        EXPECT_EQ(ReadPng((out / last).string()).w, 160) << last;
        std::snprintf(last, sizeof last, "frame%04d.png", reads);
        EXPECT_FALSE(fs::exists(out / last));
        EXPECT_FALSE(ReadPng((out / "contact.png").string()).px.empty());
        const std::string gif = Slurp(out / "run.gif");
        ASSERT_GT(gif.size(), 6u);
        EXPECT_EQ(gif.compare(0, 6, "GIF89a"), 0);
        EXPECT_EQ(gif.back(), ';'); // the trailer: the animation was closed
        // The trace is whole, down to the uninitialisation after the stop and close.
        const std::string trace = Slurp(dir_ / (name + ".log"));
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), '\n');
        for (const char *line : {"VOXA_StopVideoCaptureEx --", "SRB_CLOSE_STREAM", "VOXA_UnInitialize --"})
            EXPECT_NE(trace.find(line), std::string::npos) << line;
        EXPECT_EQ(Run("trace " + Path(name + ".log") + " --grep VOXA_UnInitialize").out,
                  "VOXA(IRQL 00): VOXA_UnInitialize ++\nVOXA(IRQL 00): VOXA_UnInitialize --\n");
        const std::string mjpeg = Slurp(dir_ / (name + ".mjpeg"));
        // Other D8 bytes in the data can only raise the count, so this is a lower bound. The
        // literal has type char like the string's elements, which keeps the comparison right
        // whether char is signed or not.
        EXPECT_GE(std::count(mjpeg.begin(), mjpeg.end(), '\xD8'), reads); // at least one start marker a picture
    }
}

// Frames go to disk as they arrive and the sheet and animation are samples: a long run at
// 320x240 (about 300 KB a frame) stays small.
TEST_F(Voxacam, LongRunWithOutKeepsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || VOXA_CLANG_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine say nothing of the tool's own memory";
#endif
    // Started directly because Finish can then report the tool's own peak memory; through Run it
    // would not be available.
    const pid_t pid = Start({"run", "--frames", "2000", "--out", Path("out")});
    long maxRssKib = 0;
    const Outcome o = Finish(pid, &maxRssKib);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("320x240: 2000 frames delivered, 0 dropped\n"), std::string::npos) << o.out;
    // The limit of 153600 KiB is far below what keeping the frames would take: 2000 frames of
    // 230400 bytes are 450000 KiB.
    EXPECT_LT(maxRssKib, 150 * 1024) << "peak resident memory of a 2000-frame --out run";
    EXPECT_TRUE(fs::exists(dir_ / "out" / "frame1999.png"));
    const jt::Rgb sheet = ReadPng(Path("out/contact.png"));
    EXPECT_GT(sheet.w, 0);
    // Six rows of thumbnails 120 high with gaps of 4, plus the outer gap, come to 748 pixels. The
    // sheet must keep to this however long the run is.
    EXPECT_LE(sheet.h, 6 * (120 + 4) + 4) << "at most six rows of ten frames";
}

// Small contract gaps: PNG for a .png name, one line for a directory or unreadable input, a
// trace command that refuses what is no trace log.
TEST_F(Voxacam, InputsThatAreNotWhatTheySeem) {
    const Bytes jpeg = Plain(32, 16, 200, 30, 40);
    const std::string in = Write("in.jpg", jpeg);
    // The upper-case extension is deliberate: the choice of PNG must not depend on the case of the
    // name.
    const Outcome png = Run("decode " + in + " " + Path("out.PNG"));
    EXPECT_EQ(png.status, 0) << png.err;
    const jt::Rgb decoded = ReadPng(Path("out.PNG"));
    // Asserted, since the next line reads the first pixel and the vector is empty when the PNG
    // could not be read.
    ASSERT_EQ(decoded.w, 32);
    EXPECT_NEAR(decoded.px[0], 200, 6);

    fs::create_directories(dir_ / "adir");
    const std::string adir = Path("adir");
    const std::string locked = Write("locked.jpg", jpeg);
    // Taking away the file's permissions does not hinder TearDown, as deleting a file depends on
    // the rights to its directory.
    fs::permissions(locked, fs::perms::none);
    const bool root = access(locked.c_str(), R_OK) == 0; // root reads it all the same
    const struct {
        std::string args, err;
    } cases[] = {
        {"decode " + adir + " " + Path("o.ppm"), adir + ": is a directory, not a file"},
        {"run --frames 1 --camera " + adir, adir + ": is a directory, not a file"},
        {"bench decode " + adir, adir + ": is a directory, not a file"},
        {"trace " + adir, adir + ": is a directory, not a file"},
        {"run --frames 1 --source " + Path("none.jpg"),
         "--source " + Path("none.jpg") + ": no such file or directory (or use 'pattern')"},
        {"trace " + in, in + ": not a trace log (it holds binary bytes)"},
        {"trace " + Write("notes.txt", std::string("hello\nVOXA(IRQL 00): x\n")),
         Path("notes.txt") + ": not a trace log (its first line is no trace line \"VOXA(IRQL nn): ...\")"},
        {"trace " + Write("empty.log", std::string()), Path("empty.log") + ": not a trace log (it is empty)"},
        {root ? std::string() : "decode " + locked + " " + Path("o.ppm"),
         "cannot read " + locked + ": Permission denied"},
    };
    for (const auto &c : cases) {
        // An empty args marks the unreadable-file case when the test runs as root, for whom the
        // file opens and the expected error cannot occur.
        if (c.args.empty()) continue;
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.status, 1) << c.args;
        EXPECT_EQ(o.err, "voxacam: " + c.err + "\n") << c.args;
        EXPECT_EQ(o.out, "") << c.args;
    }
}

// The shipped images streamed by the 32-bit tool, with the same summary; refused elsewhere.
TEST_F(Voxacam, RunAndInfoThroughTheShippedImages) {
    const std::string images = VOXA_IMAGE_DIR;
    // As in the benchmark test, the test's pointer size decides which behaviour is expected; other
    // builds must refuse the option for both commands with the same message.
    if (sizeof(void *) != 4) {
        for (const char *command : {"run --frames 1", "info"}) {
            const Outcome o = Run(std::string(command) + " --images " + images);
            EXPECT_EQ(o.status, 1) << command;
            EXPECT_EQ(o.err, "voxacam: --images needs the 32-bit tool (build/host32/bin/voxacam)\n") << command;
        }
        return;
    }
    if (!fs::exists(images + "/voxacam.sys")) GTEST_SKIP() << "no target images in " << images;
    // Repeats the loss scenario with the driver and decoder loaded from their image files, to show
    // that they drop and deliver by the same rules. The number of drops is left open in the
    // pattern.
    const Outcome run = Run("run --size 160x128 --frames 20 --loss-rate 0.05 --seed 4 --images " + images);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex("160x128: 20 frames delivered, [0-9]+ dropped \\(lost: [0-9]+\\)\n"
                                              "good frames lost: 0; frames not showing their picture: 0\n")))
        << run.out;
    EXPECT_NE(run.out.find("fps as the driver reports it\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CPU per frame: driver and decoder images "), std::string::npos) << run.out;
    const Outcome info = Run("info --images " + images);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("driver: " + images + "/voxacam.sys, " + images + "/voxajpeg.sys\n"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("  brightness  min 0, max 8, step 1, default 4, value 4\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  dropped frames: 0 of 15 pictures, frames of 230400 bytes\n"), std::string::npos)
        << info.out;
    // The scratch directory exists but holds no images. The wording is left open; what is required
    // is status 1 and a single line that begins with the tool's name.
    const Outcome missing = Run("info --images " + Path(""));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.compare(0, 9, "voxacam: "), 0) << missing.err;
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
}

} // namespace
