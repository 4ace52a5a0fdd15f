// The i386 image loader. Every field of the file is untrusted: each read is bounds-checked
// against the file or the mapping, and a refusal names the check that failed.
#include "sim/image_loader.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/strmini.h"
#include "platform/usbcamex.h"
#include "sim/classext.h"
#include "sim/image_map.h"
#include "sim/image_stack.h"

namespace sim {
namespace {

// ---- the PE/COFF fields the loader reads (offsets into their records) ----
constexpr uint16_t kDosMagic = 0x5A4D;        // "MZ"
constexpr uint32_t kPeSignature = 0x00004550; // "PE\0\0"
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kOptionalMagicPe32 = 0x010B;
constexpr uint16_t kSubsystemNative = 1;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
// Byte offsets from the start of the optional header. The directories begin at 96 with 8 bytes
// each, so an optional header of at least 96 bytes contains every fixed field listed here.
constexpr size_t kOptEntryPoint = 16, kOptImageBase = 28, kOptSectionAlignment = 32, kOptSizeOfImage = 56,
                 kOptSizeOfHeaders = 60, kOptCheckSum = 64, kOptSubsystem = 68, kOptDirectoryCount = 92,
                 kOptDirectories = 96;
// Indices into the data directory table, not offsets.
enum Directory { kDirExport = 0, kDirImport = 1, kDirBaseReloc = 5, kDirTls = 9, kDirDelayImport = 13 };
constexpr uint32_t kScnExecute = 0x20000000, kScnRead = 0x40000000, kScnWrite = 0x80000000;
constexpr unsigned kRelocAbsolute = 0, kRelocHighLow = 3;
constexpr uint32_t kImportByOrdinal = 0x80000000u;
// Bounds the allocation, and keeps later sums of an offset and a size inside the image far below
// 32-bit overflow.
constexpr size_t kMaxImageSize = 64u << 20;
constexpr size_t kPage = 0x1000;

// Module names are compared in lower case on both sides. The cast to unsigned char matters because
// tolower is undefined for negative values.
std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// ---- what the simulation provides, by module and exported name ----
struct Routine {
    // Must be written in lower case, since it is compared with names that have passed through
    // Lower.
    const char *module;
    const char *name;
    void *address;
};

template <class F> void *Address(F *f) { return reinterpret_cast<void *>(f); }

// The platform returns an 8-byte record in EDX:EAX; the i386 System V ABI of this process
// returns records through a hidden pointer. Images get the counter as the platform gives it.
int64_t NTAPI QueryPerformanceCounterForImages(PLARGE_INTEGER PerformanceFrequency) {
    return KeQueryPerformanceCounter(PerformanceFrequency).QuadPart;
}

// Built once, on first use. Load searches it linearly by module and name, so a routine missing
// here makes every image importing it from a simulated module fail to load.
const std::vector<Routine> &SimulationRoutines() {
    static const std::vector<Routine> routines = {
        {"ntoskrnl.exe", "ExAllocatePoolWithTag", Address(&ExAllocatePoolWithTag)},
        {"ntoskrnl.exe", "ExFreePool", Address(&ExFreePool)},
        {"ntoskrnl.exe", "InterlockedCompareExchange", Address(&InterlockedCompareExchange)},
        {"ntoskrnl.exe", "InterlockedExchange", Address(&InterlockedExchange)},
        {"ntoskrnl.exe", "InterlockedIncrement", Address(&InterlockedIncrement)},
        {"ntoskrnl.exe", "InterlockedDecrement", Address(&InterlockedDecrement)},
        {"ntoskrnl.exe", "DbgPrint", Address(&DbgPrint)},
        {"ntoskrnl.exe", "RtlAssert", Address(&RtlAssert)},
        {"ntoskrnl.exe", "RtlCompareMemory", Address(&RtlCompareMemory)},
        {"ntoskrnl.exe", "KeInitializeEvent", Address(&KeInitializeEvent)},
        {"ntoskrnl.exe", "KeSetEvent", Address(&KeSetEvent)},
        {"ntoskrnl.exe", "KeWaitForSingleObject", Address(&KeWaitForSingleObject)},
        {"ntoskrnl.exe", "IoBuildSynchronousFsdRequest", Address(&IoBuildSynchronousFsdRequest)},
        {"ntoskrnl.exe", "IofCallDriver", Address(&IofCallDriver)},
        {"ntoskrnl.exe", "KeSaveFloatingPointState", Address(&KeSaveFloatingPointState)},
        {"ntoskrnl.exe", "KeRestoreFloatingPointState", Address(&KeRestoreFloatingPointState)},
        {"ntoskrnl.exe", "MmGetSystemRoutineAddress", Address(&MmGetSystemRoutineAddress)},
        {"ntoskrnl.exe", "_vsnprintf", Address(&_vsnprintf)},
        // ntoskrnl's exports are cdecl like the C library's.
        {"ntoskrnl.exe", "memcpy", Address(&memcpy)},
        {"ntoskrnl.exe", "memset", Address(&memset)},
        {"ntoskrnl.exe", "memmove", Address(&memmove)},
        {"hal.dll", "KeGetCurrentIrql", Address(&KeGetCurrentIrql)},
        {"hal.dll", "KeQueryPerformanceCounter", Address(&QueryPerformanceCounterForImages)},
        {"stream.sys", "StreamClassDeviceNotification", Address(&StreamClassDeviceNotification)},
        {"stream.sys", "StreamClassStreamNotification", Address(&StreamClassStreamNotification)},
        {"usbcamex.sys", "USBCAMEX_DriverEntry", Address(&USBCAMEX_DriverEntry)},
        {"usbcamex.sys", "USBCAMEX_AdapterReceivePacket", Address(&USBCAMEX_AdapterReceivePacket)},
        {"usbcamex.sys", "USBCAMEX_InitializeNewInterface", Address(&USBCAMEX_InitializeNewInterface)},
        {"usbcamex.sys", "USBCAMEX_ControlVendorCommand", Address(&USBCAMEX_ControlVendorCommand)},
    };
    return routines;
}

// ---- faults inside a loaded image are named before the process dies ----
bool gHandlerInstalled = false;

// Prints the faulting address, and on i386 the instruction pointer, in terms of the mapped images.
// That only works for images registered with AddMappedImage and not yet removed.
void OnFault(int sig, siginfo_t *info, void *context) {
    WriteToStderr(sig == SIGILL ? "illegal instruction" : "memory fault");
    WriteToStderr(" while loaded images ran\n");
    DescribeMappedAddress("  address:", reinterpret_cast<uintptr_t>(info->si_addr));
#if defined(__i386__)
    auto *uc = static_cast<ucontext_t *>(context);
    DescribeMappedAddress("  instruction:", static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]));
#else
    (void)context;
#endif
    // SA_RESETHAND: returning re-runs the instruction and the default action ends the process.
}

// The handlers apply to the whole process and are installed once, by the first image that loads
// completely. SA_SIGINFO is what gives OnFault the address and the register context.
void InstallFaultReporter() {
    if (gHandlerInstalled) return;
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL}) sigaction(sig, &sa, nullptr);
    gHandlerInstalled = true;
}

// ---- bounds-checked reads ----
class Reader {
public:
    // Keeps a reference to the name and a bare pointer to the bytes, so both must outlive the
    // reader. Load uses one reader over the file and another over the mapping, where offsets are
    // image-relative addresses.
    Reader(const std::string &image, const uint8_t *data, size_t size) : image_(image), data_(data), size_(size) {}
    void Need(size_t offset, size_t length, const char *what) const {
        // Written as a subtraction so that it cannot wrap: with 32-bit sizes, offset 0xFFFFFFF0
        // plus length 0x20 would come out as 0x10 and pass.
        if (offset > size_ || length > size_ - offset)
            Fail(std::string(what) + " at " + Hex(offset) + " lies outside the " + Hex(size_) + " bytes");
    }
    uint32_t U32(size_t offset, const char *what) const {
        Need(offset, 4, what);
        uint32_t v;
        // Copied bytewise because nothing guarantees that a field in the file is aligned.
        std::memcpy(&v, data_ + offset, 4);
        return v;
    }
    uint16_t U16(size_t offset, const char *what) const {
        Need(offset, 2, what);
        uint16_t v;
        std::memcpy(&v, data_ + offset, 2);
        return v;
    }
    // A NUL-terminated name of at most 255 characters.
    std::string Name(size_t offset, const char *what) const {
        // Makes sure the scan starts inside the bytes; the scan then stops at the end, at a NUL or
        // after 256 characters.
        Need(offset, 1, what);
        size_t end = offset;
        while (end < size_ && end - offset < 256 && data_[end] != 0) ++end;
        // Both stops without a NUL are refused: running into the end, and 256 characters with no
        // terminator among them.
        if (end == size_ || end - offset == 256) Fail(std::string(what) + " at " + Hex(offset) + " is not terminated");
        return std::string(reinterpret_cast<const char *>(data_ + offset), end - offset);
    }
    // Throws, so code after a call to it may take the check as passed. Inside Load the unwinding
    // also destroys the half-built image and its mappings.
    [[noreturn]] void Fail(const std::string &why) const { throw ImageError(image_ + ": " + why); }

private:
    const std::string &image_;
    const uint8_t *data_;
    size_t size_;
};

struct DataDirectory {
    uint32_t rva = 0, size = 0;
};

// Executable sections are made readable too, so 0x20000000 alone gives read and execute. No flags
// at all leaves the section inaccessible.
int Protection(uint32_t characteristics) {
    int prot = 0;
    if (characteristics & kScnRead) prot |= PROT_READ;
    if (characteristics & kScnWrite) prot |= PROT_WRITE;
    if (characteristics & kScnExecute) prot |= PROT_EXEC | PROT_READ;
    return prot;
}

// Where the checksum field lies in the file, or 0 when the headers do not reach it.
size_t CheckSumOffset(const std::vector<uint8_t> &file) {
    // 0x40 bytes are needed because the PE header offset is the four bytes at 0x3C.
    if (file.size() < 0x40) return 0;
    uint32_t pe;
    std::memcpy(&pe, &file[0x3C], 4);
    // Computed in 64 bits so that a huge header offset cannot wrap back into the file. With the PE
    // header at 0x80 the field is at 0x80 + 4 + 20 + 64 = 0xD8.
    const uint64_t field = uint64_t{pe} + 4 + kFileHeaderSize + kOptCheckSum;
    return field + 4 <= file.size() ? static_cast<size_t>(field) : 0;
}

} // namespace

// Adds the file up as little-endian 16-bit words, folding each carry back into the low half, then
// adds the file's length. The stored checksum counts as zero, so the result is the same before and
// after stamping.
uint32_t PeChecksum(const std::vector<uint8_t> &file) {
    const size_t field = CheckSumOffset(file);
    uint32_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        uint32_t word = file[i];
        // An odd last byte is added as a word with a zero high half.
        if (i + 1 < file.size()) word |= uint32_t{file[i + 1]} << 8;
        if (field != 0 && i >= field && i < field + 4) word = 0;
        sum += word;
        // Keeps the sum within 16 bits after every word: 0xFFFF + 0x0002 is 0x10001, which folds
        // to 0x0002.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return sum + static_cast<uint32_t>(file.size());
}

// Writes the checksum that Load demands, so it has to be the last change made to the bytes. A file
// too short to hold the field is left unchanged, without an error.
void StampPeChecksum(std::vector<uint8_t> &file) {
    const size_t field = CheckSumOffset(file);
    if (field == 0) return;
    const uint32_t sum = PeChecksum(file);
    std::memcpy(&file[field], &sum, 4);
}

LoadedImage::~LoadedImage() {
    if (base_) {
        // Deregistered before unmapping, so a fault report does not name an image that is gone. A
        // refusal inside Load comes through here too, possibly before AddMappedImage has run for
        // this base.
        RemoveMappedImage(base());
        munmap(base_, size_);
    }
    if (reserved_) munmap(reserved_, reservedSize_);
}

// Matches the exact case of the name and returns null when there is no such export; callers must
// check.
void *LoadedImage::Export(const std::string &name) const {
    auto it = exports_.find(name);
    return it == exports_.end() ? nullptr : it->second;
}

ImageLoader::ImageLoader() = default;
ImageLoader::~ImageLoader() { UnloadAll(); }

// Releases the last loaded image first. Load binds imports only to images already in the list, so
// an image always goes before those it imports from.
void ImageLoader::UnloadAll() {
    while (!images_.empty()) images_.pop_back();
}

LoadedImage &ImageLoader::Load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError(path + ": cannot be read");
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a slash find_last_of returns npos, and adding 1 wraps to 0, so the whole path is the
    // name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    return Load(name, file);
}

// Checks the headers, maps the image, copies the sections, relocates, binds imports, collects
// exports, and only then sets protections and registers the result. The image joins images_ at the
// very end, so a refusal at any step leaves the list as it was.
LoadedImage &ImageLoader::Load(const std::string &fileName, const std::vector<uint8_t> &file) {
    const std::string name = Lower(fileName);
    const Reader f(name, file.data(), file.size());

    // ---- headers: what the kernel's loader insists on ----
    if (f.U16(0, "DOS header") != kDosMagic) f.Fail("no DOS header (MZ)");
    // Taken unchecked from the file; the signature read that follows is what proves it lies
    // inside.
    const size_t pe = f.U32(0x3C, "PE header offset");
    if (f.U32(pe, "PE signature") != kPeSignature) f.Fail("no PE signature");
    const size_t fh = pe + 4;
    if (f.U16(fh, "machine") != kMachineI386) f.Fail("machine " + Hex(f.U16(fh, "machine")) + " is not i386");
    const unsigned sectionCount = f.U16(fh + 2, "section count");
    const size_t optSize = f.U16(fh + 16, "optional header size");
    const uint16_t fileFlags = f.U16(fh + 18, "characteristics");
    const size_t opt = fh + kFileHeaderSize;
    f.Need(opt, optSize, "optional header");
    // Requiring 96 bytes here ensures that the fixed fields read below belong to the optional
    // header and not to the section table after it.
    if (optSize < kOptDirectories || f.U16(opt, "optional header magic") != kOptionalMagicPe32)
        f.Fail("not a PE32 image");
    // A changed byte anywhere (a patched word, a truncated copy) shows in the checksum first.
    const uint32_t storedSum = f.U32(opt + kOptCheckSum, "checksum");
    const uint32_t fileSum = PeChecksum(file);
    if (storedSum == 0) f.Fail("has no checksum (0; the image's is " + Hex(fileSum) + ")");
    if (storedSum != fileSum) f.Fail("checksum " + Hex(storedSum) + " is not the image's " + Hex(fileSum));
    const uint16_t subsystem = f.U16(opt + kOptSubsystem, "subsystem");
    if (subsystem != kSubsystemNative) f.Fail("subsystem " + std::to_string(subsystem) + " is not native (1)");
    const uint32_t entryRva = f.U32(opt + kOptEntryPoint, "entry point");
    const uint32_t preferredBase = f.U32(opt + kOptImageBase, "image base");
    const uint32_t sectionAlignment = f.U32(opt + kOptSectionAlignment, "section alignment");
    const uint32_t imageSize = f.U32(opt + kOptSizeOfImage, "image size");
    const uint32_t headerSize = f.U32(opt + kOptSizeOfHeaders, "header size");
    // The upper limit has to be checked before the size is rounded up to pages or used in the
    // subtractions below.
    if (imageSize == 0 || imageSize > kMaxImageSize) f.Fail("image size " + Hex(imageSize) + " out of range");
    // Checked against both sizes because the headers are later copied from the file into the
    // mapping.
    if (headerSize > imageSize || headerSize > file.size()) f.Fail("header size " + Hex(headerSize) + " out of range");
    // A power of two has a single bit set: 0x1000 & 0xFFF is 0, whereas 0x1800 & 0x17FF is 0x1000
    // and is refused.
    if (sectionAlignment == 0 || (sectionAlignment & (sectionAlignment - 1)) != 0)
        f.Fail("section alignment " + Hex(sectionAlignment) + " is not a power of two");
    // The header's own count is capped by the room it really has: an optional header of 224 bytes
    // holds (224 - 96) / 8 = 16 entries.
    const uint32_t directoryCount = std::min<uint32_t>(f.U32(opt + kOptDirectoryCount, "directory count"),
                                                       static_cast<uint32_t>((optSize - kOptDirectories) / 8));
    // A directory beyond the count reads as size 0, which callers treat as absent. One that is
    // present is checked to lie inside the image, so rva + size cannot wrap in the loops below.
    auto directory = [&](unsigned index) {
        DataDirectory d;
        if (index < directoryCount) {
            d.rva = f.U32(opt + kOptDirectories + 8 * index, "data directory");
            d.size = f.U32(opt + kOptDirectories + 8 * index + 4, "data directory");
        }
        if (d.size != 0 && (d.rva >= imageSize || d.size > imageSize - d.rva))
            f.Fail("data directory " + std::to_string(index) + " lies outside the image");
        return d;
    };
    if (directory(kDirTls).size != 0) f.Fail("has thread-local storage, which kernel images cannot have");
    if (directory(kDirDelayImport).size != 0) f.Fail("has delay-load imports, which the kernel does not bind");

    // ---- the mapping; the preferred range is held inaccessible first, so that the image is
    // always relocated and an address the relocations missed faults instead of reading
    // whatever lives there ----
    auto image = std::unique_ptr<LoadedImage>(new LoadedImage());
    image->name_ = name;
    image->preferredBase_ = preferredBase;
    // Rounds up to whole pages: 0x1234 becomes 0x2000.
    image->size_ = (imageSize + kPage - 1) & ~(kPage - 1);
    void *hold = MAP_FAILED;
    if (sizeof(void *) == 4)
        hold = mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(preferredBase)), image->size_, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // Holding the range is optional: if it is already in use, the load goes on without it. Once
    // held it belongs to the image, whose destructor releases it.
    if (hold != MAP_FAILED) {
        image->reserved_ = hold;
        image->reservedSize_ = image->size_;
    }
    // Writable for now because sections, relocations and import addresses are still to be written.
    // Anonymous memory starts as zeros, which supplies the part of a section that the file does
    // not contain.
    void *base = mmap(nullptr, image->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) f.Fail("no memory for " + Hex(image->size_) + " bytes");
    image->base_ = static_cast<uint8_t *>(base);
    uint8_t *const m = image->base_;
    // Bounded by the image size from the header, not by the page-rounded mapping, so the padding
    // of the last page is out of reach.
    const Reader mem(name, m, imageSize);

    std::memcpy(m, file.data(), headerSize);
    struct Section {
        uint32_t rva, size, flags;
    };
    std::vector<Section> sections;
    const size_t sectionTable = opt + optSize;
    // Cannot overflow: at most 65,535 sections of 40 bytes are 2,621,400 bytes.
    f.Need(sectionTable, sectionCount * kSectionHeaderSize, "section table");
    for (unsigned i = 0; i < sectionCount; ++i) {
        const size_t s = sectionTable + i * kSectionHeaderSize;
        const uint32_t virtualSize = f.U32(s + 8, "section");
        const uint32_t rva = f.U32(s + 12, "section");
        const uint32_t rawSize = f.U32(s + 16, "section");
        const uint32_t rawOffset = f.U32(s + 20, "section");
        const uint32_t flags = f.U32(s + 36, "section");
        // The larger of the two sizes has to fit the image, so neither the copy nor the later
        // protection can run past it.
        const uint32_t span = std::max(virtualSize, rawSize);
        // The first condition keeps a section from overwriting the headers. The last one relies on
        // rva < imageSize having been tested before it, otherwise the subtraction would wrap.
        if (rva < headerSize || rva % sectionAlignment != 0 || rva >= imageSize || span > imageSize - rva)
            f.Fail("section " + std::to_string(i) + " at " + Hex(rva) + " does not fit the image");
        // A virtual size of 0 means the raw size counts. With virtual 0x3000 and raw 0x200 only
        // 0x200 bytes are copied and the rest stays zero; with virtual 0x1200 and raw 0x1400 the
        // file's padding is left out.
        const uint32_t copy = virtualSize ? std::min(virtualSize, rawSize) : rawSize;
        if (copy) {
            f.Need(rawOffset, copy, "section data");
            std::memcpy(m + rva, file.data() + rawOffset, copy);
        }
        sections.push_back({rva, virtualSize ? virtualSize : rawSize, flags});
    }
    bool entryInCode = false;
    // One unsigned comparison covers both ends: an entry point below the section wraps to a huge
    // value and fails the test.
    for (const Section &s : sections) entryInCode |= entryRva - s.rva < s.size && (s.flags & kScnExecute);
    if (!entryInCode) f.Fail("entry point " + Hex(entryRva) + " is not in a code section");

    // ---- base relocations ----
    const uint32_t delta = static_cast<uint32_t>(image->base() - preferredBase);
    const DataDirectory relocs = directory(kDirBaseReloc);
    if (delta != 0 && (relocs.size == 0 || (fileFlags & kFileRelocsStripped)))
        f.Fail("has no base relocations and cannot be loaded away from " + Hex(preferredBase));
    for (uint32_t at = relocs.rva; at < relocs.rva + relocs.size;) {
        const uint32_t page = mem.U32(at, "relocation block");
        const uint32_t blockSize = mem.U32(at + 4, "relocation block");
        // The minimum of 8 covers the block's own header and also guarantees that the loop moves
        // forward; a size of 0 would repeat for ever.
        if (blockSize < 8 || blockSize % 2 != 0 || blockSize > relocs.rva + relocs.size - at)
            f.Fail("relocation block at " + Hex(at) + " has a bad size " + Hex(blockSize));
        for (uint32_t e = at + 8; e < at + blockSize; e += 2) {
            const uint16_t entry = mem.U16(e, "relocation");
            // The top four bits are the type and the low twelve the offset in the page: entry
            // 0x3123 in the block for page 0x2000 patches the word at 0x2123.
            const unsigned type = entry >> 12;
            const uint32_t target = page + (entry & 0xFFF);
            // Padding that fills up a block; there is nothing to patch.
            if (type == kRelocAbsolute) continue;
            if (type != kRelocHighLow) f.Fail("relocation type " + std::to_string(type) + " at " + Hex(target));
            // The page address comes from the file, so the target is checked before it is written.
            // The word need not be aligned, hence the copies.
            mem.Need(target, 4, "relocated word");
            uint32_t word;
            std::memcpy(&word, m + target, 4);
            word += delta;
            std::memcpy(m + target, &word, 4);
        }
        at += blockSize;
    }

    // ---- imports: by name only, every one resolved ----
    const DataDirectory imports = directory(kDirImport);
    std::vector<std::string> unresolved;
    // Descriptors are 20 bytes each and the list ends at one without module name and address
    // table, not at the directory's size. If that end is missing, the bounds check on the next
    // descriptor refuses the image.
    for (uint32_t d = imports.rva; imports.size != 0; d += 20) {
        const uint32_t lookup = mem.U32(d, "import descriptor");
        const uint32_t moduleName = mem.U32(d + 12, "import descriptor");
        const uint32_t iat = mem.U32(d + 16, "import descriptor");
        if (moduleName == 0 && iat == 0) break;
        const std::string module = Lower(mem.Name(moduleName, "import module name"));
        const LoadedImage *provider = nullptr;
        bool simulated = false;
        for (const Routine &r : SimulationRoutines()) simulated |= module == r.module;
        // Only images loaded earlier can provide exports, so the caller has to load a provider
        // before the images that import from it.
        for (const auto &loaded : images_)
            if (loaded->name() == module) provider = loaded.get();
        if (!simulated && !provider) f.Fail("imports from " + module + ", which is neither simulated nor loaded");
        // Without a separate lookup table the names are read from the address table itself. That
        // works because each entry is read before its slot is overwritten.
        const uint32_t names = lookup ? lookup : iat;
        for (uint32_t i = 0;; i += 4) {
            const uint32_t thunk = mem.U32(names + i, "import name table");
            if (thunk == 0) break;
            if (thunk & kImportByOrdinal) f.Fail("imports by ordinal from " + module);
            // Skips the two-byte hint in front of the name.
            const std::string routine = mem.Name(thunk + 2, "import name");
            void *address = nullptr;
            // A loaded image takes precedence over simulated routines of the same module name;
            // what it lacks is not looked up in the simulation. Simulated routines go through
            // ImageCallable, exports of a loaded image are used directly.
            if (provider) {
                address = provider->Export(routine);
            } else {
                for (const Routine &r : SimulationRoutines())
                    if (module == r.module && routine == r.name) address = ImageCallable(r.address);
            }
            image->imports_.push_back(module + "!" + routine);
            if (!address) {
                // Collected instead of refused at once, so that a single error lists every missing
                // routine.
                unresolved.push_back(module + "!" + routine);
                continue;
            }
            mem.Need(iat + i, 4, "import address table");
            // Keeps the low 32 bits, the width of an i386 slot. In a 64-bit build the address may
            // be cut short, but the image is refused further down before its code could run.
            const uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
            std::memcpy(m + iat + i, &value, 4);
        }
    }
    if (!unresolved.empty()) {
        std::string list;
        for (const std::string &u : unresolved) list += (list.empty() ? "" : ", ") + u;
        f.Fail("imports what nobody exports: " + list);
    }

    // ---- exports: by name; forwarders are not followed ----
    const DataDirectory exports = directory(kDirExport);
    if (exports.size != 0) {
        const uint32_t base0 = exports.rva;
        const uint32_t functionCount = mem.U32(base0 + 20, "export directory");
        const uint32_t nameCount = mem.U32(base0 + 24, "export directory");
        const uint32_t functions = mem.U32(base0 + 28, "export directory");
        const uint32_t namesRva = mem.U32(base0 + 32, "export directory");
        const uint32_t ordinals = mem.U32(base0 + 36, "export directory");
        for (uint32_t i = 0; i < nameCount; ++i) {
            const std::string exported = mem.Name(mem.U32(namesRva + 4 * i, "export name table"), "export name");
            // The ordinal table holds an index into the address table, at the same position as the
            // name. It is used as it stands, without adding the directory's ordinal base.
            const uint16_t index = mem.U16(ordinals + 2 * i, "export ordinal table");
            if (index >= functionCount) f.Fail("export " + exported + " has ordinal index " + std::to_string(index));
            const uint32_t rva = mem.U32(functions + 4 * index, "export address table");
            // An address inside the export directory itself points to a forwarder string, not to
            // code. Addresses below the directory wrap to large values and are not mistaken for
            // one.
            if (rva - exports.rva < exports.size) f.Fail("export " + exported + " is a forwarder");
            if (rva >= imageSize) f.Fail("export " + exported + " lies outside the image");
            image->exports_[exported] = m + rva;
        }
    }

    // ---- the sections' own protections, now that binding is done ----
    mprotect(m, (headerSize + kPage - 1) & ~(kPage - 1), PROT_READ);
    // Protections work on whole pages, so they can differ between sections only if each one starts
    // on a page of its own.
    if (sectionAlignment >= kPage) {
        for (const Section &s : sections) {
            const size_t length = (s.size + kPage - 1) & ~(kPage - 1);
            if (mprotect(m + s.rva, length, Protection(s.flags)) != 0)
                f.Fail("cannot protect the section at " + Hex(s.rva));
        }
    } else {
        // Sections smaller than a page share pages: the whole image stays writable and runnable.
        mprotect(m, image->size_, PROT_READ | PROT_WRITE | PROT_EXEC);
    }
    image->entry_ = m + entryRva;
    // Elsewhere the whole image is read and checked, but its code could not run.
    if (sizeof(void *) != 4) f.Fail("i386 images run only in the 32-bit build");

    // Reached only after the last check that can refuse the image, so nothing is registered for an
    // image that is not kept.
    InstallFaultReporter();
    AddMappedImage(image->name(), image->base(), image->preferredBase(), image->size());
    images_.push_back(std::move(image));
    // The object belongs to a unique_ptr, so this reference stays valid while further images are
    // loaded, until UnloadAll or the loader's destructor.
    return *images_.back();
}

// ---------------- the shipped pair ----------------

namespace {
const char kDecoderKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\voxajpeg";
// sizeof counts the characters with the terminator, as each is one byte, so the wide copy has
// exactly as many elements. It is static because the returned UNICODE_STRING only points to it.
WCHAR gDecoderKeyText[sizeof kDecoderKey];

// The registry path DllInitialize is given, as the kernel hands it over.
UNICODE_STRING DecoderKey() {
    std::copy(std::begin(kDecoderKey), std::end(kDecoderKey), gDecoderKeyText);
    const USHORT bytes = sizeof gDecoderKeyText;
    // The length leaves out the terminator and the maximum length includes it: for a two-character
    // text and 2-byte WCHARs these would be 4 and 6.
    return UNICODE_STRING{static_cast<USHORT>(bytes - sizeof(WCHAR)), bytes, gDecoderKeyText};
}

// Throws for a missing export, so a pointer obtained here is never null. The type is the caller's
// claim; nothing checks it against the image.
template <class F> F Routine(const LoadedImage &image, const char *name) {
    void *address = image.Export(name);
    if (!address) throw ImageError(image.name() + ": does not export " + name);
    return reinterpret_cast<F>(address);
}
} // namespace

// Looks up every export before calling DllInitialize, so an image lacking one is refused before
// any of its code has run. If initialisation fails, the exception leaves the image mapped in the
// loader until that unloads it.
DecoderImage::DecoderImage(ImageLoader &loader, const std::string &path) : image_(&loader.Load(path)) {
    jpegStartup = Routine<decltype(jpegStartup)>(*image_, "JpegStartup");
    jpegShutdown = Routine<decltype(jpegShutdown)>(*image_, "JpegShutdown");
    convertJpeg2Rgb = Routine<decltype(convertJpeg2Rgb)>(*image_, "ConvertJpeg2RGB");
    const auto unload = Routine<PDLL_UNLOAD_ROUTINE>(*image_, "DllUnload");
    UNICODE_STRING key = DecoderKey();
    const NTSTATUS init = CallImage(Routine<PDLL_INITIALIZE_ROUTINE>(*image_, "DllInitialize"), &key);
    if (!NT_SUCCESS(init))
        throw ImageError(image_->name() + ": DllInitialize answered " + Hex(static_cast<ULONG>(init)));
    // Stored only once DllInitialize has succeeded.
    dllUnload_ = unload;
}

// Runs code inside the image, so the loader that maps it must still exist and must not have
// unloaded it.
DecoderImage::~DecoderImage() {
    if (dllUnload_) CallImage(dllUnload_);
}

// The decoder is loaded and initialised first, so that the second image can bind to it. Members
// are initialised in declaration order, so loader_ has to be declared before decoder_, and
// decoder_ before camera_.
ShippedImages::ShippedImages(const std::string &directory)
    : decoder_(loader_, directory + "/voxajpeg.sys"), camera_(&loader_.Load(directory + "/voxacam.sys")) {
    ClassExtension::Current().UseDriverEntry(reinterpret_cast<PDRIVER_ENTRY_ROUTINE>(camera_->EntryPoint()));
}

// The body runs before the members are destroyed, so the class extension gives up the entry point
// while the image is still mapped.
ShippedImages::~ShippedImages() { ClassExtension::Current().UseDriverEntry(nullptr); }

} // namespace sim
