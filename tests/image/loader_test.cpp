// What the loader refuses in an image, shown on the shipped images with one field spoiled,
// and what it makes of a sound one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "sim/camera.h"
#include "sim/classext.h"
#include "tests/image/images.h"

namespace {

class ImageLoaderDeathTest : public voxaimage::ImageTest {};
class ImageLoader : public voxaimage::ImageTest {};

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector. The helpers below index without a bounds
// check, so they need a whole image.
Bytes ReadImage(const std::string &name) {
    std::ifstream in(voxaimage::ImageDirectory() + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The DOS header keeps the file offset of the PE signature at 0x3C. The 4-byte signature and
// 20-byte file header follow it, hence the 24 in Opt.
uint32_t PeOffset(const Bytes &f) {
    uint32_t v;
    std::memcpy(&v, &f[0x3C], 4);
    return v;
}
void Put16(Bytes &f, size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); }
void Put32(Bytes &f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
// The optional header's field at `offset`.
size_t Opt(const Bytes &f, size_t offset) { return PeOffset(f) + 24 + offset; }

// Overwrites the first NUL-terminated occurrence of `from` with `to` (not longer).
void Rename(Bytes &f, const std::string &from, const std::string &to) {
    // A failed ASSERT leaves only this function; the calling test goes on with the bytes
    // unspoiled.
    ASSERT_LE(to.size(), from.size());
    // The terminator keeps a longer name that merely begins with `from` from matching.
    const std::string needle = from + '\0';
    auto it = std::search(f.begin(), f.end(), needle.begin(), needle.end());
    ASSERT_NE(it, f.end()) << from;
    // Clearing the whole name first leaves a shorter replacement terminated. The file keeps its
    // length, so no offset in it moves.
    std::fill(it, it + static_cast<long>(needle.size()), 0);
    std::copy(to.begin(), to.end(), it);
}

uint32_t Get32(const Bytes &f, size_t at) {
    uint32_t v;
    std::memcpy(&v, &f[at], 4);
    return v;
}

// The file offset of an image address, through the section table.
size_t FileOffset(const Bytes &f, uint32_t rva) {
    // Section headers start after the optional header, whose size is the 16-bit field at pe + 20.
    // With a size of 224 they begin at pe + 248.
    const size_t pe = PeOffset(f), sections = pe + 24 + (f[pe + 20] | f[pe + 21] << 8);
    for (unsigned i = 0, n = f[pe + 6] | f[pe + 7] << 8u; i < n; ++i) {
        const size_t s = sections + 40 * i;
        const uint32_t va = Get32(f, s + 12), raw = Get32(f, s + 16);
        // Unsigned subtraction makes one comparison check both ends: with va 0x1000 and raw 0x600,
        // rva 0x1234 gives 0x234 and matches, while 0xF00 wraps to 0xFFFFFF00 and does not.
        // Comparing with the raw size excludes addresses that have no bytes in the file.
        if (rva - va < raw) return Get32(f, s + 20) + (rva - va);
    }
    return 0;
}

struct Spoil {
    const char *what;
    void (*apply)(Bytes &);
    const char *refusal;
    // The checksum is made right again after the spoil, so that the field itself is refused.
    bool restamp = true;
};

void ZeroChecksum(Bytes &f) { Put32(f, Opt(f, 64), 0); }
void ChecksumOffByOne(Bytes &f) { Put32(f, Opt(f, 64), sim::PeChecksum(f) + 1); }

TEST_F(ImageLoader, RefusesWhatTheKernelLoaderRefuses) {
    const Spoil spoils[] = {
        {.what = "amd64 machine",
         .apply = [](Bytes &f) { Put16(f, PeOffset(f) + 4, 0x8664); },
         .refusal = "machine 0x8664 is not i386"},
        {.what = "Windows GUI subsystem",
         .apply = [](Bytes &f) { Put16(f, Opt(f, 68), 2); },
         .refusal = "subsystem 2 is not native (1)"},
        {.what = "entry point in the headers",
         .apply = [](Bytes &f) { Put32(f, Opt(f, 16), 0x10); },
         .refusal = "entry point 0x10 is not in a code section"},
        {.what = "relocations removed",
         .apply = [](Bytes &f) { Put32(f, Opt(f, 96 + 5 * 8 + 4), 0); },
         .refusal = "has no base relocations and cannot be loaded away from 0x10000"},
        {.what = "decorated import name",
         .apply = [](Bytes &f) { Rename(f, "ExFreePool", "ExFreeP@4"); },
         .refusal = "imports what nobody exports: ntoskrnl.exe!ExFreeP@4"},
        {.what = "import from an unknown module",
         .apply = [](Bytes &f) { Rename(f, "hal.dll", "hax.dll"); },
         .refusal = "imports from hax.dll, which is neither simulated nor loaded"},
        {.what = "truncated", .apply = [](Bytes &f) { f.resize(0x600); }, .refusal = "section data at"},
        {.what = "image size beyond reason",
         .apply = [](Bytes &f) { Put32(f, Opt(f, 56), 0x7FFFFFFF); },
         .refusal = "image size 0x7fffffff out of range"},
        {.what = "checksum zeroed",
         .apply = ZeroChecksum,
         .refusal = "has no checksum (0; the image's is 0x",
         .restamp = false},
        {.what = "checksum off by one", .apply = ChecksumOffByOne, .refusal = "checksum 0x", .restamp = false},
        {.what = "one byte of code changed",
         .apply = [](Bytes &f) { f[FileOffset(f, Get32(f, Opt(f, 16)))] ^= 0x40; },
         .refusal = "checksum 0x",
         .restamp = false},
    };
    sim::ImageLoader loader;
    loader.Load(voxaimage::ImageDirectory() + "/voxajpeg.sys");
    for (const Spoil &s : spoils) {
        SCOPED_TRACE(s.what);
        Bytes file = ReadImage("voxacam.sys");
        s.apply(file);
        if (s.restamp) sim::StampPeChecksum(file);
        try {
            loader.Load("voxacam.sys", file);
            ADD_FAILURE() << "loaded";
        } catch (const sim::ImageError &e) {
            EXPECT_NE(std::string(e.what()).find(std::string("voxacam.sys: ") + s.refusal), std::string::npos)
                << e.what();
        }
    }
}

// Turns the first relocation of a word in [from, to) into padding; false when there is none.
bool DropRelocation(Bytes &f, uint32_t from, uint32_t to) {
    const uint32_t table = Get32(f, Opt(f, 96 + 5 * 8)), size = Get32(f, Opt(f, 96 + 5 * 8 + 4));
    for (uint32_t at = table; at < table + size;) {
        const size_t block = FileOffset(f, at);
        // Each block covers one page: an 8-byte header, then 16-bit entries. The block size
        // includes the header.
        const uint32_t page = Get32(f, block), blockSize = Get32(f, block + 4);
        for (size_t e = block + 8; e < block + blockSize; e += 2) {
            const uint16_t entry = static_cast<uint16_t>(f[e] | f[e + 1] << 8);
            // The low 12 bits are the offset in the page and the top 4 the type. Entry 0x3A10 in
            // page 0x1000 is type 3, a full 32-bit address, at 0x1A10.
            const uint32_t target = page + (entry & 0xFFF);
            if (entry >> 12 == 3 && target >= from && target < to) {
                // Type 0 is padding that a loader skips, so the block keeps its size and the table
                // stays well formed.
                Put16(f, e, 0);
                return true;
            }
        }
        at += blockSize;
    }
    return false;
}

// An address no relocation adjusted points into the image's preferred range, which is held
// inaccessible: the first use faults, and the report names the image.
TEST_F(ImageLoaderDeathTest, AMissingRelocationFaultsAndIsNamed) {
    Bytes camera = ReadImage("voxacam.sys");
    const uint32_t entry = Get32(camera, Opt(camera, 16));
    ASSERT_TRUE(DropRelocation(camera, entry, entry + 32)) << "no absolute address at the start of DriverEntry";
    sim::StampPeChecksum(camera);
    EXPECT_DEATH(
        {
            sim::ImageLoader loader;
            loader.Load(voxaimage::ImageDirectory() + "/voxajpeg.sys");
            sim::Simulation::Current().UseDriverEntry(
                reinterpret_cast<sim::PDRIVER_ENTRY_ROUTINE>(loader.Load("voxacam.sys", camera).EntryPoint()));
            sim::Simulation::Current().LoadDriver();
        },
        R"(memory fault while loaded images ran.*voxacam\.sys\+0x[0-9a-f]+ unrelocated \(a relocation is missing\))");
}

TEST_F(ImageLoader, TheCameraDriverNeedsTheDecoderLoadedFirst) {
    sim::ImageLoader loader;
    EXPECT_THROW(
        {
            try {
                loader.Load(voxaimage::ImageDirectory() + "/voxacam.sys");
            } catch (const sim::ImageError &e) {
                EXPECT_STREQ(e.what(), "voxacam.sys: imports from voxajpeg.sys, which is neither simulated nor loaded");
                throw;
            }
        },
        sim::ImageError);
}

TEST_F(ImageLoader, SoundImagesAreRelocatedAndBoundToTheSimulation) {
    sim::ShippedImages &images = voxaimage::Images();
    for (sim::LoadedImage *image : {&images.camera(), &images.decoder().image()}) {
        SCOPED_TRACE(image->name());
        EXPECT_NE(image->base(), 0x10000u); // always away from its preferred base
        EXPECT_TRUE(image->Contains(reinterpret_cast<uintptr_t>(image->EntryPoint())));
    }
    for (const char *name : {"JpegStartup", "JpegShutdown", "ConvertJpeg2RGB", "DllInitialize", "DllUnload"})
        EXPECT_TRUE(images.decoder().image().Export(name)) << name;
    // The driver reaches the decoder only through its three routines.
    std::set<std::string> fromDecoder;
    for (const std::string &i : images.camera().Imports())
        if (i.rfind("voxajpeg.sys!", 0) == 0) fromDecoder.insert(i);
    EXPECT_EQ(fromDecoder, (std::set<std::string>{"voxajpeg.sys!ConvertJpeg2RGB", "voxajpeg.sys!JpegShutdown",
                                                  "voxajpeg.sys!JpegStartup"}));
}

// The stream class follows the stream information's pointers on its first query, as the
// real one does: the category word left unrelocated is named there, before anything uses it.
TEST_F(ImageLoader, StreamInfoCategoryLeftUnrelocatedIsNamed) {
    // Where the image keeps the stream information: the record SRB_GET_STREAM_INFO copies.
    uint32_t categoryRva = 0;
    {
        sim::VirtualCamera camera;
        sim::Device device(&camera);
        ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView view = device.GetStreamInfo();
        const sim::LoadedImage &image = voxaimage::Images().camera();
        const auto *base = reinterpret_cast<const uint8_t *>(image.base());
        const auto *record = reinterpret_cast<const uint8_t *>(&view.info);
        const auto *found = std::search(base, base + image.size(), record, record + sizeof view.info);
        ASSERT_NE(found, base + image.size()) << "the stream information is not in the image";
        categoryRva = static_cast<uint32_t>(found - base + offsetof(HW_STREAM_INFORMATION, Category));
    }
    ASSERT_TRUE(sim::Simulation::Current().Problems().empty()) << sim::Simulation::Current().Problems().front();
    sim::Simulation &simulation = voxaimage::FreshSimulation();

    Bytes file = ReadImage("voxacam.sys");
    ASSERT_TRUE(DropRelocation(file, categoryRva, categoryRva + 1)) << "the category word has no relocation";
    sim::StampPeChecksum(file);
    sim::ImageLoader loader;
    loader.Load(voxaimage::ImageDirectory() + "/voxajpeg.sys");
    simulation.UseDriverEntry(
        reinterpret_cast<sim::PDRIVER_ENTRY_ROUTINE>(loader.Load("voxacam.sys", file).EntryPoint()));
    simulation.LoadDriver();
    {
        sim::VirtualCamera camera;
        sim::Device device(&camera);
        ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView view = device.GetStreamInfo();
        EXPECT_TRUE(view.formats.empty()) << "a descriptor that cannot be read is not used";
    }
    const std::vector<std::string> problems = simulation.kernel().Problems();
    simulation.kernel().ClearViolations(); // the finding was the point
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(std::regex_match(problems[0], std::regex("stream information Category: 0x[0-9a-f]+ is "
                                                         "voxacam\\.sys\\+0x[0-9a-f]+ unrelocated \\(a relocation "
                                                         "is missing\\)")))
        << problems[0];
}

// The image's address of a symbol: from its COFF symbol table (GNU ld keeps one), or from the
// public symbols of the PDB beside it (lld-link), read with llvm-pdbutil as the PE check
// reads them; 0 when neither names it.
uint32_t SymbolAddress(const Bytes &f, const std::string &name) {
    const size_t pe = PeOffset(f), sections = pe + 24 + (f[pe + 20] | f[pe + 21] << 8);
    const auto sectionAddress = [&](unsigned section) {
        return Get32(f, Opt(f, 28)) + Get32(f, sections + 40 * size_t(section - 1) + 12);
    };
    const uint32_t table = Get32(f, pe + 12), count = Get32(f, pe + 16);
    const size_t strings = table + 18 * size_t{count};
    for (uint32_t i = 0; table != 0 && i < count && strings <= f.size(); ++i) {
        const size_t s = table + 18 * size_t{i};
        std::string symbol;
        if (Get32(f, s) == 0) {
            for (size_t c = strings + Get32(f, s + 4); c < f.size() && f[c]; ++c) symbol += static_cast<char>(f[c]);
        } else {
            for (size_t c = 0; c < 8 && f[s + c]; ++c) symbol += static_cast<char>(f[s + c]);
        }
        const int section = f[s + 12] | f[s + 13] << 8;
        if (symbol == name && section > 0) return sectionAddress(static_cast<unsigned>(section)) + Get32(f, s + 8);
        i += f[s + 17]; // auxiliary records
    }
    const std::string pdb = voxaimage::ImageDirectory() + "/voxacam.pdb";
    if (!std::ifstream(pdb)) return 0;
    const char *tool = std::getenv("PDBUTIL");
    const std::string command = std::string(tool ? tool : "llvm-pdbutil") + " dump --publics '" + pdb + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> out(popen(command.c_str(), "r"), pclose);
    if (!out) return 0;
    char line[512];
    bool named = false;
    while (std::fgets(line, sizeof line, out.get())) {
        const std::string l = line;
        if (l.find("S_PUB32") != std::string::npos) {
            named = l.find("`" + name + "`") != std::string::npos;
            continue;
        }
        unsigned section = 0, offset = 0;
        const size_t at = l.find("addr = ");
        if (named && at != std::string::npos && std::sscanf(l.c_str() + at, "addr = %u:%u", &section, &offset) == 2)
            return section ? sectionAddress(section) + offset : 0;
    }
    return 0;
}

// The image address of a NUL-terminated text the image holds whole (not the tail of a longer
// one); 0 when it holds none.
uint32_t TextAddress(const Bytes &f, const std::string &text) {
    const std::string needle = text + '\0';
    auto it = f.begin();
    for (;; ++it) {
        it = std::search(it, f.end(), needle.begin(), needle.end());
        if (it == f.end()) return 0;
        if (it == f.begin() || it[-1] < ' ' || it[-1] > '~') break;
    }
    const size_t at = static_cast<size_t>(it - f.begin());
    const size_t pe = PeOffset(f), sections = pe + 24 + (f[pe + 20] | f[pe + 21] << 8);
    for (unsigned i = 0, n = f[pe + 6] | f[pe + 7] << 8u; i < n; ++i) {
        const size_t s = sections + 40 * i;
        const uint32_t rva = Get32(f, s + 12), raw = Get32(f, s + 16), offset = Get32(f, s + 20);
        if (at - offset < raw) return Get32(f, Opt(f, 28)) + rva + static_cast<uint32_t>(at - offset);
    }
    return 0;
}

// Where code cannot run, the image is read instead: every word of code that holds one of these
// addresses must be relocated. No input reaches the code that uses them:
// - format slots 2 to 4 of StreamFormats and FrameWidths: only two data ranges back the five
//   slots and the frame-size count never exceeds the backed ones, yet a compiler unrolls the
//   loops over them (frame-size selection, the backed-slot count, the publishing of the
//   sizes, which indexes the table from its start) for all five;
// - DevicePropertySets and the traces of VOXA_CompleteInitialization and
//   VOXA_GetCameraProperty: these routines are inlined where they are called, and the separate
//   copies an external routine keeps are never called;
// - trace slots 2 and 3, claimed only while two other traces are being written at that very
//   moment: no test can time that;
// - "Invalid Property" and "Unknow cammand": a picture-control index outside 1 to 3, which no
//   property Id maps to;
// - "No frame buffer, not process" where a picture in assembly meets no buffer: a grow that
//   fails drops its picture, so the next chunk is always taken as a picture start;
// - the routine wrapper, which also serves the level no trace uses (0).
TEST_F(ImageLoader, AddressesOnlyUnreachableCodeUsesAreRelocated) {
    const Bytes f = ReadImage("voxacam.sys");
    std::set<uint32_t> relocated;
    const uint32_t table = Get32(f, Opt(f, 96 + 5 * 8)), size = Get32(f, Opt(f, 96 + 5 * 8 + 4));
    for (uint32_t at = table; at < table + size;) {
        const size_t block = FileOffset(f, at);
        const uint32_t page = Get32(f, block), blockSize = Get32(f, block + 4);
        for (size_t e = block + 8; e < block + blockSize; e += 2)
            if (f[e + 1] >> 4 == 3) relocated.insert(page + ((f[e] | f[e + 1] << 8) & 0xFFF));
        at += blockSize;
    }
    std::map<uint32_t, std::string> unreachable;
    for (const char *name : {"_StreamFormats", "_FrameWidths"}) {
        const uint32_t address = SymbolAddress(f, name);
        ASSERT_NE(address, 0u) << name << " is not in the symbol table";
        for (uint32_t slot = 2; slot < 5; ++slot)
            unreachable[address + 4 * slot] = std::string(name) + " slot " + std::to_string(slot);
    }
    // Indexed from its start in the unrolled passes for sizes 3 to 5 of the publishing loop.
    unreachable[SymbolAddress(f, "_StreamFormats")] = "StreamFormats";
    const uint32_t sets = SymbolAddress(f, "_DevicePropertySets");
    ASSERT_NE(sets, 0u) << "_DevicePropertySets is not in the symbol table";
    unreachable[sets] = "DevicePropertySets";
    const uint32_t busy = SymbolAddress(f, "_DebugSlotBusy");
    ASSERT_NE(busy, 0u) << "_DebugSlotBusy is not in the symbol table";
    for (uint32_t slot = 2; slot < 4; ++slot)
        unreachable[busy + 4 * slot] = "DebugSlotBusy slot " + std::to_string(slot);
    for (const char *text : {"VOXA_CompleteInitialization ++", "VOXA_CompleteInitialization -- ( 0x%x )",
                             "VOXA_GetCameraProperty ++", "VOXA_GetCameraProperty --( 0x %x )", "Invalid Property",
                             "Unknow cammand", "No frame buffer, not process", "VOXA(IRQL %2.2d): %s\n"}) {
        const uint32_t address = TextAddress(f, text);
        if (address == 0) continue; // the compiler proved it unreachable and left it out
        unreachable[address] = std::string("\"") + text + "\"";
    }
    const size_t pe = PeOffset(f), sections = pe + 24 + (f[pe + 20] | f[pe + 21] << 8);
    size_t words = 0;
    for (unsigned i = 0, n = f[pe + 6] | f[pe + 7] << 8u; i < n; ++i) {
        const size_t s = sections + 40 * i;
        if (!(Get32(f, s + 36) & 0x20000000)) continue; // code only
        const uint32_t rva = Get32(f, s + 12), raw = Get32(f, s + 16), offset = Get32(f, s + 20);
        for (uint32_t at = 0; at + 4 <= raw; ++at) {
            const auto it = unreachable.find(Get32(f, offset + at));
            if (it == unreachable.end()) continue;
            ++words;
            EXPECT_TRUE(relocated.count(rva + at)) << "the word at image offset 0x" << std::hex << rva + at
                                                   << " holds the address of " << it->second << " and is not relocated";
        }
    }
    std::printf("[ figures  ] %zu words of code hold addresses only unreachable code needs (or shares)\n", words);
}

} // namespace
