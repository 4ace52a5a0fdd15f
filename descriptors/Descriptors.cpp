// PLACEHOLDER: replaced by the descriptor tables.
#include "driver/voxa.h"
EXTERN_C const GUID KSDATAFORMAT_TYPE_VIDEO = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
EXTERN_C const GUID KSDATAFORMAT_SUBTYPE_RGB24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
EXTERN_C const GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
EXTERN_C const GUID PROPSETID_VIDCAP_VIDEOPROCAMP = {0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
EXTERN_C const GUID PROPSETID_VIDCAP_VIDEOCONTROL = {0x6A2E0670, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
HW_STREAM_HEADER StreamHeader = {1, sizeof(HW_STREAM_INFORMATION), 0, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr};
KS_DATARANGE_VIDEO StreamFormat320x240 = {};
KS_DATARANGE_VIDEO StreamFormat160x128 = {};
PKSDATAFORMAT StreamFormats[MAX_STREAM_FORMAT_NUM] = {&StreamFormat320x240.DataRange, &StreamFormat160x128.DataRange, nullptr, nullptr, nullptr};
HW_STREAM_INFORMATION StreamInfo = {1, KSPIN_DATAFLOW_OUT, TRUE, 2, StreamFormats, {}, 0, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, FALSE, {}};
ULONG FrameSizeCount = 2;
ULONG FrameWidths[MAX_STREAM_FORMAT_NUM] = {320, 160, 0, 0, 0};
const LONGLONG FrameInterval = 666666;
const LONG BrightnessDefault = 4;
const LONG ContrastDefault = 3;
const LONG HueDefault = 0;
KSPROPERTY_STEPPING_LONG BrightnessRange = {1, 0, {{0, 8}}};
KSPROPERTY_STEPPING_LONG ContrastRange = {1, 0, {{0, 6}}};
KSPROPERTY_STEPPING_LONG HueRange = {1, 0, {{0, 6}}};
KSPROPERTY_SET DevicePropertySets[2] = {};
KSPROPERTY_SET StreamPropertySets[2] = {};
