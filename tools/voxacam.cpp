// voxacam: the simulation's command-line face. Streams a virtual camera through the real
// driver, decodes pictures through the real decoder, times the decoder, reads trace logs.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg/jpeg.h"
#include "platform/voxajpeg.h"
#include "sim/image_loader.h"
#include "sim/kernel.h"
#include "sim/simulation.h"
#include "tools/bench_decode.h"
#include "tools/camera_file.h"
#include "tools/images.h"
#include "tools/info.h"
#include "tools/jpeg_file.h"
#include "tools/run.h"
#include "tools/trace.h"

namespace {

// VOXACAM_CAMERA_FILE_HELP is joined in by literal concatenation, so it has to stay a string
// literal. The ranges and option names written here are enforced separately in Run, and the two
// have to be changed together.
const char kRunUsage[] =
    "usage: voxacam run [--frames N] [--size WxH] [--source pattern|DIR|FILE.jpg|FILE.mjpeg]\n"
    "                   [--camera FILE] [--control NAME=V]... [--loss-rate P] [--corrupt-rate P]\n"
    "                   [--seed S] [--out DIR] [--mjpeg FILE] [--trace FILE] [--images DIR]\n"
    "Brings a virtual USB camera up through the real driver, streams N frames through its frame\n"
    "assembly and the real decoder, and reports frames delivered, pictures dropped by cause, the\n"
    "frame rate measured and as the driver reports it, the pictures' sizes, the stream's\n"
    "dropped-frames property and the CPU per frame of the driver path, the decoder and the\n"
    "simulation. SIGINT or SIGTERM stops the capture through the driver, finishes every file and\n"
    "the report, and exits with status 130.\n"
    "  --frames N        frames to stream (default 30)\n"
    "  --size WxH        one of the sizes the driver publishes (default: the first)\n"
    "  --source S        pattern: the built-in animated scene (default); DIR: its .jpg files in name\n"
    "                    order; FILE: one JPEG, or Motion-JPEG (pictures one after another). A\n"
    "                    picture the decoder or the driver can never deliver at the size chosen is\n"
    "                    refused before streaming, with the reason\n" VOXACAM_CAMERA_FILE_HELP
    "  --control NAME=V  set brightness, contrast or hue through the property path before\n"
    "                    streaming, and report the value read back (repeatable). The camera's\n"
    "                    sensor applies them to the scene, each by its place in the camera's\n"
    "                    range: brightness shifts luma -64..+64, contrast scales it x0.5..x2\n"
    "                    about mid-grey (the middle of each range is neutral), hue turns the\n"
    "                    colours, 0 at the minimum and one turn over the range's steps; a\n"
    "                    --source picture is sent as it is\n"
    "  --loss-rate P     the USB pipe loses this share of the transfers (0 to 1, default 0)\n"
    "  --corrupt-rate P  and garbles a run of bytes in this share of them (0 to 1, default 0);\n"
    "                    every frame is compared with the picture the camera sent\n"
    "  --seed S          seed of the pipe's faults (default 1)\n"
    "  --out DIR         write each frame as PNG as it arrives (frame0000.png...), a contact\n"
    "                    sheet of up to 60 frames sampled over the run (contact.png) and the\n"
    "                    first ten seconds as an animation (run.gif)\n"
    "  --mjpeg FILE      write the pictures exactly as the camera sent them, one after another\n"
    "  --trace FILE      write the driver's trace log (read it with voxacam trace)\n"
    "  --images DIR      run the shipped voxacam.sys and voxajpeg.sys from DIR (32-bit tool)\n"
    "Pictures dropped are counted by cause: the pipe fault that hit them (lost, corrupt...), or\n"
    "what the driver made of the picture alone (not whole, damaged); \"good frames lost\" counts\n"
    "pictures no fault touched that did not arrive.\n";
const char kInfoUsage[] = "usage: voxacam info [--camera FILE] [--images DIR] [--json]\n"
                          "Brings the camera up through the driver and prints what an application sees through the\n"
                          "stream class: the stream pin, every published format (size, pixel format, bytes per frame,\n"
                          "frame interval range), every picture control (minimum, maximum, step, default, current\n"
                          "value), the video-control properties, and the stream's properties (actual frame rate,\n"
                          "dropped frames) after a one-second capture at the first format.\n" VOXACAM_CAMERA_FILE_HELP
                          "  --images DIR      run the shipped voxacam.sys and voxajpeg.sys from DIR (32-bit tool)\n"
                          "  --json            one JSON object instead of the text\n";
const char kDecodeUsage[] =
    "usage: voxacam decode IN.jpg OUT.ppm|OUT.png [--size WxH]\n"
    "Decodes one picture through ConvertJpeg2RGB into a capture buffer of the stream's layout and\n"
    "writes it as a binary PPM, or as PNG for a name ending in .png. Without --size the picture's\n"
    "own size is used; a picture the decoder would refuse is refused at its frame header, with\n"
    "the reason. A picture refused or damaged in decoding is written as filled, with the\n"
    "decoder's reason.\n"
    "  --size WxH        the capture buffer's size (the decoder scales the picture to it)\n";
// The default of 200 is repeated from `repeat` in Bench.
const char kBenchUsage[] =
    "usage: voxacam bench decode FILE [--repeat N] [--image PATH/voxajpeg.sys]\n"
    "Times ConvertJpeg2RGB on one picture: \"N pictures, median X.XX us per picture\".\n"
    "  --repeat N        pictures to time (default 200)\n"
    "  --image PATH      time the shipped decoder image through the image loader (32-bit tool),\n"
    "                    then this tool's build and libjpeg-turbo on the same picture\n";
// The default level of 4 is repeated from `level` in Trace.
const char kTraceUsage[] =
    "usage: voxacam trace FILE [--level N] [--grep TEXT]\n"
    "Shows a trace log written by voxacam run --trace: the lines at level N or below (1 errors,\n"
    "2 warnings, 3 routine entry and exit, 4 detail; default 4) that contain TEXT, IRQL column kept.\n"
    "A file that is not such a log is refused.\n"
    "  --level N         the most detailed level shown (0 to 4)\n"
    "  --grep TEXT       only lines holding TEXT\n";

std::string AllUsage() {
    return std::string("usage: voxacam COMMAND [OPTIONS]   (voxacam COMMAND --help for one command)\n"
                       "       voxacam --version\n\n") +
           kRunUsage + "\n" + kInfoUsage + "\n" + kDecodeUsage + "\n" + kBenchUsage + "\n" + kTraceUsage;
}

// A command line the tool cannot take: one line, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options of one command, read in order; --help anywhere prints the command's usage.
class Args {
public:
    Args(std::string command, std::vector<std::string> args) : command_(std::move(command)), args_(std::move(args)) {}
    // Scans the whole list without moving i_. main asks this before it runs the command, so a
    // request for help wins over a bad option elsewhere on the line.
    bool WantsHelp() const {
        for (const std::string &a : args_)
            if (a == "--help" || a == "-h") return true;
        return false;
    }
    bool Done() const { return i_ >= args_.size(); }
    // Makes no bounds check: call it only after Done() returned false. The reference points into
    // args_, which does not change after construction, so a caller's `arg` stays valid while
    // Value() steps on to the following argument.
    const std::string &Next() { return args_[i_++]; }
    bool NextIsOption() const { return !Done() && args_[i_].compare(0, 2, "--") == 0; }
    // Takes the next argument whatever it looks like, so a value may begin with a dash: `--grep
    // --level` searches for the text "--level". An option that ends the command line fails here.
    const std::string &Value(const std::string &option) {
        if (Done()) Fail(option + " needs a value");
        return Next();
    }
    // Leaves by exception, and main turns it into exit status 2. Being [[noreturn]], it lets the
    // parsers go on after a failed test without a return of their own.
    [[noreturn]] void Fail(const std::string &what) const {
        throw UsageError("voxacam " + command_ + ": " + what + " (voxacam " + command_ + " --help)");
    }
    [[noreturn]] void Unknown(const std::string &arg) const {
        Fail(arg.compare(0, 1, "-") == 0 ? "unknown option " + arg : "unexpected argument " + arg);
    }

private:
    std::string command_;
    std::vector<std::string> args_;
    // Index of the next argument to read; it only moves forward, and equals args_.size() once all
    // are read.
    size_t i_ = 0;
};

void ParseSize(Args &a, const std::string &text, int &w, int &h) {
    char x = 0, extra = 0;
    // The trailing %c catches leftovers, so exactly three conversions means the whole text was
    // used: "640x480" gives 3, "640x480p" gives 4 and "640" gives 1. Requiring both sides to be
    // above zero also keeps 0 free to mean "no --size given" in Decode.
    if (std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || (x != 'x' && x != 'X') || w <= 0 || h <= 0 ||
        w > VOXAJPEG_MAX_OUTPUT_DIMENSION || h > VOXAJPEG_MAX_OUTPUT_DIMENSION) {
        a.Fail("bad --size " + text + " (WxH, each 1 to " + std::to_string(VOXAJPEG_MAX_OUTPUT_DIMENSION) + ")");
    }
}

// Accepts decimal text that is a number to its last character and lies in min..max, both ends
// included. The limits are longs, which have 32 bits in the 32-bit tool, so callers keep them
// within that range.
long ParseNumber(Args &a, const std::string &option, const std::string &text, long min, long max) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, since strtol returns 0 for it with *end at the terminator,
    // which looks like a clean parse. "30fps" stops at 'f' and is refused by *end.
    if (text.empty() || !end || *end || errno || v < min || v > max) {
        a.Fail("bad " + option + " " + text + " (a number from " + std::to_string(min) + " to " + std::to_string(max) +
               ")");
    }
    return v;
}

// A share from 0 to 1.
double ParseRate(Args &a, const std::string &option, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused too: every
    // comparison with NaN is false.
    if (text.empty() || !end || *end || errno || !(v >= 0 && v <= 1))
        a.Fail("bad " + option + " " + text + " (0 to 1)");
    return v;
}

// The decoder's three calls around one use, as a camera's start and stop make them.
struct DecoderSession {
    DecoderSession() {
        // When this throws, the destructor does not run, so JpegShutdown and VoxaJpegUnload are
        // called only after a start that succeeded.
        if (!JpegStartup()) throw std::runtime_error("the decoder did not start");
    }
    // Runs when an exception leaves the scope as well. The shutdown comes before the unload.
    ~DecoderSession() {
        JpegShutdown();
        VoxaJpegUnload();
    }
};

// Wording for the end of Decode's result line; a status outside the four named ones reads
// "failed".
const char *StatusText(NTSTATUS s) {
    switch (s) {
    case STATUS_SUCCESS: return "decoded";
    case STATUS_DATA_ERROR: return "damaged, filled as far as the data goes";
    case STATUS_NOT_SUPPORTED: return "refused (not supported), picture filled";
    case STATUS_INVALID_PARAMETER: return "refused (invalid parameter)";
    default: return "failed";
    }
}

// Only the tail of `text` is lowered, so `end` has to be given in lower case: "OUT.PNG" matches
// ".png", but nothing would match ".PNG".
bool EndsWith(const std::string &text, const std::string &end) {
    // Keeps the unsigned subtraction below from wrapping when the name is shorter than the ending.
    if (text.size() < end.size()) return false;
    std::string tail = text.substr(text.size() - end.size());
    std::transform(tail.begin(), tail.end(), tail.begin(), ::tolower);
    return tail == end;
}

// Reads the header for the size and the description, converts into a capture buffer, then writes
// that buffer whatever the status was. Command line errors and an unreadable header without --size
// throw before any output is written.
int Decode(Args &a) {
    const sim::Simulation simulation; // the decoder's pool, its header reader's too
    std::vector<std::string> files;
    int w = 0, h = 0;
    while (!a.Done()) {
        const std::string &arg = a.Next();
        if (arg == "--size") {
            ParseSize(a, a.Value(arg), w, h);
        } else if (arg.compare(0, 1, "-") == 0 || files.size() == 2) {
            // A third name is refused here, as is anything else starting with a dash, so files[0]
            // is the input and files[1] the output.
            a.Unknown(arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) a.Fail("needs IN.jpg and OUT.ppm (or OUT.png)");
    std::vector<uint8_t> jpeg = voxacam::ReadFile(files[0]);
    voxacam::FrameHeader frame;
    std::string why;
    // The header is read first in this test so that `frame` gets its chance to be filled with
    // --size too; the result line describes it. A header that fails is fatal only without --size,
    // because then no size is known. Otherwise `why` is kept and the decoder still gets the
    // picture.
    if (!voxacam::ReadFrameHeader(jpeg.data(), jpeg.size(), &frame, &why) && w == 0) {
        throw std::runtime_error(files[0] + ": " + why);
    }
    // 0 still means that no --size was given, as ParseSize refuses it.
    if (w == 0) {
        w = frame.width;
        h = frame.height;
    }
    // The buffer's size, the conversion and FromCaptureBuffer all have to use the same w and h,
    // since these describe the layout of the bytes.
    std::vector<uint8_t> capture(voxacam::CaptureBufferSize(w, h));
    NTSTATUS status;
    const char *reason = nullptr; // the decoder's own: why the picture is not whole
    {
        // The inner scope shuts the decoder down before the output file is written.
        DecoderSession session;
        status = VoxaJpegConvert(jpeg.data(), static_cast<ULONG>(jpeg.size()), capture.data(),
                                 static_cast<ULONG>(capture.size()), w, h, &reason);
    }
    // The decoder's reason replaces the header reader's, which remains when the decoder gives
    // none.
    if (reason) why = reason;
    const voxacam::RgbImage image = voxacam::FromCaptureBuffer(capture.data(), w, h);
    if (EndsWith(files[1], ".png"))
        voxacam::WritePng(files[1], image);
    else
        voxacam::WritePpm(files[1], image);
    // The description appears only when a frame marker was found, and the reason only when the
    // status is not success. The temporary strings behind c_str() live until printf returns, so
    // they have to stay inside this one call.
    std::printf("%s: %dx%d, %s%s%s\n", files[1].c_str(), w, h,
                frame.marker ? (DescribeFrame(frame) + ", ").c_str() : "", StatusText(status),
                status == STATUS_SUCCESS || why.empty() ? "" : (": " + why).c_str());
    // A damaged or refused picture gives exit status 1 although its file has been written, so a
    // script can tell it from a whole one.
    return status == STATUS_SUCCESS ? 0 : 1;
}

// Times this tool's decoder alone, or with --image the shipped one first and then this build and
// libjpeg-turbo on the same bytes with the same repeat count.
int Bench(Args &a) {
    // Done() is tested first because Next() may not be called at the end of the list.
    if (a.Done() || a.Next() != "decode") a.Fail("the one benchmark is: bench decode FILE");
    std::string file, image;
    int repeat = 200;
    while (!a.Done()) {
        const std::string &arg = a.Next();
        if (arg == "--repeat") {
            repeat = static_cast<int>(ParseNumber(a, arg, a.Value(arg), 1, 1000000));
        } else if (arg == "--image") {
            image = a.Value(arg);
        } else if (arg.compare(0, 1, "-") == 0 || !file.empty()) {
            a.Unknown(arg);
        } else {
            file = arg;
        }
    }
    if (file.empty()) a.Fail("needs FILE");
    std::vector<uint8_t> jpeg = voxacam::ReadFile(file);
    const sim::Simulation simulation; // the decoder's pool, its header reader's too
    const unsigned n = static_cast<unsigned>(repeat);
    BenchDecodeResult result;
    std::string error;
    // Worked out once for both reports below. getenv returns null when VOXA_JPEG_PATH is not set,
    // and that is passed on as it is.
    const std::string ours = OurPathLabel(jpeg.data(), jpeg.size(), getenv("VOXA_JPEG_PATH"));
    if (image.empty()) {
        // Without a DecoderRoutines argument BenchDecode times this tool's own build; the --image
        // path below passes the image's routines instead.
        if (!BenchDecode(jpeg.data(), jpeg.size(), n, &result, &error)) throw std::runtime_error(file + ": " + error);
        std::printf("%s: %s\n", BenchDecodeLine(result).c_str(), ours.c_str());
        return 0;
    }
    // The shipped decoder, its code on the target's ABI, then in the same run this tool's own
    // build of it and libjpeg-turbo on the same picture.
    if (sizeof(void *) != 4) throw std::runtime_error("--image needs the 32-bit tool (build/host32/bin/voxacam)");
    // Declared before the decoder image made from it, so it is destroyed after it.
    sim::ImageLoader loader;
    sim::DecoderImage decoder(loader, image);
    // The entry points found in the image, in the order DecoderRoutines takes them. They point
    // into the loaded code, so `decoder` has to live through the timing.
    const DecoderRoutines shipped{decoder.jpegStartup, decoder.jpegShutdown, decoder.convertJpeg2Rgb};
    if (!BenchDecode(jpeg.data(), jpeg.size(), n, &result, &error, shipped))
        throw std::runtime_error(file + ": " + error);
    BenchDecodeResult own, turbo;
    BenchDecode(jpeg.data(), jpeg.size(), n, &own, &error);
    if (!BenchTurboJpeg(jpeg.data(), jpeg.size(), n, &turbo, &error)) throw std::runtime_error(file + ": " + error);
    // the image chooses its kernels as this 32-bit build does on its own (AVX2 where the
    // system saves the extended state, as the simulation does)
    std::printf("%s: %s, %s\n", BenchDecodeLine(result).c_str(), decoder.image().name().c_str(),
                OurPathLabel(jpeg.data(), jpeg.size(), "auto").c_str());
    std::printf("same run, %dx%d: %s %.2f us, this tool's build %.2f us (%s), %s %.2f us per picture\n", result.width,
                result.height, decoder.image().name().c_str(), result.medianUs, own.medianUs, ours.c_str(),
                TurboPathLabel().c_str(), turbo.medianUs);
    return 0;
}

// Checks the whole file before showing a line of it, so a file that is refused prints nothing on
// stdout.
int Trace(Args &a) {
    std::string file, grep;
    // 4 is the highest level TraceLevel returns, so by default no line is held back by level; the
    // empty `grep` likewise matches every line.
    int level = 4;
    while (!a.Done()) {
        const std::string &arg = a.Next();
        if (arg == "--level") {
            level = static_cast<int>(ParseNumber(a, arg, a.Value(arg), 0, 4));
        } else if (arg == "--grep") {
            grep = a.Value(arg);
        } else if (arg.compare(0, 1, "-") == 0 || !file.empty()) {
            a.Unknown(arg);
        } else {
            file = arg;
        }
    }
    if (file.empty()) a.Fail("needs FILE");
    const std::vector<uint8_t> bytes = voxacam::ReadFile(file);
    std::string why;
    if (!voxacam::LooksLikeTrace(bytes, &why)) throw std::runtime_error(file + ": not a trace log (" + why + ")");
    // Filters the bytes already checked rather than opening the file a second time.
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    // The count of lines shown is not used: a filter that matches nothing still exits with 0.
    voxacam::FilterTrace(in, std::cout, level, grep);
    return 0;
}

// Only fills in RunOptions; options not given keep the defaults set there. RunCamera does the work
// and its result becomes the exit status.
int Run(Args &a) {
    voxacam::RunOptions options;
    while (!a.Done()) {
        const std::string &arg = a.Next();
        if (arg == "--frames") {
            options.frames = static_cast<int>(ParseNumber(a, arg, a.Value(arg), 1, 1000000));
        } else if (arg == "--size") {
            ParseSize(a, a.Value(arg), options.width, options.height);
        } else if (arg == "--source") {
            options.source = a.Value(arg);
        } else if (arg == "--camera") {
            options.cameraFile = a.Value(arg);
        } else if (arg == "--control") {
            const std::string &text = a.Value(arg);
            // Splits at the first '=': "hue=5" gives the name "hue" and the value "5". Without
            // one, find returns npos and `name` is the whole text.
            size_t eq = text.find('=');
            const std::string name = text.substr(0, eq);
            // Has to come before the value is cut out, because npos + 1 wraps to 0 and the whole
            // text would be parsed as the number.
            if (eq == std::string::npos || (name != "brightness" && name != "contrast" && name != "hue")) {
                a.Fail("bad --control " + text + " (brightness=N, contrast=N or hue=N)");
            }
            // Repeated options are appended in command line order, even for the same name. The
            // lower limit is written as a subtraction because 2147483648 does not fit a 32-bit
            // long, so it could not simply be negated.
            options.controls.emplace_back(name,
                                          ParseNumber(a, arg, text.substr(eq + 1), -2147483647L - 1, 2147483647L));
        } else if (arg == "--loss-rate") {
            options.lossRate = ParseRate(a, arg, a.Value(arg));
        } else if (arg == "--corrupt-rate") {
            options.corruptRate = ParseRate(a, arg, a.Value(arg));
        } else if (arg == "--seed") {
            // The upper limit is the largest 32-bit long, so both builds of the tool take the same
            // seeds.
            options.seed = static_cast<uint64_t>(ParseNumber(a, arg, a.Value(arg), 0, 2147483647L));
        } else if (arg == "--out") {
            options.outDir = a.Value(arg);
        } else if (arg == "--trace") {
            options.traceFile = a.Value(arg);
        } else if (arg == "--mjpeg") {
            options.mjpegFile = a.Value(arg);
        } else if (arg == "--images") {
            options.imagesDir = a.Value(arg);
        } else {
            a.Unknown(arg);
        }
    }
    // Checked after the loop because the two options may come in either order. Each is within 0 to
    // 1 by itself: 0.75 and 0.5 are refused together, while 0.5 and 0.5 pass.
    if (options.lossRate + options.corruptRate > 1) a.Fail("--loss-rate and --corrupt-rate add up to more than 1");
    // Progress is asked for only when stdout is a terminal, not when it is redirected to a file or
    // pipe.
    options.progress = isatty(STDOUT_FILENO) != 0;
    return voxacam::RunCamera(options);
}

// Takes no positional arguments, so a stray name ends in Unknown like a misspelt option.
int Info(Args &a) {
    voxacam::InfoOptions options;
    while (!a.Done()) {
        const std::string &arg = a.Next();
        if (arg == "--camera") {
            options.cameraFile = a.Value(arg);
        } else if (arg == "--images") {
            options.imagesDir = a.Value(arg);
        } else if (arg == "--json") {
            options.json = true;
        } else {
            a.Unknown(arg);
        }
    }
    return voxacam::ShowInfo(options);
}

// One row of the command table. `run` gets the arguments after the command's name and returns the
// exit status.
struct Command {
    const char *name;
    const char *usage;
    int (*run)(Args &);
};
// main finds commands through this table alone. A new one also needs its usage added to AllUsage
// and its name to main's "a command is needed" message.
const Command kCommands[] = {
    {"run", kRunUsage, Run},       {"info", kInfoUsage, Info},    {"decode", kDecodeUsage, Decode},
    {"bench", kBenchUsage, Bench}, {"trace", kTraceUsage, Trace},
};

} // namespace

// Exit status 2 stands for a command line that cannot be taken and 1 for an exception during the
// work; otherwise the command's own result is returned.
int main(int argc, char **argv) {
    // Empty when no argument was given; it then matches no table row and reaches the message after
    // the loop.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(AllUsage().c_str(), stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("voxacam %s (%s-bit build)\n", VOXACAM_VERSION, sizeof(void *) == 4 ? "32" : "64");
        return 0;
    }
    try {
        for (const Command &c : kCommands) {
            if (command != c.name) continue;
            // A match means argv[1] exists, so argc is at least 2 and argv + 2 is at most the end
            // of the range.
            Args args(command, std::vector<std::string>(argv + 2, argv + argc));
            if (args.WantsHelp()) {
                std::fputs(c.usage, stdout);
                return 0;
            }
            return c.run(args);
        }
        // Reached only when no row matched, since a match returns from inside the loop.
        std::fprintf(stderr, "voxacam: %s (voxacam --help)\n",
                     command.empty() ? "a command is needed: run, info, decode, bench or trace"
                                     : ("unknown command " + command).c_str());
        return 2;
    } catch (const UsageError &e) {
        // UsageError derives from runtime_error, so its handler has to stand ahead of the general
        // one. Its message already starts with "voxacam" and the command, so no prefix is added
        // here.
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "voxacam: %s\n", e.what());
        return 1;
    }
}
