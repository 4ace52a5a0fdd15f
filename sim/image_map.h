// The images now mapped into the process: where each lies, where it wanted to lie, and its
// name. The loader adds and removes them; the stream class asks which image holds an address
// the driver published, and the fault reporter names the image a fault hit. The table is
// fixed and plain so that a signal handler may read it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// A mapped image as the rest of the simulation may ask about it.
struct ImageSpan {
    std::string name;
    uintptr_t base = 0, preferredBase = 0;
    size_t size = 0;
};

void AddMappedImage(const std::string &name, uintptr_t base, uintptr_t preferredBase, size_t size);
void RemoveMappedImage(uintptr_t base);

// The loaded image whose mapping holds `address`; false when none does (the simulation's own
// build of the driver runs, or the address is wild).
bool FindLoadedImage(uintptr_t address, ImageSpan *span);
// The loaded image whose preferred (never mapped) range holds `address`: where a word that no
// relocation adjusted points.
bool FindUnrelocated(uintptr_t address, ImageSpan *span);

// For a signal handler: writes to standard error without allocating, and names the image
// (and offset) that holds `address`, or says it lies outside them all.
void WriteToStderr(const char *text);
void DescribeMappedAddress(const char *what, uintptr_t address);

} // namespace sim
