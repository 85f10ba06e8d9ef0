// Where a link from the server may lead. Every URL the server sends passes
// here before a request is made: the token goes only to the configured
// server's origin, and only artifacts may come from elsewhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent {

// Scheme, host (lowercase) and port: what a credential is bound to.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

// The origin of an http:// or https:// URL; nothing for anything else, for
// user information before the host, and for any byte that could shape a
// request line or header (controls, blanks, non-ASCII).
std::optional<Origin> origin_of(const std::string& url);

class LinkPolicy {
 public:
  // `server` is the configured server; `download_origins` the origins an
  // artifact may also come from (https only).
  LinkPolicy(const std::string& server, const std::vector<std::string>& download_origins);

  // A link for a request with the token: the server's own origin only.
  bool is_api(const std::string& url) const;

  enum class Download {
    kWithToken,     // the server's own origin
    kWithoutToken,  // an https origin named in download_origin
    kRefused,
  };
  Download download(const std::string& url) const;

 private:
  std::optional<Origin> server_;
  std::vector<Origin> download_origins_;
};

}  // namespace agent
