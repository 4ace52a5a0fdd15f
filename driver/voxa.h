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

// A vendor request sent at DISPATCH_LEVEL, where it cannot be waited for: the class extension
// sends it later and calls the completion routine, and until then its payload (and a read's
// answer, which nobody waits for) must stay where it was handed over. Such a record comes from
// the non-paged pool with the data after it, freed by the completion; when the pool has none,
// a write of two bytes (the stop's streaming-off above all) takes the device context's own
// record, claimed by interlocked exchange and given back by the completion, which the class
// extension calls while the device context is still there.
#define VOXA_RESIDENT_REQUEST_DATA 2
typedef struct _VOXA_DEFERRED_REQUEST {
    LONG volatile lClaimed; // resident record only: 1 from the send until its completion
    BOOLEAN bPooled;        // a pool record, freed by its completion
    ULONG lLen;             // the length handed to the class extension
    PUCHAR pbData;          // abData, or the pool bytes after the record
    UCHAR abData[VOXA_RESIDENT_REQUEST_DATA];
} VOXA_DEFERRED_REQUEST;

// Per-camera state. The class extension allocates it zeroed with the size DriverEntry
// registers and owns it; the driver never frees it.
typedef struct _DEV_CTX {
    PDEVICE_OBJECT pDvcObj;                        // stream class device object: query-interface target
    PDEVICE_OBJECT pPnPDvcObj;                     // physical device object
    BOOLEAN bStreamOpened;                         // set at the first accepted open after initialisation
    BOOLEAN bWaitHeader;                           // 0 while a picture is assembled: see lAssembly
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
    // The frame assembly's state (VOXA_ASSEMBLY_*, driver/Assembly.cpp), with
    // VOXA_ASSEMBLY_BUSY on top while one party makes a transition. Changed only by
    // interlocked operations. bWaitHeader, lFrameLen, pFrameBufPos and pFrameBufEnd are
    // written only by the transitions' actions; pFrameBuf and lFrameBufSize by those and, in
    // VOXA_ASSEMBLY_STOPPED, by the capture start.
    LONG volatile lAssembly;
    BOOLEAN bDecoderStarted; // one JpegStartup reference held: start to stop/uninitialise
    // The camera's frame-size index the last allocate bandwidth sent (bFrameSizeSelected set):
    // a camera back from D3 has forgotten it, and the class extension restarts the capture
    // without a bandwidth call, so the restore-state routine sends it again.
    BOOLEAN bFrameSizeSelected;
    UCHAR bFrameSizeIndex;
    // ClassIf carries the reference the query took for this driver: returned once, with
    // InterfaceDereference, at uninitialisation or before a second query replaces it.
    BOOLEAN bClassIfHeld;
    VOXA_DEFERRED_REQUEST ResidentRequest; // see VOXA_DEFERRED_REQUEST
} DEV_CTX, *PDEV_CTX;

VOXA_LAYOUT(offsetof(DEV_CTX, bStreamOpened) == 8, "DEV_CTX.bStreamOpened");
VOXA_LAYOUT(offsetof(DEV_CTX, lFrameLen) == 12, "DEV_CTX.lFrameLen");
VOXA_LAYOUT(offsetof(DEV_CTX, ClassIf) == 40, "DEV_CTX.ClassIf");
VOXA_LAYOUT(offsetof(DEV_CTX, liLastFrameTime) == 96, "DEV_CTX.liLastFrameTime");
VOXA_LAYOUT(offsetof(DEV_CTX, lAssembly) == 112, "DEV_CTX.lAssembly");
VOXA_LAYOUT(offsetof(DEV_CTX, ResidentRequest) == 120, "DEV_CTX.ResidentRequest");
VOXA_LAYOUT(sizeof(DEV_CTX) == 144, "DEV_CTX");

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
// Returns the class interface's reference if this driver holds one, and forgets the interface.
EXTERN_C VOID NTAPI VOXA_ReleaseClassInterface(PDEV_CTX pDevCtx);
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

// Vendor requests (control/VendorCmd.cpp): one call of USBCAMEX_ControlVendorCommand each.
// Below DISPATCH_LEVEL a request that pends is waited for, and the final status is the
// request's result. At DISPATCH_LEVEL nothing may wait: the request is handed over with a
// context that outlives the call (VOXA_DEFERRED_REQUEST) and STATUS_SUCCESS means the class
// extension took it; its completion traces a failure. A read sent so brings no bytes back
// (*plLen 0). Above DISPATCH_LEVEL the class extension takes no request:
// STATUS_INVALID_DEVICE_STATE.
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

// ---- frame assembly (driver/Assembly.cpp) ----
// One transition per raw transfer, and one per step of the capture's routines: the state
// (DEV_CTX.lAssembly) and the event select a rule of the table, the rule's action is carried
// out, and the state becomes the rule's next one, or its failed one when the action failed
// (the pool refused a larger buffer, or the picture a chunk completed was not whole).
#define VOXA_ASSEMBLY_STOPPED 0 // no capture: every chunk is refused
#define VOXA_ASSEMBLY_WAITING 1 // capturing: the next chunk must start a picture (bWaitHeader 1)
#define VOXA_ASSEMBLY_TAKING 2  // a picture is being assembled (bWaitHeader 0)
#define VOXA_ASSEMBLY_STATE_COUNT 3
// Set on top of the state while one party makes a transition: a raw-frame call that finds it
// refuses its chunk, the capture's routines wait until it is gone.
#define VOXA_ASSEMBLY_BUSY 0x100

// Events. What a raw transfer is to the state that finds it; checked in this order.
#define VOXA_CHUNK_NO_BUFFERS 0      // no capture buffer or no transfer buffer handed over
#define VOXA_CHUNK_OVERLONG 1        // more bytes than the transfer it was read into holds
#define VOXA_CHUNK_NO_FRAME_BUFFER 2 // capturing, but the pool left no frame buffer
#define VOXA_CHUNK_SHORT 3           // too short for a length word and a start-of-image marker
#define VOXA_CHUNK_NO_MARKER 4       // no start-of-image marker after the length word
#define VOXA_CHUNK_BAD_LENGTH 5      // a length word no picture of the camera's sizes has
#define VOXA_CHUNK_START 6           // a picture start; the picture goes on in later chunks
#define VOXA_CHUNK_WHOLE 7           // a picture start that holds the whole picture
#define VOXA_CHUNK_BODY 8            // picture data short of the announced end
#define VOXA_CHUNK_LAST 9            // picture data that reaches the announced end
#define VOXA_CHUNK_ASTRAY 10         // picture data, but the fields bound no copy
// What the driver's routines do to the assembly.
#define VOXA_EVENT_DEVICE_START 11 // SRB_INITIALIZE_DEVICE: the context holds no buffer yet
#define VOXA_EVENT_INITIALIZE 12   // VOXA_Initialize
#define VOXA_EVENT_START 13        // capture start, with its buffer and the decoder ready
#define VOXA_EVENT_STOP 14         // capture stop or uninitialisation; a start's first step
#define VOXA_ASSEMBLY_EVENT_COUNT 15

// Actions. Those taking a chunk answer the raw-frame routine's status.
#define VOXA_ACTION_NONE 0
#define VOXA_ACTION_REFUSE 1          // "No frame buffer, not process": VOXA_STATUS_CHUNK_DROPPED
#define VOXA_ACTION_LOSE 2            // VOXA_STATUS_NO_BUFFER, without a trace
#define VOXA_ACTION_DROP_OVERLONG 3   // "Invalid chunk length, not process"
#define VOXA_ACTION_DROP_INVALID 4    // "Invalide frame, not process"
#define VOXA_ACTION_NOTE_INVALID 5    // lFrameLen from the length word, then as DROP_INVALID
#define VOXA_ACTION_NOTE_BAD_LENGTH 6 // lFrameLen, "Actual Frame Len", "Invalid frame length"
#define VOXA_ACTION_TAKE_START 7      // the picture's first bytes: VOXA_STATUS_PICTURE_INCOMPLETE
#define VOXA_ACTION_TAKE_WHOLE 8      // the whole picture, delivered if it is whole
#define VOXA_ACTION_RETAKE_START 9    // "Incomplete frame, not process", then as TAKE_START
#define VOXA_ACTION_RETAKE_WHOLE 10   // "Incomplete frame, not process", then as TAKE_WHOLE
#define VOXA_ACTION_TAKE_BODY 11      // appended: VOXA_STATUS_PICTURE_INCOMPLETE
#define VOXA_ACTION_TAKE_LAST 12      // the picture's last bytes, delivered if it is whole
#define VOXA_ACTION_DROP_PICTURE 13   // VOXA_STATUS_CHUNK_DROPPED, without a trace
#define VOXA_ACTION_FORGET 14         // no buffer, no picture: the fields cleared, nothing freed
#define VOXA_ACTION_CLEAR_FLAG 15     // bWaitHeader 0
#define VOXA_ACTION_READY 16          // an empty buffer: lFrameLen 0, the positions at its ends
#define VOXA_ACTION_ABANDON 17        // bWaitHeader 1, the buffer released
#define VOXA_ACTION_COUNT 18

typedef struct _VOXA_ASSEMBLY_RULE {
    UCHAR bNext;   // state after the action
    UCHAR bFailed; // state after an action that failed
    UCHAR bAction; // VOXA_ACTION_*
} VOXA_ASSEMBLY_RULE;
// The rule for an event in a state; an unknown state or event stops the assembly and
// refuses a chunk.
EXTERN_C const VOXA_ASSEMBLY_RULE *NTAPI VOXA_AssemblyRule(ULONG lState, ULONG lEvent);
// One event of the driver's routines (VOXA_EVENT_*): waits out a raw-frame call in
// progress on another processor, which is short and never waits itself.
EXTERN_C VOID NTAPI VOXA_AssemblyEvent(PDEV_CTX pDevCtx, ULONG lEvent);
// One raw transfer, with the raw-frame routine's arguments; its status.
EXTERN_C NTSTATUS NTAPI VOXA_AssembleChunk(PDEV_CTX pDevCtx, PVOID FrameBuffer, ULONG FrameLength, PVOID RawFrameBuffer,
                                           ULONG RawFrameLength, ULONG ActualRawFrameLength, PULONG BytesReturned);
// The longest announced length believed (the largest size the camera published, or the
// open one if larger): what the start sizes the frame buffer for.
EXTERN_C ULONG NTAPI VOXA_PictureLenLimit(const DEV_CTX *pDevCtx);
// The frame buffer: lSize bytes into pFrameBuf and lFrameBufSize, or none and 0 when the pool
// is out. Released by the assembly's actions.
EXTERN_C BOOLEAN NTAPI VOXA_AllocateFrameBuffer(PDEV_CTX pDevCtx, ULONG lSize);
