/*
 * Keeps one heap record of client handlers, made or refilled by init, passed to the client library
 * at creation and freed after the client is destroyed.
 */
#include <stdlib.h>

#include "client_internal.h"
#include "log.h"

ClientCallbacks* client_callback = nullptr;

bool init_corvane_webrtc_client_callback() {
  if (client_callback == nullptr) {
    client_callback = static_cast<ClientCallbacks*>(malloc(sizeof(ClientCallbacks)));
    if (client_callback == nullptr) {
      LOGE("%s, init client callback fail", "init_corvane_webrtc_client_callback");
      // The pointer stays null here, so a later call tries the allocation again.
      return false;
    }
  }
  // Re-set on every call: a record that exists always carries the handler.
  client_callback->on_connect_success = connect_to_services_success;
  return true;
}

void release_client_callback() {
  if (client_callback != nullptr) {
    free(client_callback);
    // Without this, the next init would skip malloc and write into freed memory.
    client_callback = nullptr;
  }
}

void connect_to_services_success() { LOGD("%s", "connect_to_services_success"); }
