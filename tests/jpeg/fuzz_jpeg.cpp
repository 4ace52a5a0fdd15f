// voxa_fuzz [--iterations N] [--seconds T] [--seed S]: random mutations of generated and
// shared pictures through ConvertJpeg2RGB, with guard bytes after the output, for N pictures
// or T seconds, whichever ends first. Meant for the sanitizer build.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg/jpeg.h"
#include "jpeg_util.h"
#include "sim/scene.h"
#include "sim/simulation.h"

int main(int argc, char **argv) {
    const sim::Simulation simulation; // the decoder's pool
    unsigned long iterations = 100000, seed = 1, seconds = 0;
    bool iterationsGiven = false;
    // Options come in name and value pairs. An unknown name is skipped with its value, and a last
    // name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--iterations")) {
            iterations = strtoul(argv[i + 1], nullptr, 10);
            iterationsGiven = true;
        } else if (!strcmp(argv[i], "--seconds")) {
            seconds = strtoul(argv[i + 1], nullptr, 10);
        } else if (!strcmp(argv[i], "--seed")) {
            seed = strtoul(argv[i + 1], nullptr, 10);
        }
    }
    if (seconds != 0 && !iterationsGiven) iterations = ~0ul; // the time alone ends the run
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::vector<uint8_t>> seeds;
    for (auto s : {jt::S420, jt::S422, jt::S444, jt::SGRAY, jt::S440, jt::S411})
        seeds.push_back(jt::Encode(jt::Scene(48, 32, (unsigned)s), s, 85));
    seeds.push_back(jt::Encode(jt::Scene(40, 40), jt::S420, 90, true));
    // A restart interval of one MCU. Without jpegtran this entry is missing, and since pictures
    // are picked by rnd() % seeds.size(), the same --seed then picks differently.
    std::vector<uint8_t> r = jt::WithRestarts(seeds[0], 1);
    if (!r.empty()) seeds.push_back(r);
    std::string root = jt::TestDataDir();
    for (const char *f : {"/testorig.jpg", "/generated/3x2_ifast_prog.jpg", "/generated/422_islow_rst1row_nodht.jpg"}) {
        std::vector<uint8_t> j;
        if (!root.empty() && jt::ReadFile(root + f, &j)) seeds.push_back(j);
    }
    sim::JpegMutator mutator(seed);
    auto rnd = [&] { return mutator.Next(); };
    const int kGuard = 64;
    std::vector<uint8_t> out;
    JpegStartup();
    unsigned long i = 0;
    for (; i < iterations; i++) {
        // The clock is read once per 256 pictures, so a run can overrun its deadline by up to one
        // such batch.
        if (seconds != 0 && i % 256 == 0 && std::chrono::steady_clock::now() >= deadline) break;
        std::vector<uint8_t> j = seeds[rnd() % seeds.size()];
        mutator.Mutate(j, 16);
        int w = 1 + rnd() % 96, h = 1 + rnd() % 96;
        size_t len = (size_t)jt::Stride(w) * h;
        // About one round in four hands over a shorter length, anything from 0 bytes to the full
        // size, so outputs too small for w x h are tried as well.
        if (rnd() % 4 == 0) len = rnd() % (len + 1);
        // The decoder is told only len; the 64 bytes behind it must still be 0xEE afterwards. The
        // status is not judged, as a mutated picture may be taken or refused.
        out.assign(len + kGuard, 0xEE);
        long st = ConvertJpeg2RGB(j.data(), (ULONG)j.size(), out.data(), (ULONG)len, w,
                                  rnd() % 5 ? h : -h); // now and then top-down
        for (size_t k = len; k < out.size(); k++)
            if (out[k] != 0xEE) {
                fprintf(stderr, "iteration %lu: wrote past the output (status 0x%lx)\n", i, (unsigned long)st);
                return 1;
            }
        if (i % 20000 == 0) fprintf(stderr, "%lu pictures\n", i);
    }
    JpegShutdown();
    // Comes after JpegShutdown; a non-zero result fails the run even if no picture wrote past its
    // output.
    if (VoxaJpegUnload() != 0) {
        fprintf(stderr, "decoder still busy at unload\n");
        return 1;
    }
    printf("%lu mutated pictures decoded\n", i);
    return 0;
}
