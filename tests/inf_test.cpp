// The driver package's INF: read as the system reads it, and held to the package, with faults
// planted in a copy of the shipped INF and in the package beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "win32/infcheck/inf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Binary mode hands the line endings over as stored, so a planted edit that spans lines, such as
// the one removing voxajpeg.sys from the copy list, matches only where the INF ends its lines in a
// bare LF. A file that cannot be opened gives an empty string.
std::string ShippedInf() {
    std::ifstream in(std::string(VOXA_SOURCE_DIR) + "/win32/voxacam.inf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stores the low byte first, the order PE headers use: 0x1000 becomes 00 10 00 00. The caller
// keeps at + 4 within the buffer.
void Put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The smallest i386 PE image that imports `modules`: one section at RVA 0x1000 holding the
// import descriptors and the module names. `tag` makes two images differ.
Bytes PeImage(const std::vector<std::string> &modules, uint8_t tag = 0) {
    // The first 0x200 bytes are headers and the next 0x200 the section's data, so RVA 0x1000 + n
    // lies at file offset 0x200 + n. Descriptors, names and the tag byte must all fit in that
    // second half, since the buffer does not grow.
    Bytes b(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x40);
    std::memcpy(&b[0x40], "PE\0\0", 4);
    Put16(b, 0x44, 0x14C); // i386
    Put16(b, 0x46, 1);     // one section
    Put16(b, 0x54, 224);   // optional header size
    // The signature at 0x40 takes 4 bytes and the file header 20, which puts the optional header
    // at 0x58.
    const size_t opt = 0x58;
    Put16(b, opt, 0x10B);        // PE32
    Put32(b, opt + 92, 16);      // data directories
    // The data directories start 96 bytes into a PE32 optional header and take 8 bytes each;
    // imports are the second, hence 96 + 8 = 104.
    Put32(b, opt + 104, 0x1000); // import directory
    // 224 is the 96 fixed bytes plus 16 directories of 8, so the section table starts at 0x138. It
    // must agree with the header size stored above.
    const size_t sec = opt + 224;
    Put32(b, sec + 12, 0x1000); // VirtualAddress
    Put32(b, sec + 16, 0x200);  // SizeOfRawData
    Put32(b, sec + 20, 0x200);  // PointerToRawData
    // The names follow the descriptors, 20 bytes each, and one more left all zero, which ends the
    // table. With five modules the first name is at 0x200 + 120 = 0x278.
    size_t name = 0x200 + 20 * (modules.size() + 1);
    for (size_t i = 0; i < modules.size(); ++i) {
        // Offset 12 of a descriptor holds the RVA of the module name, so the file offset is
        // converted: 0x278 becomes 0x1078.
        Put32(b, 0x200 + 20 * i + 12, static_cast<uint32_t>(0x1000 + name - 0x200));
        std::memcpy(&b[name], modules[i].c_str(), modules[i].size() + 1);
        name += modules[i].size() + 1;
    }
    // The last byte lies behind the names, so two tags give images that differ in content but
    // import the same modules.
    b[0x3FF] = tag;
    return b;
}

// The test packages carry only voxajpeg.sys out of these, and the intact one must still pass, so
// the check has to accept the other four as coming from outside the package.
const std::vector<std::string> kImports = {"ntoskrnl.exe", "HAL.dll", "stream.sys", "usbcamex.sys", "voxajpeg.sys"};

// One fault: plant edits a fresh copy of the INF text, the package or both, and expected is looked
// for in the problems that result.
struct Planted {
    const char *what;
    std::function<void(std::string &inf, inf::Package &package)> plant;
    const char *expected; // part of one problem line; nullptr: no problem at all
};

// Changes the first match only. A failed assertion leaves just this function, so the case goes on
// with the text unchanged, but the test is already marked failed; an INF whose spacing was altered
// therefore cannot quietly disarm a case.
void Replace(std::string &text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(Inf, ShippedInfHoldsAndEachPlantedFaultIsNamed) {
    const std::string shipped = ShippedInf();
    ASSERT_FALSE(shipped.empty()) << "win32/voxacam.inf not found";
    // The intact case is the control: without it, a check that complained about everything would
    // satisfy all the others.
    const Planted cases[] = {
        {"intact", [](std::string &, inf::Package &) {}, nullptr},
        {"missing file", [](std::string &, inf::Package &p) { p.files.erase("voxajpeg.sys"); },
         "voxajpeg.sys is not in the package"},
        {"undefined section",
         [](std::string &t, inf::Package &) { Replace(t, "[VoxaCam.Interface.AddReg]", "[VoxaCam.Iface.AddReg]"); },
         "AddReg names [VoxaCam.Interface.AddReg], which is not defined"},
        {"wrong class GUID",
         [](std::string &t, inf::Package &) {
             // The new value is still a well-formed GUID, so the problem has to come from
             // comparing it, not from its syntax.
             Replace(t, "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", "{4D36E96C-E325-11CE-BFC1-08002BE10318}");
         },
         "ClassGUID is {4D36E96C-E325-11CE-BFC1-08002BE10318}"},
        {"wrong class", [](std::string &t, inf::Package &) { Replace(t, "Class       = Image", "Class = Camera"); },
         "Class is \"Camera\""},
        {"stale service binary", [](std::string &, inf::Package &p) { p.files["voxacam.sys"] = PeImage(kImports, 1); },
         "not the image the build produced"},
        {"export driver not copied",
         [](std::string &t, inf::Package &) { Replace(t, "voxacam.sys\nvoxajpeg.sys\n", "voxacam.sys\n"); },
         "imports voxajpeg.sys, which the package does not install beside it"},
        {"copied file not on a disk", [](std::string &t, inf::Package &) { Replace(t, "voxajpeg.sys = 1\n", ""); },
         "voxajpeg.sys is copied but not listed in [SourceDisksFiles]"},
        {"boot start", [](std::string &t, inf::Package &) { Replace(t, "StartType     = 3", "StartType = 0"); },
         "StartType is not 3"},
        {"no video category",
         [](std::string &t, inf::Package &) {
             // The line goes together with its newline, so the section just loses one entry.
             Replace(t, "AddInterface = %KSCATEGORY_VIDEO%, %RefString%, VoxaCam.Interface\n", "");
         },
         "no video interface category"},
        {"string key missing", [](std::string &t, inf::Package &) { Replace(t, "%ServiceDesc%", "%ServiceDescr%"); },
         "%ServiceDescr% is not in [Strings]"},
        {"binary outside the drivers folder",
         [](std::string &t, inf::Package &) { Replace(t, "%12%\\voxacam.sys", "%11%\\voxacam.sys"); },
         "is not in the drivers folder"},
        {"models section lost", [](std::string &t, inf::Package &) { Replace(t, "[Voxa.NTx86]", "[Voxa]"); },
         "[Voxa.NTx86] (models) is not defined"},
        {"no lockdown", [](std::string &t, inf::Package &) { Replace(t, "PnpLockdown = 1", "PnpLockdown = 0"); },
         "PnpLockdown is not 1"},
        {"hardware ID without its bus", [](std::string &t, inf::Package &) { Replace(t, "USB\\VID_0000", "VID_0000"); },
         "hardware ID \"VID_0000&PID_0000\" is not USB\\VID_vvvv&PID_pppp"},
        {"short vendor ID",
         [](std::string &t, inf::Package &) { Replace(t, "USB\\VID_0000&PID_0000", "USB\\VID_12&PID_5678"); },
         "hardware ID \"USB\\VID_12&PID_5678\" is not USB\\VID_vvvv&PID_pppp (4 hex digits each"},
        {"DriverVer date day first",
         [](std::string &t, inf::Package &) { Replace(t, "DriverVer   = 12/18/2026,", "DriverVer = 18/12/2026,"); },
         "DriverVer date \"18/12/2026\" is not mm/dd/yyyy"},
        {"DriverVer version too long",
         [](std::string &t, inf::Package &) { Replace(t, "/2026,1.0.0.0", "/2026,1.0.0.0.1"); },
         "DriverVer version \"1.0.0.0.1\" is not w.x.y.z"},
    };
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = shipped;
        inf::Package package;
        package.builtService = PeImage(kImports);
        package.files["voxacam.sys"] = package.builtService;
        package.files["voxajpeg.sys"] = PeImage({"ntoskrnl.exe"});
        package.files["voxacam.inf"] = Bytes(shipped.begin(), shipped.end());
        // Planting comes after the package is filled, so a case can remove or replace its files,
        // and before the text is parsed.
        c.plant(text, package);
        // No warnings list is passed: the intact package has no catalog and still carries the
        // placeholder ID, and neither may count as a problem.
        std::vector<std::string> problems = inf::Check(inf::Parse(text), package);
        std::string all;
        for (const std::string &p : problems) all += "\n  " + p;
        if (!c.expected) {
            EXPECT_TRUE(problems.empty()) << all;
            continue;
        }
        bool found = false;
        // One fault may bring several problems, so a single matching line is enough and the others
        // are tolerated.
        for (const std::string &p : problems) found = found || p.find(c.expected) != std::string::npos;
        EXPECT_TRUE(found) << "expected \"" << c.expected << "\" among:" << all;
    }
}

TEST(Inf, HardwareIdsOfAUsbDevice) {
    const struct {
        const char *id;
        const char *problem; // part of it; nullptr: a good ID
    } cases[] = {
        {"USB\\VID_1234&PID_5678", nullptr},
        {"usb\\vid_abcd&pid_EF01", nullptr},
        {"USB\\VID_1234&PID_5678&MI_00", nullptr},
        {"USB\\VID_1234&PID_5678&REV_0100&MI_02", nullptr},
        {"VID_1234", "(4 hex digits each, then &REV_rrrr or &MI_ii if need be)"},
        {"USB\\VID_12&PID_5678", "(4 hex digits each"},
        {"USB\\VID_1234&PID_567G", "(4 hex digits each"},
        {"USB\\VID_1234", "(4 hex digits each"},
        {"USB\\VID_1234&PID_5678&MI_0", "; &MI_ takes the interface number in 2)"},
        {"USB\\VID_1234&PID_5678&REV_01", "; &REV_ takes 4)"},
        {"USB\\VID_1234&PID_5678 ", "; \" \" follows them)"},
        {"USB\\VID_1234&PID_5678&MI_00&MI_01", "; \"&MI_01\" follows them)"},
        {"USB\\Class_0E&SubClass_01", "is not USB\\VID_vvvv&PID_pppp"},
    };
    for (const auto &c : cases) {
        const std::string why = inf::HardwareIdProblem(c.id);
        // An empty answer means a good ID. The null test must come first, as find() cannot take a
        // null pointer.
        if (!c.problem) {
            EXPECT_EQ(why, "") << c.id;
        } else {
            EXPECT_NE(why.find(c.problem), std::string::npos) << c.id << ": " << why;
        }
    }
}

// The shipped INF holds, but its placeholder ID matches no camera and its catalog is made on
// Windows: warnings until a camera's own ID is put in and the catalog is there.
TEST(Inf, PlaceholderIdIsAWarning) {
    inf::Package package;
    package.builtService = PeImage(kImports);
    package.files["voxacam.sys"] = package.builtService;
    package.files["voxajpeg.sys"] = PeImage({"ntoskrnl.exe"});
    std::string text = ShippedInf();
    std::vector<std::string> warnings;
    EXPECT_TRUE(inf::Check(inf::Parse(text), package, &warnings).empty());
    // An assertion, not an expectation, because the two lines below index the list. They also fix
    // the order, catalog before hardware ID.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("CatalogFile voxacam.cat is not in the package"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("hardware ID USB\\VID_0000&PID_0000 is the placeholder"), std::string::npos)
        << warnings[1];
    Replace(text, "USB\\VID_0000&PID_0000", "USB\\VID_1234&PID_5678&MI_00");
    package.files["voxacam.cat"] = Bytes{0x30};
    // Emptied so that the last expectation sees the second check's warnings alone, even if the
    // list is appended to.
    warnings.clear();
    EXPECT_TRUE(inf::Check(inf::Parse(text), package, &warnings).empty());
    EXPECT_TRUE(warnings.empty());
}

TEST(Inf, ReadsAsTheSystemReadsIt) {
    const inf::File f = inf::Parse("[strings]\r\n"
                                   "Desc = \"A \"\"quoted\"\" camera; not a comment\"\r\n"
                                   "[Sec]  ; comment after a header\r\n"
                                   "key = %desc%, \"  kept  \" , plain value  ,, %12%\\x.sys, 100%%\r\n"
                                   "long = one, \\\r\n"
                                   "       two\r\n"
                                   "no key here\r\n"
                                   "[SEC]\r\n"
                                   "again = merged\r\n");
    // The message is evaluated only when the expectation fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(f.problems.empty()) << f.problems.front();
    const inf::Section *s = f.Find("sec");
    ASSERT_NE(s, nullptr);
    // Three lines come from [Sec] and one from [SEC]: section names ignore case and repeated
    // sections merge.
    ASSERT_EQ(s->lines.size(), 4u);
    EXPECT_EQ(s->lines[0].key, "key");
    // %desc% finds Desc whatever its case, quotes keep their spaces and semicolon, an empty field
    // stays as an empty value, %12% is left for the system to resolve, and %% becomes one percent
    // sign.
    EXPECT_EQ(s->lines[0].values, (std::vector<std::string>{"A \"quoted\" camera; not a comment", "  kept  ",
                                                            "plain value", "", "%12%\\x.sys", "100%"}));
    EXPECT_EQ(s->lines[1].values, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(s->lines[1].number, 5);
    EXPECT_FALSE(s->lines[2].hasKey);
    EXPECT_EQ(s->lines[2].values, (std::vector<std::string>{"no key here"}));
    EXPECT_EQ(f.Value("SEC", "AGAIN"), "merged");
}

TEST(Inf, UnreadableTextIsReported) {
    struct Case {
        const char *text;
        const char *problem;
    } cases[] = {
        {"[Sec]\nkey = \"open\n", "line 2: quote not closed"},
        {"[Sec\nkey = v\n", "line 1: section header without ']'"},
        {"key = v\n[Sec]\n", "line 1: line outside any section"},
        {"[Sec]\nkey = %half\n", "line 2: '%' without its closing '%'"},
    };
    for (const Case &c : cases) {
        const inf::File f = inf::Parse(c.text);
        ASSERT_FALSE(f.problems.empty()) << c.text;
        // The whole message is compared, line number included, and it must be the first one
        // reported.
        EXPECT_EQ(f.problems.front(), c.problem) << c.text;
    }
}

TEST(Inf, ImportsOfADamagedImageAreRefusedNotRead) {
    Bytes good = PeImage({"ntoskrnl.exe", "voxajpeg.sys"});
    std::string error;
    EXPECT_EQ(inf::PeImports(good, &error), (std::vector<std::string>{"ntoskrnl.exe", "voxajpeg.sys"}));
    EXPECT_EQ(error, "");
    // Each damage aims at one bound. The section ends at RVA 0x1200, so a table at 0x11FC has 4
    // bytes left for a 20-byte descriptor; the PE offset 0xFFFFFFF0 wraps to 8 if 0x18 is added in
    // 32 bits; the 'a' fill starts after the two descriptors and runs to the end of the file, so
    // no name meets its zero.
    struct Damage {
        const char *what;
        std::function<void(Bytes &)> spoil;
    } damages[] = {
        {"truncated", [](Bytes &b) { b.resize(0x100); }},
        {"PE offset beyond the file", [](Bytes &b) { Put32(b, 0x3C, 0xFFFFFFF0u); }},
        {"import table past the section", [](Bytes &b) { Put32(b, 0x58 + 104, 0x11FC); }},
        {"name without its end", [](Bytes &b) { std::memset(&b[0x200 + 40], 'a', 0x200 - 40); }},
        {"section count beyond the file", [](Bytes &b) { Put16(b, 0x46, 0xFFFF); }},
    };
    for (const Damage &d : damages) {
        // A fresh copy each time, so that damages do not add up.
        Bytes b = good;
        d.spoil(b);
        inf::PeImports(b, &error);
        EXPECT_NE(error, "") << d.what;
    }
}

} // namespace
