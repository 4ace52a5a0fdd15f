// The three picture controls, one entry each: what get, set, the parameter block and the
// trace names know about a control is read from here.
#include "driver/voxa.h"

// The built-in ranges and defaults, as the descriptor tables are loaded with them.
#define BRIGHTNESS_BUILT_IN_MAX 8
#define CONTRAST_BUILT_IN_MAX 6
#define HUE_BUILT_IN_MAX 6
#define BRIGHTNESS_BUILT_IN_DEFAULT 4
#define CONTRAST_BUILT_IN_DEFAULT 3
#define HUE_BUILT_IN_DEFAULT 0

const VOXA_PICTURE_CONTROL PictureControls[VOXA_PICTURE_CONTROL_COUNT] = {
    {"Brightness", offsetof(DEV_CTX, lBrightness), BRIGHTNESS_BUILT_IN_MAX, BRIGHTNESS_BUILT_IN_DEFAULT,
     offsetof(VENDOR_CMD_TABLE, wBrightnessSel), &BrightnessRange, &BrightnessDefault},
    {"Contrast", offsetof(DEV_CTX, lContrast), CONTRAST_BUILT_IN_MAX, CONTRAST_BUILT_IN_DEFAULT,
     offsetof(VENDOR_CMD_TABLE, wContrastSel), &ContrastRange, &ContrastDefault},
    {"Hue", offsetof(DEV_CTX, lHue), HUE_BUILT_IN_MAX, HUE_BUILT_IN_DEFAULT, offsetof(VENDOR_CMD_TABLE, wHueSel),
     &HueRange, &HueDefault},
};

const VOXA_PICTURE_CONTROL *NTAPI VOXA_PictureControlOf(LONG lIndex) {
    if (lIndex < 1 || lIndex > VOXA_PICTURE_CONTROL_COUNT) return NULL;
    return &PictureControls[lIndex - 1];
}

PLONG NTAPI VOXA_PictureControlValue(PDEV_CTX pDevCtx, const VOXA_PICTURE_CONTROL *pControl) {
    return (PLONG)((PUCHAR)pDevCtx + pControl->lCtxOffset);
}

USHORT NTAPI VOXA_PictureControlSelector(const VOXA_PICTURE_CONTROL *pControl) {
    return *(const USHORT *)((const UCHAR *)&VendorCmdTable + pControl->lSelectorOffset);
}
