#include "tests/fuzz/fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/classext.h"
#include "sim/kernel.h"

namespace voxafuzz {

Bytes Input::Take(size_t n) {
    const size_t k = n < size_ - at_ ? n : size_ - at_;
    Bytes b(data_ + at_, data_ + at_ + k);
    at_ += k;
    return b;
}

Bytes::size_type WriteSeeds(const char *dir) {
    const std::vector<Bytes> seeds = Seeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(dir) + "/seed-" + std::to_string(i);
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        std::fclose(f);
    }
    return seeds.size();
}

__attribute__((weak)) void TargetFlags(int, char **) {}

void BeginInput() {
    sim::Kernel &k = sim::Kernel::Get();
    k.Reset();
    k.SetKeepDbgLines(false);
    sim::ResetSrbTracking();
    if (!sim::DriverRegistration().done) sim::LoadDriver();
}

void EndInput(const char *target) {
    sim::Kernel &k = sim::Kernel::Get();
    std::vector<std::string> problems = k.Problems();
    for (const std::string &p : sim::SrbProblems()) problems.push_back("SRB: " + p);
    if (!problems.empty()) {
        for (const std::string &p : problems) std::fprintf(stderr, "%s: %s\n", target, p.c_str());
        std::abort();
    }
    k.ReleaseAllBlocks();
}

} // namespace voxafuzz

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    for (int i = 1; i < *argc; ++i) {
        const char *arg = (*argv)[i];
        if (std::strncmp(arg, "--seeds=", 8) == 0) {
            std::printf("%zu seeds written\n", voxafuzz::WriteSeeds(arg + 8));
            std::exit(0);
        }
    }
    voxafuzz::TargetFlags(*argc, *argv);
    return 0;
}
