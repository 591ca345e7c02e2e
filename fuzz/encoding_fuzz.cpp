// Base64 and hex: decoding arbitrary text ends in bytes or a positioned error; decoded bytes encode
// back to the same symbols; any bytes survive encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/text.h"
#include "check.h"

namespace {

using namespace ostrel::base;

// The N of an error text "<prefix>N", or -1.
long offsetAfter(const std::string& text, std::string_view prefix) {
  if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size()) return -1;
  long n = 0;
  for (char c : text.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void base64(std::string_view in) {
  auto back = Base64Decode(Base64Encode(in));
  FUZZ_CHECK(back && *back == in);

  auto got = Base64Decode(in);
  if (!got) {
    long at = offsetAfter(got.error().text(), "illegal base64 data at input byte ");
    FUZZ_CHECK(at >= 0 && static_cast<size_t>(at) <= in.size());
    return;
  }
  // Without line breaks the text is the encoding of what it decoded to, except for the unused low
  // bits of the last symbol before the padding, which decoding ignores.
  std::string symbols;
  for (char c : in)
    if (c != '\r' && c != '\n') symbols += c;
  std::string again = Base64Encode(*got);
  FUZZ_CHECK(again.size() == symbols.size());
  size_t last = symbols.find_last_not_of('=');
  if (last == std::string::npos) {
    FUZZ_CHECK(symbols.empty());
    return;
  }
  FUZZ_CHECK(again.compare(0, last, symbols, 0, last) == 0);
  FUZZ_CHECK(again.compare(last + 1, std::string::npos, symbols, last + 1) == 0);
  FUZZ_CHECK(got->size() == symbols.size() / 4 * 3 - (symbols.size() - 1 - last));
}

void hex(std::string_view in) {
  auto back = HexDecode(HexEncode(in));
  FUZZ_CHECK(back && *back == in);

  auto got = HexDecode(in);
  if (!got) {
    const std::string& text = got.error().text();
    long at = offsetAfter(text, "hex: invalid byte at input byte ");
    FUZZ_CHECK(text == "hex: odd length hex string" || (at >= 0 && static_cast<size_t>(at) < in.size()));
    return;
  }
  FUZZ_CHECK(HexEncode(*got) == AsciiLower(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base64(in);
  hex(in);
  return 0;
}
