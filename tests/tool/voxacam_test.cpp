// voxacam as a user meets it: exit statuses and messages of its commands, a camera from a
// description file, picture controls read back, Motion-JPEG sources, decode without --size.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "sim/scene.h"
#include "tests/jpeg/jpeg_util.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string Slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Voxacam : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("voxacam_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string &name) const { return (dir_ / name).string(); }

    // Runs the tool with stdout and stderr captured (stdout is no terminal: no progress bar).
    Outcome Run(const std::string &args) const {
        const std::string command = std::string(VOXACAM) + " " + args + " >" + Path("stdout") + " 2>" + Path("stderr");
        Outcome o;
        const int raw = std::system(command.c_str());
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = Slurp(dir_ / "stdout");
        o.err = Slurp(dir_ / "stderr");
        return o;
    }

    std::string Write(const std::string &name, const std::string &bytes) const {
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
    jt::Rgb img{w, h, {}};
    for (int i = 0; i < w * h; ++i) img.px.insert(img.px.end(), {r, g, b});
    return jt::Encode(img, jt::S422, 90);
}

// A PNG the tool wrote, as top-down RGB; empty when unreadable.
jt::Rgb ReadPng(const std::string &path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGB;
    jt::Rgb out{static_cast<int>(image.width), static_cast<int>(image.height),
                std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) return {};
    return out;
}

std::vector<int> CentrePixel(const std::string &path) {
    const jt::Rgb image = ReadPng(path);
    if (image.px.empty()) return {};
    const size_t at = (static_cast<size_t>(image.h / 2) * image.w + image.w / 2) * 3;
    return {image.px[at], image.px[at + 1], image.px[at + 2]};
}

TEST_F(Voxacam, HelpAndBadCommandLines) {
    struct Case {
        const char *args;
        int status;
        const char *out; // how stdout begins
        const char *err; // all of stderr
    } cases[] = {
        {"--help", 0, "usage: voxacam COMMAND", ""},
        {"run --help", 0, "usage: voxacam run ", ""},
        {"decode --help", 0, "usage: voxacam decode ", ""},
        {"bench --help", 0, "usage: voxacam bench ", ""},
        {"trace --help", 0, "usage: voxacam trace ", ""},
        {"run --frames 3 --help", 0, "usage: voxacam run ", ""},
        {"", 2, "", "voxacam: a command is needed: run, decode, bench or trace (voxacam --help)\n"},
        {"stream", 2, "", "voxacam: unknown command stream (voxacam --help)\n"},
        {"run --bogus", 2, "", "voxacam run: unknown option --bogus (voxacam run --help)\n"},
        {"run --frames", 2, "", "voxacam run: --frames needs a value (voxacam run --help)\n"},
        {"run --frames 0", 2, "", "voxacam run: bad --frames 0 (a number from 1 to 1000000) (voxacam run --help)\n"},
        {"run --size 640", 2, "", "voxacam run: bad --size 640 (WxH, each 1 to 4096) (voxacam run --help)\n"},
        {"run --control gamma=2", 2, "",
         "voxacam run: bad --control gamma=2 (brightness=N, contrast=N or hue=N) (voxacam run --help)\n"},
        {"run --loss-rate 1.5", 2, "", "voxacam run: bad --loss-rate 1.5 (0 to 1) (voxacam run --help)\n"},
        {"run --loss-rate 0.6 --corrupt-rate 0.6", 2, "",
         "voxacam run: --loss-rate and --corrupt-rate add up to more than 1 (voxacam run --help)\n"},
        {"decode only.jpg", 2, "", "voxacam decode: needs IN.jpg and OUT.ppm (voxacam decode --help)\n"},
        {"trace t.log --level 5", 2, "",
         "voxacam trace: bad --level 5 (a number from 0 to 4) (voxacam trace --help)\n"},
        {"bench encode x.jpg", 2, "",
         "voxacam bench: the one benchmark is: bench decode FILE (voxacam bench --help)\n"},
        // Refused by the camera or the driver: errors of the run, status 1.
        {"run --size 641x480", 1, "", "voxacam: the driver publishes 320x240, 160x128; not 641x480\n"},
        {"run --control hue=9", 1, "", "voxacam: hue=9 refused (status 0xC000000D; the driver publishes 0..6)\n"},
        {"run --source no/such/dir", 1, "",
         "voxacam: --source no/such/dir: no such file or directory (or use 'pattern')\n"},
    };
    for (const Case &c : cases) {
        Outcome o = Run(c.args);
        EXPECT_EQ(o.status, c.status) << c.args;
        EXPECT_EQ(o.out.compare(0, std::strlen(c.out), c.out), 0) << c.args << "\n" << o.out;
        if (c.status != 0) {
            EXPECT_EQ(o.out, "") << c.args;
        }
        EXPECT_EQ(o.err, c.err) << c.args;
    }
}

TEST_F(Voxacam, CameraFromADescriptionStreamsOneOfItsSizes) {
    const std::string camera = Write("camera.txt", "# three sizes: the driver's two format slots take the first two\n"
                                                   "sizes 176x144 352x288 640x480\n"
                                                   "default 1\n"
                                                   "brightness 5 0 8\n"
                                                   "contrast 2 0 6   # current, minimum, maximum\n");
    Outcome offered = Run("run --camera " + camera + " --size 640x480");
    EXPECT_EQ(offered.status, 1);
    EXPECT_EQ(offered.err, "voxacam: the driver publishes 352x288, 176x144; not 640x480\n");

    Outcome o = Run("run --camera " + camera +
                    " --size 176x144 --frames 4 --control brightness=7 --control contrast=0 "
                    "--out " +
                    Path("out"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("brightness: set 7, reads back 7\ncontrast: set 0, reads back 0\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("176x144: 4 frames delivered, 0 dropped\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("CPU per frame: driver path "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" us, decoder "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" us, simulation "), std::string::npos) << o.out;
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
        Outcome o = Run(std::string("run --frames 1 --size ") + size + " --out " + Path(size));
        ASSERT_EQ(o.status, 0) << o.err;
        const jt::Rgb frame = ReadPng(Path(std::string(size) + "/frame0000.png"));
        ASSERT_FALSE(frame.px.empty()) << size;
        const std::vector<uint8_t> scene = sim::Scene::Render(frame.w, frame.h, 0);
        double error = 0;
        for (size_t i = 0; i < scene.size(); ++i) error += (scene[i] - frame.px[i]) * (scene[i] - frame.px[i]);
        const double psnr = 10 * std::log10(255.0 * 255.0 * scene.size() / std::max(error, 1.0));
        // 35 dB and more at quality 75; the scene of another size scaled into the frame stays near 30.
        EXPECT_GT(psnr, 33.0) << size;
    }
}

// A refused set reports the range the driver publishes, not the one the camera file gives.
TEST_F(Voxacam, RefusedControlReportsThePublishedRange) {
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
        EXPECT_EQ(o.err, c.err);
    }
}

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
        const std::string camera = Write("camera.txt", c.text);
        Outcome o = Run("run --frames 1 --camera " + camera);
        EXPECT_EQ(o.status, 1) << c.text;
        EXPECT_EQ(o.err, "voxacam: " + Path("") + c.err + "\n") << c.text;
    }
}

// A pipe that loses and garbles transfers: the pictures it hit are dropped by cause, every
// good one arrives, and each frame shows the picture the camera sent for it.
TEST_F(Voxacam, FaultyPipeDropsOnlyThePicturesItHit) {
    Outcome o = Run("run --size 160x128 --frames 200 --loss-rate 0.03 --corrupt-rate 0.03 --seed 5");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("160x128: 200 frames delivered, "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" dropped (corrupt: "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(", lost: "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("good frames lost: 0; frames not showing their picture: 0\n"), std::string::npos) << o.out;
}

TEST_F(Voxacam, MotionJpegFileIsSplitIntoItsPictures) {
    // One-colour pictures: the first with an end-of-image pair inside a comment segment,
    // bytes between pictures, the last without its end-of-image marker (not whole: dropped).
    Bytes red = Plain(320, 240, 230, 20, 20), green = Plain(320, 240, 20, 230, 20), blue = Plain(320, 240, 20, 20, 230),
          cut = Plain(320, 240, 230, 230, 20);
    const Bytes comment = {0xFF, 0xFE, 0x00, 0x06, 'a', 0xFF, 0xD9, 'b'};
    red.insert(red.begin() + 2, comment.begin(), comment.end());
    cut.resize(cut.size() - 2);
    Bytes file = red;
    file.insert(file.end(), {0x00, 0x13, 0x37});
    for (const Bytes *p : {&green, &blue, &cut}) file.insert(file.end(), p->begin(), p->end());
    const std::string mjpeg = Write("clip.mjpeg", file);

    Outcome o = Run("run --source " + mjpeg + " --frames 4 --out " + Path("out"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("320x240: 4 frames delivered, 1 dropped (not whole, or damaged: 1)\n"), std::string::npos)
        << o.out;
    const std::vector<std::vector<int>> expected = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {230, 20, 20}};
    for (size_t i = 0; i < expected.size(); ++i) {
        std::vector<int> px = CentrePixel(Path("out/frame000" + std::to_string(i) + ".png"));
        ASSERT_EQ(px.size(), 3u) << i;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], expected[i][c], 6) << "frame " << i << " channel " << c;
    }
    EXPECT_EQ(Run("run --source " + Write("empty.mjpeg", std::string("no pictures here"))).err,
              "voxacam: " + Path("empty.mjpeg") + " holds no JPEG picture\n");
}

TEST_F(Voxacam, DecodesA3x2PictureWithoutSize) {
    const Bytes jpeg = jt::EncodeSampled(jt::Scene(101, 67), "3x2,1x1,1x1", 85);
    if (jpeg.empty()) GTEST_SKIP() << "cjpeg is not installed (libjpeg-turbo-progs)";
    jt::Rgb reference;
    ASSERT_TRUE(jt::Reference(jpeg, &reference));
    Outcome o = Run("decode " + Write("in.jpg", jpeg) + " " + Path("out.ppm"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Path("out.ppm") + ": 101x67, baseline 3x2,1x1,1x1 sampling, decoded\n");
    const std::string ppm = Slurp(dir_ / "out.ppm");
    const std::string header = "P6\n101 67\n255\n";
    ASSERT_EQ(ppm.compare(0, header.size(), header), 0);
    EXPECT_EQ(ppm.substr(header.size()), std::string(reference.px.begin(), reference.px.end()));
}

// Past the frame header the decoder itself says why a picture is not whole.
TEST_F(Voxacam, DecodeNamesTheDecodersReason) {
    const Bytes whole = jt::Encode(jt::Scene(64, 48), jt::S422, 75);
    const Bytes cut(whole.begin(), whole.begin() + (long)whole.size() / 2);
    Bytes twoSoi = whole;
    twoSoi.insert(twoSoi.begin() + 2, {0xFF, 0xD8});
    struct {
        const char *name;
        Bytes jpeg;
        std::string says;
    } cases[] = {
        {"cut.jpg", cut,
         "damaged, filled as far as the data goes: the entropy data ends inside a scan or restart interval"},
        {"soi.jpg", twoSoi, "damaged, filled as far as the data goes: a second start-of-image marker"},
    };
    for (const auto &c : cases) {
        Outcome o = Run("decode " + Write(c.name, c.jpeg) + " " + Path("out.ppm"));
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_EQ(o.out, Path("out.ppm") + ": 64x48, baseline 4:2:2, " + c.says + "\n") << c.name;
    }
}

TEST_F(Voxacam, DecodeRefusesAtTheFrameHeader) {
    const Bytes base = jt::Encode(jt::Scene(16, 16), jt::S444, 90);
    size_t sof = 0;
    for (size_t i = 2; i + 1 < base.size() && !sof; ++i) sof = base[i] == 0xFF && base[i + 1] == 0xC0 ? i : 0;
    ASSERT_NE(sof, 0u);
    auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> patch) {
        Bytes b = base;
        for (const auto &[at, v] : patch) b[sof + at] = v;
        return b;
    };
    struct Case {
        const char *what;
        Bytes jpeg;
        const char *why;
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
         "baseline 4:4:4: its height comes later (DNL segment), which the decoder does not read"},
        {"not a JPEG", Bytes{'P', '6', '\n'}, "not a JPEG picture (it does not begin with a start-of-image marker)"},
        {"no frame", Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(sof)),
         "damaged: no frame header before the scan"},
    };
    for (const Case &c : cases) {
        const std::string in = Write("in.jpg", c.jpeg);
        fs::remove(dir_ / "out.ppm");
        Outcome o = Run("decode " + in + " " + Path("out.ppm"));
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_EQ(o.err, "voxacam: " + in + ": " + c.why + "\n") << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "out.ppm")) << c.what;
    }
    // The benchmark sizes its buffers by the same reader.
    const std::string huge = Write("huge.jpg", cases[0].jpeg);
    EXPECT_EQ(Run("bench decode " + huge + " --repeat 1").err, "voxacam: " + huge + ": " + cases[0].why + "\n");
    // The header reader and the decoder agree on the last size taken.
    Outcome o =
        Run("decode " + Write("edge.jpg", with({{5, 0x00}, {6, 0x10}, {7, 0x10}, {8, 0x00}})) + " " + Path("out.ppm"));
    EXPECT_EQ(o.err.find("above the decoder's limit"), std::string::npos) << o.err;
    EXPECT_TRUE(fs::exists(dir_ / "out.ppm"));
}

TEST_F(Voxacam, TraceShowsTheRunsLinesFiltered) {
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
    EXPECT_EQ(Run("trace " + Path("none.log")).err, "voxacam: cannot read " + Path("none.log") + "\n");
}

// The shipped decoder image timed through the loader (32-bit tool only), then this tool's
// build and libjpeg-turbo on the same picture; a file that is no decoder image is refused.
TEST_F(Voxacam, BenchDecodeTimesTheShippedDecoderImage) {
    const std::vector<uint8_t> rgb = sim::Scene::Render(64, 48, 0);
    const std::string picture = Write("p.jpg", sim::EncodeJpeg(rgb.data(), 64, 48));
    const std::string images = VOXA_IMAGE_DIR;
    if (sizeof(void *) != 4) {
        EXPECT_EQ(Run("bench decode " + picture + " --image " + images + "/voxajpeg.sys").err,
                  "voxacam: --image needs the 32-bit tool (build/host32/bin/voxacam)\n");
        return;
    }
    if (!fs::exists(images + "/voxajpeg.sys")) GTEST_SKIP() << "no target images in " << images;
    const Outcome o = Run("bench decode " + picture + " --repeat 3 --image " + images + "/voxajpeg.sys");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::regex_match(o.out, std::regex("3 pictures, median [0-9.]+ us per picture\n"
                                                   "same run, 64x48: voxajpeg.sys [0-9.]+ us, this tool's build "
                                                   "[0-9.]+ us, libjpeg-turbo [0-9.]+ us per picture\n")))
        << o.out;
    const Outcome wrong = Run("bench decode " + picture + " --image " + images + "/voxacam.sys");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "voxacam: voxacam.sys: imports from voxajpeg.sys, which is neither simulated nor loaded\n");
}

} // namespace
