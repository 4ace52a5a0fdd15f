// The two camera callback tables the class extension calls the driver through.
#include "driver/voxa.h"

// Fills two constant-initialised tables by position, so each routine must stay in the slot order
// its structure declares; swapping two entries of the same signature would compile silently.
USBCAMEX_DEVICE_DATA CameraCallbacks = {
    0,
    VOXA_Initialize,
    VOXA_UnInitialize,
    VOXA_ProcessUSBPacket,
    VOXA_NewVideoFrame,
    VOXA_ProcessRawVideoFrame,
    VOXA_StartVideoCapture,
    VOXA_StopVideoCapture,
    VOXA_Configure,
    VOXA_SaveState,
    VOXA_RestoreState,
    VOXA_AllocateBandwidth,
    VOXA_FreeBandwidth,
};

// Initialise, uninitialise, save-state and restore-state are the same routines as in
// CameraCallbacks, so changing one affects both tables.
USBCAMEX_DEVICE_DATA2 CameraCallbacksEx = {
    0,
    VOXA_Initialize,
    VOXA_UnInitialize,
    VOXA_ProcessUSBPacketEx,
    VOXA_NewVideoFrameEx,
    VOXA_ProcessRawVideoFrameEx,
    VOXA_StartVideoCaptureEx,
    VOXA_StopVideoCaptureEx,
    VOXA_ConfigureEx,
    VOXA_SaveState,
    VOXA_RestoreState,
    VOXA_AllocateBandwidthEx,
    VOXA_FreeBandwidthEx,
};
