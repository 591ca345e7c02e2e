// The host's HTTP transport on libcurl.
//
// Each exchange runs a curl multi handle in the calling thread so that the context's end can wake
// it at once (curl_multi_wakeup from an OnDone callback). Multi and easy handles are pooled in
// pairs: the multi handle holds the open connections, so a pair taken again reuses them. DNS
// answers and TLS sessions are shared by all pairs.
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

// What the callbacks of one exchange work on. No exception may cross libcurl: the callbacks
// catch and record.
struct Exchange {
  Exchange(const HttpRequest& req, CURL* easy) : easy(easy), body(req, resp) {}
  CURL* easy;
  HttpResponse resp;
  std::string head;  // every response head received, status lines included
  BodyReceiver body;
  bool sized = false;  // body told the announced length
  std::optional<Error> failed;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  try {
    x->head.append(data, size * n);
  } catch (const std::exception& e) {
    x->failed = Errorf("http: {}", e.what());
    return 0;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  long code = 0;
  curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
  x->resp.status = static_cast<int>(code);
  try {
    if (!x->sized) {
      x->sized = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) x->body.Expect(length);
    }
    if (!x->body.Take(std::string_view(data, size * n))) return 0;
  } catch (const std::exception& e) {
    x->failed = Errorf("http: {}", e.what());
    return 0;
  }
  return size * n;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const HttpOptions& opts)
      : userAgent_(opts.userAgent), caFile_(envOr("SSL_CERT_FILE")), caDir_(envOr("SSL_CERT_DIR")) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlTransport() override {
    idle_.clear();
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& req, const Url& u,
                                 const std::optional<Url>& proxy) override {
    auto left = MillisLeft(ctx, LONG_MAX);
    if (left && *left == 0) return Fail(ErrDeadlineExceeded());
    std::unique_ptr<Pair> pair = acquire();
    if (pair->multi == nullptr || pair->easy == nullptr) return Fail(Error("curl: cannot create a handle"));
    Exchange x(req, pair->easy);
    std::string url = RequestUrl(u);
    std::string proxyUrl = proxy ? ProxyUrl(*proxy) : "";
    configure(x, req, url, proxyUrl, left.value_or(0));

    CURLM* m = pair->multi;
    if (CURLMcode mc = curl_multi_add_handle(m, x.easy); mc != CURLM_OK) {
      release(std::move(pair));
      return Fail(Errorf("curl: {}", curl_multi_strerror(mc)));
    }
    auto done = perform(ctx, m, x.easy);
    long code = 0, osErrno = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &osErrno);
    // Removing an unfinished transfer closes its connection; a finished one stays for reuse.
    curl_multi_remove_handle(m, x.easy);
    release(std::move(pair));

    if (x.failed) return Fail(*x.failed);
    RETURN_IF_ERROR(done);
    if (x.body.failure()) return Fail(*x.body.failure());
    if (*done == CURLE_OPERATION_TIMEDOUT && left) return Fail(ErrDeadlineExceeded());
    if (*done != CURLE_OK) return Fail(transferError(*done, x.errbuf, osErrno));
    x.resp.status = static_cast<int>(code);
    x.resp.headers = ParseHeaderBlock(x.head);
    return std::move(x.resp);
  }

 private:
  void configure(Exchange& x, const HttpRequest& req, const std::string& url, const std::string& proxyUrl,
                 long timeoutMs) {
    CURL* e = x.easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (timeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (share_ != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share_);
    // An empty proxy keeps libcurl from reading the environment on its own: the choice is ours.
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile_.c_str());
    }
    if (!caDir_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, caDir_.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, caDir_.c_str());
    }
    if (!userAgent_.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent_.c_str());
    setMethod(e, req);

    // libcurl's own additions are removed unless the caller set them: no "Accept: */*", no form
    // content type for a body, no "Expect: 100-continue" round trip.
    auto add = [&](const std::string& line) { x.headers.reset(curl_slist_append(x.headers.release(), line.c_str())); };
    for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (HeaderValue(req.headers, name).empty()) add(std::string(name) + ":");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  }

  static void setMethod(CURL* e, const HttpRequest& req) {
    if (SendsBody(req)) {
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
  }

  // Runs the transfer until it finishes or ctx ends; the transfer's own result.
  static Result<CURLcode> perform(const Context& ctx, CURLM* m, CURL* e) {
    CURLMcode mc = CURLM_OK;
    {
      OnDone wake(ctx, [m] { curl_multi_wakeup(m); });
      for (;;) {
        if (ctx.done()) return Fail(ctx.err().value_or(ErrCanceled()));
        int running = 0;
        mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK || running == 0) break;
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) break;
      }
    }
    if (mc != CURLM_OK) return Fail(Errorf("curl: {}", curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) return msg->data.result;
    }
    return Fail(Error("curl: transfer ended without a result"));
  }

  static Error transferError(CURLcode rc, const char* errbuf, long osErrno) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The system's reason only where it is this exchange's: a connect failure.
    if (rc == CURLE_COULDNT_CONNECT && osErrno != 0) {
      std::string sys = std::strerror(static_cast<int>(osErrno));
      if (text.find(sys) == std::string::npos) text += " (" + sys + ")";
    }
    return Error(text);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<CurlTransport*>(ud)->locks_[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<CurlTransport*>(ud)->locks_[static_cast<size_t>(data)].unlock();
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

  const std::string userAgent_;
  const std::string caFile_;
  const std::string caDir_;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  CURLSH* share_ = nullptr;
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> idle_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Transport> NewPlatformTransport(const HttpOptions& opts) { return std::make_unique<CurlTransport>(opts); }

}  // namespace ostrel::base::httpinternal
