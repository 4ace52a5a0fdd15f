/*
 * Libfuzzer's start-up hook either writes the target's Seeds() to disk and exits, or hands the
 * arguments to TargetFlags and lets fuzzing begin; each input then runs inside an InputSimulation,
 * whose destructor gives the verdict.
 */
#include "tests/fuzz/fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/driver_tables.h"

namespace voxafuzz {

Bytes Input::Take(size_t n) {
    // Comparing with what is left, not adding n to at_, keeps a huge n from overflowing: with
    // size_ 10 and at_ 8, Take(5) gives 2 bytes.
    const size_t k = n < size_ - at_ ? n : size_ - at_;
    Bytes b(data_ + at_, data_ + at_ + k);
    at_ += k;
    return b;
}

Bytes::size_type WriteSeeds(const char *dir) {
    const std::vector<Bytes> seeds = Seeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(dir) + "/seed-" + std::to_string(i);
        // The directory must already exist, as fopen creates none; a seed file of the same index
        // is overwritten.
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        std::fclose(f);
    }
    return seeds.size();
}

// Weak, so a target that defines its own TargetFlags replaces this one at link time.
__attribute__((weak)) void TargetFlags(int, char **) {}

InputSimulation::InputSimulation(const char *target) : target_(target), simulation_(voxatest::DriverTables()) {
    simulation_.kernel().SetKeepDbgLines(false);
    simulation_.LoadDriver();
}

InputSimulation::~InputSimulation() {
    // The body runs before simulation_ is destroyed, so it can still be asked; every problem is
    // printed before the abort.
    const std::vector<std::string> problems = simulation_.Problems();
    if (!problems.empty()) {
        for (const std::string &p : problems) std::fprintf(stderr, "%s: %s\n", target_, p.c_str());
        std::abort();
    }
}

} // namespace voxafuzz

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    for (int i = 1; i < *argc; ++i) {
        const char *arg = (*argv)[i];
        // 8 is the length of the prefix, so "--seeds=out" passes "out" on.
        if (std::strncmp(arg, "--seeds=", 8) == 0) {
            std::printf("%zu seeds written\n", voxafuzz::WriteSeeds(arg + 8));
            std::exit(0);
        }
    }
    voxafuzz::TargetFlags(*argc, *argv);
    return 0;
}
