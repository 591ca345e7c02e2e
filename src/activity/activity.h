// Buffers what the child did between two uploads: looked-up domains with their verdict and the
// seconds spent in each program window. Producers on many threads, one uploader draining.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "activity/sink.h"
#include "base/clock.h"

namespace ostrel::activity {

// One domain look-up.
struct Web {
  std::string Domain;
  std::string URL;
  std::string Action;  // "block" or "allow" from the DNS proxy
  std::string Category;
  base::Time At;  // when the record was added, UTC
};

// Seconds accumulated in one program window during the current period.
struct App {
  std::string Process;  // lower-cased executable file name
  std::string WindowTitle;
  std::int64_t ActiveSec = 0;
  base::Time At;  // when this window was first credited in the period, UTC
};

inline constexpr std::size_t kMaxWeb = 5000;
inline constexpr std::size_t kMaxApps = 2000;
// Allowed look-ups of one domain closer together than this are recorded once.
inline constexpr std::chrono::seconds kRepeatWindow{60};
// Drain forgets the repeat times older than this.
inline constexpr std::chrono::seconds kRepeatKeep{120};
// The repeat times of at most this many domains are kept between drains, the oldest dropped
// first: as many as the records the list keeps.
inline constexpr std::size_t kMaxRepeats = kMaxWeb;

class Collector final : public Sink {
 public:
  // now defaults to the system's wall clock.
  explicit Collector(base::NowFunc now = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void AddWeb(std::string_view domain, std::string_view url, std::string_view action, std::string_view category);
  // The foreground sampler's and the tray's sink.
  void AddAppSeconds(std::string_view process, std::string_view title, std::int64_t seconds) override;

  // Everything collected since the last drain (oldest web record first; apps in no order).
  std::pair<std::vector<Web>, std::vector<App>> Drain();
  // Puts back what could not be uploaded, ahead of what arrived since.
  void Requeue(std::vector<Web> web, std::vector<App> apps);

  // Set from each applied policy; a producer's call is ignored while its switch is off.
  void SetWebEnabled(bool on);
  void SetAppEnabled(bool on);
  bool WebEnabled() const;
  bool AppEnabled() const;

 private:
  base::Time now() const;

  // Lets the maps be searched with a string_view, without a copy under the lock.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

  const base::NowFunc now_;
  mutable std::mutex mu_;
  std::deque<Web> web_;                            // guarded by mu_, oldest first
  Map<App> acc_;                                   // guarded by mu_, key "process|title"
  struct Repeat {
    base::Time at;
    std::list<std::string>::iterator order;
  };
  Map<Repeat> lastWeb_;                            // guarded by mu_
  std::list<std::string> repeatOrder_;             // guarded by mu_, lastWeb_'s keys, oldest first
  bool webEnabled_ = true;                         // guarded by mu_
  bool appEnabled_ = true;                         // guarded by mu_
};

std::shared_ptr<Collector> NewCollector(base::NowFunc now = {});

}  // namespace ostrel::activity
