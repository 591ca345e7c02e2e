#include "update/offer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "update/update_internal.h"

namespace ostrel::update {

using base::Fail;
using base::Result;

std::string Offer::Message() const {
  return "ostrel-update|v1|" + Version + "|" + base::AsciiLower(SHA256) + "|" + base::AsciiLower(TraySHA256);
}

Result<void> Verify(std::string_view pub, const Offer& offer) {
  static const base::Error badSignature("update: offer signature invalid");
  if (pub.size() != base::kEd25519PublicKeySize || offer.Signature.empty()) return Fail(badSignature);
  auto sig = base::Base64Decode(offer.Signature);
  if (!sig || !base::Ed25519Verify(pub, offer.Message(), *sig)) return Fail(badSignature);
  if (offer.SHA256.size() != 64) return Fail("update: bad sha256 in offer");
  if (offer.URL.empty() || (!offer.TrayURL.empty() && offer.TraySHA256.size() != 64)) {
    return Fail("update: incomplete offer");
  }
  return {};
}

namespace {

// Bytes read from a body at most: one more than allowed, so that a larger file is noticed.
constexpr std::int64_t kMaxRead = kMaxDownload + 1;
// Writes to the ".part" file go out in pieces of this size.
constexpr size_t kCopyBuffer = 128 * 1024;

bool acceptedUrl(const std::string& url) {
  auto u = base::ParseUrl(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "localhost");
}

// The ".part" file of one download and the digest, fed from one pass over the body.
class PartWriter {
 public:
  explicit PartWriter(std::string dest) : dest_(std::move(dest)), part_(dest_ + ".part") {}
  ~PartWriter() { discard(); }

  bool opened() const { return file_ != nullptr; }
  std::int64_t copied() const { return copied_; }

  // Makes the folder and the file (their errors are returned unchanged).
  Result<void> open() {
    RETURN_IF_ERROR(base::MkdirAll(base::DirName(dest_), 0755));
    ASSIGN_OR_RETURN(auto f, base::FileWriter::Create(part_, 0666));
    file_ = std::make_unique<base::FileWriter>(std::move(f));
    buf_ = std::make_unique<char[]>(kCopyBuffer);
    return {};
  }

  // Takes the next piece of the body, up to kMaxRead bytes in all; false once the limit is
  // reached or a write failed.
  bool take(std::string_view piece) {
    if (!file_) {
      if (auto r = open(); !r) {
        openErr_ = r.error();
        return false;
      }
    }
    piece = piece.substr(0, static_cast<size_t>(std::min<std::int64_t>(piece.size(), kMaxRead - copied_)));
    hash_.Update(piece);
    copied_ += static_cast<std::int64_t>(piece.size());
    while (!piece.empty()) {
      size_t n = std::min(piece.size(), kCopyBuffer - used_);
      std::memcpy(buf_.get() + used_, piece.data(), n);
      used_ += n;
      piece.remove_prefix(n);
      if (used_ == kCopyBuffer && !flush()) return false;
    }
    return copied_ < kMaxRead;
  }

  // The file's open error, if opening it failed.
  const std::optional<base::Error>& openError() const { return openErr_; }
  // The first write error, if any.
  const std::optional<base::Error>& writeError() const { return writeErr_; }

  // Flushes and closes; a write error comes before a close error.
  Result<void> finish() {
    flush();
    auto closed = file_ ? file_->Close() : Result<void>{};
    if (writeErr_) return Fail(*writeErr_);
    return closed;
  }

  std::string digestHex() const { return base::HexEncode(hash_.Sum()); }

  // Closes and deletes the ".part" file, if there is one.
  void discard() {
    if (!file_) return;
    (void)file_->Close();
    file_.reset();
    (void)base::RemoveFile(part_);
  }

  // Hands the finished file over: dest is replaced by it.
  Result<void> commit() {
    file_.reset();
    (void)base::RemoveFile(dest_);
    return base::ReplaceFile(part_, dest_);
  }

 private:
  bool flush() {
    if (used_ == 0 || writeErr_) return !writeErr_;
    auto w = file_->Write(std::string_view(buf_.get(), used_));
    used_ = 0;
    if (!w) writeErr_ = w.error();
    return w.has_value();
  }

  std::string dest_;
  std::string part_;
  std::unique_ptr<base::FileWriter> file_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  std::int64_t copied_ = 0;
  base::Sha256Hasher hash_;
  std::optional<base::Error> openErr_;
  std::optional<base::Error> writeErr_;
};

}  // namespace

Result<void> Download(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                      const std::string& sha256Hex, const std::string& dest) {
  if (!acceptedUrl(url)) return Fail(fmt::format("update: refusing non-https url {}", base::Quote(url)));

  PartWriter out(dest);
  base::HttpRequest req;
  req.url = url;
  // Only a 2xx answer reaches the sink; one other than 200 is thrown away below.
  req.bodySink = [&out](std::string_view piece) { return out.take(piece); };
  auto resp = client.Do(ctx, req);

  if (out.openError()) return Fail(*out.openError());
  if (!resp) {
    bool tooLarge = out.copied() > kMaxDownload && base::Is(resp.error(), base::ErrBodySinkStopped());
    bool writeFailed = out.writeError().has_value();
    if (!tooLarge && !writeFailed) return Fail(base::Wrap("update: download: ", resp.error()));
    // The body was being copied: the copy's own error.
    auto finished = out.finish();
    out.discard();
    if (!finished) return Fail(finished.error());
    return Fail(fmt::format("update: file larger than {} bytes", kMaxDownload));
  }
  if (resp->status != 200) return Fail(fmt::format("update: download: HTTP {}", resp->status));
  if (!out.opened()) RETURN_IF_ERROR(out.open());  // an empty body

  if (auto finished = out.finish(); !finished) {
    out.discard();
    return Fail(finished.error());
  }
  if (out.copied() > kMaxDownload) {
    out.discard();
    return Fail(fmt::format("update: file larger than {} bytes", kMaxDownload));
  }
  if (base::AsciiLower(out.digestHex()) != base::AsciiLower(sha256Hex)) {
    out.discard();
    return Fail("update: checksum mismatch");
  }
  return out.commit();
}

namespace {

struct Version {
  std::vector<std::int64_t> numbers;
  std::string_view suffix;
};

// A piece of the dotted part: a plain decimal number, 0 for anything else, the largest value
// when it does not fit.
std::int64_t piece(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return v;
}

Version split(std::string_view v) {
  Version out;
  auto cut = v.find_first_of("-+");
  std::string_view numeric = v.substr(0, cut);
  if (cut != std::string_view::npos) out.suffix = v.substr(cut + 1);
  for (;;) {
    auto dot = numeric.find('.');
    out.numbers.push_back(piece(numeric.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    numeric.remove_prefix(dot + 1);
  }
  return out;
}

std::string_view clean(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  return v;
}

}  // namespace

int compare(std::string_view a, std::string_view b) {
  a = clean(a);
  b = clean(b);
  if (b.empty()) return a.empty() ? 0 : 1;
  Version va = split(a), vb = split(b);
  size_t n = std::max(va.numbers.size(), vb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    std::int64_t x = i < va.numbers.size() ? va.numbers[i] : 0;
    std::int64_t y = i < vb.numbers.size() ? vb.numbers[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  if (va.suffix == vb.suffix) return 0;
  if (va.suffix.empty()) return 1;
  if (vb.suffix.empty()) return -1;
  return va.suffix > vb.suffix ? 1 : -1;
}

bool Newer(std::string_view a, std::string_view b) { return compare(a, b) == 1; }

bool usableFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace ostrel::update
