// The driver's private declarations: device context, limits, and every routine the
// driver's files share. Included by driver/, descriptors/ and control/ only.
#pragma once
#include "../platform/nt.h"
#include "../platform/ks.h"
#include "../platform/strmini.h"
#include "../platform/usb.h"
#include "../platform/usbcamex.h"
#include "../platform/voxajpeg.h"

// ---- device limits ----
#define ONCE_TRANS_LEN 1024    // raw transfer length the camera is read with
#define MAX_FRAME_SIZE 0x10000 // largest picture a camera is expected to announce
#define MAX_STREAM_NUM 1
#define MAX_STREAM_FORMAT_NUM 5
#define VOXA_INITIAL_FRAME_BUF_SIZE 0x4000
// Largest picture the frame buffer grows to: a camera's length word cannot claim more of
// the non-paged pool than this (many times any picture of the decoder's largest size).
#define VOXA_MAX_FRAME_BUF_SIZE 0x400000
// The longest picture believed of a frame size: its raw 4:2:0 samples (1.5 bytes a pixel,
// far more than any camera's JPEG of it) plus room for tables and comment segments, and
// never less than the MAX_FRAME_SIZE cameras are built to. The bound is that of the largest
// size the camera published (or the open one, if larger): a camera may stream any of them.
#define VOXA_PICTURE_BYTES_PER_2_PIXELS 3
#define VOXA_PICTURE_HEADER_ROOM 0x4000
// The shortest JPEG that can be decoded: SOI, one 8-bit quantisation table, a one-component
// frame header, its scan header and EOI (2 + 69 + 13 + 10 + 2 bytes).
#define VOXA_MIN_PICTURE_LEN 96
#define VOXA_PARAM_BLOCK_SIZE 256
#define VOXA_POOL_TAG VOXA_MAKE_TAG('V', 'O', 'X', 'A')
#define VOXA_FRAME_CTX_SIZE 4

#define VOXA_ARRAY_COUNT(a) (sizeof(a) / sizeof((a)[0]))

// ---- the published rate and frame sizes ----
#define VOXA_HUNDRED_NS_PER_SECOND 10000000UL
#define VOXA_FRAMES_PER_SECOND 15
// 100 ns units, rounded down: 666666.
#define VOXA_DEFAULT_FRAME_INTERVAL (VOXA_HUNDRED_NS_PER_SECOND / VOXA_FRAMES_PER_SECOND)
#define VOXA_RGB24_BYTES_PER_PIXEL 3
// Bytes of one RGB24 frame of w x h as the decoder writes it: a bottom-up DIB whose rows are
// padded to four bytes. Every byte count derived from a frame size is this one. A macro so
// that the data-range tables stay constant-initialised; the parameter block code applies it
// to 32-bit unsigned sizes it has bounded.
#define VOXA_RGB24_ROW_BYTES(w) ((((w)*VOXA_RGB24_BYTES_PER_PIXEL) + 3) & ~3)
#define VOXA_RGB24_FRAME_BYTES(w, h) (VOXA_RGB24_ROW_BYTES(w) * (h))
// The data ranges' MinBitsPerSecond and MaxBitsPerSecond carry byte counts (one frame, one
// second of frames); dwBitRate is a true bit rate.
#define VOXA_RGB24_BYTES_PER_SECOND(w, h) (VOXA_RGB24_FRAME_BYTES(w, h) * VOXA_FRAMES_PER_SECOND)
#define VOXA_RGB24_BIT_RATE(w, h) (VOXA_RGB24_BYTES_PER_SECOND(w, h) * 8)

// Per-camera state. The class extension allocates it zeroed with the size DriverEntry
// registers and owns it; the driver never frees it.
typedef struct _DEV_CTX {
    PDEVICE_OBJECT pDvcObj;                        // stream class device object: query-interface target
    PDEVICE_OBJECT pPnPDvcObj;                     // physical device object
    BOOLEAN bStreamOpened;                         // set at the first accepted open after initialisation
    BOOLEAN bWaitHeader;                           // next raw transfer must begin a picture
    ULONG lFrameLen;                               // announced length of the picture being assembled
    ULONG lFrameRate;                              // measured picture interval (100 ns), 0 = none: see below
    PUCHAR pFrameBuf;                              // owned: capture start to capture stop, grown by assembly
    ULONG lFrameBufSize;                           // bytes held at pFrameBuf; 0 whenever pFrameBuf is NULL
    PUCHAR pFrameBufPos;                           // next byte of the picture to be written
    PUCHAR pFrameBufEnd;                           // end of the picture being assembled
    PUSBD_INTERFACE_INFORMATION pUsbInterfaceInfo; // owned: configuration to uninitialisation
    CAM_CLASS_INTERFACE ClassIf;                   // filled by the query at initialisation complete
    LONG lWidth;                                   // current format, what the decoder is asked for
    LONG lHeight;
    LONG lBrightness;
    LONG lHue;
    LONG lContrast;
    // The measure behind lFrameRate (control/FrameRate.cpp); cleared by VOXA_Initialize.
    // lFrameRate is the interval the stream actually delivers, in 100 ns units: the
    // performance-counter time between completed pictures, averaged with weight 1/8 (about
    // the last eight pictures). A gap over 10 s and the pause before a capture start are not
    // intervals. 0 until two pictures have been timed; the property then reports FrameInterval.
    LARGE_INTEGER liLastFrameTime; // performance counter at the last completed picture
    ULONG lFrameIntervalAcc;       // smoothed interval times 8 (100 ns); 0 = none measured yet
    BOOLEAN bFrameTimeValid;       // liLastFrameTime belongs to the running capture
    // Who may touch the frame-buffer fields above: VOXA_ASSEMBLY_STOPPED (no capture; start,
    // stop and uninitialisation own them), VOXA_ASSEMBLY_IDLE (capturing, no transfer in
    // hand), VOXA_ASSEMBLY_BUSY (a raw-frame call owns them). Changed only by interlocked
    // operations; a stop on another processor waits for BUSY to end before it frees anything.
    LONG volatile lAssembly;
    BOOLEAN bDecoderStarted; // one JpegStartup reference held: start to stop/uninitialise
} DEV_CTX, *PDEV_CTX;

#define VOXA_ASSEMBLY_STOPPED 0
#define VOXA_ASSEMBLY_IDLE 1
#define VOXA_ASSEMBLY_BUSY 2

VOXA_LAYOUT(offsetof(DEV_CTX, bStreamOpened) == 8, "DEV_CTX.bStreamOpened");
VOXA_LAYOUT(offsetof(DEV_CTX, lFrameLen) == 12, "DEV_CTX.lFrameLen");
VOXA_LAYOUT(offsetof(DEV_CTX, ClassIf) == 40, "DEV_CTX.ClassIf");
VOXA_LAYOUT(offsetof(DEV_CTX, liLastFrameTime) == 96, "DEV_CTX.liLastFrameTime");
VOXA_LAYOUT(offsetof(DEV_CTX, lAssembly) == 112, "DEV_CTX.lAssembly");
VOXA_LAYOUT(sizeof(DEV_CTX) == 120, "DEV_CTX");

// ---- debug assertions: reported, never fatal; checked builds only ----
// Each file that asserts names itself once, before it includes this header:
//     #define VOXA_ASSERT_FILE "Param"
// the name the assertion reports (the file's name without extension).
#if DBG
#define VOXA_ASSERT(cond) ((cond) ? (void)0 : RtlAssert((PVOID) #cond, (PVOID)(VOXA_ASSERT_FILE), __LINE__, NULL))
// Where the reported line must be a fixed one.
#define VOXA_ASSERT_AT(line, cond)                                                                                     \
    ((cond) ? (void)0 : RtlAssert((PVOID) #cond, (PVOID)(VOXA_ASSERT_FILE), (line), NULL))
#else
// Not evaluated, but still compiled: what only an assertion reads stays used.
#define VOXA_ASSERT(cond) ((void)sizeof((cond) ? 1 : 0))
#define VOXA_ASSERT_AT(line, cond) ((void)sizeof((cond) ? 1 : 0))
#endif

// ---- statuses with a meaning of their own ----
// VOXA_ProcessRawVideoFrameEx: only STATUS_SUCCESS hands the capture buffer over as a frame.
// The chunk was taken; the picture is not complete yet (no frame for the class extension).
#define VOXA_STATUS_PICTURE_INCOMPLETE STATUS_INVALID_PARAMETER
// No frame buffer or no transfer buffer was handed over: the chunk is lost, assembly resumes
// at the next picture start. It shares its value with VOXA_STATUS_PICTURE_INCOMPLETE, so a
// caller cannot tell the two apart; that is harmless, as both mean "no frame this time" and
// the class extension acts on STATUS_SUCCESS alone.
#define VOXA_STATUS_NO_BUFFER STATUS_INVALID_PARAMETER
// The chunk was dropped: it starts no picture, or a broken length word or chunk length
// ends the picture it belonged to, or the picture it completes did not arrive whole.
// Assembly resumes at the next picture start.
#define VOXA_STATUS_CHUNK_DROPPED STATUS_INSUFFICIENT_RESOURCES
// A size query of a two-pass protocol (property data, data intersection) with no buffer:
// the size needed is in ActualBytesTransferred, nothing else was written.
#define VOXA_STATUS_SIZE_REPORTED STATUS_BUFFER_OVERFLOW

// ---- trace log and name tables ----
#define VOXA_TRACE_ERROR 1
#define VOXA_TRACE_WARNING 2
#define VOXA_TRACE_ROUTINE 3
#define VOXA_TRACE_DETAIL 4
EXTERN_C ULONG DebugLevel;
#define VOXA_DEBUG_SLOT_COUNT 4
#define VOXA_DEBUG_SLOT_SIZE 512
EXTERN_C CHAR DebugSlots[VOXA_DEBUG_SLOT_COUNT][VOXA_DEBUG_SLOT_SIZE];
EXTERN_C LONG volatile DebugSlotBusy[VOXA_DEBUG_SLOT_COUNT];
EXTERN_C VOID VOXA_CDECL VOXA_DebugPrint(ULONG level, PCSTR format, ...) VOXA_PRINTF_ARGS(2, 3);
EXTERN_C PCSTR NTAPI VOXA_SrbCommandName(ULONG code);
EXTERN_C PCSTR NTAPI VOXA_ProcAmpName(LONG index);

// ---- picture controls ----
// Picture-control index 1 brightness, 2 contrast, 3 hue: the proc-amp property Id + 1, and
// the vendor selector's number. Everything the driver knows per control is in its entry
// (control/PictureControl.cpp): get, set, the parameter block and the trace names read it.
#define VOXA_PICTURE_CONTROL_COUNT 3
// A set is checked against the published range, so that an application is refused exactly
// what it was told is out of range. A camera's range is taken only when it fits the one byte
// a value travels in; otherwise the built-in one stays published.
#define VOXA_PICTURE_BUILT_IN_MIN 0
#define VOXA_PICTURE_WIRE_MAX 255
typedef struct _VOXA_PICTURE_CONTROL {
    PCSTR pszName;                    // name in traces
    ULONG lCtxOffset;                 // LONG field of DEV_CTX holding the current value
    LONG lBuiltInMax;                 // built-in range VOXA_PICTURE_BUILT_IN_MIN..this
    LONG lBuiltInDefault;             // the value at initialisation
    ULONG lSelectorOffset;            // USHORT field of VendorCmdTable: the vendor selector
    KSPROPERTY_STEPPING_LONG *pRange; // published range, rewritten by the parameter block
    LONG *plDefault;                  // published default: the built-in one, brought
                                      // within the published range
} VOXA_PICTURE_CONTROL;
EXTERN_C const VOXA_PICTURE_CONTROL PictureControls[VOXA_PICTURE_CONTROL_COUNT];
// The entry of picture-control index lIndex; NULL for any other number.
EXTERN_C const VOXA_PICTURE_CONTROL *NTAPI VOXA_PictureControlOf(LONG lIndex);
EXTERN_C PLONG NTAPI VOXA_PictureControlValue(PDEV_CTX pDevCtx, const VOXA_PICTURE_CONTROL *pControl);
EXTERN_C USHORT NTAPI VOXA_PictureControlSelector(const VOXA_PICTURE_CONTROL *pControl);

// ---- callback tables ----
EXTERN_C USBCAMEX_DEVICE_DATA CameraCallbacks;
EXTERN_C USBCAMEX_DEVICE_DATA2 CameraCallbacksEx;

// ---- entry, dispatch, start-up ----
EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
EXTERN_C VOID NTAPI VOXA_AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C PKSPROPERTY_SET NTAPI VOXA_GetDevicePropertyTable(PULONG pCount);
EXTERN_C VOID NTAPI VOXA_HwInitialize(PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C NTSTATUS NTAPI VOXA_CompleteInitialization(PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C NTSTATUS NTAPI VOXA_QueryClassInterface(PDEVICE_OBJECT pTarget, PCAM_CLASS_INTERFACE pIf);
EXTERN_C const GUID GUID_USBCAMEX_CLASS_INTERFACE;

// ---- descriptor tables ----
EXTERN_C HW_STREAM_HEADER StreamHeader;
EXTERN_C HW_STREAM_INFORMATION StreamInfo;
EXTERN_C KSTOPOLOGY Topology;
EXTERN_C KS_DATARANGE_VIDEO StreamFormat320x240;
EXTERN_C KS_DATARANGE_VIDEO StreamFormat160x128;
EXTERN_C PKSDATAFORMAT StreamFormats[MAX_STREAM_FORMAT_NUM];
EXTERN_C ULONG FrameSizeCount;
EXTERN_C ULONG FrameWidths[MAX_STREAM_FORMAT_NUM];
EXTERN_C const LONGLONG FrameInterval;
EXTERN_C LONG BrightnessDefault;
EXTERN_C LONG ContrastDefault;
EXTERN_C LONG HueDefault;
EXTERN_C KSPROPERTY_STEPPING_LONG BrightnessRange;
EXTERN_C KSPROPERTY_STEPPING_LONG ContrastRange;
EXTERN_C KSPROPERTY_STEPPING_LONG HueRange;
EXTERN_C KSPROPERTY_SET DevicePropertySets[2];
EXTERN_C KSPROPERTY_SET StreamPropertySets[2];
EXTERN_C KSPIN_MEDIUM StandardMedium;

// ---- format matching and stream routines ----
EXTERN_C NTSTATUS NTAPI VOXA_AdapterFormatFromRange(PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C ULONG NTAPI VOXA_AdapterVerifyFormat(PKS_DATAFORMAT_VIDEOINFOHEADER pFormat, ULONG StreamNumber);
EXTERN_C VOID NTAPI VOXA_ReceiveStreamCtrlPacket(PHW_STREAM_REQUEST_BLOCK pSrb, PVOID pDevCtx, PBOOLEAN pCompleted);
EXTERN_C VOID NTAPI VOXA_ReceiveStreamDataPacket(PHW_STREAM_REQUEST_BLOCK pSrb, PVOID pDevCtx, PBOOLEAN pCompleted);

// ---- camera control ----
typedef struct _VENDOR_CMD_TABLE {
    UCHAR bSetRequest;      // 0x01
    UCHAR bGetRequest;      // 0x02
    USHORT wBrightnessSel;  // 1
    USHORT wContrastSel;    // 2
    USHORT wHueSel;         // 3
    USHORT wFrameSizeSel;   // 5
    USHORT wStreamingSel;   // 6
    UCHAR abStreamingOn[2]; // 0x00, 0x01
} VENDOR_CMD_TABLE;
EXTERN_C const VENDOR_CMD_TABLE VendorCmdTable;
EXTERN_C NTSTATUS NTAPI VOXA_Initialize(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx);
EXTERN_C NTSTATUS NTAPI VOXA_UnInitialize(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx);
EXTERN_C BOOLEAN NTAPI VOXA_ParseCameraParam(PDEV_CTX pDevCtx, PUCHAR pBuf, ULONG lBufLen);
EXTERN_C NTSTATUS NTAPI VOXA_DeviceProperty(BOOLEAN bSet, PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C NTSTATUS NTAPI VOXA_GetCameraProperty(PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C NTSTATUS NTAPI VOXA_GetProcAmpValue(LONG lIndex, PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C NTSTATUS NTAPI VOXA_SetCameraProperty(PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C NTSTATUS NTAPI VOXA_SetProcAmpValue(LONG lIndex, PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C NTSTATUS NTAPI VOXA_GetCameraControl(PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb);
EXTERN_C NTSTATUS NTAPI VOXA_SetCameraControl(PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb);

// Vendor requests (control/VendorCmd.cpp): one call of USBCAMEX_ControlVendorCommand each,
// waited for when it pends; the final status is the request's result. Sent only below
// DISPATCH_LEVEL (STATUS_INVALID_DEVICE_STATE above, with an assertion).
#define VOXA_PARAM_SELECTOR 0       // value of the parameter-block read
#define VOXA_STREAMING_REQUEST 0x00 // request code of streaming on and off
EXTERN_C NTSTATUS NTAPI VOXA_SendReadParam(PDEV_CTX pDevCtx, PUCHAR pBuf, PULONG plLen);
EXTERN_C NTSTATUS NTAPI VOXA_SendPictureControl(PDEV_CTX pDevCtx, USHORT wSelector, LONG lValue);
EXTERN_C NTSTATUS NTAPI VOXA_SendFrameSize(PDEV_CTX pDevCtx, ULONG lIndex);
EXTERN_C NTSTATUS NTAPI VOXA_SendStreaming(PDEV_CTX pDevCtx, BOOLEAN bOn);

// Frame-interval measure (control/FrameRate.cpp). The capture path calls
// VOXA_NoteFrameCompleted once per picture handed to the class extension as complete, and
// VOXA_NoteCaptureStarted at capture start so that the pause before it is not measured.
EXTERN_C VOID NTAPI VOXA_NoteFrameCompleted(PDEV_CTX pDevCtx);
EXTERN_C VOID NTAPI VOXA_NoteCaptureStarted(PDEV_CTX pDevCtx);
EXTERN_C VOID NTAPI VOXA_ResetFrameRate(PDEV_CTX pDevCtx);

// ---- capture path ----
EXTERN_C NTSTATUS NTAPI VOXA_ConfigureEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx,
                                         PUSBD_INTERFACE_INFORMATION Interface,
                                         PUSB_CONFIGURATION_DESCRIPTOR pConfigDesc, ULONG lPipeConfigListSize,
                                         PUCHAR pPipeConfig, PUSB_DEVICE_DESCRIPTOR pDeviceDesc);
EXTERN_C NTSTATUS NTAPI VOXA_Configure(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, PUSBD_INTERFACE_INFORMATION Interface,
                                       PUSB_CONFIGURATION_DESCRIPTOR pConfigDesc, PLONG pDataPipeIndex,
                                       PLONG pSyncPipeIndex);
// Frees the pool copy of the interface that VOXA_Configure made, if there is one.
EXTERN_C VOID NTAPI VOXA_ReleaseInterfaceCopy(PDEV_CTX pDevCtx);
EXTERN_C ULONG NTAPI VOXA_ProcessUSBPacketEx(PDEVICE_OBJECT, PVOID, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PVOID,
                                             PUSBD_ISO_PACKET_DESCRIPTOR, PVOID, PBOOLEAN, PBOOLEAN, ULONG);
EXTERN_C ULONG NTAPI VOXA_ProcessUSBPacket(PDEVICE_OBJECT, PVOID, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PVOID,
                                           PUSBD_ISO_PACKET_DESCRIPTOR, PVOID, PBOOLEAN, PBOOLEAN);
EXTERN_C VOID NTAPI VOXA_NewVideoFrameEx(PVOID pDevCtx, PVOID pFrameCtx, ULONG StreamNumber, PULONG pFrameLength);
EXTERN_C VOID NTAPI VOXA_NewVideoFrame(PVOID pDevCtx, PVOID pFrameCtx);
EXTERN_C NTSTATUS NTAPI VOXA_ProcessRawVideoFrame(PDEVICE_OBJECT, PVOID, PVOID, PVOID, ULONG, PVOID, ULONG, ULONG,
                                                  PULONG);
EXTERN_C NTSTATUS NTAPI VOXA_ProcessRawVideoFrameEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, PVOID pFrameCtx,
                                                    PVOID FrameBuffer, ULONG FrameLength, PVOID RawFrameBuffer,
                                                    ULONG RawFrameLength, ULONG NumberOfPackets, PULONG BytesReturned,
                                                    ULONG ActualRawFrameLength, ULONG StreamNumber);
EXTERN_C NTSTATUS NTAPI VOXA_SaveState(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx);
EXTERN_C NTSTATUS NTAPI VOXA_RestoreState(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx);
EXTERN_C NTSTATUS NTAPI VOXA_AllocateBandwidthEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, PULONG pRawFrameLength,
                                                 PVOID pFormat, ULONG StreamNumber);
EXTERN_C NTSTATUS NTAPI VOXA_AllocateBandwidth(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, PULONG pRawFrameLength,
                                               PVOID pFormat);
EXTERN_C NTSTATUS NTAPI VOXA_FreeBandwidthEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, ULONG StreamNumber);
EXTERN_C NTSTATUS NTAPI VOXA_FreeBandwidth(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx);
EXTERN_C NTSTATUS NTAPI VOXA_StartVideoCaptureEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, ULONG StreamNumber);
EXTERN_C NTSTATUS NTAPI VOXA_StartVideoCapture(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx);
EXTERN_C NTSTATUS NTAPI VOXA_StopVideoCaptureEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, ULONG StreamNumber);
EXTERN_C NTSTATUS NTAPI VOXA_StopVideoCapture(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx);
// Ends a capture without a word to the camera (stop, and uninitialisation of a removed
// camera): waits out a raw-frame call in progress, frees the frame buffer and returns the
// decoder reference, each only if held.
EXTERN_C VOID NTAPI VOXA_ReleaseCapture(PDEV_CTX pDevCtx);
