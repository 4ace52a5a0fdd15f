// The driver package's INF as the system's INF parser reads it, and the checks that hold it to
// the package it ships in.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace inf {

// One line of a section after comments, continuations, quoting and string substitution.
struct Line {
    int number = 0;      // first physical line, 1-based
    bool hasKey = false; // written as "key = values"
    std::string key;
    std::vector<std::string> values; // comma-separated fields; an empty field stays empty
};

struct Section {
    std::string name;        // as first written; looked up without regard to case
    int number = 0;          // line of its first header
    std::vector<Line> lines; // sections of the same name are one section
};

struct File {
    std::vector<Section> sections;
    std::vector<std::string> problems; // what the parser could not read, with line numbers

    const Section *Find(const std::string &name) const;
    // The first value of `key` in `section`, or "" when either is absent.
    std::string Value(const std::string &section, const std::string &key) const;
};

// Reads INF text: sections in [brackets], ';' comments, '\' continuations, "quoted" fields
// with "" for a quote, %key% replaced from [Strings] (%% is a percent sign; a number that is
// no key, a directory id such as %12%, is kept as written).
File Parse(const std::string &text);

// The module names a PE image imports, in import-table order; empty for an image it cannot
// read, with the reason in *error.
std::vector<std::string> PeImports(const std::vector<uint8_t> &image, std::string *error);

// What the INF is checked against.
struct Package {
    std::map<std::string, std::vector<uint8_t>> files; // lower-case name -> bytes, the folder's files
    std::vector<uint8_t> builtService;                 // the minidriver image the build produced
};

// Every way the INF fails the package: imaging class and GUID, a DriverVer the system takes,
// PnpLockdown, every hardware ID a USB device's (USB\VID_vvvv&PID_pppp, optionally &REV_rrrr
// and &MI_ii for one interface of a composite device), the capture and video interface
// categories, a kernel service started on demand whose binary is the built image, every file
// named present, every import of the service binary either the system's or shipped beside
// it, every section referenced defined. Empty when it holds. What holds but is not ready to
// ship (the placeholder hardware ID) goes to *warnings.
std::vector<std::string> Check(const File &file, const Package &package, std::vector<std::string> *warnings = nullptr);

// Why `id` is not a USB hardware ID the INF may name; empty when it is one.
std::string HardwareIdProblem(const std::string &id);

} // namespace inf
