// Every line of the plugin goes to the Android log under one tag.
#pragma once

#include <android/log.h>

#define CVCHAT_LOG_TAG "WebRTC-SDK"
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, CVCHAT_LOG_TAG, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, CVCHAT_LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, CVCHAT_LOG_TAG, __VA_ARGS__)
