// PLACEHOLDER: replaced by format matching.
#include "driver/voxa.h"
NTSTATUS NTAPI VOXA_AdapterFormatFromRange(PHW_STREAM_REQUEST_BLOCK) { return STATUS_NOT_IMPLEMENTED; }
ULONG NTAPI VOXA_AdapterVerifyFormat(PKS_DATAFORMAT_VIDEOINFOHEADER pFormat, ULONG StreamNumber) { return pFormat != nullptr && StreamNumber == 0; }
VOID NTAPI VOXA_ReceiveStreamCtrlPacket(PHW_STREAM_REQUEST_BLOCK, PVOID, PBOOLEAN pCompleted) { *pCompleted = FALSE; }
VOID NTAPI VOXA_ReceiveStreamDataPacket(PHW_STREAM_REQUEST_BLOCK, PVOID, PBOOLEAN) {}
