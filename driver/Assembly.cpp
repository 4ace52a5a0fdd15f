// Frame assembly: the camera's JPEG pictures reassembled from raw transfers into the frame
// buffer and decoded into the capture buffer, as a state machine. Each raw transfer is
// classified (VOXA_AssemblyChunkKind) in the state that finds it, the table gives the rule,
// the rule's action moves the bytes, and the state becomes the rule's.
//
// Every length below comes from the camera or the class extension and is checked before a
// byte moves: a chunk is never read past ActualRawFrameLength (nor past RawFrameLength, the
// size of the transfer it was read into), and the frame buffer is never written past
// pFrameBuf + lFrameBufSize. An announced length is believed only between the shortest
// JPEG and the longest picture of the largest size, and only when the buffer holds it,
// so while a picture is assembled pFrameBuf < pFrameBufPos < pFrameBufEnd <= pFrameBuf +
// lFrameBufSize holds and bounds every later copy.
//
// A picture is delivered only when it arrived whole: every one of its bytes came in its
// own transfers, its announced end holds the JPEG end-of-image marker, and the decoder
// found its data intact. A transfer that was lost, repeated, cut short or damaged costs the
// picture it belongs to, never the next one: a chunk that starts a picture (JPEG entropy
// data never holds 0xFF 0xD8) abandons the picture in progress and is taken as a start.
// The capture buffer of a dropped picture holds no frame, and its first four bytes are as
// the class extension left them; the next good picture fills it.

// The raw-frame routine's assertions have always named its module, and a checked system's
// debugger shows that name.
#define VOXA_ASSERT_FILE "VoxaDrv"
#include "driver/voxa.h"

// A picture's first chunk: four length bytes, then the JPEG start-of-image marker.
#define VOXA_PICTURE_HEADER_LEN 4
#define VOXA_PICTURE_START_MIN_LEN (VOXA_PICTURE_HEADER_LEN + 2)
// Cameras that pad their pictures count fill bytes (0x00 or 0xFF) after the end-of-image
// marker in the announced length; at most what fills up the last transfer.
#define VOXA_PICTURE_FILL_MAX ONCE_TRANS_LEN
// The class extension tells a frame from none by the capture buffer's first bytes: it
// stores a marker there before each raw-frame call and looks whether it changed.
#define VOXA_CAPTURE_MARKER_LEN 4

#define S_STOPPED VOXA_ASSEMBLY_STOPPED
#define S_WAITING VOXA_ASSEMBLY_WAITING
#define S_TAKING VOXA_ASSEMBLY_TAKING

// Indexed by state, then event (the VOXA_CHUNK_* and VOXA_EVENT_* order of voxa.h).
static const VOXA_ASSEMBLY_RULE AssemblyRules[VOXA_ASSEMBLY_STATE_COUNT][VOXA_ASSEMBLY_EVENT_COUNT] = {
    // No capture: a chunk is refused and changes nothing.
    {
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // NO_BUFFERS
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // OVERLONG
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // NO_FRAME_BUFFER
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // SHORT
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // NO_MARKER
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // BAD_LENGTH
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // START
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // WHOLE
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // BODY
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // LAST
        {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE},     // ASTRAY
        {S_STOPPED, S_STOPPED, VOXA_ACTION_FORGET},     // DEVICE_START
        {S_STOPPED, S_STOPPED, VOXA_ACTION_CLEAR_FLAG}, // INITIALIZE
        {S_WAITING, S_WAITING, VOXA_ACTION_READY},      // START
        {S_STOPPED, S_STOPPED, VOXA_ACTION_ABANDON},    // STOP
    },
    // Waiting for a picture start: anything else is dropped, saying why.
    {
        {S_WAITING, S_WAITING, VOXA_ACTION_LOSE},            // NO_BUFFERS
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_OVERLONG},   // OVERLONG
        {S_WAITING, S_WAITING, VOXA_ACTION_REFUSE},          // NO_FRAME_BUFFER
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_INVALID},    // SHORT
        {S_WAITING, S_WAITING, VOXA_ACTION_NOTE_INVALID},    // NO_MARKER
        {S_WAITING, S_WAITING, VOXA_ACTION_NOTE_BAD_LENGTH}, // BAD_LENGTH
        {S_TAKING, S_WAITING, VOXA_ACTION_TAKE_START},       // START
        {S_WAITING, S_WAITING, VOXA_ACTION_TAKE_WHOLE},      // WHOLE
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_INVALID},    // BODY: not seen while waiting
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_INVALID},    // LAST: not seen while waiting
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_INVALID},    // ASTRAY: not seen while waiting
        {S_STOPPED, S_STOPPED, VOXA_ACTION_ABANDON},         // DEVICE_START
        {S_WAITING, S_WAITING, VOXA_ACTION_NONE},            // INITIALIZE: the capture's own
        {S_WAITING, S_WAITING, VOXA_ACTION_READY},           // START
        {S_STOPPED, S_STOPPED, VOXA_ACTION_ABANDON},         // STOP
    },
    // A picture in progress: a chunk that breaks it costs the picture, a new start ends it.
    {
        {S_WAITING, S_WAITING, VOXA_ACTION_LOSE},          // NO_BUFFERS
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_OVERLONG}, // OVERLONG
        {S_WAITING, S_WAITING, VOXA_ACTION_REFUSE},        // NO_FRAME_BUFFER
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_PICTURE},  // SHORT: seen as BODY or LAST
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_PICTURE},  // NO_MARKER: seen as BODY or LAST
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_PICTURE},  // BAD_LENGTH: seen as BODY or LAST
        {S_TAKING, S_WAITING, VOXA_ACTION_RETAKE_START},   // START
        {S_WAITING, S_WAITING, VOXA_ACTION_RETAKE_WHOLE},  // WHOLE
        {S_TAKING, S_WAITING, VOXA_ACTION_TAKE_BODY},      // BODY
        {S_WAITING, S_WAITING, VOXA_ACTION_TAKE_LAST},     // LAST
        {S_WAITING, S_WAITING, VOXA_ACTION_DROP_PICTURE},  // ASTRAY
        {S_STOPPED, S_STOPPED, VOXA_ACTION_ABANDON},       // DEVICE_START
        {S_TAKING, S_TAKING, VOXA_ACTION_NONE},            // INITIALIZE: the capture's own
        {S_WAITING, S_WAITING, VOXA_ACTION_READY},         // START
        {S_STOPPED, S_STOPPED, VOXA_ACTION_ABANDON},       // STOP
    },
};

static const VOXA_ASSEMBLY_RULE UnknownRule = {S_STOPPED, S_STOPPED, VOXA_ACTION_REFUSE};

const VOXA_ASSEMBLY_RULE *NTAPI VOXA_AssemblyRule(ULONG lState, ULONG lEvent) {
    if (lState >= VOXA_ASSEMBLY_STATE_COUNT || lEvent >= VOXA_ASSEMBLY_EVENT_COUNT) return &UnknownRule;
    return &AssemblyRules[lState][lEvent];
}

// One raw transfer as the actions see it.
typedef struct _VOXA_CHUNK {
    const UCHAR *pbData;  // the transfer's bytes
    ULONG lLen;           // how many: never more than the transfer holds
    ULONG lPictureLen;    // a picture start's length word
    ULONG lLimit;         // the longest picture believed
    PVOID FrameBuffer;    // the capture buffer
    ULONG FrameLength;    // its length
    PULONG BytesReturned; // may be NULL
} VOXA_CHUNK;

// ---------------------------------------------------------------------------------------
// The frame buffer and the picture-length limit
// ---------------------------------------------------------------------------------------

static VOID VOXA_ReleaseFrameBuffer(PDEV_CTX pDevCtx) {
    if (pDevCtx->pFrameBuf != NULL) {
        ExFreePool(pDevCtx->pFrameBuf);
        pDevCtx->pFrameBuf = NULL;
    }
    pDevCtx->lFrameBufSize = 0;
}

BOOLEAN NTAPI VOXA_AllocateFrameBuffer(PDEV_CTX pDevCtx, ULONG lSize) {
    pDevCtx->pFrameBuf = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, lSize, VOXA_POOL_TAG);
    pDevCtx->lFrameBufSize = pDevCtx->pFrameBuf != NULL ? lSize : 0;
    return pDevCtx->pFrameBuf != NULL;
}

// The longest picture believed of one frame size (voxa.h says why), clamped.
static ULONG VOXA_SizeLenLimit(LONG lSignedWidth, LONG lSignedHeight) {
    ULONG lWidth = lSignedWidth > 0 ? (ULONG)lSignedWidth : 0;
    ULONG lHeight = lSignedHeight < 0 ? 0 - (ULONG)lSignedHeight : (ULONG)lSignedHeight;
    ULONG lLimit;

    if (lWidth != 0 && lHeight > VOXA_MAX_FRAME_BUF_SIZE / lWidth) return VOXA_MAX_FRAME_BUF_SIZE;
    lLimit = lWidth * lHeight / 2 * VOXA_PICTURE_BYTES_PER_2_PIXELS + VOXA_PICTURE_HEADER_ROOM;
    if (lLimit < MAX_FRAME_SIZE) lLimit = MAX_FRAME_SIZE;
    if (lLimit > VOXA_MAX_FRAME_BUF_SIZE) lLimit = VOXA_MAX_FRAME_BUF_SIZE;
    return lLimit;
}

// A camera may stream any of its sizes whatever was opened (the decoder scales its pictures
// into the capture buffer), so the bound must not make it go dark.
ULONG NTAPI VOXA_PictureLenLimit(const DEV_CTX *pDevCtx) {
    ULONG lLimit = VOXA_SizeLenLimit(pDevCtx->lWidth, pDevCtx->lHeight);
    ULONG lCount = FrameSizeCount;
    ULONG lSize;
    PKS_DATARANGE_VIDEO pkdv;
    ULONG i;

    if (lCount > MAX_STREAM_FORMAT_NUM) lCount = MAX_STREAM_FORMAT_NUM;
    for (i = 0; i < lCount; i++) {
        pkdv = (PKS_DATARANGE_VIDEO)StreamFormats[i];
        if (pkdv == NULL) continue;
        lSize = VOXA_SizeLenLimit(pkdv->VideoInfoHeader.bmiHeader.biWidth, pkdv->VideoInfoHeader.bmiHeader.biHeight);
        if (lSize > lLimit) lLimit = lSize;
    }
    return lLimit;
}

// ---------------------------------------------------------------------------------------
// What a chunk is
// ---------------------------------------------------------------------------------------

// The length word of a chunk that begins a picture, big-endian.
static ULONG VOXA_PictureLength(const UCHAR *pbChunk) {
    return ((ULONG)pbChunk[0] << 24) | ((ULONG)pbChunk[1] << 16) | ((ULONG)pbChunk[2] << 8) | (ULONG)pbChunk[3];
}

// The chunk as a picture start: SHORT, NO_MARKER, BAD_LENGTH, START or WHOLE. A length word
// is device input: shorter than any JPEG, or longer than a picture of the camera's sizes can
// be, it is a broken or false start, and it does not get to claim the pool.
static ULONG VOXA_StartKind(const DEV_CTX *pDevCtx, VOXA_CHUNK *pChunk) {
    if (pChunk->lLen < VOXA_PICTURE_START_MIN_LEN) return VOXA_CHUNK_SHORT;
    pChunk->lPictureLen = VOXA_PictureLength(pChunk->pbData);
    if (pChunk->pbData[4] != 0xFF || pChunk->pbData[5] != 0xD8) return VOXA_CHUNK_NO_MARKER;
    pChunk->lLimit = VOXA_PictureLenLimit(pDevCtx);
    if (pChunk->lPictureLen < VOXA_MIN_PICTURE_LEN || pChunk->lPictureLen > pChunk->lLimit) {
        return VOXA_CHUNK_BAD_LENGTH;
    }
    return pChunk->lPictureLen <= pChunk->lLen - VOXA_PICTURE_HEADER_LEN ? VOXA_CHUNK_WHOLE : VOXA_CHUNK_START;
}

// What the chunk is to the state that finds it. Reads the picture's fields only while a
// picture is assembled, and the state is the caller's.
static ULONG VOXA_AssemblyChunkKind(PDEV_CTX pDevCtx, ULONG lState, VOXA_CHUNK *pChunk, ULONG RawFrameLength) {
    ULONG lKind;
    ULONG lLen;

    if (pChunk->FrameBuffer == NULL || pChunk->pbData == NULL) return VOXA_CHUNK_NO_BUFFERS;
    if (pChunk->lLen > RawFrameLength) return VOXA_CHUNK_OVERLONG;
    // A picture is taken only into a buffer, and none is dropped while one is in progress.
    if (lState == VOXA_ASSEMBLY_TAKING) VOXA_ASSERT(pDevCtx->pFrameBuf != NULL);
    if (lState != VOXA_ASSEMBLY_STOPPED && pDevCtx->pFrameBuf == NULL) return VOXA_CHUNK_NO_FRAME_BUFFER;

    lKind = VOXA_StartKind(pDevCtx, pChunk);
    if (lState != VOXA_ASSEMBLY_TAKING || lKind == VOXA_CHUNK_START || lKind == VOXA_CHUNK_WHOLE) return lKind;

    // Anything else is data of the picture in progress, the start's bytes included.
    lLen = (ULONG)(pDevCtx->pFrameBufPos - pDevCtx->pFrameBuf);
    VOXA_ASSERT(lLen > 0 && lLen < pDevCtx->lFrameLen);
    // Only the picture start sets these; should they ever disagree, no copy is bounded.
    if (pDevCtx->pFrameBufPos <= pDevCtx->pFrameBuf || !(lLen < pDevCtx->lFrameLen) ||
        pDevCtx->lFrameLen > pDevCtx->lFrameBufSize) {
        return VOXA_CHUNK_ASTRAY;
    }
    lLen = pDevCtx->lFrameLen - lLen;
    VOXA_ASSERT(lLen > 0);
    return lLen <= pChunk->lLen ? VOXA_CHUNK_LAST : VOXA_CHUNK_BODY;
}

// ---------------------------------------------------------------------------------------
// The actions
// ---------------------------------------------------------------------------------------

// The picture's last byte has arrived: it becomes a frame only if it is whole.
static BOOLEAN VOXA_FinishPicture(PDEV_CTX pDevCtx, const VOXA_CHUNK *pChunk, NTSTATUS *pStatus) {
    const UCHAR *pbJpeg = pDevCtx->pFrameBuf;
    UCHAR abMarker[VOXA_CAPTURE_MARKER_LEN];
    ULONG lMarkerLen = pChunk->FrameLength < VOXA_CAPTURE_MARKER_LEN ? pChunk->FrameLength : VOXA_CAPTURE_MARKER_LEN;
    ULONG lJpegLen = pDevCtx->lFrameLen;
    ULONG lFill = 0;
    NTSTATUS status;

    *pStatus = VOXA_STATUS_CHUNK_DROPPED;
    // The camera's length counts the JPEG up to and including its end-of-image marker, and
    // perhaps fill bytes after it; a picture that does not end with the marker there lost
    // or gained bytes on the way. Entropy-coded data never holds 0xFF 0xD9.
    while (lJpegLen > 2 && lFill < VOXA_PICTURE_FILL_MAX &&
           (pbJpeg[lJpegLen - 1] == 0x00 || pbJpeg[lJpegLen - 1] == 0xFF)) {
        lJpegLen--;
        lFill++;
    }
    if (pbJpeg[lJpegLen - 2] != 0xFF || pbJpeg[lJpegLen - 1] != 0xD9) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Incomplete frame, not process");
        return FALSE;
    }
    if (lFill != 0) VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Fill bytes after the picture = %d", lFill);

    // The decoder writes the capture buffer even for a picture it finds damaged: the bytes
    // the class extension judges by are put back, so that "no frame" is what it sees.
    RtlCopyMemory(abMarker, pChunk->FrameBuffer, lMarkerLen);
    status = ConvertJpeg2RGB(pDevCtx->pFrameBuf, lJpegLen, (PUCHAR)pChunk->FrameBuffer, pChunk->FrameLength,
                             pDevCtx->lWidth, pDevCtx->lHeight);
    if (!NT_SUCCESS(status)) {
        RtlCopyMemory(pChunk->FrameBuffer, abMarker, lMarkerLen);
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Damaged frame, not process ( 0x%x )", status);
        return FALSE;
    }
    // A frame whose first pixel happens to read as the class extension's marker would be
    // taken for no frame: the lowest bit of its first blue value tells them apart.
    if (lMarkerLen == VOXA_CAPTURE_MARKER_LEN &&
        RtlCompareMemory(pChunk->FrameBuffer, abMarker, lMarkerLen) == lMarkerLen) {
        ((PUCHAR)pChunk->FrameBuffer)[0] ^= 1;
    }
    if (pChunk->BytesReturned != NULL) *pChunk->BytesReturned = pChunk->FrameLength;
    VOXA_NoteFrameCompleted(pDevCtx);
    *pStatus = STATUS_SUCCESS;
    return TRUE;
}

// A picture start believed: its length noted, and a buffer that holds it. The start sized
// the buffer for the camera's sizes; only a buffer that had to fall back to the start's
// size (or a format changed under a running capture) grows, once, to the limit.
static BOOLEAN VOXA_HoldPicture(PDEV_CTX pDevCtx, const VOXA_CHUNK *pChunk, NTSTATUS *pStatus) {
    pDevCtx->lFrameLen = pChunk->lPictureLen;
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Actual Frame Len = %d", pDevCtx->lFrameLen);
    if (pDevCtx->lFrameLen <= pDevCtx->lFrameBufSize) return TRUE;

    // Released first: never two frame buffers per device, and nothing is kept.
    VOXA_ReleaseFrameBuffer(pDevCtx);
    if (VOXA_AllocateFrameBuffer(pDevCtx, pChunk->lLimit)) return TRUE;
    VOXA_DebugPrint(VOXA_TRACE_ERROR, "allocate pool fail");
    // Back to a buffer of the start's size, so that the stream goes on with the next
    // picture that fits; without even that, chunks are refused until the next start.
    (void)VOXA_AllocateFrameBuffer(pDevCtx, VOXA_INITIAL_FRAME_BUF_SIZE);
    pDevCtx->pFrameBufPos = pDevCtx->pFrameBuf;
    pDevCtx->pFrameBufEnd = pDevCtx->pFrameBuf + pDevCtx->lFrameBufSize;
    *pStatus = STATUS_INSUFFICIENT_RESOURCES;
    return FALSE;
}

// Carries out the action of one of the driver's routines; FALSE when it is none of theirs.
static BOOLEAN VOXA_RoutineAction(PDEV_CTX pDevCtx, ULONG lAction) {
    switch (lAction) {
    case VOXA_ACTION_NONE: return TRUE;
    case VOXA_ACTION_FORGET:
        // The class extension hands the context over zeroed; nothing in it is a buffer.
        pDevCtx->pFrameBuf = NULL;
        pDevCtx->lFrameBufSize = 0;
        pDevCtx->pFrameBufPos = NULL;
        pDevCtx->pFrameBufEnd = NULL;
        return TRUE;
    case VOXA_ACTION_CLEAR_FLAG: pDevCtx->bWaitHeader = 0; return TRUE;
    case VOXA_ACTION_READY:
        pDevCtx->lFrameLen = 0;
        pDevCtx->pFrameBufPos = pDevCtx->pFrameBuf;
        pDevCtx->pFrameBufEnd = pDevCtx->pFrameBuf + pDevCtx->lFrameBufSize;
        return TRUE;
    case VOXA_ACTION_ABANDON:
        // A picture in progress is simply abandoned; lFrameLen keeps its value.
        pDevCtx->bWaitHeader = 1;
        VOXA_ReleaseFrameBuffer(pDevCtx);
        pDevCtx->pFrameBufPos = NULL;
        pDevCtx->pFrameBufEnd = NULL;
        return TRUE;
    default: return FALSE;
    }
}

// Carries out the action on one chunk, its status in *pStatus; FALSE when it failed. Called
// once, so that the raw-frame path takes no frame more to the decoder than it needs.
static BOOLEAN VOXA_ChunkAction(PDEV_CTX pDevCtx, ULONG lAction, const VOXA_CHUNK *pChunk, NTSTATUS *pStatus) {
    ULONG lPayloadLen;
    ULONG lLen;

    *pStatus = VOXA_STATUS_CHUNK_DROPPED;
    switch (lAction) {
    case VOXA_ACTION_REFUSE: VOXA_DebugPrint(VOXA_TRACE_WARNING, "No frame buffer, not process"); return TRUE;
    case VOXA_ACTION_LOSE: *pStatus = VOXA_STATUS_NO_BUFFER; return TRUE;
    case VOXA_ACTION_DROP_OVERLONG:
        // The count is not to be believed, so the chunk and the picture it belongs to go.
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalid chunk length, not process");
        return TRUE;
    case VOXA_ACTION_NOTE_INVALID:
        pDevCtx->lFrameLen = pChunk->lPictureLen;
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalide frame, not process");
        return TRUE;
    case VOXA_ACTION_DROP_INVALID: VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalide frame, not process"); return TRUE;
    case VOXA_ACTION_NOTE_BAD_LENGTH:
        pDevCtx->lFrameLen = pChunk->lPictureLen;
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Actual Frame Len = %d", pDevCtx->lFrameLen);
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalid frame length, not process");
        return TRUE;
    case VOXA_ACTION_DROP_PICTURE: return TRUE;
    case VOXA_ACTION_RETAKE_START:
    case VOXA_ACTION_RETAKE_WHOLE:
        // The picture in progress lost its end (or more): the next one has begun.
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Incomplete frame, not process");
        break;
    case VOXA_ACTION_TAKE_START:
    case VOXA_ACTION_TAKE_WHOLE: break;
    case VOXA_ACTION_TAKE_BODY:
        RtlCopyMemory(pDevCtx->pFrameBufPos, pChunk->pbData, pChunk->lLen);
        pDevCtx->pFrameBufPos += pChunk->lLen;
        VOXA_ASSERT(pDevCtx->pFrameBufPos < pDevCtx->pFrameBufEnd);
        *pStatus = VOXA_STATUS_PICTURE_INCOMPLETE;
        return TRUE;
    case VOXA_ACTION_TAKE_LAST:
        // The rest of the chunk belongs to no picture.
        lLen = pDevCtx->lFrameLen - (ULONG)(pDevCtx->pFrameBufPos - pDevCtx->pFrameBuf);
        RtlCopyMemory(pDevCtx->pFrameBufPos, pChunk->pbData, lLen);
        return VOXA_FinishPicture(pDevCtx, pChunk, pStatus);
    default: return FALSE;
    }

    // A picture start: the length word, then the JPEG data from its start-of-image marker.
    // Nothing past the announced length is ever stored, whatever the chunk's length.
    if (!VOXA_HoldPicture(pDevCtx, pChunk, pStatus)) return FALSE;
    lPayloadLen = pChunk->lLen - VOXA_PICTURE_HEADER_LEN;
    if (lAction == VOXA_ACTION_TAKE_WHOLE || lAction == VOXA_ACTION_RETAKE_WHOLE) {
        RtlCopyMemory(pDevCtx->pFrameBuf, pChunk->pbData + VOXA_PICTURE_HEADER_LEN, pDevCtx->lFrameLen);
        pDevCtx->pFrameBufPos = pDevCtx->pFrameBuf + pDevCtx->lFrameLen;
        pDevCtx->pFrameBufEnd = pDevCtx->pFrameBufPos;
        return VOXA_FinishPicture(pDevCtx, pChunk, pStatus);
    }
    RtlCopyMemory(pDevCtx->pFrameBuf, pChunk->pbData + VOXA_PICTURE_HEADER_LEN, lPayloadLen);
    pDevCtx->pFrameBufPos = pDevCtx->pFrameBuf + lPayloadLen;
    pDevCtx->pFrameBufEnd = pDevCtx->pFrameBuf + pDevCtx->lFrameLen;
    *pStatus = VOXA_STATUS_PICTURE_INCOMPLETE;
    return TRUE;
}

// ---------------------------------------------------------------------------------------
// Transitions
// ---------------------------------------------------------------------------------------

static inline VOID VOXA_YieldProcessor(void) {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Takes the fields for one transition and answers the state they are in, or
// VOXA_ASSEMBLY_BUSY when another party holds them and bWait is not set. The word is only
// ever read by the exchange that claims it.
static LONG VOXA_ClaimAssembly(PDEV_CTX pDevCtx, BOOLEAN bWait) {
    LONG lState = VOXA_ASSEMBLY_STOPPED;
    LONG lFound;

    for (;;) {
        lFound = InterlockedCompareExchange(&pDevCtx->lAssembly, lState | VOXA_ASSEMBLY_BUSY, lState);
        if (lFound == lState) return lState;
        if ((lFound & VOXA_ASSEMBLY_BUSY) == 0) {
            lState = lFound;
        } else if (!bWait) {
            return VOXA_ASSEMBLY_BUSY;
        } else {
            VOXA_YieldProcessor();
        }
    }
}

// The transition's end: the state taken, and the fields given back.
static VOID VOXA_EnterAssemblyState(PDEV_CTX pDevCtx, ULONG lState) {
    if (lState == VOXA_ASSEMBLY_WAITING) pDevCtx->bWaitHeader = 1;
    if (lState == VOXA_ASSEMBLY_TAKING) pDevCtx->bWaitHeader = 0;
    (void)InterlockedExchange(&pDevCtx->lAssembly, (LONG)lState);
}

VOID NTAPI VOXA_AssemblyEvent(PDEV_CTX pDevCtx, ULONG lEvent) {
    const VOXA_ASSEMBLY_RULE *pRule;

    // A chunk's kind comes with a chunk: as a routine's event it is an unknown one.
    if (lEvent < VOXA_EVENT_DEVICE_START) lEvent = VOXA_ASSEMBLY_EVENT_COUNT;
    pRule = VOXA_AssemblyRule((ULONG)VOXA_ClaimAssembly(pDevCtx, TRUE), lEvent);
    VOXA_EnterAssemblyState(pDevCtx, VOXA_RoutineAction(pDevCtx, pRule->bAction) ? pRule->bNext : pRule->bFailed);
}

NTSTATUS NTAPI VOXA_AssembleChunk(PDEV_CTX pDevCtx, PVOID FrameBuffer, ULONG FrameLength, PVOID RawFrameBuffer,
                                  ULONG RawFrameLength, ULONG ActualRawFrameLength, PULONG BytesReturned) {
    VOXA_CHUNK chunk;
    const VOXA_ASSEMBLY_RULE *pRule;
    NTSTATUS status;
    LONG lState;

    // Another transition holds the fields: a stop under way, or another transfer of this
    // camera still in hand (the class extension promises one at a time; should it not, the
    // chunk is lost, not the buffer).
    lState = VOXA_ClaimAssembly(pDevCtx, FALSE);
    if (lState == VOXA_ASSEMBLY_BUSY) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "No frame buffer, not process");
        return VOXA_STATUS_CHUNK_DROPPED;
    }

    chunk.pbData = (const UCHAR *)RawFrameBuffer;
    chunk.lLen = ActualRawFrameLength;
    chunk.lPictureLen = 0;
    chunk.lLimit = 0;
    chunk.FrameBuffer = FrameBuffer;
    chunk.FrameLength = FrameLength;
    chunk.BytesReturned = BytesReturned;
    pRule = VOXA_AssemblyRule((ULONG)lState, VOXA_AssemblyChunkKind(pDevCtx, (ULONG)lState, &chunk, RawFrameLength));
    VOXA_EnterAssemblyState(pDevCtx,
                            VOXA_ChunkAction(pDevCtx, pRule->bAction, &chunk, &status) ? pRule->bNext : pRule->bFailed);
    return status;
}
