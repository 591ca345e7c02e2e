// The parent's policy: a JSON document signed by the backend with Ed25519, and its schema.
// Members marked "carried" are read and covered by the signature; nothing acts on them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ostrel::policy {

using base::json::F;

struct AppliesTo {
  std::string Type;  // carried
  std::string ID;    // carried
};
constexpr auto JsonFields(const AppliesTo*) { return std::tuple{F("type", &AppliesTo::Type), F("id", &AppliesTo::ID)}; }

struct WebRule {
  std::string Type;  // "domain", "keyword" or "url"
  std::string Value;
  std::string Mode;  // "allow" or "block"
  std::string Note;  // carried
};
constexpr auto JsonFields(const WebRule*) {
  return std::tuple{F("type", &WebRule::Type), F("value", &WebRule::Value), F("mode", &WebRule::Mode),
                    F("note", &WebRule::Note)};
}

struct WebFilter {
  std::string Mode;       // carried
  bool SafeSearch = false;       // carried
  bool HTTPSInspection = false;  // carried
  std::map<std::string, std::string> Categories;  // category name to action
  std::vector<WebRule> CustomRules;
  // The computer's DNS pointed at the agent's proxy; absent means on, false turns it off (for
  // parents who run their own filtering resolver).
  std::optional<bool> DNSRedirect;
};
constexpr auto JsonFields(const WebFilter*) {
  return std::tuple{F("mode", &WebFilter::Mode), F("safe_search", &WebFilter::SafeSearch),
                    F("https_inspection", &WebFilter::HTTPSInspection), F("categories", &WebFilter::Categories),
                    F("custom_rules", &WebFilter::CustomRules), F("dns_redirect", &WebFilter::DNSRedirect)};
}

struct AppRule {
  std::string Match;  // "hash", "name", "path" or "publisher"
  std::string Value;  // a hash may carry the prefix "sha256:"
  std::string Mode;   // only "block" takes effect
};
constexpr auto JsonFields(const AppRule*) {
  return std::tuple{F("match", &AppRule::Match), F("value", &AppRule::Value), F("mode", &AppRule::Mode)};
}

struct AppControl {
  std::string Mode;
  bool KillOnLaunch = false;      // carried
  bool BlockNetworkOnly = false;  // carried
  std::vector<AppRule> Rules;
};
constexpr auto JsonFields(const AppControl*) {
  return std::tuple{F("mode", &AppControl::Mode), F("kill_on_launch", &AppControl::KillOnLaunch),
                    F("block_network_only", &AppControl::BlockNetworkOnly), F("rules", &AppControl::Rules)};
}

struct Mode {
  std::string Mode;
};
constexpr auto JsonFields(const Mode*) { return std::tuple{F("mode", &Mode::Mode)}; }

struct ModeExc {
  std::string Mode;
  std::vector<std::string> Exceptions;
};
constexpr auto JsonFields(const ModeExc*) {
  return std::tuple{F("mode", &ModeExc::Mode), F("exceptions", &ModeExc::Exceptions)};
}

struct DNS {
  std::string Resolver;
  std::string Fallback;  // carried
  bool Lock = false;
};
constexpr auto JsonFields(const DNS*) {
  return std::tuple{F("resolver", &DNS::Resolver), F("fallback", &DNS::Fallback), F("lock", &DNS::Lock)};
}

struct Network {
  ModeExc VPN;
  Mode DoHDoT;
  policy::DNS DNS;
  bool ProxyLock = false;  // carried
  bool DetectTunnels = false;
};
constexpr auto JsonFields(const Network*) {
  return std::tuple{F("vpn", &Network::VPN), F("doh_dot", &Network::DoHDoT), F("dns", &Network::DNS),
                    F("proxy_lock", &Network::ProxyLock), F("detect_tunnels", &Network::DetectTunnels)};
}

struct Window {
  std::string From;  // HH:MM
  std::string To;
};
constexpr auto JsonFields(const Window*) { return std::tuple{F("from", &Window::From), F("to", &Window::To)}; }

struct PerAppLimit {
  std::string Match;  // "name" or "category"
  std::string Value;
  std::int64_t Minutes = 0;
};
constexpr auto JsonFields(const PerAppLimit*) {
  return std::tuple{F("match", &PerAppLimit::Match), F("value", &PerAppLimit::Value),
                    F("minutes", &PerAppLimit::Minutes)};
}

struct Schedule {
  std::string Name;
  std::vector<std::string> Days;  // "sun" .. "sat"
  std::string From;
  std::string To;
  std::string Action;                          // "block" schedules take effect
  std::vector<std::string> AllowExceptions;    // carried
};
constexpr auto JsonFields(const Schedule*) {
  return std::tuple{F("name", &Schedule::Name), F("days", &Schedule::Days),     F("from", &Schedule::From),
                    F("to", &Schedule::To),     F("action", &Schedule::Action), F("allow_exceptions", &Schedule::AllowExceptions)};
}

struct ScreenTime {
  std::string Timezone;
  std::map<std::string, std::int64_t> DailyLimitsMin;  // weekday key to minutes
  std::map<std::string, Window> Bedtime;               // weekday key to allowed window
  std::vector<PerAppLimit> PerAppLimitMin;
  std::vector<Schedule> Schedules;
  std::string OnLimitReached;  // carried
  std::int64_t BonusGrantMin = 0;
  std::int64_t GraceWarnMin = 0;
};
constexpr auto JsonFields(const ScreenTime*) {
  return std::tuple{F("timezone", &ScreenTime::Timezone),
                    F("daily_limits_min", &ScreenTime::DailyLimitsMin),
                    F("bedtime", &ScreenTime::Bedtime),
                    F("per_app_limits_min", &ScreenTime::PerAppLimitMin),
                    F("schedules", &ScreenTime::Schedules),
                    F("on_limit_reached", &ScreenTime::OnLimitReached),
                    F("bonus_grant_min", &ScreenTime::BonusGrantMin),
                    F("grace_warning_min", &ScreenTime::GraceWarnMin)};
}

// Carried.
struct BrokerRule {
  std::string Match, Value, Action;
};
constexpr auto JsonFields(const BrokerRule*) {
  return std::tuple{F("match", &BrokerRule::Match), F("value", &BrokerRule::Value), F("action", &BrokerRule::Action)};
}

// Carried.
struct Broker {
  bool Enabled = false;
  std::string PerUserInstalls;
  std::string SystemInstalls;
  std::int64_t ApprovalTimeoutSec = 0;
  std::string DefaultOnTimeout;
  std::vector<std::string> Notify;
  std::vector<BrokerRule> AutoRules;
};
constexpr auto JsonFields(const Broker*) {
  return std::tuple{F("enabled", &Broker::Enabled),
                    F("per_user_installs", &Broker::PerUserInstalls),
                    F("system_installs", &Broker::SystemInstalls),
                    F("approval_timeout_sec", &Broker::ApprovalTimeoutSec),
                    F("default_on_timeout", &Broker::DefaultOnTimeout),
                    F("notify", &Broker::Notify),
                    F("auto_rules", &Broker::AutoRules)};
}

// Carried.
struct Protect {
  bool BlockSafeModeStop = false;
  bool BlockTaskManagerKill = false;
  bool BlockNewAdminAccount = false;
  bool KernelSelfProtect = false;
};
constexpr auto JsonFields(const Protect*) {
  return std::tuple{F("block_safe_mode_stop", &Protect::BlockSafeModeStop),
                    F("block_task_manager_kill", &Protect::BlockTaskManagerKill),
                    F("block_new_admin_account", &Protect::BlockNewAdminAccount),
                    F("kernel_self_protect", &Protect::KernelSelfProtect)};
}

// Carried.
struct Tamper {
  bool ChildVisible = false;
  std::vector<std::string> RequireMasterPasswordFor;
  std::string MasterPasswordVerify;
  bool Watchdog = false;
  bool ACLLock = false;
  bool ConfigSignatureRequired = false;
  policy::Protect Protect;
  std::vector<std::string> AlertOn;
};
constexpr auto JsonFields(const Tamper*) {
  return std::tuple{F("child_visible", &Tamper::ChildVisible),
                    F("require_master_password_for", &Tamper::RequireMasterPasswordFor),
                    F("master_password_verify", &Tamper::MasterPasswordVerify),
                    F("watchdog", &Tamper::Watchdog),
                    F("acl_lock", &Tamper::ACLLock),
                    F("config_signature_required", &Tamper::ConfigSignatureRequired),
                    F("protect", &Tamper::Protect),
                    F("alert_on", &Tamper::AlertOn)};
}

// Carried.
struct Screenshots {
  bool Enabled = false;
  std::int64_t IntervalSec = 0;
};
constexpr auto JsonFields(const Screenshots*) {
  return std::tuple{F("enabled", &Screenshots::Enabled), F("interval_sec", &Screenshots::IntervalSec)};
}

struct Reporting {
  bool ActivityWeb = false;
  bool ActivityApp = false;
  policy::Screenshots Screenshots;  // carried
  bool KeystrokeLog = false;    // carried
  std::int64_t RetentionDays = 0;  // carried
  std::int64_t UploadIntervalSec = 0;
  bool RedactPrivate = false;   // carried
};
constexpr auto JsonFields(const Reporting*) {
  return std::tuple{F("activity_web", &Reporting::ActivityWeb),
                    F("activity_app", &Reporting::ActivityApp),
                    F("screenshots", &Reporting::Screenshots),
                    F("keystroke_log", &Reporting::KeystrokeLog),
                    F("retention_days", &Reporting::RetentionDays),
                    F("upload_interval_sec", &Reporting::UploadIntervalSec),
                    F("redact_private_browsing", &Reporting::RedactPrivate)};
}

// Carried.
struct Alert {
  std::string Event, Severity;
  std::vector<std::string> Channels;
};
constexpr auto JsonFields(const Alert*) {
  return std::tuple{F("event", &Alert::Event), F("severity", &Alert::Severity), F("channels", &Alert::Channels)};
}

// A policy's rule lists kept as the verified document's text instead of a record per rule (see
// VerifyLean): a million rules as records would take several times the memory of their text.
struct RuleText {
  std::shared_ptr<const base::SharedText> doc;  // the verified document
  std::string_view web;  // web_filter.custom_rules as the typed reading takes it; empty for none
  std::string_view app;  // app_control.rules, the same way
};

struct Policy {
  std::string PolicyID;
  std::int64_t Version = 0;
  std::string UpdatedAt;
  std::string SignedBy;
  std::string Signature;  // standard Base64 of the Ed25519 signature over the canonical body
  policy::AppliesTo AppliesTo;
  policy::WebFilter WebFilter;
  policy::AppControl AppControl;
  policy::Network Network;
  policy::ScreenTime ScreenTime;
  policy::Broker Broker;
  policy::Tamper Tamper;
  policy::Reporting Reporting;
  std::vector<Alert> Alerts;
  // Set by VerifyLean, which leaves WebFilter.CustomRules and AppControl.Rules empty; not a
  // member of the document.
  std::shared_ptr<const RuleText> Lists;
};
constexpr auto JsonFields(const Policy*) {
  return std::tuple{F("policy_id", &Policy::PolicyID),    F("version", &Policy::Version),
                    F("updated_at", &Policy::UpdatedAt),  F("signed_by", &Policy::SignedBy),
                    F("signature", &Policy::Signature),   F("applies_to", &Policy::AppliesTo),
                    F("web_filter", &Policy::WebFilter),  F("app_control", &Policy::AppControl),
                    F("network", &Policy::Network),       F("screen_time", &Policy::ScreenTime),
                    F("broker", &Policy::Broker),         F("tamper", &Policy::Tamper),
                    F("reporting", &Policy::Reporting),   F("alerts", &Policy::Alerts)};
}

// Parses doc and checks its signature with the 32-byte key; the policy only when it verifies.
base::Result<Policy> Verify(std::string_view doc, std::string_view pubkey);

// Verify, with the two rule lists checked (their types, as Verify checks them) but not decoded:
// they stay in doc, which the policy's Lists holds, and ForEachWebRule / ForEachAppRule read them.
// Every other member is decoded as Verify decodes it; the same errors.
// A mapped document is read without being held (see base::PageReleaser).
base::Result<Policy> VerifyLean(std::shared_ptr<const base::SharedText> doc, std::string_view pubkey);
// VerifyLean, with beside run on the calling thread while a second one checks the rule lists' types
// and the signature; beside is given the policy as read, not yet verified. VerifyLean returns after
// both, and rethrows what beside threw. Whatever beside makes of the policy is for use only when
// VerifyLean succeeds: a large policy is compiled meanwhile into rules nobody sees yet.
base::Result<Policy> VerifyLean(std::shared_ptr<const base::SharedText> doc, std::string_view pubkey,
                                const std::function<void(const Policy&)>& beside);

// One rule as the typed reading decodes it (web: type, value, mode; program: match, value, mode).
// Lasting: the texts stay valid while the policy does; otherwise only during the call.
struct RuleView {
  std::string_view Kind;
  std::string_view Value;
  std::string_view Mode;
  bool Lasting = true;
};

// Calls f for each web custom rule, or program rule, in policy order: from the records, or from
// the document's text when the policy came from VerifyLean.
void ForEachWebRule(const Policy& p, const std::function<void(const RuleView&)>& f);
void ForEachAppRule(const Policy& p, const std::function<void(const RuleView&)>& f);

// The exact bytes the signature covers: the top-level members sorted by name, "signature" set to
// "", every value's raw text made compact with its numbers, escapes and nested order kept.
base::Result<std::string> canonicalBody(std::string_view doc);

// Success only when incoming is strictly above held.
base::Result<void> CheckRollback(std::int64_t held, std::int64_t incoming);

}  // namespace ostrel::policy
