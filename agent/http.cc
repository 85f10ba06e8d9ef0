/*
 * An HTTP/1.1 client over plain or mbedTLS sockets, opening one connection per request (each
 * request sends "Connection: close"). split_url parses the URL; HttpClient::Impl builds the TLS
 * configuration once; and Connection resolves the name through Lookup on its own thread, connects
 * non-blocking within the timeout, then switches to a blocking socket whose every read sits behind
 * a bounded poll. Connection also serves as Beast's synchronous stream. request() reads an answer
 * of at most kMaxAnswer bytes under an overall deadline, while download() streams a body of any
 * length to a sink and can resume with a Range request.
 */
#include "agent/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/links.h"
#include "agent/log.h"
#include "agent/system.h"

namespace agent {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Where a camera's trusted certificates are when ca_file names none.
constexpr char kSystemCertificates[] = "/etc/ssl/certs/ca-certificates.crt";

std::string tls_error(int code) {
  char text[160] = {};
  // mbedtls_strerror writes a NUL-terminated description into the buffer, truncated to fit.
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

// Where the first byte of a 206 answer sits ("bytes 100-199/200" gives 100).
bool content_range_start(const std::string& header, uint64_t* start) {
  constexpr char kPrefix[] = "bytes ";
  if (header.rfind(kPrefix, 0) != 0) return false;
  const char* first = header.data() + sizeof kPrefix - 1;
  const char* last = header.data() + header.size();
  const auto [end, error] = std::from_chars(first, last, *start);
  return error == std::errc() && end != last && *end == '-';
}

// Waits until `fd` is ready for `events`: 1, 0 after `timeout_ms`, or -1.
int wait_ready(int fd, short events, int timeout_ms) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    // An interrupted poll is restarted with the full timeout again.
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// A connection's socket and the moment its request must be over (0: none).
struct Io {
  int fd = -1;
  double deadline = 0;
};

// The wait allowed now: the timeout, or less when the deadline is nearer.
int bounded_wait(const Io& io, int timeout_ms) {
  // A deadline of 0 means the timeout alone bounds the wait.
  if (io.deadline == 0) return timeout_ms;
  const double left_ms = (io.deadline - monotonic_seconds()) * 1000;
  if (left_ms <= 0) return 0;
  // Example: 2.5 s left and a 10000 ms timeout give 2501 ms. The +1 keeps a fraction of a
  // millisecond from truncating to 0, which would make poll return at once before the deadline. A
  // deadline already past gives 0, an immediate check.
  return left_ms < timeout_ms ? static_cast<int>(left_ms) + 1 : timeout_ms;
}

// mbedTLS's transport over our socket: every wait bounded.
int send_callback(void* context, const unsigned char* data, size_t size) {
  const int fd = static_cast<Io*>(context)->fd;
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. The blocking send is bounded
  // by SO_SNDTIMEO, set in connect_to; when that expires it fails with
  // MBEDTLS_ERR_NET_SEND_FAILED.
  const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  // EINTR maps to WANT_WRITE, on which the handshake and write loops retry.
  if (errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET
                                               : MBEDTLS_ERR_NET_SEND_FAILED;
}

int receive_callback(void* context, unsigned char* data, size_t size, uint32_t timeout_ms) {
  const Io& io = *static_cast<Io*>(context);
  const int fd = io.fd;
  // mbedTLS passes the read timeout it was configured with; plain reads pass timeout_ms_. Either
  // way the deadline can shorten the wait.
  const int ready = wait_ready(fd, POLLIN, bounded_wait(io, static_cast<int>(timeout_ms)));
  if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
  if (ready < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  const ssize_t got = ::recv(fd, data, size, 0);
  // recv returning 0 means the peer closed, which read_some turns into end of file.
  if (got >= 0) return static_cast<int>(got);
  if (errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

// mbedTLS 2.28 matches the host against a certificate's DNS names only: for
// a server addressed by its IP address, the certificate's iPAddress names
// are compared here, byte for byte, as RFC 6125 asks.
int verify_ip_address(void* host, mbedtls_x509_crt* certificate, int depth, uint32_t* flags) {
  // Only the leaf certificate is examined, and only when the name check has already failed; every
  // other case leaves the flags unchanged.
  if (depth != 0 || (*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) == 0) return 0;
  uint8_t address[16];
  size_t length = 0;
  const char* name = static_cast<const char*>(host);
  if (::inet_pton(AF_INET, name, address) == 1) {
    length = 4;
  } else if (::inet_pton(AF_INET6, name, address) == 1) {
    length = 16;
  } else {
    // A host that is neither an IPv4 nor an IPv6 literal keeps its mismatch flag.
    return 0;
  }
  // In X.509, iPAddress is GeneralName choice [7]; its content is the raw 4 or 16 address bytes.
  constexpr int kIpAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
  for (const mbedtls_x509_sequence* san = &certificate->subject_alt_names; san != nullptr;
       san = san->next) {
    // A match clears only the name-mismatch flag, so other failures such as expiry still fail the
    // handshake.
    if (san->buf.tag == kIpAddressTag && san->buf.len == length &&
        std::memcmp(san->buf.p, address, length) == 0) {
      *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
    }
  }
  return 0;
}

// getaddrinfo() has no timeout of its own, and a resolver that does not
// answer holds it for minutes. It runs on a thread of its own that the
// caller waits for only until its bound; a lookup given up on is freed by
// its thread when it ends. Few may hang at once, so a stalled resolver
// cannot pile up threads over hours of polls.
class Lookup {
 public:
  // The addresses, or null with `error` set.
  static addrinfo* run(const Resolver& resolve, const std::string& host, const std::string& port,
                       int wait_ms, std::string* error) {
    // This static count is shared by every client and counts resolver threads still running,
    // including abandoned ones.
    static std::atomic<int> outstanding{0};
    constexpr int kMaxOutstanding = 4;
    if (outstanding.load() >= kMaxOutstanding) {
      *error = "earlier lookups still wait for the resolver";
      return nullptr;
    }
    // The caller and the thread share ownership of the Lookup, so whichever finishes last frees
    // it.
    auto lookup = std::make_shared<Lookup>();
    ++outstanding;
    try {
      std::thread([lookup, resolve, host, port] {
        addrinfo* found = nullptr;
        const int result = resolve ? resolve(host, port, &found) : resolve_now(host, port, &found);
        // The lock orders the thread's check of abandoned_ against the caller setting it, so the
        // addresses are either handed over or freed, never both.
        const std::lock_guard<std::mutex> hold(lookup->mutex_);
        --outstanding;
        if (lookup->abandoned_) {
          if (result == 0 && found != nullptr) ::freeaddrinfo(found);
          return;
        }
        lookup->result_ = result;
        lookup->found_ = found;
        lookup->done_ = true;
        lookup->finished_.notify_one();
      }).detach();
    } catch (const std::system_error& failed) {
      --outstanding;
      *error = std::string("no thread for the lookup: ") + failed.what();
      return nullptr;
    }
    std::unique_lock<std::mutex> hold(lookup->mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // On timeout, abandoned_ is set while the lock is still held, so the thread, once it finishes,
    // sees it and frees its result.
    if (!lookup->finished_.wait_until(hold, until, [&] { return lookup->done_; })) {
      lookup->abandoned_ = true;
      *error = "timed out";
      return nullptr;
    }
    // A resolver may return 0 with no addresses, which is reported as "no address".
    if (lookup->result_ != 0 || lookup->found_ == nullptr) {
      *error = lookup->result_ != 0 ? ::gai_strerror(lookup->result_) : "no address";
      return nullptr;
    }
    // The caller owns the list and must free it with freeaddrinfo(), as Connection::connect does.
    return lookup->found_;
  }

 private:
  static int resolve_now(const std::string& host, const std::string& port, addrinfo** found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type; AF_UNSPEC
    // allows both IPv4 and IPv6.
    hints.ai_socktype = SOCK_STREAM;
    return ::getaddrinfo(host.c_str(), port.c_str(), &hints, found);
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool abandoned_ = false;
  int result_ = 0;
  addrinfo* found_ = nullptr;
};

// One connection: what Beast's synchronous reads and writes take (a
// SyncReadStream and SyncWriteStream), plain or TLS.
class Connection {
 public:
  // `deadline`: the monotonic second by which everything must be done, or 0.
  Connection(int timeout_ms, double deadline) : timeout_ms_(timeout_ms) {
    io_.deadline = deadline;
    // Initialising here makes the destructor's mbedtls_ssl_free valid even when no handshake ran.
    mbedtls_ssl_init(&ssl_);
  }
  ~Connection() {
    // close_notify is sent only after a successful handshake, since tls_ is set back to false when
    // the handshake fails.
    if (tls_) mbedtls_ssl_close_notify(&ssl_);
    mbedtls_ssl_free(&ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to host:port: an empty string, or what failed.
  std::string connect(const Url& url, const Resolver& resolve) {
    std::string failed;
    addrinfo* found =
        Lookup::run(resolve, url.host, url.port, bounded_wait(io_, timeout_ms_), &failed);
    if (found == nullptr) return "resolve " + url.host + ": " + failed;
    std::string error;
    // Addresses are tried in the resolver's order; when all fail, the last failure is returned.
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
      error = connect_to(address, url);
      if (error.empty()) break;
    }
    ::freeaddrinfo(found);
    return error;
  }

  // The TLS handshake, checking the server's certificate for `host`.
  std::string handshake(const mbedtls_ssl_config& config, const std::string& host) {
    // host_ is a member because the verify callback receives host_.data() and reads it during the
    // handshake.
    host_ = host;
    if (int failed = mbedtls_ssl_setup(&ssl_, &config); failed != 0) {
      return "TLS: " + tls_error(failed);
    }
    if (int failed = mbedtls_ssl_set_hostname(&ssl_, host_.c_str()); failed != 0) {
      return "TLS: " + tls_error(failed);
    }
    mbedtls_ssl_set_verify(&ssl_, verify_ip_address, host_.data());
    // Only the timeout-aware receive callback is given, so every TLS read waits through
    // receive_callback with the configured read timeout.
    mbedtls_ssl_set_bio(&ssl_, &io_, send_callback, nullptr, receive_callback);
    tls_ = true;
    for (;;) {
      const int result = mbedtls_ssl_handshake(&ssl_);
      if (result == 0) return {};
      if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      // Clearing tls_ keeps later reads and the destructor away from a half-set-up TLS context.
      tls_ = false;
      const uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
      if (result == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0) {
        char why[256] = {};
        mbedtls_x509_crt_verify_info(why, sizeof why, "", flags);
        // Each flag's line ends in '\n'; they are joined with ';' and the trailing one dropped,
        // e.g. "cert expired\n" becomes "cert expired".
        std::string text = why;
        for (char& c : text) {
          if (c == '\n') c = ';';
        }
        while (!text.empty() && text.back() == ';') text.pop_back();
        return "TLS handshake: certificate verify failed (" + text + ")";
      }
      if (result == MBEDTLS_ERR_SSL_TIMEOUT) return "TLS handshake: timed out";
      return "TLS handshake: " + tls_error(result);
    }
  }

  // What the last failed read or write met.
  const std::string& failure() const { return failure_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& error) {
    // Only the first buffer of the sequence is filled; a SyncReadStream may return fewer bytes
    // than asked, and Beast calls again.
    const auto buffer = *boost::asio::buffer_sequence_begin(buffers);
    auto* data = static_cast<unsigned char*>(buffer.data());
    error = {};
    if (buffer.size() == 0) return 0;
    for (;;) {
      int got = 0;
      if (tls_) {
        got = mbedtls_ssl_read(&ssl_, data, buffer.size());
        if (got == MBEDTLS_ERR_SSL_WANT_READ || got == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        // The peer's close_notify is read as a normal end of file.
        if (got == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) got = 0;
      } else {
        got = receive_callback(&io_, data, buffer.size(), static_cast<uint32_t>(timeout_ms_));
        if (got == MBEDTLS_ERR_SSL_WANT_READ) continue;
      }
      if (got > 0) return static_cast<size_t>(got);
      // Results map to Beast's error codes: 0 becomes eof, a timeout becomes beast's timeout, and
      // anything else becomes connection_reset, with the mbedTLS text kept in failure_ for
      // describe().
      if (got == 0) {
        error = boost::asio::error::eof;
      } else if (got == MBEDTLS_ERR_SSL_TIMEOUT) {
        failure_ = "timed out";
        error = beast::error::timeout;
      } else {
        failure_ = tls_error(got);
        error = boost::asio::error::connection_reset;
      }
      return 0;
    }
  }
  // Beast's stream concepts also require the throwing overloads; these wrap the error_code forms.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code error;
    const size_t got = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return got;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& error) {
    // A partial write returns its count and http::write sends the rest.
    const auto buffer = *boost::asio::buffer_sequence_begin(buffers);
    const auto* data = static_cast<const unsigned char*>(buffer.data());
    error = {};
    if (buffer.size() == 0) return 0;
    for (;;) {
      const int sent = tls_ ? mbedtls_ssl_write(&ssl_, data, buffer.size())
                            : send_callback(&io_, data, buffer.size());
      if (sent == MBEDTLS_ERR_SSL_WANT_READ || sent == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (sent >= 0) return static_cast<size_t>(sent);
      failure_ = tls_error(sent);
      error = boost::asio::error::connection_reset;
      return 0;
    }
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code error;
    const size_t sent = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return sent;
  }

 private:
  std::string connect_to(const addrinfo* address, const Url& url) {
    const std::string where = "connect " + url.host + ":" + url.port + ": ";
    // Non-blocking at first, so the connect can be bounded by poll instead of the system's own
    // timeout.
    Fd fd(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return where + std::strerror(errno);
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return where + std::strerror(errno);
      const int ready = wait_ready(fd.get(), POLLOUT, bounded_wait(io_, timeout_ms_));
      if (ready == 0) return where + "timed out";
      int error = 0;
      socklen_t length = sizeof error;
      // After a successful poll, SO_ERROR holds the outcome of the non-blocking connect.
      if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return where + std::strerror(errno);
      }
      if (error != 0) return where + std::strerror(error);
    }
    // Blocking from here, every read behind a poll; a write that the peer
    // does not take for the timeout fails.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{.tv_sec = timeout_ms_ / 1000, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // fd_ now owns the socket, and io_.fd is what both the plain and TLS callbacks use.
    fd_ = std::move(fd);
    io_.fd = fd_.get();
    return {};
  }

  int timeout_ms_;
  Fd fd_;
  Io io_;
  bool tls_ = false;
  std::string host_;
  std::string failure_;
  mbedtls_ssl_context ssl_;
};

std::string describe(const char* step, const error_code& error, const Connection& connection) {
  // A timeout is named plainly, a reset reports the transport's own text when there is one, and
  // anything else uses the error code's message.
  if (error == beast::error::timeout) return std::string(step) + ": timed out";
  if (error == boost::asio::error::connection_reset && !connection.failure().empty()) {
    return std::string(step) + ": " + connection.failure();
  }
  return std::string(step) + ": " + error.message();
}

}  // namespace

bool split_url(const std::string& url, Url* parts) {
  if (!origin_of(url)) return false;
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    parts->tls = true;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    parts->tls = false;
    rest = url.substr(7);
  } else {
    return false;
  }
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  parts->target = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    parts->host = authority;
    parts->port = parts->tls ? "443" : "80";
  } else {
    parts->host = authority.substr(0, colon);
    parts->port = authority.substr(colon + 1);
  }
  return !parts->host.empty() && !parts->port.empty();
}

struct HttpClient::Impl {
  HttpOptions options;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context random;
  mbedtls_x509_crt trusted;
  mbedtls_x509_crt own_certificate;
  mbedtls_pk_context own_key;
  mbedtls_ssl_config config;
  std::string tls_setup_error;

  explicit Impl(HttpOptions given) : options(std::move(given)) {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    mbedtls_x509_crt_init(&trusted);
    mbedtls_x509_crt_init(&own_certificate);
    mbedtls_pk_init(&own_key);
    mbedtls_ssl_config_init(&config);
    // A setup failure is stored, not thrown; open() refuses only TLS URLs with it, so plain HTTP
    // still works.
    tls_setup_error = set_up();
  }
  ~Impl() {
    // Freed in the reverse order of initialisation, the config first, because it points at the
    // certificates, key and generator.
    mbedtls_ssl_config_free(&config);
    mbedtls_pk_free(&own_key);
    mbedtls_x509_crt_free(&own_certificate);
    mbedtls_x509_crt_free(&trusted);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
  }

  std::string set_up() {
    static const unsigned char kPersonal[] = "update-agent";
    // The trailing NUL of the personalization string is left out of its length.
    if (int failed = mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, kPersonal,
                                           sizeof kPersonal - 1);
        failed != 0) {
      return "TLS random generator: " + tls_error(failed);
    }
    const std::string ca = options.ca_file.empty() ? kSystemCertificates : options.ca_file;
    // A positive result counts certificates of the file that were skipped.
    if (int failed = mbedtls_x509_crt_parse_file(&trusted, ca.c_str()); failed < 0) {
      return "CA file " + ca + ": " + tls_error(failed);
    }
    if (int failed =
            mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT,
                                        MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        failed != 0) {
      return "TLS: " + tls_error(failed);
    }
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&config, &trusted, nullptr);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
    // mbedTLS hands this read timeout to receive_callback on every TLS read.
    mbedtls_ssl_conf_read_timeout(&config, options.timeout_s * 1000);
    if (!options.client_cert.empty()) {
      int failed = mbedtls_x509_crt_parse_file(&own_certificate, options.client_cert.c_str());
      if (failed == 0)
        failed = mbedtls_pk_parse_keyfile(&own_key, options.client_key.c_str(), nullptr);
      if (failed == 0) failed = mbedtls_ssl_conf_own_cert(&config, &own_certificate, &own_key);
      if (failed != 0) return "client certificate: " + tls_error(failed);
    }
    return {};
  }

  int timeout_ms() const { return static_cast<int>(options.timeout_s) * 1000; }

  // Connects for `url`, TLS when it asks: an empty string or what failed.
  std::string open(const Url& url, Connection& connection) {
    // open() connects and, for TLS URLs, runs the handshake against the shared config, returning
    // the first failure.
    if (url.tls && !tls_setup_error.empty()) return tls_setup_error;
    std::string error = connection.connect(url, options.resolve);
    if (error.empty() && url.tls) error = connection.handshake(config, url.host);
    return error;
  }

  template <class Request>
  void prepare(Request& request, const Url& url) {
    // Host always carries the port, including the default one.
    request.set(http::field::host, url.host + ":" + url.port);
    request.set(http::field::user_agent, "update-agent");
    // Every request closes its connection, so each call connects anew.
    request.set(http::field::connection, "close");
    // The one place the token is added: to its own origin only.
    const auto origin = origin_of(url.text);
    // origin_of gives an optional, so a URL without a recognised origin never matches, and the
    // Authorization header is sent only when the request's origin equals token_origin's.
    if (!options.authorization.empty() && origin && origin == origin_of(options.token_origin)) {
      request.set(http::field::authorization, options.authorization);
    }
  }
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

namespace {

// Reads the answer's body piece by piece into `sink`: the body's bound is
// the sink's, whatever the framing (a Content-Length is never trusted to
// size a buffer).
template <class Parser>
std::string read_body(Connection& connection, beast::flat_buffer& buffer, Parser& parser,
                      const DownloadSink& sink, DownloadResult* result) {
  // One 16 KiB piece is reused every round; buffer_body writes into it and counts down
  // body().size.
  uint8_t piece[16384];
  error_code error;
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    http::read(connection, buffer, parser, error);
    // need_buffer only means the piece is full; the loop hands it on and continues.
    if (error == http::error::need_buffer) error = {};
    // The bytes this round are the piece's size minus the space the parser left unused.
    const size_t got = sizeof piece - parser.get().body().size;
    if (got != 0) {
      result->received += got;
      // A sink that returns false stops the read with no error text, so callers tell this apart
      // through sink_stopped.
      if (!sink(piece, got)) {
        result->sink_stopped = true;
        return {};
      }
    }
    // Bytes read before an error still reach the sink before the error is returned.
    if (error) return describe("answer", error, connection);
  }
  result->complete = true;
  return {};
}

}  // namespace

HttpResponse HttpClient::request(const std::string& method, const std::string& url,
                                 const std::string& body) {
  // A plain request runs under the full request deadline.
  return request_briefly(method, url, body, impl_->options.request_deadline_s);
}

HttpResponse HttpClient::request_briefly(const std::string& method, const std::string& url,
                                         const std::string& body, uint32_t deadline_s) {
  HttpResponse response;
  Url parts;
  if (!split_url(url, &parts)) {
    response.error = "not an http(s) URL: " + printable(url);
    return response;
  }
  parts.text = url;
  Connection connection(
      impl_->timeout_ms(),
      monotonic_seconds() + std::min(deadline_s, impl_->options.request_deadline_s));
  response.error = impl_->open(parts, connection);
  if (!response.error.empty()) return response;
  // 11 is HTTP/1.1.
  http::request<http::string_body> request(http::string_to_verb(method), parts.target, 11);
  impl_->prepare(request, parts);
  request.set(http::field::accept, "application/hal+json");
  // Any method other than GET, and any request with a body, gets a JSON content type and a
  // Content-Length from prepare_payload, even for an empty body.
  if (!body.empty() || method != "GET") {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
  }
  error_code error;
  http::write(connection, request, error);
  if (error) {
    response.error = describe("send", error, connection);
    return response;
  }
  // The buffer's limit of kMaxAnswer also bounds the header, so an oversized header fails
  // read_header.
  beast::flat_buffer buffer(kMaxAnswer);
  http::response_parser<http::buffer_body> parser;
  // The body bound is enforced by the sink below, not by the parser.
  parser.body_limit(UINT64_MAX);
  http::read_header(connection, buffer, parser, error);
  if (error) {
    response.error = describe("answer", error, connection);
    return response;
  }
  const auto length = parser.content_length();
  // A declared length over the bound fails before any body is read; an answer without one is
  // stopped by the sink.
  if (length && *length > kMaxAnswer) {
    response.error = "answer: " + std::to_string(*length) + " bytes, more than the " +
                     std::to_string(kMaxAnswer) + " an answer may have";
    return response;
  }
  DownloadResult read;
  response.error = read_body(
      connection, buffer, parser,
      [&response](const uint8_t* data, size_t size) {
        // The append that would pass kMaxAnswer is refused, which stops the read.
        if (response.body.size() + size > kMaxAnswer) return false;
        response.body.append(reinterpret_cast<const char*>(data), size);
        return true;
      },
      &read);
  if (read.sink_stopped) {
    response.error =
        "answer: more than the " + std::to_string(kMaxAnswer) + " bytes an answer may have";
  }
  if (!response.error.empty()) {
    // On any failure the partial body is dropped, and status is not set from the answer.
    response.body.clear();
    return response;
  }
  response.status = static_cast<int>(parser.get().result_int());
  return response;
}

DownloadResult HttpClient::download(const std::string& url, uint64_t offset,
                                    const DownloadSink& sink) {
  DownloadResult result;
  Url parts;
  if (!split_url(url, &parts)) {
    result.error = "not an http(s) URL: " + printable(url);
    return result;
  }
  parts.text = url;
  // The header within the request deadline; the body at any length, each
  // read within the timeout (the caller judges the rate).
  Connection connection(impl_->timeout_ms(), 0);
  result.error = impl_->open(parts, connection);
  if (!result.error.empty()) return result;
  http::request<http::empty_body> request(http::verb::get, parts.target, 11);
  impl_->prepare(request, parts);
  // An open-ended Range resumes the artifact from offset.
  if (offset != 0) request.set(http::field::range, "bytes=" + std::to_string(offset) + "-");
  error_code error;
  http::write(connection, request, error);
  if (error) {
    result.error = describe("send", error, connection);
    return result;
  }
  beast::flat_buffer buffer(kMaxAnswer);
  http::response_parser<http::buffer_body> parser;
  // The artifact may be any size. Not boost::none: Boost 1.81 compares a
  // Content-Length against an empty limit as exceeding it.
  parser.body_limit(UINT64_MAX);
  http::read_header(connection, buffer, parser, error);
  if (error) {
    result.error = describe("answer", error, connection);
    return result;
  }
  result.status = static_cast<int>(parser.get().result_int());
  // A fresh download must get 200 and a resume 206; a 200 to a resume would restart from byte 0,
  // so it is refused.
  const int wanted = offset == 0 ? 200 : 206;
  if (result.status != wanted) {
    result.error = offset != 0 && result.status == 200
                       ? "the server ignored the Range request"
                       : "HTTP status " + std::to_string(result.status);
    return result;
  }
  if (offset != 0) {
    uint64_t start = 0;
    const auto range = parser.get().find(http::field::content_range);
    // The server's first byte must equal offset exactly, e.g. offset 100 needs "bytes 100-…".
    if (range == parser.get().end() || !content_range_start(std::string(range->value()), &start) ||
        start != offset) {
      result.error = "the server answered another range than bytes=" + std::to_string(offset) + "-";
      return result;
    }
  }
  std::string failed = read_body(connection, buffer, parser, sink, &result);
  // read_body's errors begin with "answer: "; the text after the first space is kept under
  // "download: ", e.g. "answer: timed out" becomes "download: timed out".
  if (!failed.empty()) result.error = "download: " + failed.substr(failed.find(' ') + 1);
  // complete stays false when the sink stopped or a read failed, and received counts what reached
  // the sink.
  return result;
}

}  // namespace agent
