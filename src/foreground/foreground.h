// Measures which program the user is looking at: a loop samples the foreground window at a fixed
// period and credits one period's worth of seconds to that program and title in a Sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "activity/sink.h"
#include "base/context.h"

namespace ostrel::foreground {

// One observation of the foreground window.
struct Sample {
  std::string Process;      // lower-cased executable file name, without folder
  std::string WindowTitle;  // UTF-8, at most kMaxTitle bytes
  std::uint32_t PID = 0;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // The current foreground window, or nothing when there is none or it cannot be queried.
  virtual std::optional<Sample> Current() = 0;
};

using Sink = activity::Sink;

inline constexpr std::chrono::seconds kDefaultInterval{5};
inline constexpr std::size_t kMaxTitle = 200;

// Samples every interval (kDefaultInterval when it is zero or negative) until ctx ends and
// credits the interval's whole seconds per sample. Returns at once when sampler or sink is null.
void Run(const base::Context& ctx, Sampler* sampler, Sink* sink, std::chrono::nanoseconds interval);

// The system's sampler: the foreground window on Windows; elsewhere one that never has a sample.
std::unique_ptr<Sampler> NewSampler();

}  // namespace ostrel::foreground
