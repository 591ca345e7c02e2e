#include "activity/activity.h"

#include <iterator>

namespace ostrel::activity {

namespace {

std::string accKey(std::string_view process, std::string_view title) {
  std::string key;
  key.reserve(process.size() + 1 + title.size());
  key.append(process).append("|").append(title);
  return key;
}

}  // namespace

Collector::Collector(base::NowFunc now) : now_(now ? std::move(now) : base::NowFunc(&base::Time::Now)) {}

base::Time Collector::now() const { return now_(); }

void Collector::AddWeb(std::string_view domain, std::string_view url, std::string_view action,
                       std::string_view category) {
  std::lock_guard lk(mu_);
  if (!webEnabled_ || domain.empty()) return;
  base::Time t = now();
  if (action != "block") {
    // Blocks are always reported and never start a quiet period: the parent wants every one.
    auto it = lastWeb_.find(domain);
    if (it != lastWeb_.end()) {
      // A clock set back gives a negative difference, which still counts as a repeat.
      if (t.Sub(it->second.at) < kRepeatWindow) return;
      it->second.at = t;
      repeatOrder_.splice(repeatOrder_.end(), repeatOrder_, it->second.order);
    } else {
      if (lastWeb_.size() >= kMaxRepeats) {
        lastWeb_.erase(repeatOrder_.front());
        repeatOrder_.pop_front();
      }
      auto order = repeatOrder_.emplace(repeatOrder_.end(), domain);
      lastWeb_.emplace(std::string(domain), Repeat{t, order});
    }
  }
  while (web_.size() >= kMaxWeb) web_.pop_front();
  web_.push_back(Web{std::string(domain), std::string(url), std::string(action), std::string(category), t});
}

void Collector::AddAppSeconds(std::string_view process, std::string_view title, std::int64_t seconds) {
  if (process.empty() || seconds <= 0) return;
  std::string key = accKey(process, title);  // built before locking to keep the lock short
  std::lock_guard lk(mu_);
  if (!appEnabled_) return;
  auto it = acc_.find(key);
  if (it == acc_.end()) {
    if (acc_.size() >= kMaxApps) return;
    it = acc_.emplace(std::move(key), App{std::string(process), std::string(title), 0, now()}).first;
  }
  it->second.ActiveSec += seconds;
}

std::pair<std::vector<Web>, std::vector<App>> Collector::Drain() {
  std::deque<Web> web;
  Map<App> acc;
  {
    std::lock_guard lk(mu_);
    web.swap(web_);
    acc.swap(acc_);
    base::Time cutoff = now().Add(-std::chrono::nanoseconds(kRepeatKeep));
    std::erase_if(lastWeb_, [&](const auto& kv) {
      if (!(kv.second.at < cutoff)) return false;
      repeatOrder_.erase(kv.second.order);
      return true;
    });
  }
  // Copying out happens after the lock is released: producers need not wait for it.
  std::pair<std::vector<Web>, std::vector<App>> out;
  out.first.assign(std::make_move_iterator(web.begin()), std::make_move_iterator(web.end()));
  out.second.reserve(acc.size());
  for (auto& [key, app] : acc) out.second.push_back(std::move(app));
  return out;
}

void Collector::Requeue(std::vector<Web> web, std::vector<App> apps) {
  std::vector<std::string> keys;
  keys.reserve(apps.size());
  for (const App& a : apps) keys.push_back(accKey(a.Process, a.WindowTitle));

  std::lock_guard lk(mu_);
  // The list keeps its newest kMaxWeb records; the requeued ones are older than anything held.
  std::size_t room = web_.size() < kMaxWeb ? kMaxWeb - web_.size() : 0;
  std::size_t keep = web.size() < room ? web.size() : room;
  web_.insert(web_.begin(), std::make_move_iterator(web.end() - static_cast<std::ptrdiff_t>(keep)),
              std::make_move_iterator(web.end()));
  for (std::size_t i = 0; i < apps.size(); ++i) {
    auto it = acc_.find(keys[i]);
    if (it != acc_.end()) {
      it->second.ActiveSec += apps[i].ActiveSec;
    } else if (acc_.size() < kMaxApps) {
      acc_.emplace(std::move(keys[i]), std::move(apps[i]));
    }
  }
}

void Collector::SetWebEnabled(bool on) {
  std::lock_guard lk(mu_);
  webEnabled_ = on;
}

void Collector::SetAppEnabled(bool on) {
  std::lock_guard lk(mu_);
  appEnabled_ = on;
}

bool Collector::WebEnabled() const {
  std::lock_guard lk(mu_);
  return webEnabled_;
}

bool Collector::AppEnabled() const {
  std::lock_guard lk(mu_);
  return appEnabled_;
}

std::shared_ptr<Collector> NewCollector(base::NowFunc now) { return std::make_shared<Collector>(std::move(now)); }

}  // namespace ostrel::activity
