/*
 * Drives Redirector against the recording fakes. Each test lists adapters, runs Ensure or Restore,
 * then checks the SetServers calls taken from FakeDNS, the registry writes and the saved list. The
 * fake lists an adapter with whatever servers it was last given, so a second Ensure sees the proxy
 * addresses just as it would on a real system. setServersCommand is tested alone for its two forms
 * and for refusing a non-address.
 */
#include "network/redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "network/network_internal.h"
#include "network/redirect_testing.h"

namespace ostrel::network {
namespace {

using ::testing::ElementsAre;
using V = std::vector<std::string>;
using namespace ostrel::network::testing;

const base::Context bg = base::Context::Background();

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Adapter> a = {MakeAdapter(7, "{W}", "Wi-Fi", true, {"192.168.1.1", "fe80::1"}),
                              MakeAdapter(9, "{E}", "Ethernet", false, {"10.0.0.1"}),
                              MakeAdapter(1, "{L}", "Loopback", true, {"127.0.0.1"}),
                              MakeAdapter(12, "{S}", "Office", true, {"10.1.1.53"}, {"10.1.1.53"})};
    a[2].Loopback = true;
    dns->SetAdapters(a);
  }

  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>();
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  std::shared_ptr<MemSaved> saved = std::make_shared<MemSaved>();
  Redirector r{dns, reg, saved};
};

TEST_F(RedirectTest, AdaptersThatAreUpPointAtTheProxyAndTheirServersAreKept) {
  ASSERT_TRUE(r.Ensure(bg));
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} [127.0.0.1 ::1]", "set 12 {S} [127.0.0.1 ::1]"));
  ASSERT_EQ(saved->Load().size(), 2u);
  EXPECT_EQ(saved->Load()[0].ID, "{W}");
  EXPECT_EQ(saved->Load()[0].Name, "Wi-Fi");
  EXPECT_EQ(saved->Load()[0].Servers, (V{"192.168.1.1", "fe80::1"}));
  EXPECT_TRUE(saved->Load()[0].Static.empty());
  EXPECT_EQ(saved->Load()[1].Static, V{"10.1.1.53"});
  EXPECT_EQ(reg->Take(), kBrowserSet);
  EXPECT_EQ(r.Upstreams(), (V{"192.168.1.1", "fe80::1", "10.1.1.53"}));

  // Checked again: nothing changes; an adapter that came up since is pointed too.
  dns->Take();
  // Both eligible adapters are now listed with the proxy addresses and have saved entries, so
  // nothing is set.
  ASSERT_TRUE(r.Ensure(bg));
  EXPECT_TRUE(dns->Take().empty());
  auto more = dns->Listed();
  more.push_back(MakeAdapter(21, "{U}", "USB tethering", true, {"172.20.10.1", "127.0.0.1"}));
  dns->SetAdapters(more);
  ASSERT_TRUE(r.Ensure(bg));
  EXPECT_THAT(dns->Take(), ElementsAre("set 21 {U} [127.0.0.1 ::1]"));
  EXPECT_EQ(saved->Load().back().Servers, V{"172.20.10.1"}) << "the proxy's own address is not an upstream";
  EXPECT_EQ(r.Upstreams(), (V{"192.168.1.1", "fe80::1", "10.1.1.53", "172.20.10.1"}));

  // Someone set an adapter's servers by hand meanwhile: those are kept now, and it points back.
  dns->Take();
  more = dns->Listed();
  more[0].Servers = more[0].Static = {"9.9.9.9"};
  dns->SetAdapters(more);
  ASSERT_TRUE(r.Ensure(bg));
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} [127.0.0.1 ::1]"));
  EXPECT_EQ(saved->Load()[0].Static, V{"9.9.9.9"});
}

TEST_F(RedirectTest, NothingIsChangedThatCouldNotBeSavedFirst) {
  // Every Save fails, so each adapter is skipped before SetServers, and the first save error is
  // the one returned.
  saved->SetFailing(true);
  auto res = r.Ensure(bg);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "dns redirect: save: config: write tmp: disk full");
  EXPECT_TRUE(dns->Take().empty());
}

TEST_F(RedirectTest, OneAdapterFailingLeavesTheOthersPointed) {
  // The fake records the call before failing, so Wi-Fi still appears in the calls below while its
  // listed servers stay unchanged.
  dns->FailFor("{W}", base::Error("SetInterfaceDnsSettings: access denied"));
  auto res = r.Ensure(bg);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "dns redirect: Wi-Fi: SetInterfaceDnsSettings: access denied");
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} [127.0.0.1 ::1]", "set 12 {S} [127.0.0.1 ::1]"));
  EXPECT_EQ(reg->Take(), kBrowserSet);
  // It is tried again at the next check.
  dns->ClearFailures();
  dns->Take();
  // Wi-Fi was never pointed, so this check retries it, while Office is skipped.
  ASSERT_TRUE(r.Ensure(bg));
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} [127.0.0.1 ::1]"));
}

TEST_F(RedirectTest, RestorePutsBackWhatEachAdapterHad) {
  ASSERT_TRUE(r.Ensure(bg));
  auto listed = dns->Listed();
  // Gone is saved by the next Ensure, then removed from the listing, so Restore finds no adapter
  // for it.
  listed.push_back(MakeAdapter(30, "{G}", "Gone", true, {"10.9.9.9"}));
  dns->SetAdapters(listed);
  ASSERT_TRUE(r.Ensure(bg));
  listed.pop_back();  // unplugged before the restore
  dns->SetAdapters(listed);
  dns->Take();
  reg->Take();
  ASSERT_TRUE(r.Restore(bg));
  // Handed out by the network: back to automatic; set by hand: the same servers again.
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} []", "set 12 {S} [10.1.1.53]"));
  EXPECT_EQ(reg->Take(), kBrowserRemove);
  // Gone's entry is dropped rather than kept, since there was no adapter for it to fail on.
  EXPECT_TRUE(saved->Load().empty());
  EXPECT_TRUE(r.Upstreams().empty());

  // With nothing saved, only the browser policies go.
  dns->Take();
  ASSERT_TRUE(r.Restore(bg));
  EXPECT_TRUE(dns->Take().empty());
}

TEST_F(RedirectTest, AFailedRestoreKeepsWhatIsLeftForTheNext) {
  ASSERT_TRUE(r.Ensure(bg));
  // Wi-Fi restores while Office fails, so only Office's entry stays saved.
  dns->FailFor("{S}", base::Error("boom"));
  auto res = r.Restore(bg);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "dns redirect: Office: boom");
  ASSERT_EQ(saved->Load().size(), 1u);
  EXPECT_EQ(saved->Load()[0].ID, "{S}");
}

TEST(SetServersCommand, Texts) {
  EXPECT_EQ(setServersCommand(7, {}).value(), "Set-DnsClientServerAddress -InterfaceIndex 7 -ResetServerAddresses");
  EXPECT_EQ(setServersCommand(12, {"127.0.0.1", "::1"}).value(),
            "Set-DnsClientServerAddress -InterfaceIndex 12 -ServerAddresses '127.0.0.1','::1'");
  // The quote in this text must never reach a command; isAddress refuses it before anything is
  // built from it.
  auto bad = setServersCommand(3, {"1.2.3.4'; Remove-Item C:\\ -Recurse; '"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("network(win): Set-DnsClientServerAddress -InterfaceIndex: server "));
}

}  // namespace
}  // namespace ostrel::network
