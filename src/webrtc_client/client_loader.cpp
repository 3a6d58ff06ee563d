// Opens libcorvanewebrtc.so per client, so that every handle holds its own
// reference and the library is unmapped when the last handle is destroyed.
#include <stdlib.h>

#include "corvane_webrtc_client.h"
#include "log.h"
#include "platform.h"

CorvaneWebRTCClient* CorvaneWebRTCClient_Create(ClientCallbacks* callbacks) {
  CorvaneWebRTCClient* handle = static_cast<CorvaneWebRTCClient*>(malloc(sizeof(CorvaneWebRTCClient)));
  if (handle == nullptr) return nullptr;

  // Bare name: the platform loader's search rules find the library that
  // ships beside the plugin.
  handle->lib_handle = dlopen(CORVANE_LIBRARY_NAME, RTLD_NOW);
  if (handle->lib_handle == nullptr) {
    const char* error = dlerror();
    LOGE("%s, open so fail, error %s", "CorvaneWebRTCClient_Create",
         error != nullptr ? error : "(no loader message)");
    free(handle);
    return nullptr;
  }

  void* create = dlsym(handle->lib_handle, CORVANE_CREATE_SYMBOL);
  if (create == nullptr) {
    LOGE("%s, createCorvaneWebRTCClient not found", "CorvaneWebRTCClient_Create");
    dlclose(handle->lib_handle);
    free(handle);
    return nullptr;
  }

  // The callbacks pointer is the library's business: pass it on untouched.
  handle->client = reinterpret_cast<CorvaneCreateClientFn>(create)(callbacks);
  return handle;
}

void CorvaneWebRTCClient_Destroy(CorvaneWebRTCClient* handle) {
  if (handle == nullptr) return;
  // dlsym with a null handle would search the global scope, so a handle
  // without a library gets no lookup at all.
  if (handle->lib_handle != nullptr) {
    void* destroy = dlsym(handle->lib_handle, CORVANE_DESTROY_SYMBOL);
    if (destroy != nullptr) reinterpret_cast<CorvaneDestroyClientFn>(destroy)(handle->client);
    dlclose(handle->lib_handle);
  }
  free(handle);
}
