// The parent's remote commands, carried out one after the other and acknowledged one by one.
#include "enforce/abilities.h"
#include "agent/agent_internal.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace ostrel::agent {

using base::Context;

namespace {

// Carries the text a message command shows on screen.
struct MessagePayload {
  std::string Text;
};
constexpr auto JsonFields(const MessagePayload*) { return std::tuple{base::json::F("text", &MessagePayload::Text)}; }

struct BonusPayload {
  std::int64_t Minutes = 0;
};
constexpr auto JsonFields(const BonusPayload*) { return std::tuple{base::json::F("minutes", &BonusPayload::Minutes)}; }

struct BrokerPayload {
  std::string RequestID;
  bool Remember = false;
};
constexpr auto JsonFields(const BrokerPayload*) {
  return std::tuple{base::json::F("request_id", &BrokerPayload::RequestID),
                    base::json::F("remember", &BrokerPayload::Remember)};
}

// A payload that is absent or does not decode leaves every field empty.
template <class T>
T decodePayload(const base::json::Raw& payload) {
  T out{};
  if (payload.empty()) return out;
  // A failed decode returns a fresh T rather than out, so no field of a half-read payload is ever
  // used.
  if (!base::json::Unmarshal(payload.text, out)) return T{};
  return out;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // Overflow is only possible when both operands share a sign, so b's sign tells which limit was
  // crossed: max minus 5 plus 10 gives max.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

void AgentImpl::handleCommand(const Context& ctx, const transport::Command& cmd) {
  // Each branch below overwrites these only on failure; errText stays empty for "done" and
  // "unknown".
  std::string status = "done";
  std::string errText;
  const std::string& type = cmd.Type;

  if (type == "lock" || type == "unlock") {
    // The parent's lock holds until the parent's unlock; an unlock lifts any lock.
    {
      std::lock_guard lk(screenMu);
      // An unlock also clears remoteLock, so the screen-time rules may lock again on a later tick.
      locked = remoteLock = type == "lock";
      lockReason = locked ? "remote command" : "";
      lockWhen = locked ? std::string(screentime::kUntilParent) : "";
      // Bumping lockSeq is what makes applyLock see a change, even when locked already had this
      // value.
      ++lockSeq;
    }
    // applyLock takes screenMu itself, so it runs after the block above releases it; saveDay(true)
    // skips the half-minute write throttle.
    applyLock(ctx);
    saveDay(true);
  } else if (type == "message") {
    auto payload = decodePayload<MessagePayload>(cmd.Payload);
    auto* m = dynamic_cast<enforce::Messenger*>(enf.get());
    // This needs both an enforcer that is a Messenger and non-empty text; either one missing
    // rejects the command.
    if (m != nullptr && !payload.Text.empty()) {
      if (auto r = m->ShowMessage(ctx, payload.Text); !r) {
        status = "error";
        errText = r.error().text();
      }
    } else {
      status = "rejected";
      errText = "messages not supported on " + enf->Platform();
    }
  } else if (type == "uninstall") {
    // The backend hears of it, and gets its answer, before the removal can end this process.
    raise("uninstall_requested", "info", {{"by", cmd.IssuedBy}});
    (void)cli->AckCommand(ctx, cmd.ID, "done");
    auto* u = dynamic_cast<enforce::Uninstaller*>(enf.get());
    auto r = u != nullptr ? u->Uninstall(ctx) : base::Result<void>(base::Fail(enforce::ErrUninstallNotSupported()));
    // An unsupported uninstall is only logged: the process keeps running under its last policy.
    if (!r && base::Is(r.error(), enforce::ErrUninstallNotSupported())) {
      log.Warnf("uninstall: not supported on {} \u2014 device retired server-side, agent keeps last policy",
                 enf->Platform());
    } else if (!r) {
      log.Warnf("uninstall: {}", r.error());
    }
    // Returning here keeps the acknowledgement at the end from being sent a second time.
    return;
  } else if (type == "screenshot") {
    status = "rejected";
    errText = "screenshots not implemented yet";
  } else if (type == "broker_approve" || type == "broker_deny") {
    auto payload = decodePayload<BrokerPayload>(cmd.Payload);
    // A missing broker and an unknown or already decided request id both end as "error".
    if (!broker || !broker->ResolveRemember(payload.RequestID, type == "broker_approve", payload.Remember)) {
      status = "error";
      errText = "request not pending (expired or already decided)";
    }
  } else if (type == "grant_bonus") {
    auto payload = decodePayload<BonusPayload>(cmd.Payload);
    // Lives in the held policy only: the next policy applied brings back its own bonus.
    std::lock_guard lk(screenMu);
    // With no policy held, the grant is dropped, yet the command is still acknowledged as "done".
    if (lastPolicy) {
      lastPolicy->ScreenTime.BonusGrantMin = saturatingAdd(lastPolicy->ScreenTime.BonusGrantMin, payload.Minutes);
    }
  } else if (type == "reset_usage") {
    {
      std::lock_guard lk(screenMu);
      usage = screentime::Usage{};
      // Clearing carry drops the part of a minute already measured, so the new count starts clean.
      carry = {};
    }
    saveDay(true);
  } else if (type == "refetch_policy") {
    // syncPolicy runs inline, so the acknowledgement waits for the fetch and the verification.
    syncPolicy(ctx);
  } else {
    log.Warnf("command: unknown type {}", base::Quote(type));
    status = "unknown";
  }

  // A failed acknowledgement is only logged, never retried here.
  if (auto r = cli->AckCommandErr(ctx, cmd.ID, status, errText); !r) log.Warnf("command ack: {}", r.error());
}

}  // namespace ostrel::agent
