// Policy synchronisation: the cached copy at start, the backend's newer ones afterwards, and the
// hand-over of an accepted policy to the enforcer and to the agent's own settings.
#include <filesystem>

#include "agent/agent_internal.h"
#include "base/fs.h"
#include "base/memory.h"
#include "base/text.h"
#include "enforce/rules.h"

namespace ostrel::agent {

using base::Context;
using base::Fail;
using base::Result;

namespace {

// Far beyond any real interval, and far from where the steady clock's nanoseconds overflow.
constexpr std::int64_t kLongestInterval = 100LL * 365 * 24 * 3600;

std::string_view keyBytes(const std::array<std::uint8_t, 32>& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Where a new policy's document lands as it arrives, beside the state file; gone once it is read.
constexpr std::string_view kFetchedFile = "policy.download";

// The rules of a policy compiled while it is verified, into rules; they are used only once it
// verifies.
std::function<void(const policy::Policy&)> compileInto(std::shared_ptr<const enforce::compiledRules>& rules) {
  return [&rules](const policy::Policy& read) { rules = enforce::compile(read); };
}

}  // namespace

void AgentImpl::applyCachedPolicy(const Context& ctx) {
  auto cached = store->CachedPolicy();
  if (!cached) {
    log.Warnf("cached policy: {}", cached.error());
    return;
  }
  if (!*cached || (*cached)->empty()) return;
  auto key = store->PubKey();
  if (!key) {
    log.Warnf("cached policy: no pubkey: {}", key.error());
    return;
  }
  std::shared_ptr<const enforce::compiledRules> rules;
  auto p = policy::VerifyLean(*cached, keyBytes(*key), compileInto(rules));
  if (!p) {
    log.Warnf("cached policy: verify failed: {}", p.error());
    return;
  }
  // The cached copy was accepted once already: no version check, nothing written.
  setPolicy(ctx, std::move(*p), std::move(rules));
  cached->reset();
  base::ReturnFreedMemory();
}

// A newer policy's document, written to a file as it arrives and read from there mapped: a policy
// of a million rules is tens of megabytes the agent never holds. Null when nothing is newer.
Result<std::shared_ptr<const base::SharedText>> AgentImpl::fetchPolicy(const Context& ctx, const config::State& st) {
  const std::string path = (std::filesystem::path(store->Path()).parent_path() / kFetchedFile).string();
  std::optional<base::FileWriter> file;
  Result<void> wrote;
  auto sink = [&](std::string_view piece) {
    if (!file) {
      auto created = base::FileWriter::Create(path, 0600);
      if (!created) {
        wrote = Fail(created.error());
        return false;
      }
      file.emplace(std::move(*created));
    }
    wrote = file->Write(piece);
    return wrote.has_value();
  };
  auto fetched = cli->FetchPolicy(ctx, st.DeviceID, st.HeldPolicyVer, sink);
  if (file && wrote) wrote = file->Close();
  Result<std::shared_ptr<const base::SharedText>> text = std::shared_ptr<const base::SharedText>();
  if (!wrote) {
    text = Fail(base::Wrap("save: ", wrote.error()));
  } else if (!fetched) {
    text = Fail(fetched.error());
  } else if (fetched->Changed && file) {
    text = base::SharedText::Map(path);
  } else if (fetched->Changed) {
    text = base::SharedText::Of("");  // an empty body: refused as a policy like any other
  }
  // A mapping outlives its file's name.
  if (file) (void)base::RemoveFile(path);
  return text;
}

void AgentImpl::syncPolicy(const Context& ctx) {
  config::State st = store->Get();
  auto fetched = fetchPolicy(ctx, st);
  if (!fetched) {
    log.Warnf("policy fetch: {}", fetched.error());
    return;
  }
  std::shared_ptr<const base::SharedText> text = std::move(*fetched);
  if (!text) return;
  auto key = store->PubKey();
  if (!key) {
    log.Warnf("policy: pubkey: {}", key.error());
    return;
  }
  std::shared_ptr<const enforce::compiledRules> rules;
  auto p = policy::VerifyLean(text, keyBytes(*key), compileInto(rules));
  if (!p) {
    log.Warnf("policy: verify: {} (ignored)", p.error());
    return;
  }
  std::int64_t version = p->Version;
  if (auto ok = policy::CheckRollback(st.HeldPolicyVer, version); !ok) {
    log.Warnf("policy: {} (held={} incoming={})", ok.error(), st.HeldPolicyVer, version);
    return;
  }
  setPolicy(ctx, std::move(*p), std::move(rules));
  // Held even when the enforcer could not apply it: the next start applies it again from here.
  auto saved = store->Update([&](config::State& s) {
    s.HeldPolicyVer = version;
    s.CachedPolicy = text;
  });
  if (!saved) log.Warnf("policy: cache: {}", saved.error());
  // The text, its decoding and the rules it replaced are gone: their pages go back.
  text.reset();
  base::ReturnFreedMemory();
}

void AgentImpl::setPolicy(const Context& ctx, policy::Policy p, std::shared_ptr<const enforce::compiledRules> rules) {
  auto held = std::make_shared<policy::Policy>(std::move(p));
  const policy::Policy& pol = *held;
  // An empty or unknown zone keeps the one in use (UTC at start).
  std::optional<base::Zone> zone;
  if (const std::string& name = pol.ScreenTime.Timezone; !name.empty()) {
    if (auto z = base::LoadZone(name)) zone = std::move(*z);
  }
  {
    std::lock_guard lk(screenMu);
    lastPolicy = held;
    if (zone) loc = std::move(*zone);
  }

  if (act) {
    act->SetWebEnabled(pol.Reporting.ActivityWeb);
    act->SetAppEnabled(pol.Reporting.ActivityApp);
  }

  if (std::int64_t sec = pol.Reporting.UploadIntervalSec; sec > 4) {
    activityEvery = std::chrono::seconds(std::min(sec, kLongestInterval));
  }

  auto notEnforced = rules ? enf->ApplyCompiled(ctx, pol, std::move(rules)) : enf->Apply(ctx, pol);
  // The enforcer holds the rules compiled; the held record keeps what screen time, reporting and
  // commands read. A million rules as records would outweigh their compiled form several times.
  std::vector<policy::WebRule> webRules;
  std::vector<policy::AppRule> appRules;
  std::shared_ptr<const policy::RuleText> ruleText;
  {
    std::lock_guard lk(screenMu);
    webRules.swap(held->WebFilter.CustomRules);
    appRules.swap(held->AppControl.Rules);
    ruleText.swap(held->Lists);
  }
  if (!notEnforced) {
    log.Warnf("policy: apply: {}", notEnforced.error());
  } else if (!notEnforced->empty()) {
    log.Printf("policy v{} applied; not enforced on {}: {}", pol.Version, enf->Platform(),
               base::ListText(*notEnforced));
  } else {
    log.Printf("policy v{} applied", pol.Version);
  }
}

}  // namespace ostrel::agent
