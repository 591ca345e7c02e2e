#include "foreground/foreground.h"

namespace ostrel::foreground {

namespace {

// This platform has no foreground window to read.
class NoSampler final : public Sampler {
 public:
  std::optional<Sample> Current() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Sampler> NewSampler() { return std::make_unique<NoSampler>(); }

}  // namespace ostrel::foreground
