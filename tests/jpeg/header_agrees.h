// The header mode against a full decode of the same bytes into the same output: it refuses
// for the reason the decode refuses for, with the class and text of the reasons' table, and
// takes every picture the decode began (damaged or not). A decode refused for want of memory
// is one the header mode, which allocates no workspace, takes.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"

namespace jt {

inline ::testing::AssertionResult HeaderAgrees(const std::vector<uint8_t> &jpeg, int w, int h, const vj::Result &full) {
    VOXAJPEG_FRAME frame;
    const NTSTATUS status = VoxaJpegReadHeader(const_cast<PUCHAR>(jpeg.data()), (ULONG)jpeg.size(), w, h, &frame);
    const bool refused = full.outcome != vj::RES_OK && full.outcome != vj::RES_DAMAGED && full.outcome != vj::RES_NOMEM;
    const vj::Reason want = refused ? full.why : vj::WHY_NONE;
    const vj::Reason got = (vj::Reason)frame.Reason;
    if (got != want)
        return ::testing::AssertionFailure()
               << "header mode: " << vj::ReasonText(got) << "; decode: " << vj::ReasonText(full.why);
    if ((status == STATUS_SUCCESS) == refused) return ::testing::AssertionFailure() << "status " << std::hex << status;
    if (refused && vj::ClassOf(want) != full.outcome)
        return ::testing::AssertionFailure() << "the decode's class is not the table's for " << vj::ReasonText(want);
    if (refused ? !frame.Why || std::strcmp(frame.Why, vj::ReasonText(want)) != 0 : frame.Why != nullptr)
        return ::testing::AssertionFailure() << "text: " << (frame.Why ? frame.Why : "(none)");
    return ::testing::AssertionSuccess();
}

} // namespace jt
