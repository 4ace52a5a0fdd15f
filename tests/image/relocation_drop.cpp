// How many single dropped base relocations of voxacam.sys the loaded-image suite catches. For
// each relocation entry it writes a copy of the image with that entry turned into padding (and
// the checksum made right again, so that only the missing relocation can give it away), runs
// the suite against the copy, and counts a failing or crashing run as caught. The long run of
// the image checks: not part of make test.
//
//   voxa_relocation_drop --images DIR --suite voxa_image_tests [--jobs N] [--nm NM] [-- ARGS]
//
// ARGS go to the suite (a gtest filter, say). Prints one line per entry the suite missed, with
// the word's place in the image and the symbol it belongs to, then the figures.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/image_loader.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Serves both as the default for --jobs and as its ceiling: main lowers a larger number to this
// one without a message.
constexpr int kMaxJobs = 6;
// Set with alarm() in the child just before execv. A pending alarm outlives the exec, so a suite
// that hangs is ended by SIGALRM and, not having exited normally, counts as caught.
constexpr unsigned kTimeoutSeconds = 300;

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error(path + ": cannot be written");
}

// Header fields may lie at any offset, so the word is copied out with memcpy rather than read
// through a cast pointer. The bounds check turns a truncated image into an exception that ends the
// whole run.
uint32_t Get32(const Bytes &f, size_t at) {
    if (at + 4 > f.size()) throw std::runtime_error("image read past its end at " + std::to_string(at));
    uint32_t v;
    std::memcpy(&v, &f[at], 4);
    return v;
}
uint16_t Get16(const Bytes &f, size_t at) {
    if (at + 2 > f.size()) throw std::runtime_error("image read past its end at " + std::to_string(at));
    return static_cast<uint16_t>(f[at] | f[at + 1] << 8);
}

// size is the extent in memory and rawSize the extent in the file. Either may be the larger:
// zero-filled data has memory but no file bytes, and file alignment pads the other way.
struct Section {
    std::string name;
    uint32_t rva, size, rawOffset, rawSize;
};

// Holds the file as it lies on disk, not as loaded, so an RVA has to go through FileOffset before
// it can index the bytes. The offsets used are those of a 32-bit PE.
struct Image {
    Bytes file;
    uint32_t imageBase = 0;
    std::vector<Section> sections;

    explicit Image(Bytes bytes) : file(std::move(bytes)) {
        const size_t pe = Get32(file, 0x3C);
        const unsigned count = Get16(file, pe + 6);
        // The optional header follows the 4-byte signature and the 20-byte file header. Its own
        // length, at pe + 20, leads to the section table.
        const size_t opt = pe + 24, table = opt + Get16(file, pe + 20);
        imageBase = Get32(file, opt + 28);
        for (unsigned i = 0; i < count; ++i) {
            const size_t s = table + 40 * i;
            if (s + 40 > file.size()) throw std::runtime_error("section table past the end");
            // A section name of the full eight characters has no terminator in the table; the
            // ninth byte supplies it.
            char name[9] = {};
            std::memcpy(name, &file[s], 8);
            sections.push_back(
                {name, Get32(file, s + 12), Get32(file, s + 8), Get32(file, s + 20), Get32(file, s + 16)});
        }
    }
    const Section *SectionOf(uint32_t rva) const {
        // The subtraction is unsigned, so one comparison checks both ends: with a section at
        // 0x1000, address 0xFFF gives 0xFFFFFFFF, which is beyond any section's size.
        for (const Section &s : sections)
            if (rva - s.rva < std::max(s.size, s.rawSize)) return &s;
        return nullptr;
    }
    size_t FileOffset(uint32_t rva) const {
        const Section *s = SectionOf(rva);
        // An address can be inside a section and still have no file bytes, when it lies in the
        // part the loader fills with zeros.
        if (!s || rva - s->rva >= s->rawSize) throw std::runtime_error("address not in the file");
        return s->rawOffset + (rva - s->rva);
    }
    // Field 0 is the directory's RVA and field 1 its size in bytes. The directories begin 96 bytes
    // into a 32-bit optional header, 8 bytes apiece.
    uint32_t Directory(unsigned index, unsigned field) const {
        const size_t pe = Get32(file, 0x3C);
        return Get32(file, pe + 24 + 96 + 8 * index + 4 * field);
    }
};

// One HIGHLOW entry: where the entry sits in the file, and the word it adjusts.
struct Relocation {
    // An offset into the file, not an RVA, so that the entry can be overwritten directly in a copy
    // of the bytes.
    size_t entryOffset;
    uint32_t wordRva;
    // Read as an absolute address that includes the image base, unlike wordRva, to which the base
    // must be added before a symbol lookup.
    uint32_t target; // the word's value as linked
};

// Walks the relocation directory block by block. Each block has an 8-byte header, the page's RVA
// and the block's size with the header counted in, followed by 16-bit entries.
std::vector<Relocation> Relocations(const Image &image) {
    std::vector<Relocation> out;
    const uint32_t table = image.Directory(5, 0), size = image.Directory(5, 1);
    for (uint32_t at = table; at < table + size;) {
        const size_t block = image.FileOffset(at);
        const uint32_t page = Get32(image.file, block), blockSize = Get32(image.file, block + 4);
        // A size of zero would keep the outer loop on the same block for ever.
        if (blockSize < 8) throw std::runtime_error("relocation block of a bad size");
        for (size_t e = block + 8; e < block + blockSize; e += 2) {
            const uint16_t entry = Get16(image.file, e);
            // The top four bits are the type and the low twelve the offset in the page: entry
            // 0x3A10 on page 0x2000 is type 3 for the word at 0x2A10. Padding entries have type 0
            // and are passed over here.
            if (entry >> 12 != 3) continue;
            const uint32_t rva = page + (entry & 0xFFF);
            out.push_back({e, rva, Get32(image.file, image.FileOffset(rva))});
        }
        at += blockSize;
    }
    return out;
}

// The image's symbols by address: from its symbol table through the toolchain's nm (GNU ld
// keeps one), else from the public symbols of the PDB beside it (lld-link) through llvm-pdbutil.
std::map<uint32_t, std::string> Symbols(const std::string &nm, const Image &image, const std::string &path) {
    // Keyed by absolute address, image base included. emplace keeps the first name met when
    // several symbols share an address.
    std::map<uint32_t, std::string> out;
    char line[512];
    {
        const std::string command = nm + " '" + path + "' 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
        while (pipe && std::fgets(line, sizeof line, pipe.get())) {
            unsigned long address;
            char type, name[400];
            // Section symbols name no record.
            if (std::sscanf(line, "%lx %c %399s", &address, &type, name) == 3 && type != 'a' && type != 'A' &&
                name[0] != '.')
                out.emplace(static_cast<uint32_t>(address), name);
        }
    }
    const std::string pdb = path.substr(0, path.rfind('.')) + ".pdb";
    // An nm that is absent or fails just yields no lines, which leads on to the PDB. With neither
    // source the map stays empty and places print as "?".
    if (!out.empty() || !std::ifstream(pdb)) return out;
    const char *tool = std::getenv("PDBUTIL");
    const std::string command = std::string(tool ? tool : "llvm-pdbutil") + " dump --publics '" + pdb + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    // A record spreads over two lines, the name in backquotes on the first and the address on the
    // next, so the name is carried from one pass to the next.
    std::string name;
    while (pipe && std::fgets(line, sizeof line, pipe.get())) {
        const std::string l = line;
        const size_t open = l.find('`'), close = l.rfind('`');
        if (l.find("S_PUB32") != std::string::npos && open != close) {
            name = l.substr(open + 1, close - open - 1);
            continue;
        }
        // Sections are numbered from 1. With base 0x10000 and a second section at 0x3000, "addr =
        // 0002:16" becomes 0x13010.
        unsigned section = 0, offset = 0;
        const size_t at = l.find("addr = ");
        if (!name.empty() && at != std::string::npos &&
            std::sscanf(l.c_str() + at, "addr = %u:%u", &section, &offset) == 2 && section >= 1 &&
            section <= image.sections.size())
            out.emplace(image.imageBase + image.sections[section - 1].rva + offset, name);
        // Drops the name after the line that follows it, so that it cannot be paired with a later
        // record's address.
        name.clear();
    }
    return out;
}

// Finds the nearest symbol at or below the address: with symbols at 0x11000 and 0x11040, 0x1103C
// is the first +0x3c. Symbol sizes are not known here, so the offset may run past the symbol's
// end.
std::string Where(const std::map<uint32_t, std::string> &symbols, uint32_t address) {
    auto it = symbols.upper_bound(address);
    if (it == symbols.begin()) return "?";
    --it;
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%x", address - it->first);
    return it->second + offset;
}

// The text a word points at, when it points at one (a trace format, a name).
std::string TextAt(const Image &image, uint32_t address) {
    std::string text;
    try {
        const size_t at = image.FileOffset(address - image.imageBase);
        for (size_t i = at; i < image.file.size() && image.file[i] != 0 && text.size() < 48; ++i) {
            const char c = static_cast<char>(image.file[i]);
            // One unprintable byte before the terminator or the 48-character limit rejects the
            // whole text, as the word then probably points at other data.
            if (c < ' ' || c > '~') return "";
            text += c;
        }
    } catch (const std::exception &) {
        // A target outside the sections or without file bytes is ordinary here and means only that
        // there is no text to show.
        return "";
    }
    return text.size() >= 3 ? " \"" + text + "\"" : "";
}

struct Job {
    pid_t pid;
    size_t index;
    std::string directory;
};

void Usage(const char *program) {
    std::fprintf(stderr, "usage: %s --images DIR --suite SUITE [--jobs N] [--nm NM] [-- SUITE-ARGS]\n", program);
    std::exit(2);
}

} // namespace

// Exits with 0 once all entries were tried, even if some were missed; 1 means the run itself broke
// down and 2 a wrong command line.
int main(int argc, char **argv) {
    std::string images, suite, nm = "i686-w64-mingw32-nm";
    int jobs = kMaxJobs;
    std::vector<std::string> suiteArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            suiteArgs.assign(argv + i + 1, argv + argc);
            break;
        }
        // Every option other than "--" takes a value, so one standing last is an error.
        if (i + 1 >= argc) Usage(argv[0]);
        if (a == "--images")
            images = argv[++i];
        else if (a == "--suite")
            suite = argv[++i];
        else if (a == "--jobs")
            jobs = std::atoi(argv[++i]);
        else if (a == "--nm")
            nm = argv[++i];
        else
            Usage(argv[0]);
    }
    // atoi returns 0 for text that is no number, which the test for jobs below 1 turns away.
    if (images.empty() || suite.empty() || jobs < 1) Usage(argv[0]);
    jobs = std::min(jobs, kMaxJobs);

    try {
        const Image image(ReadFile(images + "/voxacam.sys"));
        const Bytes decoder = ReadFile(images + "/voxajpeg.sys");
        // The PDB goes along: the suite's static check finds the clang image's symbols in it, and
        // a dropped relocation leaves the record that ties the two unchanged.
        Bytes pdb;
        if (std::ifstream(images + "/voxacam.pdb")) pdb = ReadFile(images + "/voxacam.pdb");
        const std::vector<Relocation> relocations = Relocations(image);
        const auto symbols = Symbols(nm, image, images + "/voxacam.sys");
        char scratchTemplate[] = "/tmp/voxa-relocation-drop-XXXXXX";
        if (!mkdtemp(scratchTemplate)) throw std::runtime_error("no scratch directory");
        const std::string scratch = scratchTemplate;

        std::vector<int> verdict(relocations.size(), -1); // 1 caught, 0 missed
        std::vector<Job> running;
        size_t next = 0, done = 0;
        // Gives each entry a directory of its own, with images and log, so that parallel runs do
        // not disturb one another. The child's place in running ties its pid back to the entry.
        auto start = [&](size_t index) {
            const std::string dir = scratch + "/" + std::to_string(index);
            mkdir(dir.c_str(), 0755);
            Bytes copy = image.file;
            copy[relocations[index].entryOffset] = 0;
            copy[relocations[index].entryOffset + 1] = 0;
            // Has to follow the edit, since the checksum covers the two bytes just cleared.
            sim::StampPeChecksum(copy);
            WriteFile(dir + "/voxacam.sys", copy);
            WriteFile(dir + "/voxajpeg.sys", decoder);
            if (!pdb.empty()) WriteFile(dir + "/voxacam.pdb", pdb);
            const pid_t pid = fork();
            if (pid == 0) {
                const std::string log = dir + "/log";
                if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(126);
                alarm(kTimeoutSeconds);
                // One failure is enough to call the entry caught, so the suite may stop at the
                // first.
                std::vector<std::string> args = {suite, "--images", dir, "--gtest_fail_fast"};
                args.insert(args.end(), suiteArgs.begin(), suiteArgs.end());
                std::vector<char *> argvChild;
                // The pointers refer into the strings of args, which must not change between here
                // and execv.
                for (std::string &s : args) argvChild.push_back(&s[0]);
                argvChild.push_back(nullptr);
                execv(suite.c_str(), argvChild.data());
                // Reached only when execv fails. The parent takes 127 as a suite that cannot be
                // started and gives up, instead of counting every entry as caught.
                _exit(127);
            }
            if (pid < 0) throw std::runtime_error("cannot fork");
            running.push_back({pid, index, dir});
        };
        // Fills the free places, then waits for one child to end, until each entry has its
        // verdict.
        while (done < relocations.size()) {
            while (next < relocations.size() && running.size() < static_cast<size_t>(jobs)) start(next++);
            int status = 0;
            const pid_t pid = wait(&status);
            if (pid < 0) throw std::runtime_error("lost a run");
            auto it = std::find_if(running.begin(), running.end(), [&](const Job &j) { return j.pid == pid; });
            if (it == running.end()) continue;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw std::runtime_error(suite + ": cannot be run");
            verdict[it->index] = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
            // Removes a caught entry's copies at once, which keeps the scratch space small over a
            // long run. It must come before the erase that invalidates it.
            if (verdict[it->index] == 1) std::system(("rm -rf '" + it->directory + "'").c_str());
            running.erase(it);
            ++done;
            if (isatty(STDERR_FILENO)) std::fprintf(stderr, "\r%zu/%zu", done, relocations.size());
        }
        if (isatty(STDERR_FILENO)) std::fprintf(stderr, "\n");

        size_t caught = 0;
        for (size_t i = 0; i < relocations.size(); ++i) {
            if (verdict[i] == 1) {
                ++caught;
                continue;
            }
            const Relocation &r = relocations[i];
            const Section *s = image.SectionOf(r.wordRva);
            std::printf("missed: word at %s (%s) -> %s%s\n", Where(symbols, image.imageBase + r.wordRva).c_str(),
                        s ? s->name.c_str() : "?", Where(symbols, r.target).c_str(), TextAt(image, r.target).c_str());
        }
        std::system(("rm -rf '" + scratch + "'").c_str());
        // An image without relocations is reported as 100 %, which avoids dividing zero by zero.
        std::printf("%s/voxacam.sys: %zu of %zu dropped relocations caught (%.1f %%), %zu missed\n", images.c_str(),
                    caught, relocations.size(), relocations.empty() ? 100.0 : 100.0 * caught / relocations.size(),
                    relocations.size() - caught);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
