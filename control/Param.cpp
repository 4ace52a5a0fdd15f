// PLACEHOLDER: replaced by camera initialisation and the parameter block.
#include "driver/voxa.h"
NTSTATUS NTAPI VOXA_Initialize(PDEVICE_OBJECT, PVOID) { return STATUS_SUCCESS; }
NTSTATUS NTAPI VOXA_UnInitialize(PDEVICE_OBJECT, PVOID pDevCtx) {
    PDEV_CTX p = (PDEV_CTX)pDevCtx;
    if (p->pUsbInterfaceInfo) { ExFreePool(p->pUsbInterfaceInfo); p->pUsbInterfaceInfo = nullptr; }
    return STATUS_SUCCESS;
}
BOOLEAN NTAPI VOXA_ParseCameraParam(PDEV_CTX, PUCHAR, ULONG) { return FALSE; }
