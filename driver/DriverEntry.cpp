// Driver entry: registration with the camera class extension, nothing else.
#include "driver/voxa.h"

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "DriverEntry ++");
    status = USBCAMEX_DriverEntry(DriverObject, RegistryPath, sizeof(DEV_CTX), VOXA_FRAME_CTX_SIZE,
                                  VOXA_AdapterReceivePacket);
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "DriverEntry -- ( 0x%x )", status);
    return status;
}
