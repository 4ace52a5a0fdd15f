// Kernel-streaming records and identifiers that the descriptors publish.
#pragma once
#include "nt.h"

typedef struct _RECT {
    LONG left, top, right, bottom;
} RECT;
typedef struct _SIZE {
    LONG cx, cy;
} SIZE;

// Every property, medium and interface name here shares this one 24-byte layout: a set GUID, a
// number within the set and flags. In a KSPROPERTY, Flags holds the KSPROPERTY_TYPE_ request bits.
typedef union _KSIDENTIFIER {
    struct {
        GUID Set;
        ULONG Id;
        ULONG Flags;
    };
    LONGLONG Alignment;
} KSIDENTIFIER, *PKSIDENTIFIER, KSPROPERTY, *PKSPROPERTY, KSPIN_MEDIUM, *PKSPIN_MEDIUM;

typedef union _KSDATAFORMAT {
    struct {
        // Counts the whole block including what follows this 64-byte header, so a plain video
        // format carries 152 and a video range 296, not 64.
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

// The fixed ULONG base keeps the enum at four bytes. Numbering starts at 1, so a zeroed field
// names no direction.
typedef enum _KSPIN_DATAFLOW : ULONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW;
typedef enum _KSSTATE : ULONG { KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN } KSSTATE;

// Header of a variable-length answer. Size includes these eight bytes: three LONGLONG frame
// intervals give Size 8 + 3 * 8 = 32 and Count 3.
typedef struct _KSMULTIPLE_ITEM {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// ---- property descriptions ----
typedef union _KSPROPERTY_BOUNDS_LONG {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    // Overlays the signed pair on the same bytes. Nothing here records which view was written; the
    // property's type decides.
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG;

typedef struct _KSPROPERTY_STEPPING_LONG {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG;

typedef struct _KSPROPERTY_MEMBERSHEADER {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER;

// MembersFlags takes one of these as a plain number, not a bit mask: 3 means values, not ranges
// plus stepped ranges.
#define KSPROPERTY_MEMBER_RANGES 1
#define KSPROPERTY_MEMBER_STEPPEDRANGES 2
#define KSPROPERTY_MEMBER_VALUES 3
// Belongs in the header's Flags, not in MembersFlags, where the same 1 would mean ranges. It marks
// the list as holding the default value.
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 1

typedef struct _KSPROPERTY_MEMBERSLIST {
    KSPROPERTY_MEMBERSHEADER MembersHeader;
    // A pointer in the static table only. An answer to a caller has to carry the members
    // themselves inline after their header, since a kernel address is of no use there.
    const VOID *Members;
} KSPROPERTY_MEMBERSLIST;

typedef struct _KSPROPERTY_VALUES {
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    const KSPROPERTY_MEMBERSLIST *MembersList;
} KSPROPERTY_VALUES;

// Variant type number of a signed 32-bit value. It goes in PropTypeSet.Id, with
// KSPROPTYPESETID_General as the set.
#define VT_I4 3

// What a property request asks (KSPROPERTY.Flags), and the description a basic-support or
// default-values request is answered with, followed by members headers and their members.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000

typedef struct _KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    // Size of the complete description with everything behind it. One stepped range gives 40 + 16
    // + 16 = 72; a default LONG with its own header adds 16 + 4, making 92.
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION;
VOXA_LAYOUT(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION");

// On i386 NTAPI is stdcall, so the handler itself pops its 12 bytes of arguments. A handler with
// another convention would corrupt the caller's stack.
typedef NTSTATUS(NTAPI *PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

typedef struct _KSPROPERTY_ITEM {
    ULONG PropertyId;
    // The BOOLEAN overlaps just the first byte of the handler pointer, and the union does not say
    // which one was set.
    union {
        PFNKSHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    // Minimum lengths of the request and data buffers, tested by kernel streaming before a handler
    // runs. MinProperty includes the KSPROPERTY header, so a proc-amp request needs 40, not 16.
    ULONG MinProperty;
    ULONG MinData;
    union {
        PFNKSHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    const KSPROPERTY_VALUES *Values;
    ULONG RelationsCount;
    const KSPROPERTY *Relations;
    PFNKSHANDLER SupportHandler;
    ULONG SerializedSize;
} KSPROPERTY_ITEM;

// Left incomplete, like the event, method, connection and component types below: pointers to them
// work, but sizeof, indexing and static tables of them do not compile.
typedef struct _KSFASTPROPERTY_ITEM KSFASTPROPERTY_ITEM;

typedef struct _KSPROPERTY_SET {
    const GUID *Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM *PropertyItem;
    ULONG FastIoCount;
    const KSFASTPROPERTY_ITEM *FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

typedef struct _KSEVENT_SET KSEVENT_SET, *PKSEVENT_SET;
typedef struct _KSMETHOD_SET KSMETHOD_SET, *PKSMETHOD_SET;
typedef struct _KSTOPOLOGY_CONNECTION KSTOPOLOGY_CONNECTION;
typedef struct _KSCOMPONENTID KSCOMPONENTID;

typedef struct _KSTOPOLOGY {
    ULONG CategoriesCount;
    const GUID *Categories;
    ULONG TopologyNodesCount;
    const GUID *TopologyNodes;
    ULONG TopologyConnectionsCount;
    const KSTOPOLOGY_CONNECTION *TopologyConnections;
    // Parallel to TopologyNodes and covered by the same TopologyNodesCount, so both arrays must
    // keep the same order and length.
    const GUID *TopologyNodesNames;
    ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;

// ---- video formats ----
typedef struct _KS_BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    // Uncompressed rows are padded to four bytes. At 24 bits, 320 by 240 gives 960 * 240 = 230400,
    // while a width of 175 needs 528 bytes a row instead of 525.
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} KS_BITMAPINFOHEADER;

#define KS_BI_RGB 0
#define KS_AnalogVideo_None 0

typedef struct _KS_VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // Frame duration in 100-nanosecond units, not a rate: 30 frames a second is 333333.
    REFERENCE_TIME AvgTimePerFrame;
    KS_BITMAPINFOHEADER bmiHeader;
} KS_VIDEOINFOHEADER;

typedef struct _KS_VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    // Shortest interval, hence the fastest rate; it pairs with MaxBitsPerSecond. Four bytes of
    // padding precede it, because the fields above end at 100 and a LONGLONG needs a multiple of
    // 8.
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    // Signed 32-bit, so it tops out at 2147483647. 1920 by 1080 at 24 bits fits at 30 frames a
    // second (1492992000) but overflows at 60.
    LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS;

typedef struct _KS_DATARANGE_VIDEO {
    KSDATARANGE DataRange;
    // These four 32-bit fields fill bytes 64 to 79, which puts ConfigCaps at 80 without padding.
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    DWORD StreamDescriptionFlags;
    DWORD MemoryAllocationFlags;
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;

typedef struct _KS_DATAFORMAT_VIDEOINFOHEADER {
    KSDATAFORMAT DataFormat;
    KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;

// ---- video proc-amp and video control ----
#define KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS 0
#define KSPROPERTY_VIDEOPROCAMP_CONTRAST 1
#define KSPROPERTY_VIDEOPROCAMP_HUE 2
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002

typedef struct _KSPROPERTY_VIDEOPROCAMP_S {
    KSPROPERTY Property;
    LONG Value;
    // Holds the AUTO or MANUAL bit, and is separate from Property.Flags, which says whether the
    // request is a get or a set.
    ULONG Flags;
    ULONG Capabilities;
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;

#define KSPROPERTY_VIDEOCONTROL_CAPS 0
#define KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE 1
#define KSPROPERTY_VIDEOCONTROL_FRAME_RATES 2
#define KSPROPERTY_VIDEOCONTROL_MODE 3

typedef struct _KSPROPERTY_VIDEOCONTROL_CAPS_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG VideoControlCaps;
} KSPROPERTY_VIDEOCONTROL_CAPS_S, *PKSPROPERTY_VIDEOCONTROL_CAPS_S;

typedef struct _KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
    // Despite the name, a frame duration in 100-nanosecond units, so a smaller number means a
    // faster stream.
    LONGLONG CurrentActualFrameRate;
    LONGLONG CurrentMaxAvailableFrameRate;
} KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, *PKSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S;

typedef struct _KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
} KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S, *PKSPROPERTY_VIDEOCONTROL_FRAME_RATES_S;

typedef struct _KSPROPERTY_VIDEOCONTROL_MODE_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Mode;
} KSPROPERTY_VIDEOCONTROL_MODE_S, *PKSPROPERTY_VIDEOCONTROL_MODE_S;

#define KSPROPERTY_CONNECTION_ALLOCATORFRAMING 3
#define KSPROPERTY_DROPPEDFRAMES_CURRENT 0

// The stream's dropped-frames property, answered by the class extension: pictures due since
// the capture started, those of them not delivered, and the delivered frames' mean size.
typedef struct _KSPROPERTY_DROPPEDFRAMES_CURRENT_S {
    KSPROPERTY Property;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;

// ---- identifiers (defined once, in descriptors/) ----
EXTERN_C const GUID KSDATAFORMAT_TYPE_VIDEO;
// The extern "C" makes each line a declaration with external linkage. A const object in C++ is
// otherwise private to its source file, so the defining file must see these declarations too.
EXTERN_C const GUID KSDATAFORMAT_SUBTYPE_RGB24;
EXTERN_C const GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO;
EXTERN_C const GUID KSMEDIUMSETID_Standard;
EXTERN_C const GUID PINNAME_VIDEO_CAPTURE;
EXTERN_C const GUID KSCATEGORY_VIDEO;
EXTERN_C const GUID KSCATEGORY_CAPTURE;
EXTERN_C const GUID PROPSETID_VIDCAP_VIDEOPROCAMP;
EXTERN_C const GUID PROPSETID_VIDCAP_VIDEOCONTROL;
EXTERN_C const GUID KSPROPSETID_Connection;
EXTERN_C const GUID PROPSETID_VIDCAP_DROPPEDFRAMES;
EXTERN_C const GUID KSPROPTYPESETID_General;

VOXA_LAYOUT(sizeof(KSPROPERTY) == 24, "KSPROPERTY");
VOXA_LAYOUT(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT");
VOXA_LAYOUT(sizeof(KSPROPERTY_STEPPING_LONG) == 16, "KSPROPERTY_STEPPING_LONG");
VOXA_LAYOUT(sizeof(KSPROPERTY_MEMBERSLIST) == 20, "KSPROPERTY_MEMBERSLIST");
VOXA_LAYOUT(sizeof(KSPROPERTY_VALUES) == 32, "KSPROPERTY_VALUES");
VOXA_LAYOUT(sizeof(KSPROPERTY_ITEM) == 40, "KSPROPERTY_ITEM");
VOXA_LAYOUT(sizeof(KSPROPERTY_SET) == 20, "KSPROPERTY_SET");
VOXA_LAYOUT(sizeof(KSTOPOLOGY) == 32, "KSTOPOLOGY");
VOXA_LAYOUT(sizeof(KS_BITMAPINFOHEADER) == 40, "KS_BITMAPINFOHEADER");
VOXA_LAYOUT(sizeof(KS_VIDEOINFOHEADER) == 88, "KS_VIDEOINFOHEADER");
VOXA_LAYOUT(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128, "KS_VIDEO_STREAM_CONFIG_CAPS");
VOXA_LAYOUT(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval) == 104, "ConfigCaps.MinFrameInterval");
VOXA_LAYOUT(sizeof(KS_DATARANGE_VIDEO) == 296, "KS_DATARANGE_VIDEO");
VOXA_LAYOUT(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80, "KS_DATARANGE_VIDEO.ConfigCaps");
VOXA_LAYOUT(offsetof(KS_DATARANGE_VIDEO, ConfigCaps.MinFrameInterval) == 184, "MinFrameInterval");
VOXA_LAYOUT(offsetof(KS_DATARANGE_VIDEO, ConfigCaps.MinBitsPerSecond) == 200, "MinBitsPerSecond");
VOXA_LAYOUT(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208, "VideoInfoHeader");
VOXA_LAYOUT(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader.AvgTimePerFrame) == 248, "AvgTimePerFrame");
VOXA_LAYOUT(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader.bmiHeader) == 256, "bmiHeader");
VOXA_LAYOUT(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader.bmiHeader.biSizeImage) == 276, "biSizeImage");
VOXA_LAYOUT(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152, "KS_DATAFORMAT_VIDEOINFOHEADER");
VOXA_LAYOUT(offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader.bmiHeader.biWidth) == 116, "format biWidth");
VOXA_LAYOUT(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40, "KSPROPERTY_VIDEOPROCAMP_S");
VOXA_LAYOUT(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32, "KSPROPERTY_VIDEOCONTROL_CAPS_S");
VOXA_LAYOUT(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S) == 56, "ACTUAL_FRAME_RATE_S");
VOXA_LAYOUT(offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, CurrentActualFrameRate) == 40,
            "CurrentActualFrameRate");
VOXA_LAYOUT(sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S) == 40, "FRAME_RATES_S");
VOXA_LAYOUT(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32, "MODE_S");
VOXA_LAYOUT(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48, "DROPPEDFRAMES_CURRENT_S");
