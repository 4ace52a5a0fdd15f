/*
 * Turns the text of a camera description into a sim::CameraDescription, collecting findings as
 * notes instead of stopping at the first. ReadCameraFile loads the bytes and hands them to
 * ParseCameraText, which feeds a Parser one line at a time in file order and then calls Finish
 * once. The line handlers write accepted values straight into the result's description, so a line
 * its handler refuses leaves the earlier value. The default index is held against the sizes in
 * Finish, because the sizes line may come after it. ReadCameraFile prints the notes, except that
 * the last error is thrown.
 */
#include "tools/camera_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "platform/voxajpeg.h"

namespace voxacam {
namespace {

constexpr uint32_t kMaxSide = VOXAJPEG_MAX_OUTPUT_DIMENSION;
// The stream's published counts of a size (bits a second at 15 frames) are 32-bit fields.
constexpr uint64_t kMaxBitsPerSecond = 0xFFFFFFFFull;
constexpr uint64_t kFramesPerSecond = 15;
// Past this many findings a file is not worth reading further.
constexpr size_t kMaxNotes = 20;
// Text of the file echoed in a note is cut to this many bytes.
constexpr size_t kMaxEcho = 40;

// Bytes of the file as the user may see them: printable ASCII as it is, the rest escaped.
std::string Escaped(const std::string &bytes) {
    std::string out;
    // The limit counts input bytes, not output: forty bytes of 0x01 come out as 160 characters,
    // four for each.
    for (size_t i = 0; i < bytes.size() && i < kMaxEcho; ++i) {
        // Where char is signed, a byte such as 0xC3 would otherwise sign-extend and print as
        // FFFFFFC3 below.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (c == '\\') {
            // Doubled so that a backslash in the file cannot be mistaken for the start of an
            // escape made here.
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (bytes.size() > kMaxEcho) out += "...";
    return out;
}

std::string Quoted(const std::string &bytes) { return "'" + Escaped(bytes) + "'"; }

// Parameter-block words are 16-bit.
bool Word(const std::string &text, uint16_t *value) {
    // Digits alone pass, because std::stoul would also take leading blanks and a sign. Five
    // characters are enough for 65535 and keep stoul from throwing out_of_range; leading zeros
    // count, so 000001 is refused.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::stoul(text);
    // Five digits can still be too large: 65536 to 99999 stop here. On a refusal *value is
    // untouched, which callers rely on to keep an earlier value.
    if (v > 0xFFFF) return false;
    *value = static_cast<uint16_t>(v);
    return true;
}

std::string SizeText(const sim::FrameSize &s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// A byte no text file holds: controls other than tab (and the carriage return of CRLF,
// removed before this), and DEL.
bool NonText(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Ties a key to the three description fields it sets, as pointers to members, so that one
// function, Parser::Picture, serves all the controls.
struct Control {
    const char *name;
    uint16_t sim::CameraDescription::*current, sim::CameraDescription::*min, sim::CameraDescription::*max;
};
// An entry's position here is also its index in Parser::controlLines_. The "unknown key" text in
// Parser::Line lists the same names by hand, so a new entry needs that text changed as well.
const Control kControls[] = {
    {"brightness", &sim::CameraDescription::brightness, &sim::CameraDescription::brightnessMin,
     &sim::CameraDescription::brightnessMax},
    {"contrast", &sim::CameraDescription::contrast, &sim::CameraDescription::contrastMin,
     &sim::CameraDescription::contrastMax},
    {"hue", &sim::CameraDescription::hue, &sim::CameraDescription::hueMin, &sim::CameraDescription::hueMax},
};

// Carries what spans lines: which keys were seen and where, and which sizes can be published. It
// writes into a CameraFile it does not own, which must outlive it. Line must be called for the
// lines in order, and Finish once after the last.
class Parser {
public:
    explicit Parser(CameraFile *file) : file_(file), d_(file->description) {}

    void Line(int number, std::string line) {
        number_ = number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Runs before the comment is cut off, so a control byte inside a comment is an error too.
        // Bytes from 0x80 up pass, which lets comments hold UTF-8 text.
        for (size_t i = 0; i < line.size(); ++i) {
            if (NonText(static_cast<unsigned char>(line[i]))) {
                Error("not text: byte " + Escaped(line.substr(i, 1)) + " in " + Quoted(line));
                return;
            }
        }
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::vector<std::string> words;
        size_t at = 0;
        while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
            // The last word may have no blank after it; min then turns npos into the line's
            // length.
            const size_t end = std::min(line.find_first_of(" \t", at), line.size());
            words.push_back(line.substr(at, end - at));
            at = end;
        }
        if (words.empty()) return;
        const std::string key = words.front();
        words.erase(words.begin());
        if (key == "sizes") {
            if (Once(&sizesLine_, key)) Sizes(words);
        } else if (key == "default") {
            // A repeated default leaves before defaultValid_ is touched, so the verdict on the
            // first one stands.
            if (!Once(&defaultLine_, key)) return;
            // Word stores straight into the description, but not before the number has passed its
            // checks.
            if (words.size() != 1 || !Word(words[0], &d_.defaultIndex)) {
                Error("default needs one frame-size index");
                defaultValid_ = false; // nothing to hold against the sizes
            }
        } else {
            for (size_t c = 0; c < std::size(kControls); ++c) {
                if (key == kControls[c].name) {
                    if (Once(&controlLines_[c], key)) Picture(kControls[c], words);
                    return;
                }
            }
            Error("unknown key " + Quoted(key) + " (sizes, default, brightness, contrast, hue)");
        }
    }

    // What only the whole file tells: the default index against the sizes, and so the order
    // in which the driver publishes them.
    void Finish() {
        // Comes before the early return, since the offered list has to be filled for a file
        // without a default line too.
        const bool defaultPublished = Offer();
        if (defaultLine_ == 0 || !defaultValid_ || !sizesValid_) return;
        // Notes take their line from number_, which by now holds the last line read.
        number_ = defaultLine_;
        const size_t count = d_.sizes.size();
        // With two sizes the valid indexes are 0 and 1, so an index equal to the count is already
        // out.
        if (d_.defaultIndex >= count) {
            Error("default " + std::to_string(d_.defaultIndex) + " is beyond the " + std::to_string(count) +
                  " sizes (indexes 0 to " + std::to_string(count - 1) + ")");
        } else if (!defaultPublished) {
            Warning("default " + std::to_string(d_.defaultIndex) + " names " + SizeText(d_.sizes[d_.defaultIndex]) +
                    ", which the driver does not publish" +
                    (published_.empty() ? std::string()
                                        : ": it offers " + SizeText(d_.sizes[published_.front()]) + " first"));
        }
    }

private:
    // The default first when the driver publishes it, then the others in the camera's order.
    bool Offer() {
        const auto at = std::find(published_.begin(), published_.end(), d_.defaultIndex);
        const bool published = at != published_.end() && defaultValid_;
        std::vector<size_t> order = published_;
        // Brings the default to the front and keeps the others in order. With published_ {0, 1}
        // and default 1, the offset is 1 and rotating the first two elements gives {1, 0}; with
        // default 0 the rotation changes nothing.
        if (published)
            std::rotate(order.begin(), order.begin() + (at - published_.begin()),
                        order.begin() + (at - published_.begin()) + 1);
        // The bound matters for the initial published_ of {0, 1}, which is set without looking at
        // how many sizes the description holds.
        for (size_t k : order)
            if (k < d_.sizes.size()) file_->offered.push_back(d_.sizes[k]);
        return published;
    }

    void Note(bool error, const std::string &text) { file_->notes.push_back({number_, error, text}); }
    void Error(const std::string &text) { Note(true, text); }
    void Warning(const std::string &text) { Note(false, text); }

    // A key's first line; a second one is an error (which of the two was meant?).
    bool Once(int *line, const std::string &key) {
        // Lines are numbered from 1, so 0 can stand for "not given". The line is recorded before
        // its values are judged: a malformed first line still makes a second one a repeat.
        if (*line != 0) {
            Error(key + " given again (first on line " + std::to_string(*line) + ")");
            return false;
        }
        *line = number_;
        return true;
    }

    void Sizes(const std::vector<std::string> &words) {
        if (words.empty()) {
            Error("sizes needs at least one WxH");
            return;
        }
        std::vector<sim::FrameSize> sizes;
        bool valid = true;
        for (const std::string &w : words) {
            // Splitting at the first x is enough: "176x" leaves an empty height and "1x2x3" leaves
            // "2x3", and Word refuses both.
            const size_t x = w.find_first_of("xX");
            sim::FrameSize size{};
            if (x == std::string::npos || !Word(w.substr(0, x), &size.width) || !Word(w.substr(x + 1), &size.height)) {
                Error(Quoted(w) + " is not a size WxH (16-bit numbers)");
                valid = false;
                // Goes on with the next word, so that one pass reports the bad sizes of the whole
                // line.
                continue;
            }
            if (size.width == 0 || size.height == 0) {
                Error(Quoted(w) + " has a side of 0");
                valid = false;
                continue;
            }
            const bool twice = std::any_of(sizes.begin(), sizes.end(), [&](const sim::FrameSize &s) {
                return s.width == size.width && s.height == size.height;
            });
            if (twice) {
                Error(SizeText(size) + " is given twice");
                valid = false;
            }
            sizes.push_back(size);
        }
        if (!valid) return;
        d_.sizes = sizes;
        sizesValid_ = true;
        published_.clear();
        // The limit is on the position in the camera's list, not on the number accepted: when the
        // first size is refused, the third does not move up, and index 1 alone is published.
        for (size_t k = 0; k < sizes.size() && k < kPublishedFrameSizes; ++k) {
            if (Deliverable(sizes[k])) published_.push_back(k);
        }
        if (published_.empty()) Warning("no size is offered: the driver can publish none of these");
        if (sizes.size() > kPublishedFrameSizes) {
            std::string lost;
            for (size_t k = kPublishedFrameSizes; k < sizes.size(); ++k)
                lost += (lost.empty() ? "" : ", ") + SizeText(sizes[k]);
            Warning(lost + (sizes.size() - kPublishedFrameSizes == 1 ? " is" : " are") +
                    " not offered: the driver publishes at most " + std::to_string(kPublishedFrameSizes) +
                    " frame sizes, the camera's first");
        }
    }

    // Whether the driver publishes a size it has a format record for; what it refuses is a
    // warning.
    bool Deliverable(const sim::FrameSize &s) {
        const std::string size = SizeText(s);
        // Tested first, so that the product below is taken over bounded sides and cannot overflow
        // 64 bits.
        if (s.width > kMaxSide || s.height > kMaxSide) {
            Warning(size + " is not offered: a side above the decoder's limit of " + std::to_string(kMaxSide));
            return false;
        }
        // Rows of three bytes a pixel are padded to a multiple of 4: a width of 177 gives 531
        // bytes, rounded up to 532.
        const uint64_t rowBytes = (static_cast<uint64_t>(s.width) * 3 + 3) & ~uint64_t(3);
        // 352x288 gives 1056 * 288 * 8 * 15 = 36495360 and fits. 4096x4096 gives 12288 * 4096 * 8
        // * 15 = 6039797760, above 4294967295, and is refused although a side of 4096 alone may
        // pass.
        if (rowBytes * s.height * 8 * kFramesPerSecond > kMaxBitsPerSecond) {
            Warning(size + " is not offered: its bit rate at " + std::to_string(kFramesPerSecond) +
                    " frames a second does not fit the format's 32-bit field");
            return false;
        }
        return true;
    }

    void Picture(const Control &c, const std::vector<std::string> &words) {
        // Parsed into locals and stored after the last check, so a refused line cannot leave a
        // control half changed.
        uint16_t current = 0, min = 0, max = 0;
        if (words.size() != 3 || !Word(words[0], &current) || !Word(words[1], &min) || !Word(words[2], &max)) {
            Error(std::string(c.name) + " needs three numbers: current value, minimum, maximum");
            return;
        }
        if (min > max) {
            Error(std::string(c.name) + " minimum " + words[1] + " is above its maximum " + words[2]);
            return;
        }
        if (current < min || current > max) {
            Error(std::string(c.name) + " " + words[0] + " is outside its range " + words[1] + ".." + words[2]);
            return;
        }
        // A warning does not return: the wide range is still stored, as the camera would announce
        // it.
        if (max > kPictureWireMax) {
            Warning(std::string(c.name) + " range " + words[1] + ".." + words[2] + " is not published: a set carries " +
                    std::to_string(kPictureWireMax) + " at most, and the driver keeps its own range");
        }
        d_.*c.current = current;
        d_.*c.min = min;
        d_.*c.max = max;
    }

    CameraFile *file_;
    sim::CameraDescription &d_;
    int number_ = 0;
    // The line of each key once given (0: not yet).
    int sizesLine_ = 0, defaultLine_ = 0;
    int controlLines_[std::size(kControls)] = {};
    // Cleared by a malformed default line; Finish then skips the index check and Offer moves
    // nothing to the front.
    bool defaultValid_ = true;
    bool sizesValid_ = true;                 // the built-in sizes, until a sizes line is refused
    std::vector<size_t> published_ = {0, 1}; // camera indexes of the sizes the driver publishes
};

} // namespace

bool CameraFile::HasErrors() const {
    return std::any_of(notes.begin(), notes.end(), [](const CameraFileNote &n) { return n.error; });
}

std::string CameraFile::Format(const std::string &name, const CameraFileNote &note) {
    return name + (note.line ? ":" + std::to_string(note.line) : std::string()) + ": " +
           (note.error ? "" : "warning: ") + note.text;
}

CameraFile ParseCameraText(const std::string &text) {
    CameraFile file;
    // Tested on the whole text, so a binary file gives one note rather than one for each line. The
    // description keeps its initial values and nothing is offered.
    if (text.find('\0') != std::string::npos) {
        file.notes.push_back({0, true, "not a camera description: it holds binary bytes"});
        return file;
    }
    Parser parser(&file);
    // A text editor's byte-order mark is no part of the first line.
    static const std::string kUtf8Bom = "\xEF\xBB\xBF";
    // Left in place, the mark would become part of the first key, which would then be reported as
    // unknown.
    size_t start = text.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0 ? kUtf8Bom.size() : 0;
    int number = 0;
    // The limit is looked at between lines, so a line with many bad sizes can push the count past
    // it.
    while (start < text.size() && file.notes.size() < kMaxNotes) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        parser.Line(++number, text.substr(start, end - start));
        start = end + 1;
    }
    // Text is left over only when the note limit ended the loop. Finish and the sort are skipped,
    // so offered stays empty and this note stays last, which makes it the one ReadCameraFile
    // throws.
    if (start < text.size()) {
        file.notes.push_back({0, true, "more problems after line " + std::to_string(number) + " not shown"});
        return file;
    }
    parser.Finish();
    // Finish adds its note on the default line after those of later lines. The sort puts it back
    // in place, and being stable it keeps the order of findings within a line.
    std::stable_sort(file.notes.begin(), file.notes.end(),
                     [](const CameraFileNote &a, const CameraFileNote &b) { return a.line < b.line; });
    return file;
}

sim::CameraDescription ReadCameraFile(const std::string &path) {
    // Read as the tool reads every file (images.h: ReadFile), but no further than a description
    // can go: a device or a large file given by mistake is refused, not read to its end.
    std::error_code ec;
    // On Linux fopen can open a directory for reading and the failure comes later, at the read.
    // The error_code form does not throw, so a missing path goes on to fopen and its errno text.
    if (std::filesystem::is_directory(path, ec)) throw std::runtime_error(path + ": is a directory, not a file");
    std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in.get())) != 0;) {
        text.append(chunk, n);
        // Checked after each chunk, so no more than one chunk beyond the limit is ever held.
        if (text.size() > kMaxCameraFileBytes) {
            throw std::runtime_error(path + ": not a camera description: longer than " +
                                     std::to_string(kMaxCameraFileBytes / 1024) + " KiB");
        }
    }
    // fread returns 0 both at the end of the file and on a failure; ferror tells them apart.
    if (std::ferror(in.get())) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    const CameraFile file = ParseCameraText(text);
    // Points into file.notes, so the loop below can recognise the last error by its address and
    // leave it for the throw.
    const CameraFileNote *last = nullptr;
    for (const CameraFileNote &n : file.notes)
        if (n.error) last = &n;
    for (const CameraFileNote &n : file.notes) {
        if (&n != last) std::fprintf(stderr, "voxacam: %s\n", CameraFile::Format(path, n).c_str());
    }
    if (last) throw std::runtime_error(CameraFile::Format(path, *last));
    return file.description;
}

} // namespace voxacam
