// The HTTP client against a canned server on 127.0.0.1: one connection, one
// answer written as the test gives it, started and stopped by each test.
#include "agent/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "agent/system.h"

namespace {

// CannedServer binds to port 0 on the loopback address, so the system picks a free port, which
// getsockname then reads back. A single thread accepts one connection, reads the request's header,
// writes the answer, and waits for the client to close.
class CannedServer {
 public:
  // Answers the next connection with `answer`, written in pieces of
  // `piece` bytes `pause_ms` apart; keeps what the client sent.
  explicit CannedServer(std::string answer, size_t piece = 1 << 20, int pause_ms = 0) {
    listener_ = agent::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // answer is moved into the thread, so the constructor's caller keeps no copy that the thread
    // depends on.
    thread_ = std::thread([this, answer = std::move(answer), piece, pause_ms] {
      agent::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return;
      // The 5-second receive timeout bounds both reads below, so a client that never sends, or
      // never closes, cannot keep the thread, and with it the destructor's join, waiting for ever.
      timeval limit{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[4096];
      // The request's header: a GET has no body.
      while (request_.find("\r\n\r\n") == std::string::npos && request_.size() < 65536) {
        const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request_.append(buffer, static_cast<size_t>(got));
      }
      // stop_ is checked between pieces, so the destructor can cut short a dripping answer instead
      // of waiting for all of it.
      for (size_t at = 0; at < answer.size() && !stop_; at += piece) {
        const size_t size = std::min(piece, answer.size() - at);
        // MSG_NOSIGNAL: a client that has already closed makes send fail, rather than raise
        // SIGPIPE in the test process.
        if (::send(client.get(), answer.data() + at, size, MSG_NOSIGNAL) < 0) return;
        if (pause_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
      // Closed only once the client is done, so that it reads every byte.
      ::shutdown(client.get(), SHUT_WR);
      while (::recv(client.get(), buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  // stop_ is set before the listener is shut down. The shutdown is what ends an accept4 still
  // waiting when no client ever connected; only then can join return.
  ~CannedServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& request() const { return request_; }

 private:
  agent::Fd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  // Atomic because the destructor on the test's thread writes it while the server thread reads it.
  std::atomic<bool> stop_ = false;
};

// Authorization is sent only to token_origin. timeout_s is 2; the whole request's deadline
// defaults to 5 seconds and can be lowered per test.
agent::HttpClient client(const std::string& token_origin, uint32_t deadline_s = 5) {
  agent::HttpOptions options;
  options.authorization = "TargetToken secret";
  options.token_origin = token_origin;
  options.timeout_s = 2;
  options.request_deadline_s = deadline_s;
  return agent::HttpClient(options);
}

// Each framing carries or announces more than kMaxAnswer, each in its own way: a Content-Length
// one byte over, a Content-Length of 104857600 (100 × 1024 × 1024) with a 2-byte body, one chunk,
// and a body read until close. The chunk size 100001 is hexadecimal for 1048577 bytes, which
// equals big's size only while kMaxAnswer is 1048576. Each case must fail with status 0, an error
// about the limit, and no body.
TEST(HttpClientTest, AnswersAreBoundedWhateverTheirFraming) {
  const std::string big(agent::kMaxAnswer + 1, 'x');
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
      {"Content-Length announced only", "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n{}"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big + "\r\n0\r\n\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.answer);
    auto http = client(server.url());
    const auto response = http.request("GET", server.url(), "");
    EXPECT_EQ(response.status, 0);
    EXPECT_NE(response.error.find("an answer may have"), std::string::npos) << response.error;
    EXPECT_TRUE(response.body.empty());
  }
}

// The 100 bytes come one at a time, 300 ms apart, which would take 30 s. The deadline of 1 s must
// end the request well before the 2.5-s bound.
TEST(HttpClientTest, ADrippingAnswerEndsAtTheDeadline) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 1,
                      300);
  auto http = client(server.url(), 1);
  const double started = agent::monotonic_seconds();
  const auto response = http.request("GET", server.url(), "");
  EXPECT_EQ(response.status, 0);
  EXPECT_NE(response.error.find("timed out"), std::string::npos) << response.error;
  EXPECT_LT(agent::monotonic_seconds() - started, 2.5);
}

// The two servers differ only in port. Since the origin is own's URL, the token goes to own but
// not to other.
TEST(HttpClientTest, TheTokenGoesToItsOriginOnly) {
  CannedServer own("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  CannedServer other("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  auto http = client(own.url());
  EXPECT_EQ(http.request("GET", own.url("/a"), "").status, 200);
  EXPECT_EQ(http.request("GET", other.url("/a"), "").status, 200);
  EXPECT_NE(own.request().find("Authorization: TargetToken secret"), std::string::npos);
  EXPECT_EQ(other.request().find("Authorization"), std::string::npos) << other.request();
}

// A CR LF or a space in the path, user info before the host, and a scheme other than http are all
// refused. Each must give status 0 and a one-line error.
TEST(HttpClientTest, URLsThatWouldShapeTheRequestAreRefused) {
  auto http = client("http://127.0.0.1:1");
  for (const char* url : {"http://127.0.0.1:1/a\r\nX-Evil: 1", "http://127.0.0.1:1/a b",
                          "http://user@127.0.0.1:1/", "ftp://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    const auto response = http.request("GET", url, "");
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error.find('\n'), std::string::npos);
  }
}

// A download from offset 100 takes a 206 answer only when its Content-Range starts at byte 100.
// Ranges starting at 0 or 101 are refused before any byte reaches the callback.
TEST(HttpClientTest, ARangeAnswerMustStartWhereAsked) {
  const struct {
    const char* content_range;
    bool taken;
  } cases[] = {
      {"bytes 100-199/200", true}, {"bytes 0-199/200", false}, {"bytes 101-199/200", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_range);
    CannedServer server(std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: ") +
                        c.content_range + "\r\nContent-Length: 100\r\n\r\n" +
                        std::string(100, 'x'));
    auto http = client(server.url());
    uint64_t received = 0;
    // The callback counts what it is given, and returns true to go on.
    const auto result = http.download(server.url(), 100, [&](const uint8_t*, size_t size) {
      received += size;
      return true;
    });
    EXPECT_EQ(result.complete, c.taken) << result.error << result.status;
    EXPECT_EQ(received, c.taken ? 100u : 0u);
  }
}

// A resolver that does not answer: the request fails at the nearer of its
// bounds, the connection's timeout and the request's deadline, and a
// download at its timeout.
TEST(HttpClientTest, ANameLookupThatHangsEndsWithinTheRequestsBounds) {
  const struct {
    const char* name;
    uint32_t timeout_s;
    uint32_t deadline_s;
    bool download;
  } cases[] = {
      {"the timeout", 1, 60, false},
      {"the deadline", 60, 1, false},
      {"a download's timeout", 1, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The promise releases the resolver once a case is done. The resolver's copy of the
    // shared_future keeps the shared state alive for as long as the resolver needs it.
    auto answer = std::make_shared<std::promise<void>>();
    agent::HttpOptions options;
    options.timeout_s = c.timeout_s;
    options.request_deadline_s = c.deadline_s;
    std::shared_future<void> released = answer->get_future().share();
    // This replaces the name lookup. It blocks for up to 30 s, then reports EAI_AGAIN with no
    // addresses.
    options.resolve = [released](const std::string&, const std::string&, addrinfo** found) {
      released.wait_for(std::chrono::seconds(30));
      *found = nullptr;
      return EAI_AGAIN;
    };
    agent::HttpClient http(options);
    const double started = agent::monotonic_seconds();
    const std::string error = c.download
                                  ? http.download("http://fleet.example/a", 0,
                                                  [](const uint8_t*, size_t) { return true; })
                                        .error
                                  : http.request("GET", "http://fleet.example/a", "").error;
    // Whichever bound is nearer is 1 s in every case, so each case must end well within 2.5 s,
    // with the same error text.
    EXPECT_LT(agent::monotonic_seconds() - started, 2.5);
    EXPECT_EQ(error, "resolve fleet.example: timed out");
    // Releasing the resolver lets the blocked lookup return at once, instead of waiting out its 30
    // s.
    answer->set_value();
  }
}

}  // namespace
