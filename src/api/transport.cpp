/*
 * Carries out single HTTP requests on libcurl's multi interface and turns each outcome into a
 * response or an error with a cause. A request takes a handle from the pool, is set up afresh, is
 * driven in a loop on the calling thread, and the handle goes back before the outcome is judged.
 * While the loop runs, libcurl hands header lines and body bytes to a collector on the caller's
 * stack. Only the pool and the connection counter are shared between threads, the first under a
 * lock and the second as an atomic.
 */
#include "api/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>

namespace api {

const core::Error& kErrRequestStopped = core::kErrStopped;
const core::Error kErrRequestTimeout = core::Error::Fixed("request time limit exceeded");
const core::Error kErrNotSent = core::Error::Fixed("request not sent");

namespace {

// Longest wait between two looks at a transfer when nothing happens on its sockets;
// a fired stop signal wakes the wait at once.
constexpr int kPollMillis = 1000;

// The function-local static makes the initialisation run once, with concurrent first callers
// waiting for it. NewRequest and the constructor both call this, since either may come first.
void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;  // a failed init shows up as failing handles
}

// libcurl reads a limit of 0 as "use the default", which for the whole request means no limit. The
// cast truncates, so 900 microseconds would become 0; it is raised to 1, as are negative
// durations.
long Millis(core::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one transfer collects.
struct Collector {
  HTTPResponse Response;
  size_t MaxBody = 0;
  bool TooBig = false;
  bool HeaderDone = false;  // the final answer's header block has ended

  // libcurl takes any return value other than the length offered as a failure. With MaxBody 10 and
  // 8 bytes held, a block of 2 is still accepted, while a block of 3 is refused whole and TooBig
  // records why.
  static size_t Write(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<Collector*>(self);
    size_t len = size * n;
    if (c->Response.Body.size() + len > c->MaxBody) {
      c->TooBig = true;
      return 0;  // fails the transfer
    }
    c->Response.Body.append(data, len);
    return len;
  }

  // Called by libcurl once per header line, line ending included and without a terminating zero.
  // The blank line that closes a block trims to nothing, which is how the end of the header is
  // recognised.
  static size_t Header(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<Collector*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or an interim 1xx): start over.
      c->Response.Headers.clear();
      c->HeaderDone = false;
      // "HTTP/1.1 200 OK" leaves "200 OK". Without a space, find gives npos, and the clamp to the
      // line's size makes substr return an empty view instead of throwing.
      std::string_view rest = TrimSpace(line.substr(std::min(line.find(' '), line.size())));
      c->Response.Status = std::string(rest);
      return line.size();
    }
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      c->HeaderDone = true;
      return line.size();
    }
    if (size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
      c->Response.Headers.emplace_back(std::string(TrimSpace(trimmed.substr(0, colon))),
                                       std::string(TrimSpace(trimmed.substr(colon + 1))));
    }
    return line.size();
  }
};

// libcurl does not copy the header list, so it has to outlive the transfer.
struct SList {
  curl_slist* List = nullptr;
  ~SList() { curl_slist_free_all(List); }
};

}  // namespace

// The multi handle owns the connection cache, so the two are pooled as a pair. Either pointer can
// be null when Take gives up on a half-made pair.
struct Transport::Handle {
  CURL* Easy = nullptr;
  CURLM* Multi = nullptr;
  ~Handle() {
    if (Multi) curl_multi_cleanup(Multi);
    if (Easy) curl_easy_cleanup(Easy);
  }
};

core::Result<HTTPRequest> NewRequest(std::string method, std::string url, std::string body) {
  GlobalInit();
  if (method.empty() || method.find_first_of(" \t\r\n") != std::string::npos) {
    return core::Fail(core::Errorf("invalid method {:?}", method));
  }
  CURLU* u = curl_url();
  if (u == nullptr) return core::Fail("parse url: out of memory");
  struct Free {
    CURLU* U;
    ~Free() { curl_url_cleanup(U); }
  } free_u{u};
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return core::Fail(core::Errorf("parse url {:?}: {}", url, curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  std::string s;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return core::Fail(core::Errorf("parse url {:?}: scheme must be http or https", url));
  }
  // Repeatable keeps its default of false, so the request opens its own connection unless the
  // caller sets it.
  return HTTPRequest{std::move(method), std::move(url), {}, std::move(body)};
}

Transport::Transport(core::Duration timeout, core::Duration connect_timeout, size_t max_body)
    : timeout_(timeout), connect_timeout_(connect_timeout), max_body_(max_body) {
  GlobalInit();
}

// Defined here because destroying the pool needs the complete Handle type, which the header only
// declares.
Transport::~Transport() = default;

std::unique_ptr<Transport::Handle> Transport::Take() {
  {
    core::MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  // Creation happens outside the lock, so other requests are not held up by it. The result is null
  // when libcurl cannot provide both parts.
  auto h = std::make_unique<Handle>();
  h->Easy = curl_easy_init();
  h->Multi = curl_multi_init();
  if (h->Easy == nullptr || h->Multi == nullptr) return nullptr;
  return h;
}

void Transport::Give(std::unique_ptr<Handle> handle) {
  core::MutexLock lock(mu_);
  idle_.push_back(std::move(handle));
}

namespace {

// Whether a failed transfer ended before any byte of the request went out. Only
// failures that come before sending count: a server that got the request and then
// went silent or dropped the connection may have acted on it.
bool NeverSent(CURLcode rc, long request_bytes) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return true;
    // These two can strike at any stage, so the byte count decides: a timeout at 0 bytes counts as
    // not sent, one after 180 bytes does not.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
      return request_bytes == 0;
    default:
      return false;
  }
}

}  // namespace

core::Result<HTTPResponsePtr> Transport::Do(std::stop_token stop, const HTTPRequest& request) {
  const std::string context = fmt::format("{} {}", request.Method, request.URL);
  if (stop.stop_requested()) return core::Fail(core::Wrap(kErrRequestStopped, context));
  std::unique_ptr<Handle> h = Take();
  if (!h) return core::Fail(core::Wrap(core::Error("cannot create a curl handle"), context));
  CURL* easy = h->Easy;
  // Options start afresh; the handle's live connections stay for reuse.
  curl_easy_reset(easy);

  // The options below store pointers to this collector, the error buffer, the header list and the
  // request's body, so all of them must stay alive until the transfer is over.
  Collector got;
  got.MaxBody = max_body_;
  got.Response.Method = request.Method;
  got.Response.URL = request.URL;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  for (const auto& [name, value] : request.Headers) {
    headers.List = curl_slist_append(headers.List, fmt::format("{}: {}", name, value).c_str());
  }
  headers.List = curl_slist_append(headers.List, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable with many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(timeout_));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(std::min(timeout_, connect_timeout_)));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collector::Write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Collector::Header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.List);
  // An empty POST enters here too, so that it is sent with length 0. The explicit size lets a body
  // contain zero bytes.
  if (!request.Body.empty() || request.Method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.Body.data());
  }
  // libcurl resends a request on a fresh connection when a reused one closes before any
  // answer byte, and the server may have acted on the first copy: a request that must
  // not be performed twice (a purchase, a sale) never rides a reused connection. On a
  // fresh one libcurl does not resend, so the caller alone decides about a lost answer.
  if (!request.Repeatable) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  // Setting post fields has already turned the request into a POST, so a PATCH or a GET with a
  // body only has its method word replaced. HEAD needs its own option, or libcurl would wait for a
  // body.
  if (request.Method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" && request.Method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  } else if (request.Method == "GET" && request.Body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.Method == "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  }

  CURLM* multi = h->Multi;
  curl_multi_add_handle(multi, easy);
  bool stopped = false;
  CURLcode rc = CURLE_OK;
  std::string multi_error;
  {
    // A wakeup that arrives between the stop check and the poll is not lost: the next poll returns
    // at once. Leaving this scope waits for a callback still running, so the multi handle is not
    // touched by it after going back to the pool.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      // Tested before the stop signal, so a transfer that has already finished keeps its result.
      if (running == 0) break;
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
    }
  }
  // The transfer's own result arrives as a message, which must be read before the easy handle is
  // removed.
  if (!stopped && multi_error.empty()) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
  }
  // These figures are read before Give, because another thread may take the handle and reset it
  // right away.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long request_bytes = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
  long connects = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_opened_.fetch_add(static_cast<uint64_t>(connects), std::memory_order_relaxed);
  }
  curl_multi_remove_handle(multi, easy);
  Give(std::move(h));

  if (stopped) return core::Fail(core::Wrap(kErrRequestStopped, context));
  if (!multi_error.empty()) return core::Fail(core::Wrap(core::Error(multi_error), context));
  if (rc != CURLE_OK) {
    core::Error cause = rc == CURLE_OPERATION_TIMEDOUT ? kErrRequestTimeout
                        : got.TooBig ? core::Errorf("body exceeds {} bytes", max_body_)
                                     : core::Error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (got.HeaderDone && status != 0) cause = core::Wrap(cause, "read response body");
    // Only the text of the cause is carried over, so a connect that timed out is reported as
    // kErrNotSent and not as kErrRequestTimeout.
    if (NeverSent(rc, request_bytes)) cause = core::Wrap(kErrNotSent, cause.Message());
    return core::Fail(core::Wrap(cause, context));
  }
  got.Response.StatusCode = static_cast<int>(status);
  if (got.Response.Status.empty()) got.Response.Status = std::to_string(status);
  return std::make_shared<const HTTPResponse>(std::move(got.Response));
}

}  // namespace api
