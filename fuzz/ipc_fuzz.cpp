// The tray protocol's reader over arbitrary bytes (the first byte picks the size of the pieces the
// stream hands out): the messages do not depend on how the stream is cut; every message has a type
// and reads back as itself once written; the stream ends cleanly unless a line reaches 16384 bytes
// before its line feed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "ipc/protocol.h"

using namespace ostrel;
using namespace ostrel::ipc;

namespace {

struct pieces final : Reader {
  std::string_view data;
  std::size_t size;
  base::Result<std::size_t> Read(std::span<char> buf) override {
    FUZZ_CHECK(!buf.empty() && buf.size() <= kMaxLine);
    std::size_t n = std::min({size, buf.size(), data.size()});
    std::copy_n(data.data(), n, buf.data());
    data.remove_prefix(n);
    return n;
  }
};

struct decoded {
  std::vector<Message> messages;
  bool tooLong = false;
};

decoded decode(std::string_view in, std::size_t size) {
  pieces r;
  r.data = in;
  r.size = size;
  Decoder d(r);
  decoded out;
  for (;;) {
    auto m = d.Next();
    if (!m) {
      out.tooLong = base::Is(m.error(), ErrLineTooLong());
      FUZZ_CHECK(out.tooLong || base::Is(m.error(), ErrEndOfStream()));
      return out;
    }
    FUZZ_CHECK(!m->Type.empty());
    out.messages.push_back(std::move(*m));
  }
}

bool hasLongLine(std::string_view in) {
  for (;;) {
    std::size_t lf = in.find('\n');
    if (std::min(lf, in.size()) >= kMaxLine) return true;
    if (lf == std::string_view::npos) return false;
    in.remove_prefix(lf + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] == 0 ? 1 : data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  decoded whole = decode(in, in.size() + 1);
  decoded cut = decode(in, piece);
  FUZZ_CHECK(whole.messages == cut.messages);
  FUZZ_CHECK(whole.tooLong == cut.tooLong);
  FUZZ_CHECK(whole.tooLong == hasLongLine(in));

  for (const Message& m : whole.messages) {
    auto line = Line(m);
    if (!line) {
      FUZZ_CHECK(base::Is(line.error(), ErrMessageTooLong()));
      continue;
    }
    FUZZ_CHECK(line->size() <= kMaxLine && line->back() == '\n');
    decoded back = decode(*line, line->size());
    FUZZ_CHECK(!back.tooLong && back.messages.size() == 1 && back.messages[0] == m);
  }
  return 0;
}
