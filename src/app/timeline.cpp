/*
 * Turns the variable's text into an optional timeline and decides whether an API root may be used
 * with one. CheckLoopback judges the host as written, without a name lookup, so a name other than
 * "localhost" is refused whatever it resolves to. Every refusal names the variable and the URL.
 */
#include "app/timeline.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

namespace app {

core::Result<std::optional<core::Timeline>> TimelineFromEnv(const std::string& value) {
  if (value.empty()) return std::optional<core::Timeline>();
  auto timeline = core::ParseTimeline(value);
  if (!timeline) return core::Fail(core::Wrap(timeline.error(), kTimelineEnv));
  return std::optional<core::Timeline>(*timeline);
}

core::Result<void> CheckLoopback(const std::string& url) {
  const auto refused = [&](std::string_view why) {
    return core::Fail(core::Errorf(
        "{} is for tests and benchmarks against a local universe: api_base_url {:?} {}",
        kTimelineEnv, url, why));
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return refused("is not a URL");
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return refused("names no host");
  }
  std::string host(raw);
  curl_free(raw);
  if (host == "localhost") return core::Ok();
  // libcurl returns an IPv6 host with its brackets, which inet_pton does not accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
      return core::Ok();
    }
    return refused("is not on loopback");
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
    return core::Ok();
  }
  return refused("is not on loopback");
}

}  // namespace app
