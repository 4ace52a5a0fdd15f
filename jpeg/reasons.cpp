// The reasons' table: what each one comes to and says.
#include "reasons.h"

namespace vj {

// The slot is the key: ClassOf and ReasonText index this table by the reason's value, so the rows
// must stand in the order of the enum, and a new reason needs its row at the same place in both.
// Being constexpr lets the check below read it while compiling; the extern declaration in the
// header is what gives it external linkage despite the const. The texts spell limits out as
// numbers (4096, 10, 256, 16), so a changed limit must be changed here by hand too.
constexpr ReasonInfo kReasons[WHY_COUNT] = {
    {WHY_NONE, RES_OK, "whole"},
    {WHY_NOT_JPEG, RES_BAD, "no start-of-image marker"},
    {WHY_BAD_SEGMENT, RES_BAD, "a segment whose length is short, runs past the data or does not fit its kind"},
    {WHY_BAD_FRAME, RES_BAD, "a frame header that cannot be read, or a second frame"},
    {WHY_BAD_TABLE, RES_BAD, "a quantisation or Huffman table segment that cannot be read"},
    {WHY_BAD_SCAN, RES_BAD, "a scan header that cannot be read, or a scan before the frame"},
    {WHY_NO_FRAME, RES_BAD, "the data ends before the first scan"},
    {WHY_SCAN_FIELDS, RES_BAD,
     "a scan's spectral selection or successive approximation that its kind of scan cannot have"},
    {WHY_TABLE_SELECTOR, RES_BAD, "a frame or scan selects a table that is not there"},
    {WHY_COMPONENT_SELECTOR, RES_BAD, "a scan selects a component the frame does not have, or one twice"},
    {WHY_COMPONENT_ID, RES_BAD, "two components of the frame share one identifier"},
    {WHY_HUFF_OVERFLOW, RES_BAD, "a Huffman table with more codes of a length than the length holds"},
    {WHY_MCU_SIZE, RES_BAD, "an interleaved scan of more than 10 blocks per MCU"},
    {WHY_RESERVED_MARKER, RES_BAD, "a reserved marker code"},
    {WHY_SECOND_SOI, RES_BAD, "a second start-of-image marker"},
    {WHY_PRECISION, RES_UNSUPPORTED, "not 8-bit samples"},
    {WHY_PROCESS, RES_UNSUPPORTED, "lossless, hierarchical or arithmetic coding, or a JPEG extension"},
    {WHY_DNL_HEIGHT, RES_UNSUPPORTED, "its height comes later (DNL segment)"},
    {WHY_FRAME_SIZE, RES_UNSUPPORTED, "larger than 4096x4096"},
    {WHY_COMPONENTS, RES_UNSUPPORTED, "neither one nor three components"},
    {WHY_SAMPLING, RES_UNSUPPORTED, "fractional sampling ratios"},
    {WHY_COEF_MEMORY, RES_UNSUPPORTED, "its coefficients need more memory than its output allows"},
    {WHY_NO_MEMORY, RES_NOMEM, "no pool for the workspace"},
    {WHY_BUSY, RES_NOMEM, "every decoding context is in use"},
    {WHY_POOL_SHARE, RES_NOMEM, "the decodes running now hold all the pool decodes may share"},
    {WHY_BAD_OUTPUT, RES_INVALID, "no output buffer, or an empty one"},
    {WHY_NO_INPUT, RES_INVALID, "no JPEG data"},
    {WHY_OUTPUT_SIZE, RES_UNSUPPORTED, "an output larger than 4096x4096"},
    {WHY_DATA_ENDED, RES_DAMAGED, "the entropy data ends inside a scan or restart interval"},
    {WHY_BAD_CODE, RES_DAMAGED, "a Huffman code its table does not have, or a bad refinement"},
    {WHY_RESTART, RES_DAMAGED, "a restart marker missing or out of turn"},
    {WHY_CUT_BETWEEN_SCANS, RES_DAMAGED, "the data stops between scans"},
    {WHY_BAD_LATER_SEGMENT, RES_DAMAGED, "a segment after a scan cannot be read"},
    {WHY_SCAN_LIMIT, RES_DAMAGED, "more than 256 scans"},
    {WHY_WORK_LIMIT, RES_DAMAGED, "decoding it would cost more than the work limit"},
    {WHY_STRAY_BYTES, RES_DAMAGED, "more than 16 undecoded bytes before a marker"},
    {WHY_FALSE_MARKER, RES_DAMAGED, "a scan ends at a marker no scan ends at"},
    {WHY_COEF_SIZE, RES_DAMAGED,
     "a coefficient of a size no 8-bit picture has (AC over 10 bits, DC difference over 11)"},
    {WHY_EXTRA_SCAN, RES_DAMAGED, "another scan after a scan of every component"},
    {WHY_PROGRESSION, RES_DAMAGED,
     "a progressive scan out of order (AC before DC, or bits refined that were not sent or were sent already)"},
};

namespace {
// Walks the slots by index and compares each with the reason stored in it. With the WHY_NO_FRAME
// row left out, slot 6 would hold WHY_SCAN_FIELDS, which is 7, and the answer is false.
constexpr bool InOrder() {
    // Runs to WHY_COUNT, not to the last row written: slots without a row are zeroed, so they read
    // as WHY_NONE with a null text and fail either test.
    for (int i = 0; i < WHY_COUNT; i++)
        if (kReasons[i].why != i || !kReasons[i].text) return false;
    // The outcomes are not compared with anything, so a row with the wrong class still passes.
    return true;
}
} // namespace
// Stops the build on a misplaced or missing row, so lookups need only their bound check at run
// time.
static_assert(InOrder(), "every reason at its own index, with a text");

} // namespace vj
