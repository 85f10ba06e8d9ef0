#include "agent/links.h"

#include <algorithm>

namespace agent {

std::optional<Origin> origin_of(const std::string& url) {
  Origin origin;
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    origin.scheme = "https";
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    origin.scheme = "http";
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  // The whole URL is checked, scheme included, not just the authority: one blank, control or
  // non-ASCII byte anywhere refuses it.
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return std::nullopt;
  }
  // With none of "/?#" present, find_first_of gives npos and the authority is all of the rest.
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return std::nullopt;
  const auto colon = authority.rfind(':');
  const bool bracketed = authority.rfind(']') != std::string::npos;
  // A colon before "]" lies inside an IPv6 literal: "[::1]" has no port and gets the default,
  // while "[::1]:8080" gives host "[::1]" (brackets kept) and port "8080".
  if (colon == std::string::npos || (bracketed && colon < authority.rfind(']'))) {
    origin.host = authority;
    origin.port = origin.scheme == "https" ? "443" : "80";
  } else {
    origin.host = authority.substr(0, colon);
    origin.port = authority.substr(colon + 1);
  }
  if (origin.host.empty() || origin.port.empty() || origin.port.size() > 5 ||
      !std::all_of(origin.port.begin(), origin.port.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  for (char& c : origin.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return origin;
}

LinkPolicy::LinkPolicy(const std::string& server, const std::vector<std::string>& download_origins)
    : server_(origin_of(server)) {
  for (const std::string& named : download_origins) {
    if (auto origin = origin_of(named); origin && origin->scheme == "https") {
      download_origins_.push_back(*origin);
    }
  }
}

bool LinkPolicy::is_api(const std::string& url) const {
  const auto origin = origin_of(url);
  return origin && server_ && *origin == *server_;
}

LinkPolicy::Download LinkPolicy::download(const std::string& url) const {
  if (is_api(url)) return Download::kWithToken;
  const auto origin = origin_of(url);
  if (origin && std::find(download_origins_.begin(), download_origins_.end(), *origin) !=
                    download_origins_.end()) {
    return Download::kWithoutToken;
  }
  return Download::kRefused;
}

}  // namespace agent
