#include "enforce/enforcer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/address.h"
#include "base/env.h"
#include "base/tasks.h"
#include "base/text.h"
#include "enforce/enforcer_internal.h"

namespace ostrel::enforce {

base::Result<std::shared_ptr<Enforcer>> NewEnforcer(LogFunc log, std::shared_ptr<config::Store> store) {
  return std::make_shared<PlatformEnforcer>(platformPieces(std::move(store)), std::move(log));
}

std::string dnsAddress(const char* envName, const std::string& builtIn) {
  std::string v = base::Getenv(envName);
  return v.empty() ? builtIn : v;
}

std::vector<std::string> upstreamList(const std::string& lockedResolver, const std::vector<std::string>& saved,
                                      const std::string& builtIn) {
  std::vector<std::string> out;
  auto add = [&](std::string a) {
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  auto withPort = [](const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]:53" : ip + ":53"; };
  if (!lockedResolver.empty()) add(withPort(lockedResolver));
  for (const auto& s : saved) add(withPort(s));
  std::string_view rest = builtIn;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    add(std::string(base::TrimSpace(rest.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void PlatformEnforcer::configureProxies() {
  std::vector<dnsproxy::Proxy*> proxies;
  bool safeSearch;
  std::vector<std::string> ups;
  // The adapters' own servers, from the state file: read before the lock.
  std::vector<std::string> saved = pieces_.Redirect ? pieces_.Redirect->Upstreams() : std::vector<std::string>();
  {
    std::lock_guard lk(mu_);
    safeSearch = safeSearch_;
    ups = upstreamList(lockedResolver_, saved, pieces_.DNSUpstream);
    if (proxy_) proxies.push_back(proxy_.get());
    if (redirectProxy_) proxies.push_back(redirectProxy_.get());
  }
  for (auto* p : proxies) {
    p->SetSafeSearch(safeSearch);
    p->SetUpstreams(ups);
  }
}

PlatformEnforcer::PlatformEnforcer(Pieces pieces, LogFunc log)
    : pieces_(std::move(pieces)),
      log_(std::move(log)),
      act_(activity::NewCollector()),
      ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  startIPC();
}

PlatformEnforcer::~PlatformEnforcer() { (void)Close(); }

base::Result<std::vector<std::string>> PlatformEnforcer::Apply(const base::Context& ctx, const policy::Policy& p) {
  // A million rules take a while to compile: done before any lock, so DNS answers and process
  // checks go on by the old rules meanwhile, and then the new set takes over at once.
  return ApplyCompiled(ctx, p, compile(p));
}

base::Result<std::vector<std::string>> PlatformEnforcer::ApplyCompiled(const base::Context& ctx,
                                                                      const policy::Policy& p,
                                                                      std::shared_ptr<const compiledRules> rules) {
  rules_.Set(std::move(rules));
  procwatch::Watcher* watcher = nullptr;
  {
    std::lock_guard lk(mu_);
    watcher = watcher_.get();
    safeSearch_ = p.WebFilter.SafeSearch;
    lockedResolver_ = p.Network.DNS.Lock ? p.Network.DNS.Resolver : std::string();
    redirectWanted_ = pieces_.Redirect != nullptr && p.WebFilter.DNSRedirect.value_or(true);
    network_ = p.Network;
    detectTunnels_ = p.Network.DetectTunnels;
  }
  // A program already running that the new rules block is caught by the next scan too, not only
  // programs started from now on.
  if (watcher != nullptr) watcher->Reevaluate();
  startOnce();

  std::lock_guard al(applyMu_);
  bool redirect = syncRedirect(ctx);
  configureProxies();
  network::Plan plan = planFor(p.Network, redirect);
  {
    std::lock_guard lk(mu_);
    netPlan_ = plan;
  }

  std::vector<std::string> notEnforced;
  if (pieces_.Applier) {
    if (auto r = pieces_.Applier->Apply(ctx, plan, p.Network.DetectTunnels); !r) {
      record("network_apply_error", "warning", {{"err", r.error().text()}});
      notEnforced.push_back("network");
    }
    if (auto tunnels = pieces_.Applier->DetectedTunnels(); !tunnels.empty()) {
      record("vpn_detected", "warning", {{"adapters", fmt::format("{}", fmt::join(tunnels, ", "))}});
    }
  } else {
    notEnforced.push_back("network");
  }
  for (const auto& f : pieces_.NotEnforced) {
    if (redirect && f == "web_filter.dns_redirect") continue;
    notEnforced.push_back(f);
  }
  return notEnforced;
}

network::Plan PlatformEnforcer::planFor(const policy::Network& n, bool redirect) {
  network::Plan plan = network::BuildPlan(n);
  if (redirect) {
    // The adapters point at the proxy, which asks the policy's resolver first.
    network::ResolverThroughProxy(plan);
    std::string resolver;
    {
      std::lock_guard lk(mu_);
      resolver = lockedResolver_;
    }
    auto ups = pieces_.Redirect->Upstreams();
    if (!resolver.empty()) ups.insert(ups.begin(), resolver);
    // The built-in last resorts ("1.1.1.1:53") must stay reachable for the agent too.
    std::string_view rest = pieces_.DNSUpstream;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view one = base::TrimSpace(rest.substr(0, comma));
      if (auto hp = base::SplitHostPort(one)) ups.push_back(std::move(hp->first));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    auto extra = network::RedirectRules(pieces_.AgentPath, ups);
    plan.Rules.insert(plan.Rules.end(), extra.begin(), extra.end());
  }
  network::SortStableByAction(plan);
  return plan;
}

bool PlatformEnforcer::syncRedirect(const base::Context& ctx) {
  if (!pieces_.Redirect) return false;
  bool wanted;
  {
    std::lock_guard lk(mu_);
    wanted = redirectWanted_;
  }
  if (!wanted) {
    restoreRedirect(ctx);
    return false;
  }
  if (!startRedirectProxy()) {
    std::string err;
    {
      std::lock_guard lk(mu_);
      err = redirectListenErr_;
    }
    redirectError(err);
    return false;
  }
  auto r = pieces_.Redirect->Ensure(ctx);
  if (!r) redirectError(r.error().text());
  redirectActive_ = r.has_value();
  return redirectActive_;
}

void PlatformEnforcer::restoreRedirect(const base::Context& ctx) {
  if (!pieces_.Redirect) return;
  if (auto r = pieces_.Redirect->Restore(ctx); !r && log_) log_(base::Severity::Warning, "dns redirect: restore: " + r.error().text());
  redirectActive_ = false;
}

void PlatformEnforcer::redirectError(const std::string& err) {
  if (err == lastRedirectErr_) return;
  lastRedirectErr_ = err;
  if (log_) log_(base::Severity::Warning, "dns redirect: " + err);
  record("dns_redirect_error", "warning", {{"err", err}});
}

bool PlatformEnforcer::startRedirectProxy() {
  std::unique_lock lk(mu_);
  if (redirectListening_ == Listening::None && !closed_) {
    redirectListening_ = Listening::Starting;
    redirectProxy_ = makeProxy(pieces_.RedirectListen);
    redirectProxy_->OnServing = [this] {
      std::lock_guard lk(mu_);
      redirectListening_ = Listening::Serving;
      redirectCv_.notify_all();
    };
    redirectTask_ = std::jthread([this, p = redirectProxy_.get()] {
      base::SetThreadName("dns-redirect");
      auto r = p->Run(ctx_);
      std::lock_guard lk(mu_);
      if (!r) {
        redirectListening_ = Listening::Failed;
        redirectListenErr_ = r.error().text();
      }
      redirectCv_.notify_all();
    });
    if (pieces_.RecheckEvery.count() > 0) {
      recheckTask_ = std::jthread([this] {
        base::SetThreadName("dns-recheck");
        while (!ctx_.wait_for(pieces_.RecheckEvery)) recheck();
      });
    }
  }
  redirectCv_.wait_for(lk, pieces_.ListenWait, [this] { return redirectListening_ != Listening::Starting; });
  return redirectListening_ == Listening::Serving;
}

void PlatformEnforcer::recheck() {
  std::lock_guard al(applyMu_);
  bool wanted;
  policy::Network n;
  bool tunnels;
  {
    std::lock_guard lk(mu_);
    wanted = redirectWanted_ && redirectListening_ == Listening::Serving;
    n = network_;
    tunnels = detectTunnels_;
  }
  if (!wanted || ctx_.done()) return;
  auto before = pieces_.Redirect->Upstreams();
  auto r = pieces_.Redirect->Ensure(ctx_);
  if (!r) redirectError(r.error().text());
  bool was = redirectActive_;
  redirectActive_ = r.has_value();
  if (pieces_.Redirect->Upstreams() == before && was == redirectActive_) return;
  // New upstreams: the proxies ask them, and the firewall lets the agent reach them.
  configureProxies();
  network::Plan plan = planFor(n, redirectActive_);
  {
    std::lock_guard lk(mu_);
    netPlan_ = plan;
  }
  if (pieces_.Applier) {
    if (auto a = pieces_.Applier->Apply(ctx_, plan, tunnels); !a) {
      record("network_apply_error", "warning", {{"err", a.error().text()}});
    }
  }
}

std::unique_ptr<dnsproxy::Proxy> PlatformEnforcer::makeProxy(const std::string& listen) {
  auto resolver = std::make_shared<dnsproxy::EvaluatorFunc>(
      [this](const std::string& name) { return rules_.EvaluateDNSName(name) == Decision::Block; });
  auto proxy = dnsproxy::Proxy::New(listen, pieces_.DNSUpstream, resolver, [this](const std::string& name) {
    record("adult_site_blocked", "info", {{"host", name}, {"domain", name}});
  });
  proxy->OnQuery = [act = act_](const std::string& name, bool blocked) {
    act->AddWeb(name, "", blocked ? "block" : "allow", "");
  };
  return proxy;
}

void PlatformEnforcer::startOnce() {
  {
    std::lock_guard lk(mu_);
    if (started_ || closed_) return;
    started_ = true;
  }

  auto proxy = makeProxy(pieces_.DNSListen);

  auto watcher = procwatch::NewWatcher(
      pieces_.Lister, pieces_.Killer, std::make_shared<appEvalAdapter>(this),
      [this](const procwatch::Proc& proc, const std::string& action, const std::string& matched) {
        record("app_blocked", "warning", {{"name", proc.Name}, {"action", action}, {"matched", matched}});
      });
  watcher->SetInterval(pieces_.ScanEvery);
  watcher->SetSparedPaths({pieces_.TrayPath});
  watcher->SetKillOnLaunch(true);
  watcher->SetNetworkOnly(false);

  std::lock_guard lk(mu_);
  if (closed_) return;
  proxy_ = std::move(proxy);
  watcher_ = std::move(watcher);
  proxyTask_ = std::jthread([this, p = proxy_.get()] {
    base::SetThreadName("dns-proxy");
    // Not restarted: a proxy that cannot listen leaves every other duty running.
    if (auto r = p->Run(ctx_); !r && log_) log_(base::Severity::Warning, "dns proxy: " + r.error().text());
  });
  watchTask_ = std::jthread([this, w = watcher_.get()] {
    base::SetThreadName("proc-watch");
    (void)w->Run(ctx_);
  });
}

base::Result<void> PlatformEnforcer::Close() {
  cancel_();
  std::jthread proxyTask, watchTask, guardTask, redirectTask, recheckTask;
  std::shared_ptr<ipc::Server> srv;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    proxyTask = std::move(proxyTask_);
    watchTask = std::move(watchTask_);
    guardTask = std::move(guardTask_);
    redirectTask = std::move(redirectTask_);
    recheckTask = std::move(recheckTask_);
    srv = std::move(ipc_);
  }
  // Joined outside the lock: the tasks take it (and the observation lock) while they end.
  for (auto* t : {&proxyTask, &watchTask, &guardTask, &redirectTask, &recheckTask}) {
    if (t->joinable()) t->join();
  }
  // A clean stop puts the computer's DNS back: the adapters' servers, the browsers' policies, and
  // the firewall without the redirect's rules. (A crash leaves them until the next start.)
  bool served;
  {
    std::lock_guard lk(mu_);
    served = redirectListening_ == Listening::Serving;
    redirectListening_ = Listening::Failed;  // never again
  }
  {
    std::lock_guard al(applyMu_);
    if (pieces_.Redirect && served) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
      base::ScopedCancel release(cancel);
      restoreRedirect(ctx);
      policy::Network n;
      bool tunnels;
      {
        std::lock_guard lk(mu_);
        n = network_;
        tunnels = detectTunnels_;
      }
      if (pieces_.Applier) (void)pieces_.Applier->Apply(ctx, planFor(n, false), tunnels);
    }
  }
  // The trays' connections close and the server's threads end here, unless a call in flight on
  // another task still holds the server: then they end when that call returns.
  srv.reset();
  return {};
}

Decision PlatformEnforcer::EvaluateApp(const std::string& name, const std::string& path, const std::string& publisher,
                                       const std::string& sha256) {
  return rules_.EvaluateApp(name, path, publisher, sha256);
}

Decision PlatformEnforcer::EvaluateURL(const std::string& host, const std::string& url) {
  return rules_.EvaluateURL(host, url);
}

void PlatformEnforcer::record(std::string type, std::string severity, std::map<std::string, std::string> meta) {
  std::lock_guard lk(obsMu_);
  if (obsCount_ >= kMaxObservations) {
    // The flood pays: the type that holds the most loses its oldest (of equals, the one whose
    // oldest is oldest), so one "app_blocked" outlives any number of refused names.
    auto victim = obs_.end();
    for (auto it = obs_.begin(); it != obs_.end(); ++it) {
      if (victim == obs_.end() || it->second.size() > victim->second.size() ||
          (it->second.size() == victim->second.size() && it->second.front().first < victim->second.front().first)) {
        victim = it;
      }
    }
    ++dropped_[victim->first];
    victim->second.pop_front();
    if (victim->second.empty()) obs_.erase(victim);
    --obsCount_;
  }
  auto& queue = obs_[type];
  queue.emplace_back(obsSeq_++, Observation{std::move(type), std::move(severity), std::move(meta)});
  ++obsCount_;
}

std::vector<Observation> PlatformEnforcer::Events() {
  std::map<std::string, std::deque<std::pair<std::uint64_t, Observation>>> taken;
  {
    std::lock_guard lk(obsMu_);
    taken.swap(obs_);
    obsCount_ = 0;
  }
  // Back into the order they were recorded in.
  std::vector<std::pair<std::uint64_t, Observation>> all;
  for (auto& [type, queue] : taken) {
    for (auto& o : queue) all.push_back(std::move(o));
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Observation> out;
  out.reserve(all.size());
  for (auto& o : all) out.push_back(std::move(o.second));
  return out;
}

std::map<std::string, std::uint64_t> PlatformEnforcer::DroppedEvents() {
  std::lock_guard lk(obsMu_);
  return std::exchange(dropped_, {});
}

std::string PlatformEnforcer::dnsAddr() const {
  dnsproxy::Proxy* p = nullptr;
  {
    std::lock_guard lk(mu_);
    p = proxy_.get();
  }
  return p != nullptr ? p->Addr() : std::string();
}

}  // namespace ostrel::enforce

namespace ostrel::enforce {

std::string PlatformEnforcer::redirectAddr() const {
  dnsproxy::Proxy* p = nullptr;
  {
    std::lock_guard lk(mu_);
    p = redirectProxy_.get();
  }
  return p != nullptr ? p->Addr() : std::string();
}

}  // namespace ostrel::enforce
