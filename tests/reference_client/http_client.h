// A blocking HTTP/1.0 client for 127.0.0.1, enough to talk to the
// reference client's signalling server from a test.
#pragma once

#include <string>

struct HttpReply {
  int status = 0;  // 0: no reply (nothing listening, or the connection broke)
  std::string headers;
  std::string body;
};

// `host` is sent as the Host header; `extra_headers` are whole lines, each
// ending in \r\n.
HttpReply http_request(int port, const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& host = "127.0.0.1",
                       const std::string& extra_headers = "");
