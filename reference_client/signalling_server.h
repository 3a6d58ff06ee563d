// The HTTP signalling server: the viewer page, the offer, answer and stats
// endpoints, on 127.0.0.1 only. Control thread only.
#pragma once

#include <string>

#include "client_state.h"

bool signalling_server_open(ReferenceClient* client, std::string* error);
void signalling_server_close(ReferenceClient* client);
