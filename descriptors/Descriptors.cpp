// The static kernel-streaming descriptors of the one video capture stream: stream header and
// information, the two data ranges, the format slots, the property sets and their value
// descriptions. Every table is constant-initialised; the ones that camera initialisation
// rewrites (frame sizes, picture-control bounds, format count) are writable, the rest const.
#include "driver/voxa.h"

// ---- identifiers ----
// Spelled once as initialiser lists so that the records embedding a GUID by value can be
// constant-initialised too (a const GUID object cannot be copied in a constant expression).
#define VOXA_GUID_TYPE_VIDEO                                                                                           \
    {                                                                                                                  \
        0x73646976, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }                                 \
    }
#define VOXA_GUID_SUBTYPE_RGB24                                                                                        \
    {                                                                                                                  \
        0xE436EB7D, 0x524F, 0x11CE, { 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70 }                                 \
    }
#define VOXA_GUID_SPECIFIER_VIDEOINFO                                                                                  \
    {                                                                                                                  \
        0x05589F80, 0xC356, 0x11CE, { 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A }                                 \
    }
#define VOXA_GUID_MEDIUMSETID_Standard                                                                                 \
    {                                                                                                                  \
        0x4747B320, 0x62CE, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }                                 \
    }
#define VOXA_GUID_CATEGORY_VIDEO                                                                                       \
    {                                                                                                                  \
        0x6994AD05, 0x93EF, 0x11D0, { 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }                                 \
    }
#define VOXA_GUID_CATEGORY_CAPTURE                                                                                     \
    {                                                                                                                  \
        0x65E8773D, 0x8F56, 0x11D0, { 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }                                 \
    }
#define VOXA_GUID_PROPTYPESETID_General                                                                                \
    {                                                                                                                  \
        0x97E99BA0, 0xBDEA, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }                                 \
    }

EXTERN_C const GUID KSDATAFORMAT_TYPE_VIDEO = VOXA_GUID_TYPE_VIDEO;
EXTERN_C const GUID KSDATAFORMAT_SUBTYPE_RGB24 = VOXA_GUID_SUBTYPE_RGB24;
EXTERN_C const GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO = VOXA_GUID_SPECIFIER_VIDEOINFO;
EXTERN_C const GUID KSMEDIUMSETID_Standard = VOXA_GUID_MEDIUMSETID_Standard;
EXTERN_C const GUID PINNAME_VIDEO_CAPTURE = {
    0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
EXTERN_C const GUID KSCATEGORY_VIDEO = VOXA_GUID_CATEGORY_VIDEO;
EXTERN_C const GUID KSCATEGORY_CAPTURE = VOXA_GUID_CATEGORY_CAPTURE;
EXTERN_C const GUID PROPSETID_VIDCAP_VIDEOPROCAMP = {
    0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
EXTERN_C const GUID PROPSETID_VIDCAP_VIDEOCONTROL = {
    0x6A2E0670, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
EXTERN_C const GUID KSPROPSETID_Connection = {
    0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
EXTERN_C const GUID PROPSETID_VIDCAP_DROPPEDFRAMES = {
    0xC6E13344, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
EXTERN_C const GUID KSPROPTYPESETID_General = VOXA_GUID_PROPTYPESETID_General;

// ---- scalar constants ----
EXTERN_C const LONGLONG FrameInterval = VOXA_DEFAULT_FRAME_INTERVAL;
// Published defaults; the parameter block brings them within the camera's range.
LONG BrightnessDefault = 4;
LONG ContrastDefault = 3;
LONG HueDefault = 0;

// ---- data ranges ----
// The fields that follow (w) and (h) are rewritten from a camera's parameter block, with
// the same size helpers (driver/voxa.h).
#define VOXA_DATARANGE_VIDEO_RGB24(w, h)                                                                               \
    {                                                                                                                  \
        {{sizeof(KS_DATARANGE_VIDEO), 0, 0, 0, VOXA_GUID_TYPE_VIDEO, VOXA_GUID_SUBTYPE_RGB24,                          \
          VOXA_GUID_SPECIFIER_VIDEOINFO}},                                                                             \
            TRUE, /* bFixedSizeSamples */                                                                              \
            TRUE, /* bTemporalCompression: published so; clients match against it */                                   \
            0, 0,                                                                                                      \
            {                                                                                                          \
                VOXA_GUID_SPECIFIER_VIDEOINFO,                                                                         \
                KS_AnalogVideo_None,                                                                                   \
                {(w), (h)},                                                                                            \
                {(w), (h)},                                                                                            \
                {(w), (h)}, /* input, min and max cropping */                                                          \
                1,                                                                                                     \
                1,                                                                                                     \
                1,                                                                                                     \
                1, /* crop granularity and alignment */                                                                \
                {(w), (h)},                                                                                            \
                {(w), (h)}, /* min and max output */                                                                   \
                1,                                                                                                     \
                1, /* output granularity */                                                                            \
                0,                                                                                                     \
                0,                                                                                                     \
                0,                                                                                                     \
                0, /* stretch and shrink taps */                                                                       \
                VOXA_DEFAULT_FRAME_INTERVAL,                                                                           \
                VOXA_DEFAULT_FRAME_INTERVAL,                                                                           \
                VOXA_RGB24_FRAME_BYTES(w, h),                                                                          \
                VOXA_RGB24_BYTES_PER_SECOND(w, h),                                                                     \
            },                                                                                                         \
            {                                                                                                          \
                {0, 0, 0, 0},                                                                                          \
                {0, 0, 0, 0},                                                                                          \
                VOXA_RGB24_BIT_RATE(w, h),                                                                             \
                0,                                                                                                     \
                VOXA_DEFAULT_FRAME_INTERVAL,                                                                           \
                {sizeof(KS_BITMAPINFOHEADER), (w), (h), 1, 24, KS_BI_RGB, VOXA_RGB24_FRAME_BYTES(w, h), 0, 0, 0, 0},   \
            },                                                                                                         \
    }

KS_DATARANGE_VIDEO StreamFormat320x240 = VOXA_DATARANGE_VIDEO_RGB24(320, 240);
KS_DATARANGE_VIDEO StreamFormat160x128 = VOXA_DATARANGE_VIDEO_RGB24(160, 128);

// Slot pointers never change: only two records exist, so no count may exceed 2.
PKSDATAFORMAT StreamFormats[MAX_STREAM_FORMAT_NUM] = {&StreamFormat320x240.DataRange, &StreamFormat160x128.DataRange,
                                                      NULL, NULL, NULL};
ULONG FrameSizeCount = 2;
// Camera order, not slot order: entry i is the width of the camera's frame-size index i.
ULONG FrameWidths[MAX_STREAM_FORMAT_NUM] = {320, 160, 0, 0, 0};

// ---- picture-control value descriptions ----
// Bounds follow the camera's parameter block when it gives usable ones.
KSPROPERTY_STEPPING_LONG BrightnessRange = {1, 0, {{0, 8}}};
KSPROPERTY_STEPPING_LONG ContrastRange = {1, 0, {{0, 6}}};
KSPROPERTY_STEPPING_LONG HueRange = {1, 0, {{0, 6}}};

#define VOXA_MEMBERS_LIST(range, dflt)                                                                                 \
    {                                                                                                                  \
        {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &(range)},                         \
            {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &(dflt)},                    \
    }

static const KSPROPERTY_MEMBERSLIST BrightnessMembersList[2] = VOXA_MEMBERS_LIST(BrightnessRange, BrightnessDefault);
static const KSPROPERTY_MEMBERSLIST ContrastMembersList[2] = VOXA_MEMBERS_LIST(ContrastRange, ContrastDefault);
static const KSPROPERTY_MEMBERSLIST HueMembersList[2] = VOXA_MEMBERS_LIST(HueRange, HueDefault);

#define VOXA_PROPERTY_VALUES_I4(list)                                                                                  \
    { {{VOXA_GUID_PROPTYPESETID_General, VT_I4, 0}}, 2, (list) }

static const KSPROPERTY_VALUES BrightnessValues = VOXA_PROPERTY_VALUES_I4(BrightnessMembersList);
static const KSPROPERTY_VALUES ContrastValues = VOXA_PROPERTY_VALUES_I4(ContrastMembersList);
static const KSPROPERTY_VALUES HueValues = VOXA_PROPERTY_VALUES_I4(HueMembersList);

// ---- property items ----
// The stream class reads GetSupported / SetSupported as booleans sharing the handler slot:
// the boolean goes in through the pointer's value.
#define VOXA_SUPPORTED(b) ((PFNKSHANDLER)(ULONG_PTR)(b))
#define VOXA_PROPERTY_ITEM(id, get, minProperty, minData, set, values, serialized)                                     \
    {                                                                                                                  \
        (id), {VOXA_SUPPORTED(get)}, (minProperty), (minData), {VOXA_SUPPORTED(set)}, (values), 0, NULL, NULL,         \
            (serialized)                                                                                               \
    }

// Request record sizes the stream class checks before it hands a request over.
#define VOXA_ALLOCATOR_FRAMING_SIZE 24     // KSALLOCATOR_FRAMING
#define VOXA_DROPPEDFRAMES_CURRENT_SIZE 48 // KSPROPERTY_DROPPEDFRAMES_CURRENT_S

static const KSPROPERTY_ITEM VideoProcAmpProperties[3] = {
    VOXA_PROPERTY_ITEM(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, TRUE, sizeof(KSPROPERTY_VIDEOPROCAMP_S),
                       sizeof(KSPROPERTY_VIDEOPROCAMP_S), TRUE, &BrightnessValues, sizeof(ULONG)),
    VOXA_PROPERTY_ITEM(KSPROPERTY_VIDEOPROCAMP_CONTRAST, TRUE, sizeof(KSPROPERTY_VIDEOPROCAMP_S),
                       sizeof(KSPROPERTY_VIDEOPROCAMP_S), TRUE, &ContrastValues, sizeof(ULONG)),
    VOXA_PROPERTY_ITEM(KSPROPERTY_VIDEOPROCAMP_HUE, TRUE, sizeof(KSPROPERTY_VIDEOPROCAMP_S),
                       sizeof(KSPROPERTY_VIDEOPROCAMP_S), TRUE, &HueValues, sizeof(ULONG)),
};

// The frame-rates item is published as not gettable, with no data size, although the
// video-control handler has a reply for it: clients see what has always been published.
static const KSPROPERTY_ITEM VideoControlProperties[4] = {
    VOXA_PROPERTY_ITEM(KSPROPERTY_VIDEOCONTROL_CAPS, TRUE, sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S),
                       sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S), FALSE, NULL, 0),
    VOXA_PROPERTY_ITEM(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, TRUE,
                       sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S),
                       sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S), FALSE, NULL, 0),
    VOXA_PROPERTY_ITEM(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, FALSE, sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S), 0,
                       FALSE, NULL, 0),
    VOXA_PROPERTY_ITEM(KSPROPERTY_VIDEOCONTROL_MODE, TRUE, sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S),
                       sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S), TRUE, NULL, 0),
};

static const KSPROPERTY_ITEM ConnectionProperties[1] = {
    VOXA_PROPERTY_ITEM(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, TRUE, VOXA_ALLOCATOR_FRAMING_SIZE,
                       VOXA_ALLOCATOR_FRAMING_SIZE, TRUE, NULL, sizeof(ULONG)),
};

static const KSPROPERTY_ITEM DroppedFramesProperties[1] = {
    VOXA_PROPERTY_ITEM(KSPROPERTY_DROPPEDFRAMES_CURRENT, TRUE, VOXA_DROPPEDFRAMES_CURRENT_SIZE,
                       VOXA_DROPPEDFRAMES_CURRENT_SIZE, TRUE, NULL, 0),
};

// Record sizes the items publish are the platform's on every build.
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40, "proc-amp request size");
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32, "caps request size");
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S) == 56, "frame-rate request size");
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S) == 40, "frame-rates request size");
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32, "mode request size");
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296, "data range size");
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40, "bitmap header size");

// ---- property sets ----
// Served by the device property handlers; the dispatcher publishes them at stream info time.
KSPROPERTY_SET DevicePropertySets[2] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, VOXA_ARRAY_COUNT(VideoProcAmpProperties), VideoProcAmpProperties, 0, NULL},
    {&PROPSETID_VIDCAP_VIDEOCONTROL, VOXA_ARRAY_COUNT(VideoControlProperties), VideoControlProperties, 0, NULL},
};

// Published only: the class extension answers these stream properties.
KSPROPERTY_SET StreamPropertySets[2] = {
    {&KSPROPSETID_Connection, VOXA_ARRAY_COUNT(ConnectionProperties), ConnectionProperties, 0, NULL},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, VOXA_ARRAY_COUNT(DroppedFramesProperties), DroppedFramesProperties, 0, NULL},
};

// ---- medium, topology, stream information and header ----
KSPIN_MEDIUM StandardMedium = {{VOXA_GUID_MEDIUMSETID_Standard, 0, 0}};

static const GUID TopologyCategories[2] = {VOXA_GUID_CATEGORY_VIDEO, VOXA_GUID_CATEGORY_CAPTURE};

KSTOPOLOGY Topology = {VOXA_ARRAY_COUNT(TopologyCategories), TopologyCategories, 0, NULL, 0, NULL, NULL, 0};

// Category and Name are the same identifier object; the stream class only reads them.
HW_STREAM_INFORMATION StreamInfo = {
    1, // NumberOfPossibleInstances
    KSPIN_DATAFLOW_OUT,
    TRUE, // DataAccessible
    2,    // NumberOfFormatArrayEntries: rewritten from the parameter block
    StreamFormats,
    {NULL, NULL, NULL, NULL},
    VOXA_ARRAY_COUNT(StreamPropertySets),
    StreamPropertySets,
    0,
    NULL,
    const_cast<GUID *>(&PINNAME_VIDEO_CAPTURE),
    const_cast<GUID *>(&PINNAME_VIDEO_CAPTURE),
    1,
    &StandardMedium,
    FALSE, // BridgeStream
    {0, 0},
};

// The device property fields stay empty until the first stream information request fills them.
HW_STREAM_HEADER StreamHeader = {
    MAX_STREAM_NUM, sizeof(HW_STREAM_INFORMATION), 0, NULL, 0, NULL, &Topology, NULL, 0, NULL,
};
