// HTTP and HTTPS requests to the fleet server, one connection each: Boost.Beast
// reads and writes the messages, mbedTLS carries them. Every wait is bounded
// by the configured timeout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace agent {

struct HttpOptions {
  std::string authorization;  // the whole header value, or empty
  std::string ca_file;        // empty: the system's trusted certificates
  std::string client_cert;
  std::string client_key;
  uint32_t timeout_s = 30;
};

struct HttpResponse {
  int status = 0;     // 0: no answer; `error` says why
  std::string error;  // "connect 127.0.0.1:4443: Connection refused", TLS failures, timeouts
  std::string body;
};

// What a download ended with.
struct DownloadResult {
  int status = 0;         // the answer's status, 0 when there was none
  std::string error;      // why it ended early, or empty
  uint64_t received = 0;  // body bytes handed to the sink
  bool complete = false;  // the whole body (to the answer's length) arrived
  bool sink_stopped = false;
};

// Takes each piece of a download; false stops it.
using DownloadSink = std::function<bool(const uint8_t* data, size_t size)>;

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `method` with a JSON `body` (none for GET); the answer's body is read
  // whole, up to 1 MiB.
  HttpResponse request(const std::string& method, const std::string& url, const std::string& body);

  // GET `url` from byte `offset` on (a Range request when it is not 0); the
  // body goes to `sink` as it arrives. An answer that does not start at
  // `offset` (a 200 to a Range request) is refused before any byte reaches
  // the sink: the bytes already taken can never be taken again.
  DownloadResult download(const std::string& url, uint64_t offset, const DownloadSink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An URL split for a request; false for anything but http:// and https://.
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
};
bool split_url(const std::string& url, Url* parts);

}  // namespace agent
