// Why the decoder refused a picture or found it damaged, and what each reason is and says:
// one table, which the decoder takes a refusal's class from and whose texts the host tool
// and the tests show. Included by the host tool, so it stands on the freestanding headers.
#pragma once
#include <stdint.h>

namespace vj {

// Why a picture was refused or is damaged: one named check each, so a test can tell which
// one spoke. Refusals come before any decoding (the area is filled grey); damage is met
// while decoding (the picture is decoded as far as the data goes). What no encoder writes
// (the standard forbids it, and only damage makes it) is refused like the data it is.
enum Reason : uint8_t {
    WHY_NONE,
    // the data is not a picture that can be decoded at all
    WHY_NOT_JPEG,           // no start-of-image marker
    WHY_BAD_SEGMENT,        // a segment's length is short, runs past the data, or is not its kind's
    WHY_BAD_FRAME,          // frame header fields, or a second frame
    WHY_BAD_TABLE,          // quantisation or Huffman table segment
    WHY_BAD_SCAN,           // scan header, or a scan before the frame
    WHY_NO_FRAME,           // the data ends before the first scan
    WHY_SCAN_FIELDS,        // spectral selection or successive approximation its scan cannot have
    WHY_TABLE_SELECTOR,     // a frame or scan selects a table that is not there
    WHY_COMPONENT_SELECTOR, // a scan selects a component the frame does not have, or one twice
    WHY_COMPONENT_ID,       // two components of the frame with one identifier
    WHY_HUFF_OVERFLOW,      // a Huffman table with more codes of a length than the length holds
    WHY_MCU_SIZE,           // an interleaved scan of more than kMaxMcuBlocks blocks per MCU
    WHY_RESERVED_MARKER,    // a marker code the standard reserves
    WHY_SECOND_SOI,         // a start-of-image marker inside the picture
    // a valid picture of a kind this decoder refuses
    WHY_PRECISION,   // not 8-bit samples
    WHY_PROCESS,     // lossless, hierarchical or arithmetic coding, or a JPEG extension
    WHY_DNL_HEIGHT,  // height given only by a DNL segment
    WHY_FRAME_SIZE,  // wider or higher than kMaxDim
    WHY_COMPONENTS,  // neither one nor three components
    WHY_SAMPLING,    // fractional sampling ratios
    WHY_COEF_MEMORY, // whole-picture coefficients over what the output can need (CoefLimit)
    WHY_NO_MEMORY,   // the pool had no workspace
    WHY_BUSY,        // every decoding context is in use
    WHY_POOL_SHARE,  // the decodes running now hold all the pool decodes may share (kMaxSharedPool)
    // the call itself
    WHY_BAD_OUTPUT,  // no output buffer, zero length or an empty rectangle: nothing written
    WHY_NO_INPUT,    // no JPEG data
    WHY_OUTPUT_SIZE, // an output rectangle over kMaxOutDim
    // damage met while decoding
    WHY_DATA_ENDED,        // entropy data ran out inside a scan or restart interval
    WHY_BAD_CODE,          // a code the Huffman table does not have, or a bad refinement
    WHY_RESTART,           // a restart marker missing or out of turn
    WHY_CUT_BETWEEN_SCANS, // the data stops between scans: later scans may be lost
    WHY_BAD_LATER_SEGMENT, // a segment after a scan could not be read
    WHY_SCAN_LIMIT,        // more than kMaxScans scans
    WHY_WORK_LIMIT,        // the picture would cost more than kMaxWork
    WHY_STRAY_BYTES,       // more than kMaxStrayBytes undecoded bytes before a marker
    WHY_FALSE_MARKER,      // a scan ended at a marker no scan ends at (garbled data)
    WHY_COEF_SIZE,         // an AC coefficient of more than 10 bits or a DC difference of more than 11
    WHY_EXTRA_SCAN,        // a scan after the one that held every component of a sequential frame
    WHY_PROGRESSION,       // a progressive scan out of order: AC before DC, or a refinement of
                           // bits not sent, or of bits sent already
    WHY_COUNT
};

// What a reason is. A refusal comes before any decoding and fills the area grey; damage is
// met while decoding, which goes on as far as the data does.
enum Outcome : uint8_t {
    RES_OK,          // the picture is whole
    RES_DAMAGED,     // damage met while decoding
    RES_UNSUPPORTED, // refused: a valid picture of a kind this decoder does not take
    RES_BAD,         // refused: data that cannot be decoded at all (or what only damage makes)
    RES_NOMEM,       // refused: no workspace or no decoding context for it now
    RES_INVALID      // refused: the call itself, not the picture
};

struct ReasonInfo {
    Reason why;       // its own index: the table's order is checked where it is written
    Outcome outcome;  // what a refusal for this reason comes to; RES_DAMAGED for damage
    const char *text; // in a few words ("the data ends inside a scan"); never null
};
extern const ReasonInfo kReasons[WHY_COUNT];

inline Outcome ClassOf(Reason r) { return r < WHY_COUNT ? kReasons[r].outcome : RES_BAD; }
inline const char *ReasonText(Reason r) { return r < WHY_COUNT ? kReasons[r].text : "unknown"; }

} // namespace vj
