// What the agent's logic needs from the world, each behind a small
// interface: the transport to the fleet server, the clock its waits run on,
// and the runner of `update` and the other commands. The program plugs in
// the real ones (HttpClient, SystemClock, SystemRunner); the unit tests
// plug in recording fakes and run the poll logic in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent {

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

class Transport {
 public:
  virtual ~Transport() = default;
  // `method` with a JSON `body` (none for GET); the answer's body whole,
  // bounded in size and time.
  virtual HttpResponse request(const std::string& method, const std::string& url,
                               const std::string& body) = 0;
  // The same within `deadline_s` however the configured deadline is set: for
  // a report that what waits for it must not wait long for.
  virtual HttpResponse request_briefly(const std::string& method, const std::string& url,
                                       const std::string& body, uint32_t deadline_s) = 0;
  // GET `url` from byte `offset` on; the body goes to `sink` as it arrives.
  // An answer that does not start at `offset` is refused before any byte
  // reaches the sink.
  virtual DownloadResult download(const std::string& url, uint64_t offset,
                                  const DownloadSink& sink) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds of a monotonic clock.
  virtual double now() = 0;
  // Waits `seconds`; false, early, once a stop was asked.
  virtual bool sleep(double seconds) = 0;
  virtual bool stopped() = 0;
  // A number in [0, 1) for the jitter of waits.
  virtual double random_unit() = 0;
};

// A started `update -u -` reading the artifact from its standard input.
class Child {
 public:
  virtual ~Child() = default;
  // The next bytes to its input: 0 or a negative errno (-EPIPE once it quit).
  virtual int write(const uint8_t* data, size_t size) = 0;
  // Closes its input and waits: its exit status, 128 + a signal, or -1.
  virtual int finish() = 0;
  // The end of what it wrote to its standard error (after finish()).
  virtual std::string error_output() = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Starts `argv` with a pipe as its input: the child, or null with `error`.
  virtual std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                       std::string* error) = 0;
  // Runs `argv` to its end, killed after `timeout_s`: its exit status (-1
  // when it could not start, 128 + 9 when it was killed), its standard
  // output (bounded) in `output` when given.
  virtual int run(const std::vector<std::string>& argv, uint32_t timeout_s,
                  std::string* output) = 0;
};

}  // namespace agent
