/*
 * Keeps a fixed table of mapped images and answers which one holds an address, by actual or by
 * preferred range. Entries occupy the first gImageCount slots in no lasting order, and each search
 * is a linear scan of them. The Find functions copy a match into an ImageSpan, whose string may
 * allocate, whereas DescribeMappedAddress formats into a stack buffer and hands it to
 * WriteToStderr.
 */
#include "sim/image_map.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

struct MappedImage {
    uintptr_t base;
    uintptr_t preferredBase;
    size_t size;
    char name[32];
};
constexpr size_t kMaxImages = 16;
MappedImage gImages[kMaxImages];
size_t gImageCount = 0;

bool FindRange(uintptr_t address, bool preferred, ImageSpan *span) {
    for (size_t i = 0; i < gImageCount; ++i) {
        const MappedImage &r = gImages[i];
        // One unsigned comparison checks both ends: with base 0x10000 and size 0x3000, 0x12fff
        // gives 0x2fff and matches, while 0xffff wraps to a huge value and fails.
        if (address - (preferred ? r.preferredBase : r.base) < r.size) {
            *span = ImageSpan{r.name, r.base, r.preferredBase, r.size};
            return true;
        }
    }
    return false;
}

} // namespace

void AddMappedImage(const std::string &name, uintptr_t base, uintptr_t preferredBase, size_t size) {
    // With all 16 slots taken the image goes unrecorded, and lookups do not find it.
    if (gImageCount == kMaxImages) return;
    MappedImage &r = gImages[gImageCount];
    r.base = base;
    r.preferredBase = preferredBase;
    r.size = size;
    // Names longer than 31 characters are cut to leave room for the terminator.
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    ++gImageCount;
}

void RemoveMappedImage(uintptr_t base) {
    for (size_t i = 0; i < gImageCount; ++i) {
        if (gImages[i].base == base) {
            // The last entry fills the gap, keeping the used slots contiguous.
            gImages[i] = gImages[--gImageCount];
            return;
        }
    }
}

bool FindLoadedImage(uintptr_t address, ImageSpan *span) { return FindRange(address, false, span); }
bool FindUnrelocated(uintptr_t address, ImageSpan *span) { return FindRange(address, true, span); }

void WriteToStderr(const char *s) {
    size_t n = std::strlen(s);
    while (n > 0) {
        // A write may take only part of the text, so the loop resumes after what was accepted; an
        // error or zero drops the rest.
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void DescribeMappedAddress(const char *what, uintptr_t address) {
    char line[128];
    for (size_t i = 0; i < gImageCount; ++i) {
        if (address - gImages[i].base < gImages[i].size) {
            std::snprintf(line, sizeof line, "%s %s+0x%lx\n", what, gImages[i].name,
                          static_cast<unsigned long>(address - gImages[i].base));
            WriteToStderr(line);
            return;
        }
    }
    // An address of an image's preferred range is one no relocation adjusted.
    bool unrelocated = false;
    // Preferred ranges may overlap, so every match gets its own line.
    for (size_t i = 0; i < gImageCount; ++i) {
        if (address - gImages[i].preferredBase < gImages[i].size) {
            std::snprintf(line, sizeof line, "%s 0x%lx, %s+0x%lx unrelocated (a relocation is missing)\n", what,
                          static_cast<unsigned long>(address), gImages[i].name,
                          static_cast<unsigned long>(address - gImages[i].preferredBase));
            WriteToStderr(line);
            unrelocated = true;
        }
    }
    if (unrelocated) return;
    std::snprintf(line, sizeof line, "%s 0x%lx (outside the loaded images)\n", what,
                  static_cast<unsigned long>(address));
    WriteToStderr(line);
}

} // namespace sim
