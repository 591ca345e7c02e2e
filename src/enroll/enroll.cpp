#include "enroll/enroll.h"

#include "base/crypto.h"
#include "base/version.h"

namespace ostrel::enroll {

using base::Fail;

base::Result<std::shared_ptr<transport::Client>> Ensure(const base::Context& ctx, config::Store& store,
                                                        const enforce::Enforcer& enf,
                                                        std::shared_ptr<base::HttpClient> http) {
  config::State st = store.Get();
  if (st.BackendURL.empty()) return Fail("enroll: backend_url not configured");
  // A URL written before the rule, or by hand into the file: no request goes there.
  RETURN_IF_ERROR(transport::CheckBackendURL(st.BackendURL), "enroll");
  if (!st.DeviceID.empty() && !st.AuthToken.empty()) return transport::Client::New(st.BackendURL, st.AuthToken, http);
  if (st.EnrollToken.empty()) return Fail("enroll: no enroll_token and not yet enrolled");

  auto client = transport::Client::New(st.BackendURL, "", http);
  ASSIGN_OR_RETURN(transport::EnrollResponse resp,
                   client->Enroll(ctx, st.EnrollToken, "windows", Hostname(), std::string(base::AgentVersion),
                                  enf.Capabilities().Map(), {}),
                   "enroll");
  // The key verifies every policy from now on: one that cannot is refused before anything is kept.
  ASSIGN_OR_RETURN(auto pubKey, base::Base64Decode(resp.PubKeyB64), "enroll: policy public key");
  RETURN_IF_ERROR(base::Ed25519CheckPublicKey(pubKey), "enroll: policy public key");
  // The code is cleared in the same write that stores the identity: a failed write leaves the
  // device staged, and the next start tries again with the same code.
  auto storeIdentity = [&](config::State& s) {
    s.DeviceID = resp.DeviceID;
    s.AuthToken = resp.AuthToken;
    s.PubKeyB64 = resp.PubKeyB64;
    s.EnrollToken.clear();
  };
  RETURN_IF_ERROR(store.Update(storeIdentity), "enroll: persist");
  client->SetAuth(resp.AuthToken);
  return client;
}

}  // namespace ostrel::enroll
