// Our decoder against libjpeg-turbo's scalar path, in one process. The input is the JPEG
// itself. Where libjpeg-turbo decodes it without a fatal error (warnings allowed) and ours
// calls it whole, both must give the same bytes: a difference aborts, so libFuzzer keeps it.
// An input only one side accepts is counted with its reason.
//
// libjpeg-turbo's SIMD paths wrap 16-bit products of out-of-range coefficients; its scalar
// path is the reference arithmetic. JSIMD_FORCENONE=1 is set before it first runs, and a
// probe picture whose coefficients overflow 16 bits checks that it took (against djpeg run
// with and without the variable). Its interblock smoothing of progressive pictures is off
// (see DecodeInto).
//
// Flags of the target (libFuzzer leaves "--" flags alone):
//   --tally       a table of outcomes and their reasons at exit
//   --list        one line per input: outcome, reason
//   --keep-going  a difference is counted and listed instead of aborting
// (With -detect_leaks=0: libFuzzer runs an input again whenever it left more allocations than
// it freed, as the first of each outcome does in the table.)
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

// after <cstdio>: it uses FILE and size_t without including what declares them
#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "sim/scene.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/jpeg/jpeg_util.h"

namespace {

using voxafuzz::Bytes;

// Larger pictures are not compared: a few kilobytes of header would buy seconds of decoding.
constexpr uint64_t kMaxPixels = 1u << 21;
// Seeds past the fuzzing runs' input length would only be cut short.
constexpr uintmax_t kMaxSeedBytes = 65536;

bool g_tally = false, g_list = false, g_keepGoing = false;
std::map<std::string, uint64_t> g_counts;

void Count(const std::string &key) {
    ++g_counts[key];
    if (g_list) std::fprintf(stderr, "diff: %s\n", key.c_str());
}

void PrintTally() {
    uint64_t total = 0;
    for (const auto &kv : g_counts) total += kv.second;
    std::printf("diff: %llu inputs\n", static_cast<unsigned long long>(total));
    for (const auto &kv : g_counts)
        std::printf("diff: %10llu  %s\n", static_cast<unsigned long long>(kv.second), kv.first.c_str());
}

// ---- libjpeg-turbo ----------------------------------------------------------------------

struct Reference {
    enum Verdict { CLEAN, WARNED, FATAL } verdict = FATAL;
    std::string message; // the fatal error, or the first warning (its format, without values)
    uint32_t w = 0, h = 0;
    Bytes dib; // top-down BGR rows padded with zeros to four bytes, as ours writes them
};

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    Reference *ref;
};

std::string FormatOf(j_common_ptr cinfo) {
    const jpeg_error_mgr *e = cinfo->err;
    const int code = e->msg_code;
    if (code > 0 && code <= e->last_jpeg_message && e->jpeg_message_table[code]) return e->jpeg_message_table[code];
    return "message " + std::to_string(code);
}

[[noreturn]] void OnFatal(j_common_ptr cinfo) {
    ErrorManager *m = reinterpret_cast<ErrorManager *>(cinfo->err);
    m->ref->verdict = Reference::FATAL;
    m->ref->message = FormatOf(cinfo);
    std::longjmp(m->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return; // trace messages
    ErrorManager *m = reinterpret_cast<ErrorManager *>(cinfo->err);
    if (m->ref->message.empty()) m->ref->message = FormatOf(cinfo);
    cinfo->err->num_warnings++;
}

// A source that hands the data over a few bytes at a time. libjpeg-turbo's fast Huffman path,
// which it takes while a whole MCU's worth of data is buffered (always, from memory), reads
// a code its table lacks as 0 without a warning; its slow path, which this source keeps it
// on, warns. The pixels are the same.
struct TrickleSource {
    jpeg_source_mgr pub;
    const uint8_t *data;
    size_t size, at;
};
constexpr size_t kTrickle = 64;
const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

void TrickleInit(j_decompress_ptr) {}
void TrickleTerm(j_decompress_ptr) {}
boolean TrickleFill(j_decompress_ptr cinfo) {
    TrickleSource *s = reinterpret_cast<TrickleSource *>(cinfo->src);
    if (s->at >= s->size) { // as jpeg_mem_src does at the end of its data
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s->pub.next_input_byte = kFakeEoi;
        s->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    const size_t n = std::min(kTrickle, s->size - s->at);
    s->pub.next_input_byte = s->data + s->at;
    s->pub.bytes_in_buffer = n;
    s->at += n;
    return TRUE;
}
void TrickleSkip(j_decompress_ptr cinfo, long n) {
    jpeg_source_mgr *src = cinfo->src;
    while (n > static_cast<long>(src->bytes_in_buffer)) {
        n -= static_cast<long>(src->bytes_in_buffer);
        src->fill_input_buffer(cinfo);
    }
    if (n > 0) {
        src->next_input_byte += n;
        src->bytes_in_buffer -= static_cast<size_t>(n);
    }
}

// Kept out of line: nothing with a destructor lives in the frame longjmp leaves.
void DecodeInto(jpeg_decompress_struct *cinfo, ErrorManager *err, const uint8_t *data, size_t size, Reference *ref,
                TrickleSource *trickle) {
    if (setjmp(err->jump)) return;
    if (trickle) {
        *trickle = TrickleSource{
            {nullptr, 0, TrickleInit, TrickleFill, TrickleSkip, jpeg_resync_to_restart, TrickleTerm}, data, size, 0};
        cinfo->src = &trickle->pub;
    } else {
        jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    }
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) {
        ref->message = "tables only, no picture";
        return;
    }
    ref->w = cinfo->image_width;
    ref->h = cinfo->image_height;
    if (static_cast<uint64_t>(ref->w) * ref->h > kMaxPixels) {
        ref->message = "too large to compare";
        return;
    }
    cinfo->out_color_space = JCS_EXT_BGR;
    cinfo->dct_method = JDCT_ISLOW;
    // Block smoothing guesses the AC coefficients a progressive picture leaves out or coarse
    // from the neighbours' DC (T.81 K.8, informative, a display aid): ours decodes the
    // coefficients the scans give, which is what the smoothing starts from.
    cinfo->do_block_smoothing = FALSE;
    jpeg_start_decompress(cinfo);
    const uint32_t stride = jt::Stride(static_cast<int>(ref->w));
    ref->dib.assign(static_cast<size_t>(stride) * ref->h, 0);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = ref->dib.data() + static_cast<size_t>(stride) * cinfo->output_scanline;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    ref->verdict = cinfo->err->num_warnings ? Reference::WARNED : Reference::CLEAN;
}

// Trickle: through TrickleSource, for its warnings.
Reference DecodeReference(const uint8_t *data, size_t size, bool trickle = false) {
    Reference ref;
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnFatal;
    err.pub.emit_message = OnMessage;
    err.ref = &ref;
    jpeg_create_decompress(&cinfo);
    TrickleSource source;
    DecodeInto(&cinfo, &err, data, size, &ref, trickle ? &source : nullptr);
    jpeg_destroy_decompress(&cinfo);
    return ref;
}

// ---- ours -------------------------------------------------------------------------------

// The size of the first frame header, for a picture libjpeg-turbo gave up on before its
// own; 0 x 0 when there is none.
void FrameSize(const uint8_t *p, size_t n, uint32_t *w, uint32_t *h) {
    *w = *h = 0;
    for (size_t i = 2; i + 9 <= n;) {
        if (p[i] != 0xFF) return;
        const uint8_t code = p[i + 1];
        if (code == 0xFF) {
            i++;
            continue;
        }
        const size_t len = static_cast<size_t>(p[i + 2]) << 8 | p[i + 3];
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            *h = static_cast<uint32_t>(p[i + 5]) << 8 | p[i + 6];
            *w = static_cast<uint32_t>(p[i + 7]) << 8 | p[i + 8];
            return;
        }
        if (code == 0xDA || len < 2) return;
        i += 2 + len;
    }
}

struct Ours {
    vj::Result result{};
    Bytes dib;
};

Ours DecodeOurs(const uint8_t *data, size_t size, uint32_t w, uint32_t h) {
    Ours o;
    o.dib.assign(static_cast<size_t>(jt::Stride(static_cast<int>(w))) * h, 0xA5);
    // an exactly sized heap copy, so that a read past the data is caught
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::memcpy(copy.get(), data, size);
    const voxafuzz::InputSimulation input("ConvertJpeg2RGB");
    JpegStartup();
    o.result = vj::Convert(copy.get(), static_cast<uint32_t>(size), o.dib.data(), static_cast<uint32_t>(o.dib.size()),
                           static_cast<LONG>(w), -static_cast<LONG>(h));
    JpegShutdown();
    if (VoxaJpegUnload() != 0) {
        std::fprintf(stderr, "decoder slot still busy after the call returned\n");
        std::abort();
    }
    return o;
}

// ---- the scalar path, confirmed ---------------------------------------------------------

// MSB-first bits, 0xFF stuffed, padded with ones.
struct Bits {
    Bytes out;
    uint32_t acc = 0;
    int n = 0;
    void Put(uint32_t v, int bits) {
        for (int i = bits - 1; i >= 0; i--) {
            acc = acc << 1 | (v >> i & 1);
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                if ((acc & 0xFF) == 0xFF) out.push_back(0);
                acc = 0;
                n = 0;
            }
        }
    }
    Bytes Done() {
        while (n) Put(1, 1);
        return out;
    }
};

void Segment(Bytes &j, uint8_t marker, const Bytes &body) {
    const size_t len = body.size() + 2;
    j.insert(j.end(), {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    j.insert(j.end(), body.begin(), body.end());
}

// A valid 32x32 grey baseline picture of flat blocks, DC climbing in steps of 2047 under a
// quantisation step of 255: products far outside 16 bits, where the SIMD paths wrap, and a
// transform well inside 32 bits, where the scalar path gives the same on every ABI.
Bytes OverflowProbe() {
    Bytes j = {0xFF, 0xD8};
    Bytes dqt(65, 255);
    dqt[0] = 0;
    Segment(j, 0xDB, dqt);
    Segment(j, 0xC0, {8, 0, 32, 0, 32, 1, 1, 0x11, 0});
    // DC: one 1-bit code, size 11; AC: one 1-bit code, end of block
    Bytes dht = {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11};
    const Bytes ac = {0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
    dht.insert(dht.end(), ac.begin(), ac.end());
    Segment(j, 0xC4, dht);
    Segment(j, 0xDA, {1, 1, 0x00, 0, 63, 0});
    Bits bits;
    for (int block = 0; block < 16; block++) {
        bits.Put(0, 1);
        bits.Put(0x7FF, 11);
        bits.Put(0, 1);
    }
    const Bytes data = bits.Done();
    j.insert(j.end(), data.begin(), data.end());
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

// djpeg's pixels of a picture (PPM data), with the environment given; empty if it fails.
Bytes Djpeg(const Bytes &jpeg, const char *env) {
    char in[] = "/tmp/voxa_diffprobeXXXXXX";
    const int fd = mkstemp(in);
    if (fd < 0) return {};
    const bool written = write(fd, jpeg.data(), jpeg.size()) == static_cast<ssize_t>(jpeg.size());
    close(fd);
    const std::string out = std::string(in) + ".ppm";
    const std::string cmd = std::string("env ") + env + " djpeg -pnm -outfile " + out + " " + in + " 2>/dev/null";
    Bytes ppm;
    if (written && std::system(cmd.c_str()) == 0) jt::ReadFile(out, &ppm);
    unlink(in);
    unlink(out.c_str());
    const size_t pixels = 32 * 32;
    return ppm.size() >= pixels ? Bytes(ppm.end() - pixels, ppm.end()) : Bytes();
}

void ConfirmScalarPath() {
    const Bytes probe = OverflowProbe();
    Reference ref = DecodeReference(probe.data(), probe.size());
    if (ref.verdict != Reference::CLEAN) {
        std::fprintf(stderr, "diff: libjpeg-turbo refuses the overflow probe (%s)\n", ref.message.c_str());
        std::abort();
    }
    Bytes grey; // one byte of each pixel's three
    for (uint32_t y = 0; y < 32; y++)
        for (uint32_t x = 0; x < 32; x++) grey.push_back(ref.dib[y * jt::Stride(32) + x * 3]);
    const Bytes scalar = Djpeg(probe, "JSIMD_FORCENONE=1"), simd = Djpeg(probe, "-u JSIMD_FORCENONE");
    if (scalar.empty() || simd.empty()) {
        std::fprintf(stderr, "diff: djpeg not there: cannot confirm libjpeg-turbo's scalar path\n");
        return;
    }
    if (grey != scalar) {
        std::fprintf(stderr, "diff: libjpeg-turbo in this process is not on its scalar path\n");
        std::abort();
    }
    const auto differ =
        std::count_if(scalar.begin(), scalar.end(), [&, i = size_t{0}](uint8_t v) mutable { return v != simd[i++]; });
    std::fprintf(stderr, "diff: libjpeg-turbo on its scalar path (overflow probe: %ld of 1024 pixels %s)\n",
                 static_cast<long>(differ), differ ? "differ from its SIMD path" : "alike on both paths");
}

} // namespace

void voxafuzz::TargetFlags(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        g_tally = g_tally || std::strcmp(argv[i], "--tally") == 0;
        g_list = g_list || std::strcmp(argv[i], "--list") == 0;
        g_keepGoing = g_keepGoing || std::strcmp(argv[i], "--keep-going") == 0;
    }
    // before libjpeg-turbo reads it, at its first decode
    setenv("JSIMD_FORCENONE", "1", 1);
    ConfirmScalarPath();
    if (g_tally) std::atexit(PrintTally);
}

std::vector<Bytes> voxafuzz::Seeds() {
    std::vector<Bytes> seeds;
    // the camera's own pictures at its sizes
    for (int frame : {0, 7}) seeds.push_back(sim::EncodeJpeg(sim::Scene::Render(160, 128, frame).data(), 160, 128));
    seeds.push_back(sim::EncodeJpeg(sim::Scene::Render(320, 240, 3).data(), 320, 240, 75, 1));
    for (auto s : {jt::S420, jt::S422, jt::S444, jt::SGRAY, jt::S440, jt::S411})
        seeds.push_back(jt::Encode(jt::Scene(48, 32, s), s, 85));
    seeds.push_back(jt::Encode(jt::Scene(40, 40), jt::S420, 90, true));
    const Bytes rst = jt::WithRestarts(jt::Encode(jt::Scene(48, 32), jt::S420, 85), 1);
    if (!rst.empty()) seeds.push_back(rst);
    seeds.push_back(jt::StripDht(jt::Encode(jt::Scene(48, 32), jt::S422, 70)));
    seeds.push_back(OverflowProbe());
    // and the shared test pictures, where they are
    const std::string dir = jt::TestDataDir();
    if (!dir.empty())
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
            Bytes j;
            if (e.path().extension() == ".jpg" && e.file_size() <= kMaxSeedBytes && jt::ReadFile(e.path(), &j))
                seeds.push_back(j);
        }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Reference ref = DecodeReference(data, size);
    uint32_t w = ref.w, h = ref.h;
    if (ref.verdict == Reference::FATAL && w == 0) FrameSize(data, size, &w, &h);
    if (ref.message == "too large to compare" || static_cast<uint64_t>(w) * h > kMaxPixels) {
        Count("not compared: over " + std::to_string(kMaxPixels) + " pixels");
        return 0;
    }
    if (w == 0 || h == 0) w = h = 16; // no frame to size the output by: only the verdict counts
    const Ours ours = DecodeOurs(data, size, w, h);
    const bool whole = ours.result.outcome == vj::RES_OK;
    const bool damaged = ours.result.outcome == vj::RES_DAMAGED;
    const std::string why = vj::ReasonText(ours.result.why);
    if (ref.verdict != Reference::FATAL && whole) {
        const size_t at = static_cast<size_t>(
            std::mismatch(ours.dib.begin(), ours.dib.end(), ref.dib.begin(), ref.dib.end()).first - ours.dib.begin());
        if (at == ours.dib.size() && ours.dib.size() == ref.dib.size()) {
            Count(ref.verdict == Reference::CLEAN ? "same bytes"
                                                  : "same bytes (libjpeg-turbo warned: " + ref.message + ")");
            return 0;
        }
        // Where its two Huffman decoders part, the slow one is the reference: the fast one,
        // meeting 0xFF 0xFF in the data, gives up on the MCU and leaves the coefficients it had
        // written for the slow one to decode over.
        const Reference slow = DecodeReference(data, size, true);
        if (slow.verdict != Reference::FATAL && slow.dib == ours.dib) {
            Count("same bytes as libjpeg-turbo's slow Huffman path (its fast path differs)");
            return 0;
        }
        const uint32_t stride = jt::Stride(static_cast<int>(w));
        char where[160];
        std::snprintf(where, sizeof where, "%ux%u, first at row %zu byte %zu: ours %u, libjpeg-turbo %u", w, h,
                      at / stride, at % stride, at < ours.dib.size() ? ours.dib[at] : 0,
                      at < ref.dib.size() ? ref.dib[at] : 0);
        if (!g_keepGoing) {
            std::fprintf(stderr, "diff: both accept, bytes differ: %s\n", where);
            std::abort();
        }
        Count(std::string("DIFFERENT: ") + where);
        return 0;
    }
    if (ref.verdict == Reference::FATAL && whole) {
        Count("only ours accepts; libjpeg-turbo: " + ref.message);
    } else if (ref.verdict == Reference::FATAL) {
        Count(std::string("both refuse (ours: ") + (damaged ? "damaged, " : "refused, ") + why + ")");
    } else if (ref.verdict == Reference::WARNED && damaged) {
        Count("both see damage (ours: " + why + "; libjpeg-turbo: " + ref.message + ")");
    } else if (const Reference slow =
                   damaged && ref.verdict == Reference::CLEAN ? DecodeReference(data, size, true) : Reference();
               slow.verdict == Reference::WARNED) {
        Count("both see damage (ours: " + why + "; libjpeg-turbo, slow path only: " + slow.message + ")");
    } else {
        Count(std::string("only libjpeg-turbo accepts") +
              (ref.verdict == Reference::WARNED ? " (with the warning: " + ref.message + ")" : "") +
              "; ours: " + (damaged ? "damaged, " : "refused, ") + why);
    }
    return 0;
}
