// HTTP and HTTPS requests to the fleet server, one connection each: Boost.Beast
// reads and writes the messages, mbedTLS carries them. Every wait is bounded
// by the configured timeout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/ports.h"

struct addrinfo;

namespace agent {

// Looks up host and port as getaddrinfo() does: 0 and the addresses (freed
// with freeaddrinfo()), or getaddrinfo()'s error code.
using Resolver =
    std::function<int(const std::string& host, const std::string& port, addrinfo** found)>;

struct HttpOptions {
  std::string authorization;  // the whole header value, or empty
  // The URL whose origin alone receives `authorization` (the server).
  std::string token_origin;
  std::string ca_file;  // empty: the system's trusted certificates
  std::string client_cert;
  std::string client_key;
  uint32_t timeout_s = 30;            // the longest silence of a connection
  uint32_t request_deadline_s = 120;  // the whole of an API request
  // Empty: getaddrinfo(). Whichever it is, it is waited for within the
  // timeout and the request's deadline.
  Resolver resolve;
};

// The most an API answer's body may hold, whatever its framing.
inline constexpr uint64_t kMaxAnswer = 1 << 20;

class HttpClient : public Transport {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The answer's body is read whole, up to kMaxAnswer; the request ends at
  // its deadline however the server paces its bytes.
  HttpResponse request(const std::string& method, const std::string& url,
                       const std::string& body) override;
  HttpResponse request_briefly(const std::string& method, const std::string& url,
                               const std::string& body, uint32_t deadline_s) override;

  // A Range request when `offset` is not 0. The body is bounded by the
  // caller's sink; each read by the connection's timeout.
  DownloadResult download(const std::string& url, uint64_t offset,
                          const DownloadSink& sink) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An URL split for a request; false for anything but http:// and https://
// and for any URL origin_of() refuses (a byte that would shape the request).
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
  std::string text;    // the whole URL, as given
};
bool split_url(const std::string& url, Url* parts);

}  // namespace agent
