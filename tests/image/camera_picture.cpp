// voxa_camera_picture OUT.jpg WxH [FRAME]: one picture of the virtual camera's scene, encoded
// as the camera encodes it; the picture `make bench` times the decoders on.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "sim/scene.h"

int main(int argc, char **argv) {
    int w = 0, h = 0;
    if (argc < 3 || std::sscanf(argv[2], "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 4096 || h > 4096) {
        std::fprintf(stderr, "usage: voxa_camera_picture OUT.jpg WxH [FRAME]\n");
        return 2;
    }
    const uint64_t frame = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    const std::vector<uint8_t> rgb = sim::Scene::Render(w, h, frame);
    const std::vector<uint8_t> jpeg = sim::EncodeJpeg(rgb.data(), w, h);
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char *>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    if (!out) {
        std::fprintf(stderr, "voxa_camera_picture: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
