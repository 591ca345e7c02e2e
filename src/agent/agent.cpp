#include "agent/agent.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <random>
#include <thread>

#include "base/tasks.h"
#include "enforce/abilities.h"
#include "agent/agent_internal.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/version.h"
#include "enroll/enroll.h"
#include "svc/svc.h"

namespace ostrel::agent {

using base::Context;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Agent> New(std::shared_ptr<config::Store> store, std::shared_ptr<enforce::Enforcer> enf,
                           base::Logger& log, UpdatePlatform platform) {
  return std::make_unique<AgentImpl>(std::move(store), std::move(enf), log, std::move(platform));
}

AgentImpl::AgentImpl(std::shared_ptr<config::Store> s, std::shared_ptr<enforce::Enforcer> e, base::Logger& l,
                     UpdatePlatform p)
    : store(std::move(s)), enf(std::move(e)), log(l), platform(std::move(p)) {
  Intervals iv = StartIntervals();
  heartbeatEvery = iv.Heartbeat;
  policyEvery = iv.Policy;
  screenEvery = iv.ScreenTime;
  activityEvery = iv.Activity;
  minute = iv.Minute;
  if (store) dayPath = (std::filesystem::path(store->Path()).parent_path() / config::kDayFile).string();
}

AgentImpl::~AgentImpl() { stopTasks(); }

// ---- Run and the loop.

Result<void> AgentImpl::Run(const Context& ctx) {
  // The start is counted first: a new build that dies in anything below is still rolled back.
  setupUpdater();
  RETURN_IF_ERROR(bootUpdate());

  if (auto r = enrollOrRetry(ctx); !r) {
    if (ctx.done()) return stop();
    return r;
  }

  broker = broker::NewManager(
      std::make_shared<brokerNotifier>(cli, store, dynamic_cast<enforce::Notifier*>(enf.get()), now), &log);
  broker->Remember(store->Get().RememberedPublishers);
  // The broker logs a failure to keep the publisher.
  broker->OnRemember = [st = store](const std::string& publisher) { return RememberPublisher(*st, publisher); };

  if (auto* src = dynamic_cast<enforce::ActivitySource*>(enf.get())) act = src->ActivityCollector();
  if (!act) act = activity::NewCollector(now);

  startSampler(ctx);

  applyCachedPolicy(ctx);
  // Before anything waits on the backend: a lock from before the restart is back at once, and
  // the minutes run from here.
  restoreDay(ctx);
  startScreenTime(ctx);
  syncPolicy(ctx);
  return serve(ctx);
}

Result<void> AgentImpl::enrollOrRetry(const Context& ctx) {
  Duration wait = enrollRetryFirst;
  for (;;) {
    auto c = enroll::Ensure(ctx, *store, *enf, http);
    if (c) {
      cli = std::move(*c);
      return {};
    }
    if (ctx.done()) return Fail(c.error());
    if (!TransientEnrollError(c.error())) {
      // Under the service manager nobody else reports why the agent stopped.
      log.Warnf("enroll: giving up: {}", c.error());
      return Fail(c.error());
    }
    log.Warnf("enroll: {} (retrying in {})", c.error(), DurationText(wait));
    if (ctx.wait_for(wait)) return Fail(c.error());
    wait = std::min(wait * 2, enrollRetryMax);
  }
}

void AgentImpl::startSampler(const Context& ctx) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  stopSampling_ = cancel;
  sampling_ = std::jthread([this, sctx = sctx] {
    base::SetThreadName("agent-sampler");
    auto sampler = newSampler ? newSampler() : nullptr;
    foreground::Run(sctx, sampler.get(), act.get(), sampleEvery);
  });
}

void AgentImpl::startScreenTime(const Context& ctx) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  stopScreen_ = cancel;
  {
    std::lock_guard lk(screenMu);
    countedTo = mono();
    wallAt = now();
  }
  screenTask_ = std::jthread([this, sctx = sctx] {
    base::SetThreadName("agent-screen");
    const Duration every = std::max(screenEvery, Duration(1));
    while (!sctx.wait_for(every)) tickScreenTime(sctx);
  });
}

void AgentImpl::stopTasks() {
  if (stopSampling_) stopSampling_();
  if (stopScreen_) stopScreen_();
  if (stopConsidering_) stopConsidering_();
  if (sampling_.joinable()) sampling_.join();
  // Before the enforcer closes: a tick may be locking through it.
  if (screenTask_.joinable()) screenTask_.join();
  considering_.Wait();
  consideringCtx_.reset();
  stopConsidering_ = nullptr;
}

Result<void> AgentImpl::stop() {
  stopTasks();
  flushActivity(Context::Background());
  return enf->Close();
}

Clock::time_point NextTick(Clock::time_point due, Clock::time_point now, Duration every) {
  if (every <= Duration::zero()) every = Duration(1);
  if (now < due) return due + every;
  return due + every * (1 + (now - due) / every);
}

Result<void> AgentImpl::serve(const Context& ctx) {
  struct Timer {
    Duration every;
    void (AgentImpl::*handle)(const Context&);
    Clock::time_point due;
  };
  // The intervals are read here only: a policy's upload interval counts from the next start.
  const auto start = Clock::now();
  // The screen-time tick has a task of its own (started by Run): no backend request may hold up
  // the minutes or the lock they bring.
  Timer timers[] = {{heartbeatEvery, &AgentImpl::heartbeat},
                    {policyEvery, &AgentImpl::syncPolicy},
                    {activityEvery, &AgentImpl::flushActivity}};
  for (auto& t : timers) {
    t.every = std::max(t.every, Duration(1));
    t.due = start + t.every;
  }

  std::mutex mu;
  std::condition_variable cv;
  auto wake = [&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  };
  base::OnDone onStop(ctx, wake);
  base::OnDone onRestart(restart.Done(), wake);
  std::minstd_rand rng(static_cast<unsigned>(start.time_since_epoch().count()));

  for (;;) {
    // Ending comes before the timers: a tick taken now would run against a context that has
    // already ended. Among the timers none has priority.
    if (restart.Closed()) {
      stopTasks();
      flushActivity(Context::Background());
      (void)enf->Close();
      scheduleServiceStart();
      return Fail(svc::ErrRestartRequested());
    }
    if (ctx.done()) return stop();

    auto now = Clock::now();
    Timer* ready[std::size(timers)];
    size_t n = 0;
    auto earliest = Clock::time_point::max();
    for (auto& t : timers) {
      if (t.due <= now) ready[n++] = &t;
      earliest = std::min(earliest, t.due);
    }
    if (n == 0) {
      std::unique_lock lk(mu);
      cv.wait_until(lk, earliest, [&] { return restart.Closed() || ctx.done(); });
      continue;
    }
    Timer& t = *ready[rng() % n];
    t.due = NextTick(t.due, now, t.every);
    (this->*t.handle)(ctx);
  }
}

// ---- Heartbeat and reporting.

void AgentImpl::heartbeat(const Context& ctx) {
  // Before the backend is asked: the drops happen while it cannot be reached.
  if (auto* d = dynamic_cast<enforce::DropReporter*>(enf.get())) {
    std::uint64_t n = 0;
    for (const auto& [type, count] : d->DroppedEvents()) {
      n += count;
      droppedToTell[type] += count;
    }
    if (n > 0) log.Warnf("events: {} oldest observations dropped, too many were waiting", n);
  }
  config::State st = store->Get();
  transport::Heartbeat hb;
  hb.DeviceID = st.DeviceID;
  hb.AgentVer = std::string(base::AgentVersion);
  hb.PolicyVersion = st.HeldPolicyVer;
  if (auto* t = dynamic_cast<enforce::TamperReporter*>(enf.get())) tamperSeen.merge(t->Tamper());
  {
    std::lock_guard lk(screenMu);
    if (std::exchange(clockChanged, false)) tamperSeen.insert("clock_changed");
  }
  hb.TamperState = TamperState(tamperSeen);
  hb.SentAt = now();
  std::int64_t minutesToday;
  {
    std::lock_guard lk(screenMu);
    hb.Metrics["locked"] = locked;
    minutesToday = usage.DeviceMinutes;
  }
  hb.Metrics["device_minutes_today"] = minutesToday;
  auto resp = cli->SendHeartbeat(ctx, hb);
  if (!resp) {
    log.Warnf("heartbeat: {}", resp.error());
    return;
  }

  // Each tamper that the last heartbeat did not report is one event.
  for (const auto& what : tamperSeen) {
    if (!tamperSent.contains(what)) raise("tamper_detected", "warning", {{"what", what}});
  }
  tamperSent = std::exchange(tamperSeen, {});

  confirmUpdate();
  if (resp->Update) startConsidering(ctx, *resp->Update);

  if (auto* sink = dynamic_cast<enforce::StatusSink*>(enf.get())) {
    sink->SetStatus(enroll::Hostname(), minutesToday, st.HeldPolicyVer);
  }

  for (const auto& cmd : resp->Commands) handleCommand(ctx, cmd);

  // Against the snapshot: a refetch_policy above does not spare the backend's newer version.
  if (resp->PolicyVersion > st.HeldPolicyVer) syncPolicy(ctx);

  auto observed = enf->Events();
  // The parent learns what the flood pushed out, per type, with the observations that survived.
  for (const auto& [type, count] : droppedToTell) {
    observed.push_back({"observations_dropped", "warning", {{"type", type}, {"count", std::to_string(count)}}});
  }
  droppedToTell.clear();
  if (!observed.empty()) shipEvents(ctx, st.DeviceID, observed);
}

void AgentImpl::flushActivity(const Context& ctx) {
  if (!act || !cli) return;
  auto [web, apps] = act->Drain();
  if (web.empty() && apps.empty()) return;
  if (auto r = cli->SendActivity(ctx, web, apps); !r) {
    log.Warnf("activity: {} (requeued {} web, {} app)", r.error(), web.size(), apps.size());
    act->Requeue(std::move(web), std::move(apps));
  }
}

namespace {

base::json::Raw metaJSON(const std::map<std::string, std::string>& meta) {
  auto text = base::json::Marshal(meta);  // a map of strings always encodes
  return base::json::Raw{text ? std::move(*text) : std::string("null")};
}

}  // namespace

void AgentImpl::raise(const std::string& type, const std::string& severity,
                      const std::map<std::string, std::string>& meta) {
  config::State st = store->Get();
  auto c = cli;
  // The boot check runs before enrollment: an enrolled device's own credentials serve.
  if (!c && !st.DeviceID.empty() && !st.AuthToken.empty()) c = transport::Client::New(st.BackendURL, st.AuthToken, http);
  if (!c) return;
  transport::Event ev{st.DeviceID, type, severity, now(), metaJSON(meta)};
  // Not tied to the run: an event raised while stopping still goes out.
  (void)c->SendEvents(Context::Background(), {ev});
}

void AgentImpl::shipEvents(const Context& ctx, const std::string& deviceID,
                           const std::vector<enforce::Observation>& observations) {
  std::vector<transport::Event> events;
  events.reserve(observations.size());
  for (const auto& o : observations) events.push_back({deviceID, o.Type, o.Severity, now(), metaJSON(o.Meta)});
  if (auto r = cli->SendEvents(ctx, events); !r) log.Warnf("events: {}", r.error());
}

void AgentImpl::notify(const Context& ctx, const std::string& title, const std::string& body, bool warn) {
  auto* n = dynamic_cast<enforce::Notifier*>(enf.get());
  if (n == nullptr) return;
  if (auto r = n->Notify(ctx, title, body, warn); !r) log.Warnf("notify: {}", r.error());
}

// ---- Helpers.

std::string DurationText(Duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  // A number with its fraction, trailing zeros dropped.
  auto fixed = [](unsigned long long whole, unsigned long long frac, int digits) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return std::to_string(whole) + (f.empty() ? "" : "." + f);
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fixed(u / 1000, u % 1000, 3) + "\u00b5s";
  if (u < 1000000000ULL) return sign + fixed(u / 1000000, u % 1000000, 6) + "ms";
  unsigned long long sec = u / 1000000000ULL, frac = u % 1000000000ULL;
  std::string s = fixed(sec % 60, frac, 9) + "s";
  if (sec >= 60) {
    s = std::to_string(sec / 60 % 60) + "m" + s;
    if (sec >= 3600) s = std::to_string(sec / 3600) + "h" + s;
  }
  return sign + s;
}

std::string TamperState(const std::set<std::string>& seen) {
  for (const char* what : {"pipe_squatted", "tray_missing", "clock_changed"}) {
    if (seen.contains(what)) return what;
  }
  return "ok";
}

bool TransientEnrollError(const base::Error& err) {
  // An answer came: only a server's error may heal.
  if (auto status = base::HttpStatus(err)) return *status >= 500 && *status <= 599;
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    // The client wraps what its HTTP layer reports when no answer came back at all.
    if (e->text().starts_with("transport: ") && e->cause() != nullptr) return true;
  }
  return false;
}

Result<void> RememberPublisher(config::Store& store, const std::string& publisher) {
  return store.Update([&](config::State& st) {
    auto& list = st.RememberedPublishers;
    if (std::find(list.begin(), list.end(), publisher) == list.end()) list.push_back(publisher);
  });
}

// ---- The broker's reports.

Result<void> brokerNotifier::send(const Context& ctx, const std::string& type,
                                  const std::map<std::string, std::string>& meta) {
  if (!cli_) return {};
  transport::Event ev{store_->Get().DeviceID, type, "info", now_(), metaJSON(meta)};
  return cli_->SendEvents(ctx, {ev});
}

namespace {

std::string programName(const broker::Request& req) { return req.Name.empty() ? "A program" : req.Name; }

}  // namespace

Result<void> brokerNotifier::NotifyPending(const Context& ctx, const broker::Request& req) {
  // The parent needs the request's id to decide on it from the dashboard.
  auto sent = send(ctx, "install_approval_requested",
                   {{"request_id", req.ID},
                    {"name", req.Name},
                    {"publisher", req.Publisher},
                    {"category", req.Category},
                    {"path", req.Path},
                    {"hash", req.Hash}});
  Result<void> shown;
  if (notify_ != nullptr) {
    shown = notify_->Notify(ctx, "Waiting for approval",
                            programName(req) + " needs a parent's approval before it installs.", false);
  }
  RETURN_IF_ERROR(sent, "broker: report request");
  RETURN_IF_ERROR(shown, "broker: notify");
  return {};
}

Result<void> brokerNotifier::NotifyResolved(const Context& ctx, const broker::Request& req, broker::Outcome outcome,
                                            bool remember) {
  auto sent = send(ctx, "install_approval_resolved",
                   {{"request_id", req.ID},
                    {"name", req.Name},
                    {"publisher", req.Publisher},
                    {"outcome", broker::String(outcome)},
                    {"remember", remember ? "true" : "false"}});
  Result<void> shown;
  if (notify_ != nullptr) {
    if (outcome == broker::Outcome::Allowed) {
      shown = notify_->Notify(ctx, "Installation approved", programName(req) + " may be installed now.", false);
    } else if (outcome == broker::Outcome::Denied) {
      shown = notify_->Notify(ctx, "Installation not approved",
                              programName(req) + " was not approved by your parent.", true);
    } else {
      shown = notify_->Notify(ctx, "Installation not approved",
                              programName(req) + ": no decision came in time.", true);
    }
  }
  RETURN_IF_ERROR(sent, "broker: report decision");
  RETURN_IF_ERROR(shown, "broker: notify");
  return {};
}

}  // namespace ostrel::agent
