// The host's HTTP transport on libcurl.
//
// Each exchange runs a curl multi handle in the calling thread so that the context's end can wake
// it at once (curl_multi_wakeup from a stop callback). Multi and easy handles are pooled in pairs:
// the multi handle holds the open connections, so a pair taken again reuses them. DNS answers and
// TLS sessions are shared by all pairs.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "base/http_internal.h"

namespace ostrel::base::httpinternal {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Pair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Pair() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Pair() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// What the callbacks of one exchange work on.
struct Exchange {
  const HttpRequest* req = nullptr;
  CURL* easy = nullptr;
  HttpResponse resp;
  bool sink_stopped = false;
  std::exception_ptr thrown;
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(data, size * n);
  try {
    // A new status line starts a new head (after "100 Continue").
    if (line.starts_with("HTTP/")) {
      x->resp.headers.clear();
    } else {
      ParseHeaderLine(line, x->resp.headers);
    }
  } catch (...) {
    x->thrown = std::current_exception();
    return 0;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view chunk(data, size * n);
  try {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (x->req->body_sink && code >= 200 && code <= 299) {
      if (!x->req->body_sink(chunk)) {
        x->sink_stopped = true;
        return 0;
      }
    } else {
      x->resp.body.append(chunk);
    }
  } catch (...) {
    x->thrown = std::current_exception();
    return 0;
  }
  return chunk.size();
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class curlTransport final : public Transport {
 public:
  explicit curlTransport(const HttpOptions& opts)
      : user_agent_(opts.user_agent), ca_file_(envOr("SSL_CERT_FILE")), ca_dir_(envOr("SSL_CERT_DIR")) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlTransport::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlTransport::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~curlTransport() override {
    idle_.clear();
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Result<HttpResponse> RoundTrip(const Context& ctx, Deadline deadline, const HttpRequest& req, const Url& u,
                                 const std::optional<Url>& proxy) override {
    long timeout_ms = 0;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      if (left <= 0) return Fail(ErrDeadlineExceeded());
      timeout_ms = static_cast<long>(std::min<long long>(left, LONG_MAX));
    }
    std::unique_ptr<Pair> pair = acquire();
    if (pair->multi == nullptr || pair->easy == nullptr) return Fail(Error("curl: cannot create a handle"));
    CURL* e = pair->easy;
    curl_easy_reset(e);

    Exchange x;
    x.req = &req;
    x.easy = e;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url = RequestUrl(u);
    std::string proxy_url = proxy ? proxy->scheme + "://" + (proxy->userinfo.empty() ? "" : proxy->userinfo + "@") +
                                        proxy->Authority()
                                  : "";

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (share_ != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share_);
    // An empty proxy keeps libcurl from reading the environment on its own: the choice is ours.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file_.c_str());
    }
    if (!ca_dir_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir_.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir_.c_str());
    }
    if (!user_agent_.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());

    bool send_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (send_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // libcurl's own additions are removed unless the caller set them: no "Accept: */*", no form
    // content type for a body, no "Expect: 100-continue" round trip.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
    for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (HeaderValue(req.headers, name).empty()) add(std::string(name) + ":");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);

    CURLM* m = pair->multi;
    if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
      release(std::move(pair));
      return Fail(Errorf("curl: {}", curl_multi_strerror(mc)));
    }
    bool canceled = false;
    CURLMcode mc = CURLM_OK;
    {
      std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
      for (;;) {
        if (ctx.done()) {
          canceled = true;
          break;
        }
        int running = 0;
        mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK || running == 0) break;
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) break;
      }
    }
    CURLcode rc = CURLE_OK;
    bool finished = false;
    if (!canceled && mc == CURLM_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          rc = msg->data.result;
          finished = true;
        }
      }
    }
    long code = 0;
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    // Removing an unfinished transfer closes its connection; a finished one stays for reuse.
    curl_multi_remove_handle(m, e);
    release(std::move(pair));

    if (x.thrown) std::rethrow_exception(x.thrown);
    if (canceled) return Fail(ctx.err().value_or(ErrCanceled()));
    if (mc != CURLM_OK) return Fail(Errorf("curl: {}", curl_multi_strerror(mc)));
    if (x.sink_stopped) return Fail(ErrBodySinkStopped());
    if (!finished) return Fail(Error("curl: transfer ended without a result"));
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline) return Fail(ErrDeadlineExceeded());
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // The system's reason only where it is this exchange's: a connect failure.
      if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
        std::string sys = std::strerror(static_cast<int>(os_errno));
        if (text.find(sys) == std::string::npos) text += " (" + sys + ")";
      }
      return Fail(Error(text));
    }
    x.resp.status = static_cast<int>(code);
    return std::move(x.resp);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<curlTransport*>(ud)->locks_[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<curlTransport*>(ud)->locks_[static_cast<size_t>(data)].unlock();
  }

  std::unique_ptr<Pair> acquire() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return std::make_unique<Pair>();
  }

  void release(std::unique_ptr<Pair> p) {
    {
      std::lock_guard lk(mu_);
      // A few idle pairs (and their open connections) are enough for the agent's traffic.
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(p));
        return;
      }
    }
    p.reset();  // closes its connections outside the lock
  }

  static constexpr size_t kMaxIdle = 4;

  const std::string user_agent_;
  const std::string ca_file_;
  const std::string ca_dir_;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  CURLSH* share_ = nullptr;
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> idle_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Transport> NewPlatformTransport(const HttpOptions& opts) { return std::make_unique<curlTransport>(opts); }

}  // namespace ostrel::base::httpinternal
