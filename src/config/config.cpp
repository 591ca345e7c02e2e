#include "config/config.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ostrel::config {

using base::Fail;
using base::Result;

Result<std::string> Serialize(const State& st) { return base::json::MarshalIndent(st); }

Result<std::unique_ptr<Store>> Store::Open(std::string path) {
  std::unique_ptr<Store> s(new Store(std::move(path)));
  auto text = base::ReadFile(s->path_);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return s;
    return Fail(base::Wrap("config: read: ", text.error()));
  }
  RETURN_IF_ERROR(base::json::Unmarshal(*text, s->st_), "config: parse");
  return s;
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

Result<void> Store::saveLocked() { return saveFile(path_, st_, true); }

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
