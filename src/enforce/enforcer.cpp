#include "enforce/enforcer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/text.h"
#include "enforce/enforcer_internal.h"

namespace ostrel::enforce {

base::Result<std::shared_ptr<Enforcer>> NewEnforcer(LogFunc log) {
  return std::make_shared<platformEnforcer>(platformPieces(), std::move(log));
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

void platformEnforcer::configureProxies() {
  std::vector<dnsproxy::Proxy*> proxies;
  bool safeSearch;
  std::vector<std::string> ups;
  {
    std::lock_guard lk(mu_);
    safeSearch = safeSearch_;
    ups = upstreamList(lockedResolver_, savedServers_, pieces_.DNSUpstream);
    if (proxy_) proxies.push_back(proxy_.get());
  }
  for (auto* p : proxies) {
    p->SetSafeSearch(safeSearch);
    p->SetUpstreams(ups);
  }
}

platformEnforcer::platformEnforcer(Pieces pieces, LogFunc log)
    : pieces_(std::move(pieces)),
      log_(std::move(log)),
      act_(activity::NewCollector()),
      ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  startIPC();
}

platformEnforcer::~platformEnforcer() { (void)Close(); }

base::Result<std::vector<std::string>> platformEnforcer::Apply(const base::Context& ctx, const policy::Policy& p) {
  // A million rules take a while to compile: done before any lock, so DNS answers and process
  // checks go on by the old rules meanwhile, and then the new set takes over at once.
  rules_.Set(compile(p));
  network::Plan plan = network::BuildPlan(p.Network);
  network::SortStableByAction(plan);
  procwatch::Watcher* watcher = nullptr;
  {
    std::lock_guard lk(mu_);
    netPlan_ = plan;
    watcher = watcher_.get();
  }
  // A program already running that the new rules block is caught by the next scan too, not only
  // programs started from now on.
  if (watcher != nullptr) watcher->Reevaluate();
  startOnce();
  {
    std::lock_guard lk(mu_);
    safeSearch_ = p.WebFilter.SafeSearch;
    lockedResolver_ = p.Network.DNS.Lock ? p.Network.DNS.Resolver : std::string();
  }
  configureProxies();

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
  notEnforced.insert(notEnforced.end(), pieces_.NotEnforced.begin(), pieces_.NotEnforced.end());
  return notEnforced;
}

void platformEnforcer::startOnce() {
  {
    std::lock_guard lk(mu_);
    if (started_ || closed_) return;
    started_ = true;
  }

  auto resolver = std::make_shared<dnsproxy::EvaluatorFunc>(
      [this](const std::string& name) { return rules_.EvaluateDNSName(name) == Decision::Block; });
  auto proxy = dnsproxy::Proxy::New(pieces_.DNSListen, pieces_.DNSUpstream, resolver, [this](const std::string& name) {
    record("adult_site_blocked", "info", {{"host", name}, {"domain", name}});
  });
  proxy->OnQuery = [act = act_](const std::string& name, bool blocked) {
    act->AddWeb(name, "", blocked ? "block" : "allow", "");
  };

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
    // Not restarted: a proxy that cannot listen leaves every other duty running.
    if (auto r = p->Run(ctx_); !r && log_) log_("dns proxy: " + r.error().text());
  });
  watchTask_ = std::jthread([this, w = watcher_.get()] { (void)w->Run(ctx_); });
}

base::Result<void> platformEnforcer::Close() {
  cancel_();
  std::jthread proxyTask, watchTask, guardTask;
  std::shared_ptr<ipc::Server> srv;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    proxyTask = std::move(proxyTask_);
    watchTask = std::move(watchTask_);
    guardTask = std::move(guardTask_);
    srv = std::move(ipc_);
  }
  // Joined outside the lock: the tasks take it (and the observation lock) while they end.
  if (proxyTask.joinable()) proxyTask.join();
  if (watchTask.joinable()) watchTask.join();
  if (guardTask.joinable()) guardTask.join();
  // The trays' connections close and the server's threads end here, unless a call in flight on
  // another task still holds the server: then they end when that call returns.
  srv.reset();
  return {};
}

Decision platformEnforcer::EvaluateApp(const std::string& name, const std::string& path, const std::string& publisher,
                                       const std::string& sha256) {
  return rules_.EvaluateApp(name, path, publisher, sha256);
}

Decision platformEnforcer::EvaluateURL(const std::string& host, const std::string& url) {
  return rules_.EvaluateURL(host, url);
}

void platformEnforcer::record(std::string type, std::string severity, std::map<std::string, std::string> meta) {
  std::lock_guard lk(obsMu_);
  if (obs_.size() >= kMaxObservations) {
    obs_.pop_front();
    ++dropped_;
  }
  obs_.push_back(Observation{std::move(type), std::move(severity), std::move(meta)});
}

std::vector<Observation> platformEnforcer::Events() {
  std::deque<Observation> taken;
  {
    std::lock_guard lk(obsMu_);
    taken.swap(obs_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::uint64_t platformEnforcer::DroppedEvents() {
  std::lock_guard lk(obsMu_);
  return std::exchange(dropped_, 0);
}

std::string platformEnforcer::dnsAddr() const {
  dnsproxy::Proxy* p = nullptr;
  {
    std::lock_guard lk(mu_);
    p = proxy_.get();
  }
  return p != nullptr ? p->Addr() : std::string();
}

}  // namespace ostrel::enforce
