// Stream class (STREAM.SYS) records and notifications used by the minidriver.
#pragma once
#include "nt.h"
#include "ks.h"

// Lays out the records that a stream minidriver and the stream class driver exchange, as plain
// structures with fixed 32-bit offsets. A request travels as an HW_STREAM_REQUEST_BLOCK, whose
// Command decides which member of its CommandData union has meaning. Initialization carries a
// PORT_CONFIGURATION_INFORMATION, the stream query an HW_STREAM_DESCRIPTOR, and an open stream is
// represented by an HW_STREAM_OBJECT holding the callbacks for its later requests. Completion goes
// back through the two notification functions, and the layout checks after them pin field order,
// types and padding.
typedef enum _SRB_COMMAND : ULONG {
    SRB_READ_DATA = 0x00,
    SRB_WRITE_DATA,
    SRB_GET_STREAM_STATE,
    SRB_SET_STREAM_STATE,
    SRB_SET_STREAM_PROPERTY,
    SRB_GET_STREAM_PROPERTY,
    SRB_OPEN_MASTER_CLOCK,
    SRB_INDICATE_MASTER_CLOCK,
    SRB_UNKNOWN_STREAM_COMMAND,
    SRB_SET_STREAM_RATE,
    SRB_PROPOSE_DATA_FORMAT,
    SRB_CLOSE_MASTER_CLOCK,
    SRB_PROPOSE_STREAM_RATE,
    SRB_SET_DATA_FORMAT,
    SRB_GET_DATA_FORMAT,
    SRB_BEGIN_FLUSH,
    SRB_END_FLUSH,
    // Device commands start at 0x100, apart from the stream commands, which end at 0x10 with
    // SRB_END_FLUSH. The entries below count up implicitly, so inserting or reordering one
    // renumbers the rest: SRB_INITIALIZE_DEVICE is 0x107 and SRB_SURPRISE_REMOVAL is 0x10E.
    SRB_GET_STREAM_INFO = 0x100,
    SRB_OPEN_STREAM,
    SRB_CLOSE_STREAM,
    SRB_OPEN_DEVICE_INSTANCE,
    SRB_CLOSE_DEVICE_INSTANCE,
    SRB_GET_DEVICE_PROPERTY,
    SRB_SET_DEVICE_PROPERTY,
    SRB_INITIALIZE_DEVICE,
    SRB_CHANGE_POWER_STATE,
    SRB_UNINITIALIZE_DEVICE,
    SRB_UNKNOWN_DEVICE_COMMAND,
    SRB_PAGING_OUT_DRIVER,
    SRB_GET_DATA_INTERSECTION,
    SRB_INITIALIZATION_COMPLETE,
    SRB_SURPRISE_REMOVAL
} SRB_COMMAND;

// Declared ahead of their bodies because the callback types below take pointers to them, while the
// stream object in turn stores those callbacks.
typedef struct _HW_STREAM_REQUEST_BLOCK HW_STREAM_REQUEST_BLOCK, *PHW_STREAM_REQUEST_BLOCK;
typedef struct _HW_STREAM_OBJECT HW_STREAM_OBJECT, *PHW_STREAM_OBJECT;

typedef VOID(NTAPI *PHW_RECEIVE_STREAM_DATA_SRB)(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID(NTAPI *PHW_RECEIVE_STREAM_CONTROL_SRB)(PHW_STREAM_REQUEST_BLOCK Srb);
typedef NTSTATUS(NTAPI *PHW_EVENT_ROUTINE)(PVOID EventDescriptor);

// Embedded by value in HW_STREAM_OBJECT, so its 16 bytes are part of that structure's offsets: it
// spans 20 to 35 there.
typedef struct _HW_CLOCK_OBJECT {
    PVOID HwClockFunction;
    ULONG ClockSupportFlags;
    ULONG Reserved[2];
} HW_CLOCK_OBJECT;

struct _HW_STREAM_OBJECT {
    ULONG SizeOfThisPacket;
    ULONG StreamNumber;
    PVOID HwStreamExtension;
    // The minidriver fills in both callbacks while opening the stream; data and control requests
    // for that stream then arrive through them separately.
    PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
    PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
    HW_CLOCK_OBJECT HwClockObject;
    // The two one-byte flags sit at offsets 36 and 37; two bytes of padding follow, which puts
    // HwDeviceExtension at 40.
    BOOLEAN Dma;
    BOOLEAN Pio;
    PVOID HwDeviceExtension;
    ULONG StreamHeaderMediaSpecific;
    ULONG StreamHeaderWorkspace;
    BOOLEAN Allocator;
    PHW_EVENT_ROUTINE HwEventRoutine;
    ULONG Reserved[2];
};

// Each count belongs to the array pointer that follows it, so the two must be changed together.
// SizeOfHwStreamInformation gives the size of one stream entry.
typedef struct _HW_STREAM_HEADER {
    ULONG NumberOfStreams;
    ULONG SizeOfHwStreamInformation;
    ULONG NumDevPropArrayEntries;
    PKSPROPERTY_SET DevicePropertiesArray;
    ULONG NumDevEventArrayEntries;
    PKSEVENT_SET DeviceEventsArray;
    PKSTOPOLOGY Topology;
    PHW_EVENT_ROUTINE DeviceEventRoutine;
    LONG NumDevMethodArrayEntries;
    PKSMETHOD_SET DeviceMethodsArray;
} HW_STREAM_HEADER, *PHW_STREAM_HEADER;

// Describes one stream, and the arrays are referenced by pointer, not copied inline, so they must
// outlive the descriptor that points at them.
typedef struct _HW_STREAM_INFORMATION {
    ULONG NumberOfPossibleInstances;
    KSPIN_DATAFLOW DataFlow;
    BOOLEAN DataAccessible;
    ULONG NumberOfFormatArrayEntries;
    // An array of pointers to formats, not an array of formats, since format blocks differ in
    // length.
    PKSDATAFORMAT *StreamFormatsArray;
    PVOID ClassReserved[4];
    ULONG NumStreamPropArrayEntries;
    PKSPROPERTY_SET StreamPropertiesArray;
    ULONG NumStreamEventArrayEntries;
    PKSEVENT_SET StreamEventsArray;
    GUID *Category;
    GUID *Name;
    ULONG MediumsCount;
    const KSPIN_MEDIUM *Mediums;
    BOOLEAN BridgeStream;
    ULONG Reserved[2];
} HW_STREAM_INFORMATION, *PHW_STREAM_INFORMATION;

// The header is followed directly by the stream entries. StreamInfo[1] only stands for the first:
// a device with two streams needs 40 + 2 * 80 = 200 bytes, not sizeof, which covers one.
typedef struct _HW_STREAM_DESCRIPTOR {
    HW_STREAM_HEADER StreamHeader;
    HW_STREAM_INFORMATION StreamInfo[1];
} HW_STREAM_DESCRIPTOR, *PHW_STREAM_DESCRIPTOR;

typedef struct _STREAM_PROPERTY_DESCRIPTOR {
    PKSPROPERTY Property;
    ULONG PropertySetID;
    PVOID PropertyInfo;
    // Input and output sizes are kept apart because a get request may bring input of one length
    // and offer an output buffer of another.
    ULONG PropertyInputSize;
    ULONG PropertyOutputSize;
} STREAM_PROPERTY_DESCRIPTOR, *PSTREAM_PROPERTY_DESCRIPTOR;

typedef struct _STREAM_DATA_INTERSECT_INFO {
    ULONG StreamNumber;
    PKSDATARANGE DataRange;
    // The result buffer is bounded by SizeOfDataFormatBuffer, so a format must be checked against
    // that size before it is written here.
    PVOID DataFormatBuffer;
    ULONG SizeOfDataFormatBuffer;
} STREAM_DATA_INTERSECT_INFO, *PSTREAM_DATA_INTERSECT_INFO;

// The fixed LONG base allows the -1 value and keeps the enum four bytes wide inside the
// configuration record.
typedef enum _INTERFACE_TYPE : LONG { InterfaceTypeUndefined = -1, Internal = 0, PNPBus = 15 } INTERFACE_TYPE;
typedef enum _KINTERRUPT_MODE : ULONG { LevelSensitive, Latched } KINTERRUPT_MODE;

typedef struct _PORT_CONFIGURATION_INFORMATION {
    ULONG SizeOfThisPacket;
    PVOID HwDeviceExtension;
    PDEVICE_OBJECT ClassDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    ULONG DmaChannel;
    ULONG NumberOfAccessRanges;
    PVOID AccessRanges;
    // Set by the minidriver during initialization, so that the class driver can allocate the
    // buffer for the later SRB_GET_STREAM_INFO. It must cover the header and every stream entry.
    ULONG StreamDescriptorSize;
    PIRP Irp;
    PVOID InterruptObject;
    PVOID DmaAdapterObject;
    PDEVICE_OBJECT RealPhysicalDeviceObject;
    ULONG Reserved[1];
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// Numbering starts at unspecified, so the D-number is one less than the value: D0, fully on, is 1
// and D3 is 4.
typedef enum _DEVICE_POWER_STATE : ULONG {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3
} DEVICE_POWER_STATE;
// Only the pointer is needed here, so the header's own layout stays out of this file.
typedef struct _KSSTREAM_HEADER *PKSSTREAM_HEADER;

struct _HW_STREAM_REQUEST_BLOCK {
    ULONG SizeOfThisPacket;
    SRB_COMMAND Command;
    // The minidriver stores the outcome here before it reports the request complete.
    NTSTATUS Status;
    PHW_STREAM_OBJECT StreamObject;
    PVOID HwDeviceExtension;
    PVOID SRBExtension;
    // All members share the same four bytes at offset 24, so read only the one that fits Command:
    // ConfigInfo for SRB_INITIALIZE_DEVICE, OpenFormat for SRB_OPEN_STREAM, DeviceState for
    // SRB_CHANGE_POWER_STATE. Reading another would take a pointer for a number or the reverse.
    union _CommandData {
        PKSSTREAM_HEADER DataBufferArray;
        PHW_STREAM_DESCRIPTOR StreamBuffer;
        KSSTATE StreamState;
        PVOID TimeReference;
        PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;
        PKSDATAFORMAT OpenFormat;
        PPORT_CONFIGURATION_INFORMATION ConfigInfo;
        PVOID MasterClockHandle;
        DEVICE_POWER_STATE DeviceState;
        PSTREAM_DATA_INTERSECT_INFO IntersectInfo;
        PVOID MethodInfo;
        LONG FilterTypeIndex;
        BOOLEAN Wakeup;
    } CommandData;
    ULONG NumberOfBuffers;
    ULONG TimeoutCounter;
    ULONG TimeoutOriginal;
    PHW_STREAM_REQUEST_BLOCK NextSRB;
    PIRP Irp;
    ULONG Flags;
    PVOID HwInstanceExtension;
    // Both names share one field: the requested length on the way in, the length really moved on
    // the way out. Writing the result destroys the request size, so save that first if it is still
    // needed.
    union {
        ULONG NumberOfBytesToTransfer;
        ULONG ActualBytesTransferred;
    };
    PVOID ScatterGatherBuffer;
    ULONG NumberOfPhysicalPages;
    ULONG NumberOfScatterGatherElements;
    ULONG Reserved[1];
};

// These codes go with a stream object; the device codes below are a separate numbering.
// StreamRequestComplete is 3 here, while DeviceRequestComplete is 1 there, so they cannot be
// interchanged.
typedef enum _STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE : ULONG {
    ReadyForNextStreamDataRequest,
    ReadyForNextStreamControlRequest,
    HardwareStarved,
    StreamRequestComplete,
    SignalMultipleStreamEvents,
    SignalStreamEvent,
    DeleteStreamEvent,
    StreamNotificationMaximum
} STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE;

typedef enum _STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE : ULONG {
    ReadyForNextDeviceRequest,
    DeviceRequestComplete,
    SignalMultipleDeviceEvents,
    SignalDeviceEvent,
    DeleteDeviceEvent,
    SignalMultipleDeviceInstanceEvents,
    DeviceNotificationMaximum
} STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE;

// Variadic, hence cdecl on i386 although the stream class declares them with its own convention.
EXTERN_C VOID VOXA_CDECL StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                                       PVOID HwDeviceExtension, ...);
// The arguments after StreamObject depend on the notification type; for StreamRequestComplete it
// is the request block. The compiler cannot check them, so a wrong type or a missing argument goes
// unnoticed at the call.
EXTERN_C VOID VOXA_CDECL StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                                       PHW_STREAM_OBJECT StreamObject, ...);

// The expected figures hold only with four-byte pointers: ten four-byte fields make 40.
VOXA_LAYOUT(sizeof(HW_STREAM_HEADER) == 40, "HW_STREAM_HEADER");
VOXA_LAYOUT(sizeof(HW_STREAM_INFORMATION) == 80, "HW_STREAM_INFORMATION");
VOXA_LAYOUT(offsetof(HW_STREAM_INFORMATION, NumberOfFormatArrayEntries) == 12, "NumberOfFormatArrayEntries");
VOXA_LAYOUT(offsetof(HW_STREAM_INFORMATION, Category) == 52, "Category");
VOXA_LAYOUT(offsetof(HW_STREAM_INFORMATION, BridgeStream) == 68, "BridgeStream");
// 40 for the header plus 80 for the single declared stream entry.
VOXA_LAYOUT(sizeof(HW_STREAM_DESCRIPTOR) == 120, "HW_STREAM_DESCRIPTOR");
VOXA_LAYOUT(sizeof(HW_STREAM_OBJECT) == 68, "HW_STREAM_OBJECT");
VOXA_LAYOUT(offsetof(HW_STREAM_OBJECT, ReceiveDataPacket) == 12, "ReceiveDataPacket");
VOXA_LAYOUT(offsetof(HW_STREAM_OBJECT, ReceiveControlPacket) == 16, "ReceiveControlPacket");
VOXA_LAYOUT(offsetof(HW_STREAM_OBJECT, HwDeviceExtension) == 40, "StreamObject.HwDeviceExtension");
VOXA_LAYOUT(sizeof(PORT_CONFIGURATION_INFORMATION) == 72, "PORT_CONFIGURATION_INFORMATION");
VOXA_LAYOUT(offsetof(PORT_CONFIGURATION_INFORMATION, ClassDeviceObject) == 8, "ClassDeviceObject");
VOXA_LAYOUT(offsetof(PORT_CONFIGURATION_INFORMATION, StreamDescriptorSize) == 48, "StreamDescriptorSize");
VOXA_LAYOUT(offsetof(PORT_CONFIGURATION_INFORMATION, RealPhysicalDeviceObject) == 64, "RealPhysicalDeviceObject");
VOXA_LAYOUT(sizeof(STREAM_PROPERTY_DESCRIPTOR) == 20, "STREAM_PROPERTY_DESCRIPTOR");
VOXA_LAYOUT(sizeof(STREAM_DATA_INTERSECT_INFO) == 16, "STREAM_DATA_INTERSECT_INFO");
VOXA_LAYOUT(offsetof(HW_STREAM_REQUEST_BLOCK, Command) == 4, "Srb.Command");
VOXA_LAYOUT(offsetof(HW_STREAM_REQUEST_BLOCK, Status) == 8, "Srb.Status");
VOXA_LAYOUT(offsetof(HW_STREAM_REQUEST_BLOCK, HwDeviceExtension) == 16, "Srb.HwDeviceExtension");
// Six four-byte fields precede the union, and its largest member is four bytes. A wider member
// would shift everything after it, including Irp at 44.
VOXA_LAYOUT(offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) == 24, "Srb.CommandData");
VOXA_LAYOUT(offsetof(HW_STREAM_REQUEST_BLOCK, Irp) == 44, "Srb.Irp");
VOXA_LAYOUT(offsetof(HW_STREAM_REQUEST_BLOCK, NumberOfBytesToTransfer) == 56, "Srb.NumberOfBytesToTransfer");
VOXA_LAYOUT(sizeof(HW_STREAM_REQUEST_BLOCK) == 76, "HW_STREAM_REQUEST_BLOCK");
