// Where the client can be reached and by whom, from the environment:
//   CORVANE_LISTEN_ADDRESS  the signalling server's address and the direct
//                           viewers' ICE address (default 127.0.0.1;
//                           0.0.0.0 or :: for every interface)
//   CORVANE_PUBLIC_HOST     a name viewers use for this host (optional)
//   CORVANE_WHEP_TOKEN      the bearer token WHEP requests must carry
//   CORVANE_STUN_URL        stun://host:port
//   CORVANE_TURN_URL        turn://user:password@host:port (UDP) or turns://
#pragma once

#include <string>
#include <vector>

struct NetworkSettings {
  std::string listen_address = "127.0.0.1";
  bool listen_all = false;    // 0.0.0.0 or ::
  bool loopback_only = true;  // nothing beyond loopback can reach us
  std::vector<std::string> ice_addresses;
  // The names a request's Host and Origin may use for this server (IPv6
  // ones in brackets).
  std::vector<std::string> host_names;
  std::string public_host;  // CORVANE_PUBLIC_HOST, or empty
  std::string token;        // empty: WHEP needs none
  // webrtcbin's stun-server and turn-server values (empty: none).
  std::string stun_server;
  std::string turn_server;
  // The ICE servers as WHEP's Link header values, one each.
  std::vector<std::string> ice_server_links;
};

// False (with a log line that never shows a token or password) when a
// setting is set but unusable.
bool read_network_settings(NetworkSettings* settings);

// The host part of a URL for the listen address ("[::1]" for IPv6): the
// public host when set, else the listen address (127.0.0.1 when bound to
// every interface of IPv4, ::1 for IPv6's).
std::string network_url_host(const NetworkSettings& settings);
