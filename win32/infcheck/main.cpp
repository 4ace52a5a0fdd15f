// voxa_infcheck INF --built IMAGE: holds the package's INF to the folder it stands in and to
// the minidriver image the build produced. Prints each problem; exit 1 when there is one.
// Warnings (what holds but is not ready to ship) are printed and do not fail it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "win32/infcheck/inf.h"

namespace {

// Returns false only when the file cannot be opened. An empty file gives true and an empty vector,
// and earlier contents of *bytes are replaced.
bool ReadBytes(const std::filesystem::path &path, std::vector<uint8_t> *bytes) {
    // Binary mode stops newline translation, which on Windows would alter image bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 || std::string(argv[2]) != "--built") {
        std::fprintf(stderr, "usage: voxa_infcheck PACKAGE/FILE.inf --built IMAGE.sys\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path infPath = argv[1];
    std::vector<uint8_t> text;
    inf::Package package;
    if (!ReadBytes(infPath, &text) || !ReadBytes(argv[3], &package.builtService)) {
        std::fprintf(stderr, "voxa_infcheck: cannot read %s or %s\n", argv[1], argv[3]);
        return 1;
    }
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(infPath.parent_path(), ec)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename().string();
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ReadBytes(entry.path(), &package.files[name]);
    }
    const inf::File file = inf::Parse(std::string(text.begin(), text.end()));
    std::vector<std::string> warnings;
    const std::vector<std::string> problems = inf::Check(file, package, &warnings);
    for (const std::string &w : warnings)
        std::fprintf(stderr, "%s: warning: %s\n", infPath.string().c_str(), w.c_str());
    for (const std::string &p : problems) std::fprintf(stderr, "%s: %s\n", infPath.string().c_str(), p.c_str());
    if (!problems.empty()) return 1;
    std::printf("ok %s: %zu sections, %zu files, imaging class, service binary is the built image\n",
                infPath.filename().string().c_str(), file.sections.size(), package.files.size());
    return 0;
}
