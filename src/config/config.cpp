#include "config/config.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"

#include <algorithm>
#include <optional>

namespace ostrel::config {

using base::Fail;
using base::Result;

Result<std::string> Serialize(const State& st) { return base::json::MarshalIndent(st); }

Result<std::unique_ptr<Store>> Store::Open(std::string path) {
  std::unique_ptr<Store> s(new Store(std::move(path)));
  auto file = base::SharedText::Map(s->path_);
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist())) return s;
    return Fail(base::Wrap("config: read: ", file.error()));
  }
  // Mapped, and read past without being held: the cached policy may be tens of megabytes.
  std::string_view text = (*file)->View();
  base::PageReleaser releasing(**file);
  RETURN_IF_ERROR(base::json::Validate(text), "config: parse");
  s->locateCached(text);
  if (s->cachedLen_ == 0) {
    RETURN_IF_ERROR(base::json::Unmarshal(text, s->st_), "config: parse");
    return s;
  }
  // The file keeps the cached policy; memory need not. The rest is read without it.
  std::string rest(text.substr(0, s->cachedAt_));
  rest += "null";
  rest += text.substr(s->cachedAt_ + s->cachedLen_);
  RETURN_IF_ERROR(base::json::Unmarshal(rest, s->st_), "config: parse");
  s->st_.CachedPolicy.reset();
  return s;
}

void Store::locateCached(std::string_view text) {
  cachedLen_ = 0;
  cachedOwn_ = false;
  fileSize_ = text.size();
  auto members = base::json::SplitObject(text);
  if (!members) return;
  // As the reader takes it: the last member of that name, or of that name in other letter case.
  for (const auto& m : *members) {
    if (m.name != "cached_policy" && !base::json::detail::FoldEqual(m.name, "cached_policy")) continue;
    cachedLen_ = m.raw == "null" ? 0 : m.raw.size();
    cachedAt_ = static_cast<std::uint64_t>(m.raw.data() - text.data());
  }
}

Result<std::shared_ptr<const base::SharedText>> Store::CachedPolicy() const {
  std::lock_guard lk(mu_);
  if (st_.CachedPolicy || cachedLen_ == 0) return st_.CachedPolicy;
  ASSIGN_OR_RETURN(auto text, base::SharedText::Map(path_, cachedAt_, cachedLen_), "config: read");
  if (text->View().size() != cachedLen_) return Fail("config: read: the cached policy is cut short");
  return text;
}

State Store::Get() const {
  std::lock_guard lk(mu_);
  return st_;
}

Result<void> Store::Update(const std::function<void(State&)>& change) {
  std::lock_guard lk(mu_);
  change(st_);
  return saveLocked();
}

namespace {

// Writes rec's text to path. A file that would not read back is never written: the agent reads
// it at every start.
template <class T>
Result<void> saveFile(const std::string& path, const T& rec, bool indent) {
  RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700), "config: mkdir");
  ASSIGN_OR_RETURN(std::string text, indent ? base::json::MarshalIndent(rec) : base::json::Marshal(rec),
                   "config: marshal");
  T readBack;
  RETURN_IF_ERROR(base::json::Unmarshal(text, readBack), "config: marshal: cannot read back");
  // Written in full and flushed beside the file, then renamed over it: a crash at any point
  // leaves either the old file or the new one, never a torn one.
  std::string tmp = path + ".tmp";
  RETURN_IF_ERROR(base::WriteFileSync(tmp, text, 0600), "config: write tmp");
  // The system's own error, which already names the operation and both paths.
  return base::ReplaceFile(tmp, path);
}

}  // namespace

namespace {

// The cached policy's place in the file's text, and what stands for it while the rest of the
// state is written: a string no other member holds unescaped.
constexpr std::string_view kCachedKey = "\n  \"cached_policy\": ";
constexpr std::string_view kStandIn = "\"\\u0000cached policy\"";
constexpr std::size_t kCopyChunk = 1 << 20;


}  // namespace

// The state is written with a stand-in for the cached policy, then the policy's own bytes take its
// place in the file: a new policy from memory, or the one the file already holds, copied over in
// pieces. Neither this nor any later write holds the policy's text in memory whole twice over.
Result<void> Store::saveLocked() {
  RETURN_IF_ERROR(base::MkdirAll(base::DirName(path_), 0700), "config: mkdir");
  std::shared_ptr<const base::SharedText> fresh = st_.CachedPolicy;
  bool kept = !fresh && cachedLen_ > 0;
  if (kept) {
    // A file another store wrote since (its size moved) is searched again.
    auto probe = base::ReadFileRange(path_, fileSize_ - 1, 2);
    if (!probe || *probe != "}") {
      ASSIGN_OR_RETURN(std::string now, base::ReadFile(path_), "config: read");
      locateCached(now);
      kept = cachedLen_ > 0;
    }
  }
  if (kept && !cachedOwn_) {
    // Written by someone else, perhaps without the file's indentation: written anew.
    ASSIGN_OR_RETURN(fresh, base::SharedText::Map(path_, cachedAt_, cachedLen_), "config: read");
    if (fresh->View().size() != cachedLen_) return Fail("config: read: the cached policy is cut short");
    kept = false;
  }
  if (fresh && fresh->empty()) fresh = nullptr;  // written as none
  std::optional<base::PageReleaser> releasing;  // a mapped policy is read twice below, never held
  if (fresh) {
    releasing.emplace(*fresh);
    RETURN_IF_ERROR(base::json::Validate(fresh->View()), "config: marshal: json: invalid raw value");
  }

  static const auto standIn = base::SharedText::Of(std::string(kStandIn));
  const auto inMemory = st_.CachedPolicy;
  st_.CachedPolicy = fresh || kept ? standIn : nullptr;
  auto marshalled = base::json::MarshalIndent(st_);
  st_.CachedPolicy = inMemory;
  ASSIGN_OR_RETURN(std::string text, std::move(marshalled), "config: marshal");
  State readBack;
  RETURN_IF_ERROR(base::json::Unmarshal(text, readBack), "config: marshal: cannot read back");
  std::string_view head = text, tail;
  if (fresh || kept) {
    std::size_t at = text.find(std::string(kCachedKey) + std::string(kStandIn)) + kCachedKey.size();
    head = std::string_view(text).substr(0, at);
    tail = std::string_view(text).substr(at + kStandIn.size());
  }
  std::size_t cachedLen = kept ? cachedLen_ : 0;

  // Written in full and flushed beside the file, then renamed over it: a crash at any point
  // leaves either the old file or the new one, never a torn one.
  std::string tmp = path_ + ".tmp";
  {
    ASSIGN_OR_RETURN(base::FileWriter f, base::FileWriter::Create(tmp, 0600), "config: write tmp");
    RETURN_IF_ERROR(f.Write(head), "config: write tmp");
    if (fresh) {
      // Indented as the file's format wants it, at its depth in the state, a piece at a time.
      Result<void> wrote;
      int deepest = base::json::IndentTo(fresh->View(), "  ", 1, [&](std::string_view piece) {
        if (wrote) wrote = f.Write(piece);
        cachedLen += piece.size();
      });
      RETURN_IF_ERROR(std::move(wrote), "config: write tmp");
      if (deepest > base::json::kMaxDepth) {
        (void)f.Close();
        (void)base::RemoveFile(tmp);
        return Fail("config: marshal: cannot read back: json: nested deeper than 64 levels");
      }
    }
    for (std::size_t off = 0; kept && off < cachedLen;) {
      std::size_t want = std::min(kCopyChunk, cachedLen - off);
      ASSIGN_OR_RETURN(std::string piece, base::ReadFileRange(path_, cachedAt_ + off, want), "config: read");
      if (piece.size() != want) return Fail("config: read: the cached policy is cut short");
      RETURN_IF_ERROR(f.Write(piece), "config: write tmp");
      off += want;
    }
    RETURN_IF_ERROR(f.Write(tail), "config: write tmp");
    RETURN_IF_ERROR(f.Sync(), "config: write tmp");
    RETURN_IF_ERROR(f.Close(), "config: write tmp");
  }
  // The system's own error, which already names the operation and both paths.
  RETURN_IF_ERROR(base::ReplaceFile(tmp, path_));
  cachedAt_ = head.size();
  cachedLen_ = cachedLen;
  cachedOwn_ = true;
  fileSize_ = head.size() + cachedLen + tail.size();
  // The file holds it now.
  st_.CachedPolicy.reset();
  return {};
}

Result<Day> LoadDay(const std::string& path) {
  Day d;
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return d;
    return Fail(base::Wrap("config: read: ", text.error()));
  }
  RETURN_IF_ERROR(base::json::Unmarshal(*text, d), "config: parse");
  return d;
}

Result<void> SaveDay(const std::string& path, const Day& day) { return saveFile(path, day, false); }

Result<std::array<std::uint8_t, 32>> Store::PubKey() const {
  State st = Get();
  if (st.PubKeyB64.empty()) return Fail("config: no policy public key set");
  ASSIGN_OR_RETURN(auto raw, base::Base64Decode(st.PubKeyB64), "config: decode pubkey");
  if (raw.size() != 32) return Fail(fmt::format("config: bad pubkey size {}", raw.size()));
  // A key libgcrypt cannot be handed is an error here, not an abort at every policy check.
  RETURN_IF_ERROR(base::Ed25519CheckPublicKey(raw), "config: bad pubkey");
  std::array<std::uint8_t, 32> key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

}  // namespace ostrel::config
