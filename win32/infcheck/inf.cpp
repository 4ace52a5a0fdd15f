/*
 * Turns the text of an INF into sections of lines, then tests them against the files of a driver
 * package and returns what is amiss as messages. Parse runs Reader twice over the same text: the
 * first pass gathers [Strings], the second replaces %key% from it. Checker appends a message and
 * goes on rather than stopping at the first. CheckModels must run before CheckFiles, because its
 * walk from manufacturer to device to service records the service binary and its imports, which
 * CheckFiles then seeks among the copied files. PeImports reads those imports from the image
 * bytes.
 */
#include "win32/infcheck/inf.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace inf {
namespace {

const char kImageClass[] = "Image";
const char kImageClassGuid[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
const char kCaptureCategory[] = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";
const char kVideoCategory[] = "{6994AD05-93EF-11D0-A3CC-00A0C9223196}";
// What the system provides; anything else the service binary imports must ship with it.
const char *const kSystemModules[] = {"ntoskrnl.exe", "hal.dll", "stream.sys", "usbcamex.sys", "ks.sys"};
constexpr int kServiceKernelDriver = 1;
constexpr int kStartOnDemand = 3;
constexpr unsigned kAssociatedService = 0x2; // AddService flag: the device's function driver
constexpr int kDriversDirId = 12;
// The hardware ID the shipped INF carries until a camera's own is filled in.
const char kPlaceholderId[] = "USB\\VID_0000&PID_0000";
constexpr unsigned long kMaxVersionPart = 65535; // DriverVer's parts are 16-bit

std::string Lower(std::string s) {
    // The unsigned char parameter matters: tolower on a negative char, such as a byte above 0x7F
    // where char is signed, is undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool Same(const std::string &a, const std::string &b) { return Lower(a) == Lower(b); }

// An empty string is not a number, which is how DriverVerProblem turns down a missing part such as
// the middle of "1..2".
bool IsNumber(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Accepts decimal and 0x-prefixed numbers, as the system does in numeric fields.
bool ParseNumber(const std::string &s, unsigned long *value) {
    if (s.empty()) return false;
    // Base 0 lets strtoul pick the base from the prefix, so "2" and "0x2" both give 2. The end
    // pointer must reach the terminator, so "3x" fails; *value may have been written even then.
    char *end = nullptr;
    *value = std::strtoul(s.c_str(), &end, 0);
    return end && *end == '\0';
}

using StringTable = std::map<std::string, std::string>; // lower-case key -> value

// One logical line cut into its key and fields. With `strings`, %key% is replaced.
struct Fields {
    bool hasKey = false;
    std::vector<std::string> fields; // the key first when hasKey
};

// Splits the text into physical lines once, then Read builds the sections from them. The string
// table is only pointed to, so it must outlive the Reader.
class Reader {
public:
    Reader(const std::string &text, const StringTable *strings) : strings_(strings) {
        size_t start = 0;
        // The test is <= so that text ending in a newline still yields its last, empty line. "a\n"
        // gives "a" with start moving to 2, then an empty line, where the break ends the loop.
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines_.push_back(line);
            if (end == text.size()) break;
            start = end + 1;
        }
    }

    File Read() {
        File file;
        // Points into file.sections, whose push_back may move the elements. It stays valid because
        // it is set again right after each push.
        Section *current = nullptr;
        // There is no increment here: Logical advances i past at least one physical line, and
        // further where lines are continued.
        for (size_t i = 0; i < lines_.size();) {
            // Taken before Logical moves i, so messages and Line::number give the first physical
            // line of a continued one.
            const int number = static_cast<int>(i) + 1;
            std::string logical = Logical(&i, &file);
            size_t first = logical.find_first_not_of(" \t");
            if (first == std::string::npos) continue;
            if (logical[first] == '[') {
                size_t close = logical.find(']', first);
                if (close == std::string::npos) {
                    file.problems.push_back(At(number) + "section header without ']'");
                    // Lines after a broken header must not fall into the section before it, so
                    // they are reported as outside any section until the next good header.
                    current = nullptr;
                    continue;
                }
                // Text after the ']' is ignored.
                std::string name = Trim(logical.substr(first + 1, close - first - 1));
                current = nullptr;
                // A header that repeats an earlier name, in whatever case, reopens that section,
                // so its lines are appended there and the name and number of the first header
                // stay.
                for (Section &s : file.sections) {
                    if (Same(s.name, name)) current = &s;
                }
                if (!current) {
                    file.sections.push_back(Section{name, number, {}});
                    current = &file.sections.back();
                }
                continue;
            }
            // Split comes before the test for a section, so faults inside a stray line are
            // reported as well.
            Fields f = Split(logical, number, &file);
            if (!current) {
                file.problems.push_back(At(number) + "line outside any section");
                continue;
            }
            Line line;
            line.number = number;
            line.hasKey = f.hasKey;
            // With hasKey set, Split has stored the key as the first field, so front() exists.
            // What remains in values is then numbered from 0 after the '=', the numbering the
            // checks rely on.
            if (f.hasKey) {
                line.key = f.fields.front();
                f.fields.erase(f.fields.begin());
            }
            line.values = std::move(f.fields);
            current->lines.push_back(std::move(line));
        }
        return file;
    }

private:
    static std::string At(int number) { return "line " + std::to_string(number) + ": "; }
    static std::string Trim(const std::string &s) {
        size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    }

    // The physical lines from *i joined where one ends in '\' outside quotes, comments cut.
    std::string Logical(size_t *i, File *file) {
        std::string out;
        const int number = static_cast<int>(*i) + 1;
        while (*i < lines_.size()) {
            const std::string &line = lines_[(*i)++];
            // The quote state starts afresh on each physical line, so a quoted field cannot run
            // across a continuation.
            bool quoted = false;
            size_t cut = line.size();
            for (size_t k = 0; k < line.size(); ++k) {
                if (line[k] == '"') quoted = !quoted; // "" toggles twice: still inside
                if (line[k] == ';' && !quoted) {
                    cut = k;
                    break;
                }
            }
            std::string part = line.substr(0, cut);
            // Blanks after the backslash, or between it and a comment, do not stop the
            // continuation. A backslash on the last line of the text has nothing to join and stays
            // in the field.
            size_t last = part.find_last_not_of(" \t");
            if (!quoted && last != std::string::npos && part[last] == '\\' && *i < lines_.size()) {
                // Drops the backslash but keeps the blanks before it: "a, \" followed by " b"
                // joins to "a,  b", and Split trims the fields later.
                out += part.substr(0, last);
                continue;
            }
            if (quoted) file->problems.push_back(At(number) + "quote not closed");
            out += part;
            break;
        }
        return out;
    }

    // Fields split at the first '=' and at ',' outside quotes. Blanks outside quotes at either
    // end of a field are dropped; quotes are removed, "" inside them is one quote.
    Fields Split(const std::string &line, int number, File *file) const {
        Fields out;
        std::string field;
        size_t keep = 0; // field's length up to its last quoted or non-blank character
        bool quoted = false;
        // Ends a field by cutting the blanks that followed its last kept character. For "a b  ,"
        // the field has grown to 5 characters while keep is 3, so "a b" is stored.
        auto finish = [&]() {
            field.resize(keep);
            out.fields.push_back(field);
            field.clear();
            keep = 0;
        };
        for (size_t k = 0; k < line.size(); ++k) {
            const char c = line[k];
            if (c == '"') {
                // Only inside quotes is a pair one literal quote. The four characters """" open,
                // add one quote and close, while "" alone opens and closes, leaving the field
                // empty.
                if (quoted && k + 1 < line.size() && line[k + 1] == '"') {
                    field += '"';
                    keep = field.size();
                    ++k;
                } else {
                    quoted = !quoted;
                    // Moving keep here makes blanks that stand before a quote part of the field,
                    // so finish does not cut them.
                    keep = field.size();
                }
                continue;
            }
            // Only an '=' before the first comma makes a key. "k = a=b" gives key k and value
            // "a=b"; "a,b=c" has no key and the second field "b=c".
            if (!quoted && c == '=' && !out.hasKey && out.fields.empty()) {
                finish();
                out.hasKey = true;
                continue;
            }
            // Two commas in a row store an empty field, which keeps the later ones at their
            // positions; AddService and AddInterface are read by position.
            if (!quoted && c == ',') {
                finish();
                continue;
            }
            // Substitution also happens inside quotes. On the first pass strings_ is null, so '%'
            // falls through and is kept as an ordinary character.
            if (c == '%' && strings_) {
                size_t close = line.find('%', k + 1);
                if (close == std::string::npos) {
                    file->problems.push_back(At(number) + "'%' without its closing '%'");
                    field += c;
                    keep = field.size();
                    continue;
                }
                std::string key = line.substr(k + 1, close - k - 1);
                // Skips to the closing '%'; the loop's own increment then steps past it.
                k = close;
                auto it = strings_->find(Lower(key));
                if (key.empty()) {
                    field += '%';
                } else if (it != strings_->end()) {
                    // The value is appended as it stands and not scanned again, so quotes, commas
                    // or %key% within it have no special meaning here.
                    field += it->second;
                } else if (IsNumber(key)) {
                    field += "%" + key + "%"; // a directory id, resolved at install time
                } else {
                    file->problems.push_back(At(number) + "%" + key + "% is not in [Strings]");
                    field += "%" + key + "%";
                }
                // Blanks at the end of a replaced value count as kept text, unlike blanks typed
                // outside quotes.
                keep = field.size();
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) {
                // A blank is added but keep is not moved, so it survives only if more text
                // follows. Blanks before the field's first character are dropped.
                if (!field.empty()) field += c;
                continue;
            }
            field += c;
            keep = field.size();
        }
        // The last field has no comma to end it. Because of this call a line "key =" still has one
        // value, an empty one.
        finish();
        return out;
    }

    std::vector<std::string> lines_;
    // Not owned; null turns substitution off.
    const StringTable *strings_;
};

// Directives whose fields name sections, and which field (-1: every field).
struct SectionReference {
    const char *directive;
    int field;
};
// Fields count from 0 after the '='. In "AddService = name, 0x2, section" the section is field 2,
// and AddInterface has its section there too.
const SectionReference kSectionReferences[] = {
    {"CopyFiles", -1}, {"DelFiles", -1},   {"RenFiles", -1},  {"AddReg", -1},      {"DelReg", -1},
    {"BitReg", -1},    {"UpdateInis", -1}, {"AddService", 2}, {"AddInterface", 2},
};

bool Hex(const std::string &s, size_t at, size_t digits) {
    // A string too short fails here, which also keeps the indexes below in range.
    // HardwareIdProblem relies on a true result to prove the string reaches at + digits.
    if (s.size() < at + digits) return false;
    for (size_t i = at; i < at + digits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// mm/dd/yyyy,w.x.y.z (the version optional, one to four parts of 0..65535).
std::string DriverVerProblem(const std::string &value) {
    const size_t comma = value.find(',');
    // Without a comma, substr gets npos as its length and takes the whole value as the date.
    const std::string date = value.substr(0, comma);
    unsigned month = 0, day = 0, year = 0;
    char s1 = 0, s2 = 0, extra = 0;
    // Exactly five conversions must succeed: a sixth would mean something follows the year. The
    // length of 10 forces leading zeros, so "01/02/2024" passes and "1/2/2024" does not.
    if (std::sscanf(date.c_str(), "%2u%c%2u%c%4u%c", &month, &s1, &day, &s2, &year, &extra) != 5 || s1 != '/' ||
        s2 != '/' || date.size() != 10 || month < 1 || month > 12 || day < 1 || day > 31 || year < 1980) {
        return "DriverVer date \"" + date + "\" is not mm/dd/yyyy";
    }
    if (comma == std::string::npos) return "";
    const std::string version = value.substr(comma + 1);
    size_t at = 0, parts = 0;
    // The test is <= so that a trailing dot yields an empty last part, which is refused: in "1.2."
    // the third round starts at 4, the length. For "1.2" the position goes 0, 2, 4 and the loop
    // ends.
    while (at <= version.size()) {
        const size_t dot = std::min(version.find('.', at), version.size());
        unsigned long part = 0;
        // IsNumber runs first because ParseNumber alone would take "0x10". A fifth part is refused
        // by the count, whatever it holds.
        if (++parts > 4 || !IsNumber(version.substr(at, dot - at)) ||
            !ParseNumber(version.substr(at, dot - at), &part) || part > kMaxVersionPart) {
            return "DriverVer version \"" + version + "\" is not w.x.y.z (four numbers up to 65535)";
        }
        at = dot + 1;
    }
    return "";
}

// Made for a single Run. It holds references to the File and the Package, so both must stay alive
// and unchanged until Run returns.
class Checker {
public:
    Checker(const File &file, const Package &package, std::vector<std::string> *warnings)
        : file_(file), package_(package), warnings_(warnings) {}

    std::vector<std::string> Run() {
        // What the parser could not read comes first in the result, ahead of the findings made
        // here.
        problems_ = file_.problems;
        CheckVersion();
        CheckReferences();
        CheckModels();
        CheckFiles();
        return problems_;
    }

private:
    void Problem(int line, const std::string &text) {
        problems_.push_back((line ? "line " + std::to_string(line) + ": " : std::string()) + text);
    }
    // Looks up a section the package cannot do without. When it is absent the problem is already
    // recorded, so callers only test for null and must not report it again.
    const Section *Need(const std::string &name, int line, const char *why) {
        const Section *s = file_.Find(name);
        if (!s) Problem(line, std::string("[") + name + "] " + why + " is not defined");
        return s;
    }

    void CheckVersion() {
        const Section *version = Need("Version", 0, "(the package's identity)");
        if (!version) return;
        std::string signature = file_.Value("Version", "Signature");
        if (!Same(signature, "$Windows NT$") && !Same(signature, "$Chicago$")) {
            Problem(version->number, "Signature is \"" + signature + "\", not \"$Windows NT$\"");
        }
        std::string cls = file_.Value("Version", "Class");
        if (!Same(cls, kImageClass)) Problem(version->number, "Class is \"" + cls + "\", not the imaging class Image");
        std::string guid = file_.Value("Version", "ClassGUID");
        if (!Same(guid, kImageClassGuid)) {
            Problem(version->number, "ClassGUID is " + guid + ", not the imaging class " + kImageClassGuid);
        }
        if (file_.Value("Version", "Provider").empty()) Problem(version->number, "no Provider");
        std::string driverVer; // date and version are two fields of one line
        for (const Line &l : version->lines) {
            // The first DriverVer line with a value counts; later ones are passed over.
            if (!l.hasKey || !Same(l.key, "DriverVer") || !driverVer.empty()) continue;
            for (size_t v = 0; v < l.values.size(); ++v) driverVer += (v ? "," : "") + l.values[v];
        }
        if (driverVer.empty()) {
            Problem(version->number, "no DriverVer");
        } else if (const std::string why = DriverVerProblem(driverVer); !why.empty()) {
            Problem(version->number, why);
        }
        // Without it, anyone who may write the drivers folder may replace the installed files.
        if (file_.Value("Version", "PnpLockdown") != "1") Problem(version->number, "PnpLockdown is not 1");
        // Lowered because the keys of package_.files are lower-case. A missing CatalogFile entry
        // passes without a message.
        const std::string catalog = Lower(file_.Value("Version", "CatalogFile"));
        if (!catalog.empty() && !package_.files.count(catalog) && warnings_) {
            warnings_->push_back("line " + std::to_string(version->number) + ": CatalogFile " + catalog +
                                 " is not in the package: it is made (Inf2Cat) and signed on Windows");
        }
    }

    // Every section a directive names, in every section.
    void CheckReferences() {
        for (const Section &s : file_.sections) {
            for (const Line &l : s.lines) {
                for (const SectionReference &r : kSectionReferences) {
                    if (!l.hasKey || !Same(l.key, r.directive)) continue;
                    for (size_t v = 0; v < l.values.size(); ++v) {
                        // A field of -1 lets every value through; otherwise only the value at that
                        // position is a section name.
                        if (r.field >= 0 && static_cast<int>(v) != r.field) continue;
                        const std::string &name = l.values[v];
                        if (name.empty() || name[0] == '@') continue; // CopyFiles=@file: one file
                        if (!file_.Find(name)) {
                            Problem(l.number, std::string(r.directive) + " names [" + name + "], which is not defined");
                        }
                    }
                }
                // With an Include the needed sections may stand in the included INF, so their
                // names are not looked up here.
                if (l.hasKey && Same(l.key, "Needs") && file_.Value(s.name, "Include").empty()) {
                    Problem(l.number, "Needs without Include: its sections are defined nowhere");
                }
            }
        }
    }

    void CheckModels() {
        const Section *manufacturer = Need("Manufacturer", 0, "(who makes the device)");
        if (!manufacturer) return;
        int devices = 0;
        for (const Line &m : manufacturer->lines) {
            if (m.values.empty() || m.values[0].empty()) {
                Problem(m.number, "manufacturer entry names no models section");
                continue;
            }
            // Decorated models sections (base.NTx86) hold the devices for that platform.
            std::vector<std::string> names;
            // The first value is the base name and the others are platform decorations: "Models,
            // NTx86" leads to [Models.NTx86]. The bare [Models] is sought only when no decoration
            // is given.
            for (size_t d = 1; d < m.values.size(); ++d) names.push_back(m.values[0] + "." + m.values[d]);
            if (names.empty()) names.push_back(m.values[0]);
            // An entry without decorations counts as serving x86.
            bool x86 = m.values.size() == 1;
            // Only the first five characters are compared, so "NTx86.5.1" qualifies and "NTamd64"
            // does not.
            for (size_t d = 1; d < m.values.size(); ++d) x86 = x86 || Same(m.values[d].substr(0, 5), "NTx86");
            if (!x86) Problem(m.number, "no models section for 32-bit x86 (NTx86)");
            for (const std::string &name : names) {
                const Section *models = Need(name, m.number, "(models)");
                if (!models) continue;
                for (const Line &d : models->lines) {
                    // Counts device lines even when CheckDevice finds fault with them, so the
                    // message below appears only when no models section held a line.
                    ++devices;
                    CheckDevice(d);
                }
            }
        }
        if (devices == 0) Problem(manufacturer->number, "no device is installed by this INF");
    }

    // Value 0 of a device line names its install section, and the values after it are hardware
    // IDs. Problems with an ID do not stop the check of the install section.
    void CheckDevice(const Line &device) {
        if (device.values.size() < 2 || device.values[1].empty()) {
            Problem(device.number, "device \"" + device.key + "\" has no hardware ID");
        }
        for (size_t i = 1; i < device.values.size(); ++i) {
            const std::string &id = device.values[i];
            // An empty first ID has been reported above; empty ones after it are passed over.
            if (id.empty()) continue;
            if (const std::string why = HardwareIdProblem(id); !why.empty()) {
                Problem(device.number, why);
            } else if (Same(id, kPlaceholderId) && warnings_) {
                warnings_->push_back("line " + std::to_string(device.number) + ": hardware ID " + id +
                                     " is the placeholder, which matches no camera: put the camera's own in "
                                     "HardwareId ([Strings])");
            }
        }
        if (device.values.empty()) return;
        const std::string install = device.values[0];
        if (!Need(install, device.number, "(install section)")) return;
        CheckService(install, device.number);
        CheckInterfaces(install, device.number);
    }

    // Looks in [install.Services] for AddService lines whose flags mark the function driver and
    // checks the section each of them names. Other services are ignored.
    void CheckService(const std::string &install, int line) {
        const Section *services = Need(install + ".Services", line, "(the device's service)");
        if (!services) return;
        bool function = false;
        for (const Line &l : services->lines) {
            if (!l.hasKey || !Same(l.key, "AddService") || l.values.size() < 3) continue;
            unsigned long flags = 0;
            // Tests one bit, so flags with further bits set still match: 0x3 & 0x2 is 2.
            if (!ParseNumber(l.values[1], &flags) || !(flags & kAssociatedService)) continue;
            // Set before the service section is looked up. An undefined section then gives only
            // the message from CheckReferences, not also the one about a missing AddService.
            function = true;
            const Section *service = file_.Find(l.values[2]);
            if (!service) continue; // reported with the references
            unsigned long type = 0, start = 0;
            // A missing value arrives as an empty string, which ParseNumber refuses, so absent and
            // wrong settings give the same message. "0x1" is as good as "1".
            if (!ParseNumber(file_.Value(service->name, "ServiceType"), &type) || type != kServiceKernelDriver) {
                Problem(service->number, "ServiceType is not 1 (kernel driver)");
            }
            if (!ParseNumber(file_.Value(service->name, "StartType"), &start) || start != kStartOnDemand) {
                Problem(service->number, "StartType is not 3 (started on demand)");
            }
            if (file_.Value(service->name, "ErrorControl").empty()) Problem(service->number, "no ErrorControl");
            CheckServiceBinary(*service);
        }
        if (!function) Problem(services->number, "no AddService with flag 0x2 (the device's function driver)");
    }

    void CheckServiceBinary(const Section &service) {
        std::string binary = file_.Value(service.name, "ServiceBinary");
        // The parser leaves %12% as written, since a number that is no key in [Strings] is taken
        // for a directory ID, so the prefix can be compared as text.
        const std::string dir = "%" + std::to_string(kDriversDirId) + "%\\";
        // Searching backwards from position 0 can match only at the start, which makes this a
        // "begins with" test.
        if (Lower(binary).rfind(dir, 0) != 0) {
            Problem(service.number, "ServiceBinary \"" + binary + "\" is not in the drivers folder (" + dir + ")");
            return;
        }
        // Recorded before the package is searched: a binary that is missing there is still checked
        // for being copied. The return above leaves the name unset, and CheckFiles then skips that
        // check.
        serviceBinary_ = Lower(binary.substr(dir.size()));
        auto it = package_.files.find(serviceBinary_);
        if (it == package_.files.end()) {
            Problem(service.number, "ServiceBinary " + serviceBinary_ + " is not in the package");
            return;
        }
        // Compares the two images byte for byte, so a stale copy in the package folder is noticed
        // even when its name is right.
        if (it->second != package_.builtService) {
            Problem(service.number, "ServiceBinary " + serviceBinary_ + " is not the image the build produced");
        }
        std::string error;
        // On failure PeImports returns no modules, so the loop does nothing and the reason is
        // reported after it.
        for (const std::string &module : PeImports(it->second, &error)) {
            bool system = false;
            for (const char *s : kSystemModules) system = system || Same(module, s);
            if (!system) imports_.push_back(Lower(module));
        }
        if (!error.empty()) Problem(service.number, serviceBinary_ + ": " + error);
    }

    // The first field of an AddInterface line is the category. Both categories must occur in
    // [install.Interfaces], in either order, and other categories are ignored.
    void CheckInterfaces(const std::string &install, int line) {
        const Section *interfaces = Need(install + ".Interfaces", line, "(the device's interface categories)");
        if (!interfaces) return;
        bool capture = false, video = false;
        for (const Line &l : interfaces->lines) {
            if (!l.hasKey || !Same(l.key, "AddInterface") || l.values.empty()) continue;
            capture = capture || Same(l.values[0], kCaptureCategory);
            video = video || Same(l.values[0], kVideoCategory);
        }
        if (!capture) Problem(interfaces->number, std::string("no capture interface category ") + kCaptureCategory);
        if (!video) Problem(interfaces->number, std::string("no video interface category ") + kVideoCategory);
    }

    // Files the install copies: named in [SourceDisksFiles] on a named disk, present in the
    // package, and copied to the drivers folder with the service binary's imports beside it.
    void CheckFiles() {
        const Section *sourceFiles = Need("SourceDisksFiles", 0, "(the package's files)");
        const Section *disks = Need("SourceDisksNames", 0, "(the package's disks)");
        std::set<std::string> listed;
        if (sourceFiles) {
            for (const Line &l : sourceFiles->lines) {
                // A line is normally "name = disk"; without '=' its first field is taken as the
                // file name and the disk stays empty.
                std::string name = Lower(l.hasKey ? l.key : (l.values.empty() ? "" : l.values[0]));
                listed.insert(name);
                if (!package_.files.count(name)) Problem(l.number, name + " is not in the package");
                std::string disk = l.hasKey && !l.values.empty() ? l.values[0] : "";
                // Stays false when [SourceDisksNames] is absent, so each file is then reported in
                // addition to the missing section.
                bool known = false;
                if (disks) {
                    for (const Line &d : disks->lines) known = known || (d.hasKey && d.key == disk);
                }
                if (!known) Problem(l.number, name + " is on disk \"" + disk + "\", which [SourceDisksNames] lacks");
            }
        }
        std::set<std::string> copied;
        // Every section is searched for CopyFiles, not only the install sections that a device
        // names.
        for (const Section &s : file_.sections) {
            for (const Line &l : s.lines) {
                if (!l.hasKey || !Same(l.key, "CopyFiles")) continue;
                for (const std::string &v : l.values) {
                    // "@file" copies that one file directly, so there is no file list section to
                    // look up.
                    if (!v.empty() && v[0] == '@') {
                        CopiedFile(Lower(v.substr(1)), l.number, listed, &copied);
                        continue;
                    }
                    const Section *files = file_.Find(v);
                    if (!files) continue; // reported with the references
                    CheckDestination(*files);
                    for (const Line &f : files->lines) {
                        if (!f.values.empty()) CopiedFile(Lower(f.values[0]), f.number, listed, &copied);
                    }
                }
            }
        }
        // The name is empty when no service check got as far as recording one; that cause has its
        // own message.
        if (!serviceBinary_.empty() && !copied.count(serviceBinary_)) {
            Problem(0, "the service binary " + serviceBinary_ + " is never copied");
        }
        for (const std::string &module : imports_) {
            if (!copied.count(module)) {
                Problem(0, serviceBinary_ + " imports " + module + ", which the package does not install beside it");
            }
        }
    }

    // The name goes into copied even when it is not listed, so one missing listing does not also
    // produce a "never copied" message.
    void CopiedFile(const std::string &name, int line, const std::set<std::string> &listed,
                    std::set<std::string> *copied) {
        copied->insert(name);
        if (!listed.count(name)) Problem(line, name + " is copied but not listed in [SourceDisksFiles]");
    }

    void CheckDestination(const Section &files) {
        // An entry under the section's own name wins over DefaultDestDir. With neither present the
        // directory is empty and is reported as not being 12.
        std::string dir = file_.Value("DestinationDirs", files.name);
        if (dir.empty()) dir = file_.Value("DestinationDirs", "DefaultDestDir");
        if (dir != std::to_string(kDriversDirId)) {
            Problem(files.number, "[" + files.name + "] is copied to directory id \"" + dir + "\", not " +
                                      std::to_string(kDriversDirId) + " (the drivers folder)");
        }
    }

    const File &file_;
    const Package &package_;
    // May be null, in which case warnings are dropped.
    std::vector<std::string> *warnings_;
    std::vector<std::string> problems_;
    std::string serviceBinary_;        // lower-case file name, once read
    std::vector<std::string> imports_; // modules it imports that the system does not provide
};

// Reads a little-endian value without a bounds check, so callers must first prove that at + 4 lies
// within the image. The top byte is widened to unsigned before the shift, because 0x80 << 24 does
// not fit a signed int.
uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

} // namespace

// Returns a pointer into sections, which is good only while that vector is not changed.
const Section *File::Find(const std::string &name) const {
    for (const Section &s : sections) {
        if (Same(s.name, name)) return &s;
    }
    return nullptr;
}

std::string File::Value(const std::string &section, const std::string &key) const {
    const Section *s = Find(section);
    if (!s) return "";
    for (const Line &l : s->lines) {
        // The first line with the key decides, even if its value is empty, so callers cannot tell
        // an empty value from a missing key.
        if (l.hasKey && Same(l.key, key)) return l.values.empty() ? "" : l.values[0];
    }
    return "";
}

File Parse(const std::string &text) {
    // The string table first: substitution needs it wherever [Strings] stands.
    File raw = Reader(text, nullptr).Read();
    StringTable strings;
    if (const Section *s = raw.Find("Strings")) {
        for (const Line &l : s->lines) {
            if (!l.hasKey) continue;
            std::string value;
            // A comma outside quotes had split the string, so the parts are joined again. Blanks
            // around it are lost: "a , b" becomes "a,b".
            for (size_t v = 0; v < l.values.size(); ++v) value += (v ? "," : "") + l.values[v];
            // A key defined twice keeps its last value.
            strings[Lower(l.key)] = value;
        }
    }
    // Only this pass's File is returned. The first pass's problems are dropped with it, since
    // reading the same text again reports them anew.
    return Reader(text, &strings).Read();
}

// Offsets and counts in the image come from the file itself, so each is compared with the image
// size before it is used. An empty result with an empty *error means the image imports nothing.
std::vector<std::string> PeImports(const std::vector<uint8_t> &image, std::string *error) {
    std::vector<std::string> modules;
    error->clear();
    // Returns a fresh vector, so names gathered before a failure are not handed out as a partial
    // list.
    auto fail = [&](const char *why) {
        *error = why;
        return std::vector<std::string>();
    };
    // 0x40 bytes cover the four read at 0x3C, which hold the offset of the PE header.
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return fail("not a PE image (no MZ header)");
    const size_t pe = Le32(image, 0x3C);
    // Comparing pe with the size first keeps the subtraction from wrapping round. The 24 bytes are
    // the 4-byte signature and the 20-byte file header, from which the two fields below are read.
    if (pe > image.size() || image.size() - pe < 24 || std::memcmp(&image[pe], "PE\0\0", 4) != 0) {
        return fail("not a PE image (no PE header)");
    }
    const size_t sectionCount = Le16(image, pe + 6);
    const size_t optionalSize = Le16(image, pe + 20);
    const size_t optional = pe + 24;
    // 112 is 96 bytes of fixed fields plus two 8-byte directory entries, so the reads at 92 and
    // 104 stay inside. 0x10B marks the 32-bit layout; the 64-bit one has its directories
    // elsewhere.
    if (image.size() - optional < optionalSize || optionalSize < 112 || Le16(image, optional) != 0x10B) {
        return fail("not a 32-bit PE image");
    }
    const size_t directories = Le32(image, optional + 92);
    if (directories < 2 || optionalSize < 96 + 8 * 2) return fail("no import directory");
    // The import directory is the second entry, so its address lies at 96 + 8 = 104.
    const uint32_t importRva = Le32(image, optional + 96 + 8);
    const size_t sections = optional + optionalSize;
    // Each section header takes 40 bytes; dividing the space that is left avoids multiplying an
    // untested count.
    if (sectionCount > (image.size() - sections) / 40) return fail("section table beyond the file");
    // File offset of an RVA, or SIZE_MAX when no section holds it in the file.
    auto offset = [&](uint32_t rva) -> size_t {
        for (size_t i = 0; i < sectionCount; ++i) {
            const size_t h = sections + 40 * i;
            const uint32_t va = Le32(image, h + 12), rawSize = Le32(image, h + 16), raw = Le32(image, h + 20);
            // Only bytes stored in the file count, hence rawSize. With va 0x1000, rawSize 0x200
            // and raw 0x400, address 0x1010 maps to 0x410. The last two tests keep the result
            // below the image size.
            if (rva >= va && rva - va < rawSize && raw <= image.size() && rva - va < image.size() - raw) {
                return raw + (rva - va);
            }
        }
        return SIZE_MAX;
    };
    if (importRva == 0) return modules;
    size_t at = offset(importRva);
    for (;; at += 20) {
        // Tested before each 20-byte entry is read, so a table without its closing entry ends in
        // an error instead of a read past the image. It also catches a failed lookup of the
        // table's start.
        if (at == SIZE_MAX || at > image.size() || image.size() - at < 20) return fail("import table beyond the file");
        const uint32_t nameRva = Le32(image, at + 12);
        // An entry whose name address is zero closes the table.
        if (nameRva == 0) break;
        size_t name = offset(nameRva);
        if (name == SIZE_MAX) return fail("import name beyond the file");
        size_t end = name;
        while (end < image.size() && image[end] != 0 && end - name < 256) ++end;
        // Either the file ended or 256 characters passed without a terminator. The first test must
        // come first, since image[end] would then be out of range.
        if (end == image.size() || image[end] != 0) return fail("import name not terminated");
        modules.emplace_back(reinterpret_cast<const char *>(&image[name]), end - name);
    }
    return modules;
}

std::string HardwareIdProblem(const std::string &id) {
    // The checks run on an upper-case copy so that any case is accepted, while messages quote the
    // ID as written. Both have the same length, so offsets into one fit the other.
    const std::string upper = [&] {
        std::string u = id;
        for (char &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    const std::string why = "hardware ID \"" + id + "\" is not USB\\VID_vvvv&PID_pppp (4 hex digits each";
    // The order keeps compare from throwing, as it does when its start lies past the end. Hex at 8
    // proves 12 characters before the compare at 12, and Hex at 17 proves the 21 needed below.
    if (upper.compare(0, 8, "USB\\VID_") != 0 || !Hex(upper, 8, 4) || upper.compare(12, 5, "&PID_") != 0 ||
        !Hex(upper, 17, 4)) {
        return why + ", then &REV_rrrr or &MI_ii if need be)";
    }
    // 8 for the USB\VID_ prefix, 4 digits, 5 for &PID_ and 4 digits make 21.
    size_t at = 21;
    if (upper.compare(at, 5, "&REV_") == 0) {
        if (!Hex(upper, at + 5, 4)) return why + "; &REV_ takes 4)";
        at += 9;
    }
    // &REV_ is tried before &MI_, so "&REV_0100&MI_00" is accepted and the reverse order is
    // reported as trailing text.
    if (upper.compare(at, 4, "&MI_") == 0) {
        if (!Hex(upper, at + 4, 2)) return why + "; &MI_ takes the interface number in 2)";
        at += 6;
    }
    if (at != upper.size()) return why + "; \"" + id.substr(at) + "\" follows them)";
    return "";
}

std::vector<std::string> Check(const File &file, const Package &package, std::vector<std::string> *warnings) {
    return Checker(file, package, warnings).Run();
}

} // namespace inf
