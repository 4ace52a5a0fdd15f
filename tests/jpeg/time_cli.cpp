// voxajpeg_time FILE [--repeat N]: median decode time of one picture (the command-line twin of
// `voxacam bench decode`; voxajpeg_bench is the side-by-side suite).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/bench_decode.h"
#include "jpeg_util.h"

// Exit status tells a caller what went wrong: 2 for a bad command line, 1 when the file cannot be
// read or decoded, 0 once the result line is on stdout. Error texts go to stderr.
int main(int argc, char **argv) {
    const char *file = nullptr;
    unsigned repeat = 100;
    for (int i = 1; i < argc; i++) {
        // A trailing --repeat without a count fails this test and falls through: it becomes FILE
        // if none was given yet, otherwise the usage text follows.
        if (!strcmp(argv[i], "--repeat") && i + 1 < argc) {
            char *end;
            long n = strtol(argv[++i], &end, 10);
            // The end pointer catches trailing text such as "10x"; an empty argument converts to 0
            // and is refused by the sign test.
            if (*end || n <= 0) {
                fprintf(stderr, "voxajpeg_time: --repeat needs a positive count\n");
                return 2;
            }
            repeat = (unsigned)n;
        } else if (!file) {
            file = argv[i];
        } else {
            fprintf(stderr, "usage: voxajpeg_time FILE [--repeat N]\n");
            return 2;
        }
    }
    if (!file) {
        fprintf(stderr, "usage: voxajpeg_time FILE [--repeat N]\n");
        return 2;
    }
    std::vector<uint8_t> jpeg;
    if (!jt::ReadFile(file, &jpeg)) {
        fprintf(stderr, "voxajpeg_time: cannot read %s\n", file);
        return 1;
    }
    BenchDecodeResult r;
    std::string error;
    if (!BenchDecode(jpeg.data(), jpeg.size(), repeat, &r, &error)) {
        fprintf(stderr, "voxajpeg_time: %s: %s\n", file, error.c_str());
        return 1;
    }
    printf("%s\n", BenchDecodeLine(r).c_str());
    return 0;
}
