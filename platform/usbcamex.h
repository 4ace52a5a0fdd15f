// The camera class extension (USBCAMEX.SYS): what the minidriver calls and what it registers.
#pragma once
#include "nt.h"
#include "strmini.h"
#include "usb.h"

// Defines the calls between the minidriver and the camera class extension, in both directions.
// USBCAMEX_DriverEntry takes the SRB callback and the context sizes, and a table of routines, in
// one of two versions, gives the extension its hooks for configuration, bandwidth, capture and
// frame processing. Those routines receive the device context, and the frame routines a frame
// context too. In the other direction, the minidriver sends vendor requests through
// USBCAMEX_ControlVendorCommand, whose answer may come later through a completion routine.
typedef VOID(NTAPI *PVOXA_ADAPTER_RECEIVE_PACKET)(PHW_STREAM_REQUEST_BLOCK Srb);

// Stream routines as the class extension calls them: SRB, device context, completion flag.
typedef VOID(NTAPI *PCAM_STREAM_PACKET_ROUTINE)(PHW_STREAM_REQUEST_BLOCK Srb, PVOID DeviceContext, PBOOLEAN Completed);

// Also the type of CamUnInitialize. In version 1 the start, stop, save, restore and free-bandwidth
// routines have this signature as well, so the compiler cannot detect two of them placed in each
// other's slots.
typedef NTSTATUS(NTAPI *PCAM_INITIALIZE_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext);
// Reports the chosen pipes through two separate index outputs, one for data and one for sync.
typedef NTSTATUS(NTAPI *PCAM_CONFIGURE_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                PUSBD_INTERFACE_INFORMATION Interface,
                                                PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                PLONG DataPipeIndex, PLONG SyncPipeIndex);
// Replaces the two index outputs with a byte list and its size, and adds the device descriptor.
// That makes seven arguments instead of six. NTAPI routines on i386 pop their own arguments, 28
// bytes here against 24, so calling one form through the other's type unbalances the stack.
typedef NTSTATUS(NTAPI *PCAM_CONFIGURE_ROUTINE_EX)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                   PUSBD_INTERFACE_INFORMATION Interface,
                                                   PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                   ULONG PipeConfigListSize, PUCHAR PipeConfig,
                                                   PUSB_DEVICE_DESCRIPTOR DeviceDescriptor);
// Gives its result in three places: the return value, FrameComplete and NextFrameIsStill. The sync
// and data packets come as separate descriptor and buffer pairs.
typedef ULONG(NTAPI *PCAM_PROCESS_PACKET_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                  PVOID CurrentFrameContext, PUSBD_ISO_PACKET_DESCRIPTOR SyncPacket,
                                                  PVOID SyncBuffer, PUSBD_ISO_PACKET_DESCRIPTOR DataPacket,
                                                  PVOID DataBuffer, PBOOLEAN FrameComplete, PBOOLEAN NextFrameIsStill);
// StreamNumber is appended at the end, so the first nine arguments keep the order of the version-1
// form.
typedef ULONG(NTAPI *PCAM_PROCESS_PACKET_ROUTINE_EX)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                     PVOID CurrentFrameContext, PUSBD_ISO_PACKET_DESCRIPTOR SyncPacket,
                                                     PVOID SyncBuffer, PUSBD_ISO_PACKET_DESCRIPTOR DataPacket,
                                                     PVOID DataBuffer, PBOOLEAN FrameComplete,
                                                     PBOOLEAN NextFrameIsStill, ULONG StreamNumber);
// Alone among the table's routines, this one takes no BusDeviceObject: DeviceContext comes first.
// Both are pointers, so check the order when copying a signature from a neighbour.
typedef VOID(NTAPI *PCAM_NEW_FRAME_ROUTINE)(PVOID DeviceContext, PVOID FrameContext);
// FrameLength is passed by pointer, which lets the routine see and change the length, something
// the version-1 form has no means to do.
typedef VOID(NTAPI *PCAM_NEW_FRAME_ROUTINE_EX)(PVOID DeviceContext, PVOID FrameContext, ULONG StreamNumber,
                                               PULONG FrameLength);
// Converts from RawFrameBuffer into FrameBuffer. Each buffer has its own length, and the output
// count goes back through BytesReturned, apart from the status.
typedef NTSTATUS(NTAPI *PCAM_PROCESS_RAW_FRAME_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                        PVOID FrameContext, PVOID FrameBuffer, ULONG FrameLength,
                                                        PVOID RawFrameBuffer, ULONG RawFrameLength,
                                                        ULONG NumberOfPackets, PULONG BytesReturned);
// ActualRawFrameLength comes before StreamNumber. Both are ULONG, so exchanging them would
// compile.
typedef NTSTATUS(NTAPI *PCAM_PROCESS_RAW_FRAME_ROUTINE_EX)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                           PVOID FrameContext, PVOID FrameBuffer, ULONG FrameLength,
                                                           PVOID RawFrameBuffer, ULONG RawFrameLength,
                                                           ULONG NumberOfPackets, PULONG BytesReturned,
                                                           ULONG ActualRawFrameLength, ULONG StreamNumber);
typedef NTSTATUS(NTAPI *PCAM_START_CAPTURE_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext);
typedef NTSTATUS(NTAPI *PCAM_START_CAPTURE_ROUTINE_EX)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                       ULONG StreamNumber);
typedef NTSTATUS(NTAPI *PCAM_STOP_CAPTURE_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext);
typedef NTSTATUS(NTAPI *PCAM_STOP_CAPTURE_ROUTINE_EX)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                      ULONG StreamNumber);
typedef NTSTATUS(NTAPI *PCAM_STATE_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext);
// RawFrameLength is a pointer, so the routine can hand a length back to the caller. Format is
// untyped, and the routine must know which structure it points to.
typedef NTSTATUS(NTAPI *PCAM_ALLOCATE_BW_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                  PULONG RawFrameLength, PVOID Format);
typedef NTSTATUS(NTAPI *PCAM_ALLOCATE_BW_ROUTINE_EX)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                     PULONG RawFrameLength, PVOID Format, ULONG StreamNumber);
typedef NTSTATUS(NTAPI *PCAM_FREE_BW_ROUTINE)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext);
typedef NTSTATUS(NTAPI *PCAM_FREE_BW_ROUTINE_EX)(PDEVICE_OBJECT BusDeviceObject, PVOID DeviceContext,
                                                 ULONG StreamNumber);

// Version-1 table: a word 0, then twelve routines.
typedef struct _USBCAMEX_DEVICE_DATA {
    // Occupies slot 0, which puts the first routine at offset 4 and CamConfigure, slot 8, at
    // offset 32.
    ULONG Sig;
    PCAM_INITIALIZE_ROUTINE CamInitialize;
    PCAM_INITIALIZE_ROUTINE CamUnInitialize;
    PCAM_PROCESS_PACKET_ROUTINE CamProcessUSBPacket;
    PCAM_NEW_FRAME_ROUTINE CamNewVideoFrame;
    PCAM_PROCESS_RAW_FRAME_ROUTINE CamProcessRawVideoFrame;
    PCAM_START_CAPTURE_ROUTINE CamStartCapture;
    PCAM_STOP_CAPTURE_ROUTINE CamStopCapture;
    PCAM_CONFIGURE_ROUTINE CamConfigure;
    PCAM_STATE_ROUTINE CamSaveState;
    PCAM_STATE_ROUTINE CamRestoreState;
    PCAM_ALLOCATE_BW_ROUTINE CamAllocateBandwidth;
    PCAM_FREE_BW_ROUTINE CamFreeBandwidth;
} USBCAMEX_DEVICE_DATA, *PUSBCAMEX_DEVICE_DATA;

// Version-2 table: same slots, the Ex forms in 3 to 8, 11 and 12.
typedef struct _USBCAMEX_DEVICE_DATA2 {
    // The leading word and slot order match the version-1 table, so both take 52 bytes and neither
    // the size nor the position of a routine reveals which version a table has.
    ULONG Sig;
    PCAM_INITIALIZE_ROUTINE CamInitialize;
    PCAM_INITIALIZE_ROUTINE CamUnInitialize;
    PCAM_PROCESS_PACKET_ROUTINE_EX CamProcessUSBPacketEx;
    PCAM_NEW_FRAME_ROUTINE_EX CamNewVideoFrameEx;
    PCAM_PROCESS_RAW_FRAME_ROUTINE_EX CamProcessRawVideoFrameEx;
    PCAM_START_CAPTURE_ROUTINE_EX CamStartCaptureEx;
    PCAM_STOP_CAPTURE_ROUTINE_EX CamStopCaptureEx;
    PCAM_CONFIGURE_ROUTINE_EX CamConfigureEx;
    PCAM_STATE_ROUTINE CamSaveState;
    PCAM_STATE_ROUTINE CamRestoreState;
    PCAM_ALLOCATE_BW_ROUTINE_EX CamAllocateBandwidthEx;
    PCAM_FREE_BW_ROUTINE_EX CamFreeBandwidthEx;
} USBCAMEX_DEVICE_DATA2, *PUSBCAMEX_DEVICE_DATA2;

// The class extension's function-table interface, answered to a query-interface request.
typedef ULONG(NTAPI *PCAM_SET_VIDEO_FORMAT)(PVOID DeviceContext, PHW_STREAM_REQUEST_BLOCK Srb);
// The first five fields follow the standard Windows INTERFACE header. Context must be passed to
// the reference and dereference routines, and a holder releases the interface through
// InterfaceDereference when finished with it.
typedef struct _CAM_CLASS_INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    // This slot and the other numbered ones hold their places so that SetVideoFormat stays at
    // offset 24. Removing one would make a call go through the wrong pointer.
    PVOID Routine1;
    PVOID Routine2;
    PCAM_SET_VIDEO_FORMAT SetVideoFormat;
    PVOID Routine4;
    PVOID Routine5;
} CAM_CLASS_INTERFACE, *PCAM_CLASS_INTERFACE;

#define USBCAMEX_VERSION_200 0x200

// With a completion routine a vendor request may finish later: the call then answers
// STATUS_PENDING and the routine is called once with the final status (and, for a read, the
// length updated). Any other answer is final and the routine is not called.
typedef VOID(NTAPI *PCOMMAND_COMPLETE_FUNCTION)(PVOID DeviceContext, PVOID CommandContext, NTSTATUS Status);

// The two sizes must match the structures that the routines expect behind DeviceContext and
// FrameContext. Passing sizeof of those structures keeps them in step when a field is added.
EXTERN_C NTSTATUS NTAPI USBCAMEX_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                             ULONG DeviceContextSize, ULONG FrameContextSize,
                                             PVOXA_ADAPTER_RECEIVE_PACKET ReceivePacket);
// DeviceData has the version-1 type here, so a version-2 table is not accepted without a cast.
EXTERN_C PVOID NTAPI USBCAMEX_AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK Srb, PUSBCAMEX_DEVICE_DATA DeviceData,
                                                   PDEVICE_OBJECT *DeviceObject, BOOLEAN NeedsCompletion);
// DeviceData is untyped, so the compiler accepts either table. Version must agree with the one
// passed, because the routines in eight slots take different arguments.
EXTERN_C ULONG NTAPI USBCAMEX_InitializeNewInterface(PVOID DeviceContext, PVOID DeviceData, ULONG Version,
                                                     ULONG CamControlFlag);
// BufferLength is read for the offered size and updated on a read. After STATUS_PENDING, Buffer
// and BufferLength must stay valid until the completion routine has run, so they cannot be locals
// of a function that returns earlier. STATUS_PENDING also passes NT_SUCCESS, so test for it
// separately before using the data.
EXTERN_C NTSTATUS NTAPI USBCAMEX_ControlVendorCommand(PVOID DeviceContext, UCHAR Request, USHORT Value, USHORT Index,
                                                      PVOID Buffer, PULONG BufferLength, BOOLEAN GetData,
                                                      PCOMMAND_COMPLETE_FUNCTION CommandComplete, PVOID CommandContext);

// One word and twelve pointers: 13 * 4 = 52.
VOXA_LAYOUT(sizeof(USBCAMEX_DEVICE_DATA) == 52, "USBCAMEX_DEVICE_DATA");
VOXA_LAYOUT(sizeof(USBCAMEX_DEVICE_DATA2) == 52, "USBCAMEX_DEVICE_DATA2");
VOXA_LAYOUT(sizeof(CAM_CLASS_INTERFACE) == 36, "CAM_CLASS_INTERFACE");
// Two USHORTs share the first four bytes, followed by Context, two reference routines and two
// numbered slots: 4 + 5 * 4 = 24.
VOXA_LAYOUT(offsetof(CAM_CLASS_INTERFACE, SetVideoFormat) == 24, "SetVideoFormat");
