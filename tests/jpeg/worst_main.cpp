// voxajpeg_worst DIR: writes the hostile pictures of the budget test as DIR/NAME.jpg, for
// timing them with voxajpeg_time or voxacam bench decode.
#include <cstdio>
#include <fstream>
#include <string>

#include "worst_cases.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: voxajpeg_worst DIR\n");
        return 2;
    }
    for (const jt::WorstCase &c : jt::WorstCases()) {
        std::string path = std::string(argv[1]) + "/" + c.name + ".jpg";
        std::ofstream f(path, std::ios::binary);
        f.write((const char *)c.jpeg.data(), (std::streamsize)c.jpeg.size());
        if (!f) {
            fprintf(stderr, "voxajpeg_worst: cannot write %s\n", path.c_str());
            return 1;
        }
        printf("%s %zu bytes\n", path.c_str(), c.jpeg.size());
    }
    return 0;
}
