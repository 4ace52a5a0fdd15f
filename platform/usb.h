// USB records the camera class extension hands the minidriver.
#pragma once
#include "nt.h"

// Describes a USB interface and its pipes as a fixed header followed by a run of pipe records,
// with a separate record for each packet of an isochronous transfer. NumberOfPipes tells how many
// pipe records follow, and VOXA_USB_INTERFACE_SIZE gives the bytes they need.
typedef enum _USBD_PIPE_TYPE : ULONG {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;
typedef PVOID USBD_PIPE_HANDLE, USBD_INTERFACE_HANDLE;

typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Declared with one element but extends to NumberOfPipes. Three pipes take 16 + 3 * 20 = 76
    // bytes; with none, the record ends at offset 16, short of its declared size.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USB_CONFIGURATION_DESCRIPTOR *PUSB_CONFIGURATION_DESCRIPTOR;
typedef struct _USB_DEVICE_DESCRIPTOR *PUSB_DEVICE_DESCRIPTOR;
// Offset and Length locate one packet within the transfer buffer, and Status is kept per packet,
// so one can fail while its neighbours arrive.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    LONG Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// Bytes of an interface record holding n pipes.
#define VOXA_USB_INTERFACE_SIZE(n) (offsetof(USBD_INTERFACE_INFORMATION, Pipes) + (n) * sizeof(USBD_PIPE_INFORMATION))

VOXA_LAYOUT(sizeof(USBD_PIPE_INFORMATION) == 20, "USBD_PIPE_INFORMATION");
VOXA_LAYOUT(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 12, "MaximumTransferSize");
VOXA_LAYOUT(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 12, "NumberOfPipes");
VOXA_LAYOUT(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 16, "Pipes");
VOXA_LAYOUT(sizeof(USBD_INTERFACE_INFORMATION) == 36, "USBD_INTERFACE_INFORMATION");
