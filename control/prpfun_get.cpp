// PLACEHOLDER: replaced by the property handlers.
#include "driver/voxa.h"
NTSTATUS NTAPI VOXA_DeviceProperty(BOOLEAN, PDEV_CTX, PHW_STREAM_REQUEST_BLOCK) { return STATUS_NOT_SUPPORTED; }
