#include "agent/http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <chrono>

namespace agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

constexpr uint64_t kMaxAnswer = 1 << 20;

// Starts one asynchronous operation and runs the context until it ended:
// the sockets are asynchronous only so that every wait has a deadline.
template <class Start>
error_code run(asio::io_context& context, Start start) {
  error_code result = asio::error::would_block;
  start([&result](error_code error, auto&&...) { result = error; });
  context.restart();
  context.run();
  return result;
}

std::string describe(const char* step, const error_code& error) {
  if (error == beast::error::timeout) return std::string(step) + ": timed out";
  std::string text = std::string(step) + ": " + error.message();
  // OpenSSL's reason ("certificate verify failed") is the useful part.
  if (error.category() == asio::error::get_ssl_category()) {
    const unsigned long code = static_cast<unsigned long>(error.value());
    char reason[256] = {};
    ERR_error_string_n(code, reason, sizeof reason);
    text = std::string(step) + ": " + reason;
  }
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

}  // namespace

bool split_url(const std::string& url, Url* parts) {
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
  asio::io_context context;
  ssl::context tls{ssl::context::tls_client};
  std::string tls_setup_error;

  explicit Impl(HttpOptions given) : options(std::move(given)) {
    error_code error;
    tls.set_verify_mode(ssl::verify_peer, error);
    if (options.ca_file.empty()) {
      tls.set_default_verify_paths(error);
    } else {
      tls.load_verify_file(options.ca_file, error);
    }
    if (error) {
      tls_setup_error = describe(("CA file " + options.ca_file).c_str(), error);
      return;
    }
    if (!options.client_cert.empty()) {
      tls.use_certificate_chain_file(options.client_cert, error);
      if (!error) tls.use_private_key_file(options.client_key, ssl::context::pem, error);
      if (error) tls_setup_error = describe("client certificate", error);
    }
  }

  // Connects to the URL's host: the stream, or an error text.
  std::string connect(const Url& url, beast::tcp_stream& stream) {
    asio::ip::tcp::resolver resolver(context);
    asio::ip::tcp::resolver::results_type addresses;
    error_code error = run(context, [&](auto handler) {
      resolver.async_resolve(url.host, url.port,
                             [&addresses, handler](error_code e, auto results) mutable {
                               addresses = results;
                               handler(e);
                             });
    });
    if (error) return describe(("resolve " + url.host).c_str(), error);
    stream.expires_after(std::chrono::seconds(options.timeout_s));
    error = run(context, [&](auto handler) { stream.async_connect(addresses, handler); });
    if (error) return describe(("connect " + url.host + ":" + url.port).c_str(), error);
    return {};
  }

  template <class Request>
  void prepare(Request& request, const Url& url) {
    request.set(http::field::host, url.host + ":" + url.port);
    request.set(http::field::user_agent, "update-agent");
    request.set(http::field::connection, "close");
    if (!options.authorization.empty()) {
      request.set(http::field::authorization, options.authorization);
    }
  }

  // Runs `exchange` over a connection made for `url`, TLS when it asks.
  template <class Result, class Exchange>
  Result over_connection(const Url& url, Exchange exchange) {
    Result result;
    beast::tcp_stream tcp(context);
    if (url.tls && !tls_setup_error.empty()) {
      result.error = tls_setup_error;
      return result;
    }
    result.error = connect(url, tcp);
    if (!result.error.empty()) return result;
    if (!url.tls) return exchange(tcp);
    beast::ssl_stream<beast::tcp_stream> secure(std::move(tcp), tls);
    // The name to check the server's certificate against, and SNI.
    secure.set_verify_callback(ssl::host_name_verification(url.host));
    if (!SSL_set_tlsext_host_name(secure.native_handle(), url.host.c_str())) {
      result.error = "TLS: cannot set the server name";
      return result;
    }
    beast::get_lowest_layer(secure).expires_after(std::chrono::seconds(options.timeout_s));
    const error_code error = run(
        context, [&](auto handler) { secure.async_handshake(ssl::stream_base::client, handler); });
    if (error) {
      result.error = describe("TLS handshake", error);
      return result;
    }
    return exchange(secure);
  }
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::request(const std::string& method, const std::string& url,
                                 const std::string& body) {
  Url parts;
  if (!split_url(url, &parts)) {
    HttpResponse refused;
    refused.error = "not an http(s) URL: " + url;
    return refused;
  }
  Impl& impl = *impl_;
  return impl.over_connection<HttpResponse>(parts, [&](auto& stream) {
    HttpResponse response;
    http::request<http::string_body> request(http::string_to_verb(method), parts.target, 11);
    impl.prepare(request, parts);
    request.set(http::field::accept, "application/hal+json");
    if (!body.empty() || method != "GET") {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
      request.prepare_payload();
    }
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(impl.options.timeout_s));
    error_code error =
        run(impl.context, [&](auto handler) { http::async_write(stream, request, handler); });
    if (error) {
      response.error = describe("send", error);
      return response;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswer);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(impl.options.timeout_s));
    error =
        run(impl.context, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
    if (error) {
      response.error = describe("answer", error);
      return response;
    }
    response.status = static_cast<int>(parser.get().result_int());
    response.body = std::move(parser.get().body());
    return response;
  });
}

DownloadResult HttpClient::download(const std::string& url, uint64_t offset,
                                    const DownloadSink& sink) {
  Url parts;
  if (!split_url(url, &parts)) {
    DownloadResult refused;
    refused.error = "not an http(s) URL: " + url;
    return refused;
  }
  Impl& impl = *impl_;
  return impl.over_connection<DownloadResult>(parts, [&](auto& stream) {
    DownloadResult result;
    http::request<http::empty_body> request(http::verb::get, parts.target, 11);
    impl.prepare(request, parts);
    if (offset != 0) request.set(http::field::range, "bytes=" + std::to_string(offset) + "-");
    auto& socket = beast::get_lowest_layer(stream);
    socket.expires_after(std::chrono::seconds(impl.options.timeout_s));
    error_code error =
        run(impl.context, [&](auto handler) { http::async_write(stream, request, handler); });
    if (error) {
      result.error = describe("send", error);
      return result;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // The artifact may be any size. Not boost::none: Boost 1.81 compares a
    // Content-Length against an empty limit as exceeding it.
    parser.body_limit(UINT64_MAX);
    socket.expires_after(std::chrono::seconds(impl.options.timeout_s));
    error = run(impl.context,
                [&](auto handler) { http::async_read_header(stream, buffer, parser, handler); });
    if (error) {
      result.error = describe("answer", error);
      return result;
    }
    result.status = static_cast<int>(parser.get().result_int());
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
      if (range == parser.get().end() ||
          !content_range_start(std::string(range->value()), &start) || start != offset) {
        result.error =
            "the server answered another range than bytes=" + std::to_string(offset) + "-";
        return result;
      }
    }
    uint8_t piece[16384];
    while (!parser.is_done()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      socket.expires_after(std::chrono::seconds(impl.options.timeout_s));
      error = run(impl.context,
                  [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
      if (error == http::error::need_buffer) error = {};
      const size_t got = sizeof piece - parser.get().body().size;
      if (got != 0) {
        result.received += got;
        if (!sink(piece, got)) {
          result.sink_stopped = true;
          return result;
        }
      }
      if (error) {
        result.error = describe("download", error);
        return result;
      }
    }
    result.complete = true;
    return result;
  });
}

}  // namespace agent
