// Every line of the plugin goes to the Android log under one tag.
//
// The wording of every line is fixed, slips included: "ELG" for EGL in
// "create ELG context fail", "warp thread" for the capture thread, the
// missing space in "init_egl,Unable init EGL", "Unable get" and the
// trailing newline of "Set capture texturePtr=%p\n". Hosts' log filters
// and the tests match the lines to the letter, so none is corrected.
//
// Most formats are "%s, text" or "%s: text" with the function name passed
// in, so to find where a line is logged, grep for the text after the comma
// (or colon), not for the whole line.
#pragma once

#include "platform.h"

#define CVCHAT_LOG_TAG "WebRTC-SDK"
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, CVCHAT_LOG_TAG, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, CVCHAT_LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, CVCHAT_LOG_TAG, __VA_ARGS__)
