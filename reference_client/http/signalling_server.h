// The HTTP signalling server on the listen address (CORVANE_LISTEN_ADDRESS,
// 127.0.0.1 unless set): the viewer page, WHEP and the stats (routes.h lists the paths). Control thread only.
#pragma once

#include <string>

#include "client/client_state.h"

bool signalling_server_open(ReferenceClient* client, std::string* error);
void signalling_server_close(ReferenceClient* client);
