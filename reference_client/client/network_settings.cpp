#include "client/network_settings.h"

#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "client/client_log.h"

namespace {

const char* setting(const char* name) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

void add_unique(std::vector<std::string>* list, const std::string& value) {
  for (const std::string& v : *list) {
    if (v == value) return;
  }
  list->push_back(value);
}

// The addresses of the host's interfaces that are up: all of them for the
// Host screen, those beyond loopback (IPv6 link-local ones left out: they
// need a scope no candidate carries) for ICE. IPv4 only unless with_ipv6.
void interface_addresses(bool with_ipv6, std::vector<std::string>* all, std::vector<std::string>* beyond) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && !(with_ipv6 && family == AF_INET6)) continue;
    g_autoptr(GSocketAddress) socket_address = g_socket_address_new_from_native(
        i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (socket_address == nullptr) continue;
    GInetAddress* address = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(socket_address));
    g_autofree gchar* text = g_inet_address_to_string(address);
    add_unique(all, text);
    if ((i->ifa_flags & IFF_LOOPBACK) == 0 && !g_inet_address_get_is_loopback(address) &&
        !g_inet_address_get_is_link_local(address)) {
      add_unique(beyond, text);
    }
  }
  freeifaddrs(list);
}

bool read_listen_address(NetworkSettings* s) {
  const char* text = setting("CORVANE_LISTEN_ADDRESS");
  if (text == nullptr) text = "127.0.0.1";
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(text);
  if (address == nullptr || g_inet_address_get_is_multicast(address)) {
    CLIENT_LOG("CORVANE_LISTEN_ADDRESS=%s is not an IP address (like 127.0.0.1, 192.168.1.20, 0.0.0.0 or ::)",
               text);
    return false;
  }
  g_autofree gchar* canonical = g_inet_address_to_string(address);
  s->listen_address = canonical;
  s->listen_all = g_inet_address_get_is_any(address);
  s->loopback_only = g_inet_address_get_is_loopback(address);
  const bool ipv6 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
  std::vector<std::string> all;
  std::vector<std::string> beyond;
  interface_addresses(ipv6, &all, &beyond);
  if (s->loopback_only || s->listen_all) {
    s->host_names = {"127.0.0.1", "localhost"};
    if (ipv6) s->host_names.push_back("[::1]");
  }
  if (s->listen_all) {
    if (beyond.empty()) {
      CLIENT_LOG("CORVANE_LISTEN_ADDRESS=%s: this host has no interface beyond loopback to serve on", text);
      return false;
    }
    s->ice_addresses = beyond;
    for (const std::string& a : all) add_unique(&s->host_names, url_host(a));
    return true;
  }
  // Any loopback address can be bound (127.0.0.0/8 is all lo's); any other
  // must be one of an interface.
  bool found = s->loopback_only;
  for (const std::string& a : all) found = found || a == s->listen_address;
  if (!found) {
    CLIENT_LOG("CORVANE_LISTEN_ADDRESS=%s is the address of no interface of this host", text);
    return false;
  }
  s->ice_addresses = {s->listen_address};
  add_unique(&s->host_names, url_host(s->listen_address));
  return true;
}

// A DNS name or an IP literal, as a Host header carries it.
bool read_public_host(NetworkSettings* s) {
  const char* text = setting("CORVANE_PUBLIC_HOST");
  if (text == nullptr) return true;
  bool name = strlen(text) <= 253;
  for (const char* c = text; *c != '\0' && name; ++c) {
    name = g_ascii_isalnum(*c) || *c == '-' || *c == '.';
  }
  if (!name && !g_hostname_is_ip_address(text)) {
    CLIENT_LOG("CORVANE_PUBLIC_HOST=%s is not a host name or IP address", text);
    return false;
  }
  s->public_host = text;
  add_unique(&s->host_names, url_host(text));
  return true;
}

// RFC 6750's b64token: what a Bearer header can carry as it is.
bool read_token(NetworkSettings* s) {
  const char* text = setting("CORVANE_WHEP_TOKEN");
  if (text != nullptr) {
    const char* c = text;
    while (g_ascii_isalnum(*c) || (*c != '\0' && strchr("-._~+/", *c) != nullptr)) ++c;
    while (*c == '=') ++c;
    if (*c != '\0' || c == text || *text == '=') {
      // The value itself is a secret: not shown.
      CLIENT_LOG(
          "CORVANE_WHEP_TOKEN holds characters a Bearer token cannot (use letters, digits and -._~+/)");
      return false;
    }
    s->token = text;
  }
  if (!s->loopback_only && s->token.empty()) {
    CLIENT_LOG(
        "CORVANE_LISTEN_ADDRESS=%s opens the stream beyond this host: set CORVANE_WHEP_TOKEN too,"
        " so that only those who have it can watch",
        s->listen_address.c_str());
    return false;
  }
  return true;
}

// The characters a quoted string of a Link header parameter takes as they
// are.
bool quotable(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\' || g_ascii_iscntrl(*c)) return false;
  }
  return true;
}

// stun://host[:port] or turn[s]://user:password@host[:port]: no path,
// query or fragment. *link is the URL's Link header value for WHEP.
bool parse_ice_server(const char* name, const char* text, bool turn, std::string* link) {
  g_autoptr(GUri) uri = g_uri_parse(text, G_URI_FLAGS_HAS_PASSWORD, nullptr);
  const char* scheme = uri != nullptr ? g_uri_get_scheme(uri) : nullptr;
  const bool tls = g_strcmp0(scheme, "turns") == 0;
  const bool scheme_ok = turn ? (tls || g_strcmp0(scheme, "turn") == 0) : g_strcmp0(scheme, "stun") == 0;
  const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  const char* user = uri != nullptr ? g_uri_get_user(uri) : nullptr;
  const char* password = uri != nullptr ? g_uri_get_password(uri) : nullptr;
  const bool shape_ok = scheme_ok && host != nullptr && *host != '\0' && *g_uri_get_path(uri) == '\0' &&
                        g_uri_get_query(uri) == nullptr && g_uri_get_fragment(uri) == nullptr;
  const bool credentials_ok = turn ? user != nullptr && *user != '\0' && password != nullptr &&
                                         *password != '\0' && quotable(user) && quotable(password)
                                   : g_uri_get_userinfo(uri) == nullptr;
  if (!shape_ok || !credentials_ok) {
    // A TURN URL carries a password: only its name is shown.
    if (turn) {
      CLIENT_LOG("%s is not a turn://user:password@host:port or turns:// URL", name);
    } else {
      CLIENT_LOG("%s is not a stun://host:port URL", name);
    }
    return false;
  }
  const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : (tls ? 5349 : 3478);
  const std::string where = url_host(host) + ":" + std::to_string(port);
  if (turn) {
    *link = std::string("<") + (tls ? "turns:" : "turn:") + where +
            (tls ? "?transport=tcp" : "?transport=udp") + ">; rel=\"ice-server\"; username=\"" + user +
            "\"; credential=\"" + password + "\"";
  } else {
    *link = "<stun:" + where + ">; rel=\"ice-server\"";
  }
  return true;
}

bool read_ice_servers(NetworkSettings* s) {
  const char* stun = setting("CORVANE_STUN_URL");
  const char* turn = setting("CORVANE_TURN_URL");
  std::string link;
  if (stun != nullptr) {
    if (!parse_ice_server("CORVANE_STUN_URL", stun, false, &link)) return false;
    s->stun_server = stun;
    s->ice_server_links.push_back(link);
  }
  if (turn != nullptr) {
    if (!parse_ice_server("CORVANE_TURN_URL", turn, true, &link)) return false;
    s->turn_server = turn;
    s->ice_server_links.push_back(link);
  }
  return true;
}

}  // namespace

bool read_network_settings(NetworkSettings* settings) {
  return read_listen_address(settings) && read_public_host(settings) && read_token(settings) &&
         read_ice_servers(settings);
}

std::string network_url_host(const NetworkSettings& settings) {
  if (!settings.public_host.empty()) return url_host(settings.public_host);
  if (!settings.listen_all) return url_host(settings.listen_address);
  return url_host(settings.ice_addresses.empty() ? "127.0.0.1" : settings.ice_addresses.front());
}
