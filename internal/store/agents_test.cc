/*
 * Drives the store's agent, WireGuard settings and peer operations on a catalogue, and reads the
 * same tables by raw SQL where the records leave something out, such as the sealed form of a key.
 * Tests build their rows through the fixture's helpers and then call the store through the shared
 * store_. To see whether an operation moves updated_at, a test first sets it to 1000 by SQL and
 * reads it back afterwards. Two tests release store_ and open the catalogue under a different
 * master key, to see what remains readable.
 */
#include "internal/store/agents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/store/records_test_util.h"
#include "internal/store/store.h"

namespace brevane::store {
namespace {

using rectest::At;
using rectest::CatalogueTest;
using rectest::KeyBox;
using rectest::Keys;
using rectest::Unix;

// The Must helpers report a failed create with EXPECT rather than ASSERT, since ASSERT cannot be
// used in a function that returns a value; the test therefore goes on with the record even after a
// failure.
class AgentsTest : public CatalogueTest {
 protected:
  // CreateAgent fills in the id and the timestamps of the record it is given, so the returned
  // agent can be compared with what is read back. The prefix is "bva_" and up to eight characters
  // of the hash: sixteen times "a" gives "bva_aaaaaaaa", twelve characters, while "h1" gives just
  // "bva_h1".
  Agent MustAgent(const std::string& name, const std::string& hash) {
    Agent a;
    a.name = name;
    a.key_hash = hash;
    a.key_prefix = "bva_" + hash.substr(0, 8);
    auto st = store_->CreateAgent(a);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return a;
  }

  // The preshared key is made from the name, so a test can look for a known text, "psk-of-branch"
  // for the peer "branch", in places where it must not appear in plain.
  WGPeer MustPeer(const std::string& name, const std::string& key, const std::string& address) {
    WGPeer p;
    p.name = name;
    p.public_key = key;
    p.preshared_key = "psk-of-" + name;
    p.address = address;
    p.networks = {"10.10.0.0/16", "192.168.5.0/24"};
    auto st = store_->CreateWGPeer(p);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return p;
  }

  // Writes the row directly, so no complete server record is needed. The column, agent_id or
  // wg_peer_id, is joined into the statement because SQL cannot bind an identifier as a parameter;
  // the name is joined in too and must hold no single quote.
  void AddServer(const std::string& name, const std::string& column, int64_t id) {
    Exec("INSERT INTO servers(name,created_at,updated_at," + column + ") VALUES('" + name + "',0,0," +
         std::to_string(id) + ")");
  }
};

TEST_F(AgentsTest, NewAgentHasNoContactYet) {
  // Taken before the create, so the new timestamp can be equal to it or later, but not earlier.
  int64_t before = Now();
  Agent a = MustAgent("db-host", "aaaaaaaaaaaaaaaa");
  EXPECT_GT(a.id, 0);
  EXPECT_GE(Unix(a.created_at), before);
  EXPECT_EQ(a.created_at, a.updated_at);

  // Both ways to find an agent, by id and by key hash, must give the same complete record.
  for (auto got : {store_->GetAgent(a.id), store_->AgentByKeyHash("aaaaaaaaaaaaaaaa")}) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->id, a.id);
    EXPECT_EQ(got->name, "db-host");
    EXPECT_EQ(got->key_hash, "aaaaaaaaaaaaaaaa");
    EXPECT_EQ(got->key_prefix, "bva_aaaaaaaa");
    EXPECT_EQ(got->created_at, a.created_at);
    EXPECT_FALSE(got->last_seen_at.has_value());
    EXPECT_EQ(got->last_ip, "");
    EXPECT_EQ(got->version, "");
    EXPECT_EQ(got->hostname, "");
    EXPECT_EQ(got->os, "");
    EXPECT_EQ(got->auto_update, "");
    EXPECT_EQ(got->update_result, "");
    EXPECT_TRUE(Json(*got)["last_seen_at"].is_null());
  }
  for (auto missing : {store_->GetAgent(a.id + 1), store_->AgentByKeyHash("nope")}) {
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  }
}

TEST_F(AgentsTest, KeyRotationRetiresTheOldHash) {
  Agent a = MustAgent("db-host", "oldhash");
  // Without this, the create and the key change could fall in the same second and a moved
  // updated_at would look unmoved.
  Exec("UPDATE agents SET updated_at=1000");
  ASSERT_TRUE(store_->SetAgentKey(a.id, "newhash", "bva_newprefi").has_value());
  EXPECT_TRUE(base::Is(store_->AgentByKeyHash("oldhash").error(), ErrNotFound()));
  auto got = store_->AgentByKeyHash("newhash");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, a.id);
  EXPECT_EQ(got->key_prefix, "bva_newprefi");
  EXPECT_GT(Unix(got->updated_at), 1000);

  // Key hashes are unique across agents.
  Agent b = MustAgent("other", "otherhash");
  // The hash now belongs to the first agent, so giving it to the second must fail as already
  // existing rather than move the key.
  auto st = store_->SetAgentKey(b.id, "newhash", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kExists));
}

TEST_F(AgentsTest, ContactAndResultsLeaveUpdatedAtAlone) {
  Agent a = MustAgent("db-host", "h");
  Exec("UPDATE agents SET updated_at=1000");

  // The contact time comes from the caller, not from the clock, so the exact value can be expected
  // back.
  store_->AgentSeen(a.id, At(1'800'000'000), "203.0.113.7", "1.11.1", "db01", "linux/amd64");
  ASSERT_TRUE(store_->SetAgentUpdateResult(a.id, R"({"ok":true})").has_value());
  auto got = store_->GetAgent(a.id).value();
  ASSERT_TRUE(got.last_seen_at.has_value());
  EXPECT_EQ(Unix(*got.last_seen_at), 1'800'000'000);
  EXPECT_EQ(got.last_ip, "203.0.113.7");
  EXPECT_EQ(got.version, "1.11.1");
  EXPECT_EQ(got.hostname, "db01");
  EXPECT_EQ(got.os, "linux/amd64");
  EXPECT_EQ(got.update_result, R"({"ok":true})");
  // Still the value set by SQL: neither the contact nor the update result counts as an
  // administrative change.
  EXPECT_EQ(Unix(got.updated_at), 1000);

  struct Change {
    const char* name;
    std::function<base::Status()> apply;
  };
  const std::vector<Change> changes = {
      {"rename", [&] { return store_->RenameAgent(a.id, "db-host-2"); }},
      {"auto update", [&] { return store_->SetAgentAutoUpdate(a.id, "off"); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Set back before each change, since the previous one has already moved updated_at and would
    // hide a change that fails to.
    Exec("UPDATE agents SET updated_at=1000");
    ASSERT_TRUE(c.apply().has_value());
    EXPECT_GT(Unix(store_->GetAgent(a.id).value().updated_at), 1000);
  }
  got = store_->GetAgent(a.id).value();
  EXPECT_EQ(got.name, "db-host-2");
  EXPECT_EQ(got.auto_update, "off");
  store_->AgentSeen(a.id + 100, At(1), "", "", "", "");  // a missing agent: nothing happens
}

TEST_F(AgentsTest, NamesAreUniqueIgnoringCaseAndListInNameOrder) {
  MustAgent("beta", "h1");
  Agent alpha = MustAgent("Alpha", "h2");
  MustAgent("gamma", "h3");
  Agent dup;
  // Differs from the existing "Alpha" in letter case alone, which is enough to clash; the rename
  // to "BETA" below clashes with "beta" in the same way.
  dup.name = "ALPHA";
  dup.key_hash = "h4";
  auto st = store_->CreateAgent(dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos);
  st = store_->RenameAgent(alpha.id, "BETA");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos);

  auto list = store_->ListAgents();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const Agent& a : *list) names.push_back(a.name);
  // "beta" was created first, so this is name order and not creation order. It also shows that the
  // refused create added no row and the refused rename left "Alpha" as it was.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

TEST_F(AgentsTest, ServersThroughAnAgentBlockItsDeletion) {
  Agent a = MustAgent("db-host", "h1");
  Agent idle = MustAgent("idle", "h2");
  // Added in the reverse of the expected order, so the list of names below cannot pass by
  // following insertion.
  AddServer("db2", "agent_id", a.id);
  AddServer("DB1", "agent_id", a.id);

  auto names = store_->AgentServers(a.id);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"DB1", "db2"}));
  EXPECT_TRUE(store_->AgentServers(idle.id).value().empty());

  auto st = store_->DeleteAgent(a.id);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict));
  // A refused deletion must leave the agent in place.
  EXPECT_TRUE(store_->GetAgent(a.id).has_value());

  // Once no server refers to the agent, the same deletion goes through.
  Exec("UPDATE servers SET agent_id=NULL");
  ASSERT_TRUE(store_->DeleteAgent(a.id).has_value());
  EXPECT_TRUE(base::Is(store_->GetAgent(a.id).error(), ErrNotFound()));
}

TEST_F(AgentsTest, AgentJSONHasNoKeyHashOrUpdateResult) {
  Agent a = MustAgent("db-host", "keyhashvalue0123");
  // Gives the update result a recognisable text, so that its absence from the JSON below means
  // something.
  ASSERT_TRUE(store_->SetAgentUpdateResult(a.id, R"({"secret-ish":"updateresultvalue"})").has_value());
  Agent got = store_->GetAgent(a.id).value();
  Json j = got;
  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{"id", "name", "key_prefix", "created_at", "updated_at", "last_seen_at",
                                      "last_ip", "version", "hostname", "os", "auto_update"}));
  // Searches the whole text, so the value would be found under a different member name too.
  EXPECT_EQ(j.dump().find("keyhashvalue0123"), std::string::npos);
  EXPECT_EQ(j.dump().find("updateresultvalue"), std::string::npos);
}

TEST_F(AgentsTest, WireGuardSettings) {
  // Settings that were never saved read as the defaults, not as an error: the call returns a plain
  // value.
  WireGuard none = store_->GetWireGuard();
  EXPECT_EQ(Json(none), Json(WireGuard{}));
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.listen_port, 0);
  EXPECT_EQ(none.private_key, "");

  WireGuard w{true,
              51820,
              "10.66.0.1/24",
              "vpn.example:51820",
              "cHJpdmF0ZS1rZXktYmFzZTY0LXRleHQtMzItYnl0ZXM=",
              "cHVibGljLWtleQ=="};
  ASSERT_TRUE(store_->SaveWireGuard(w).has_value());
  WireGuard got = store_->GetWireGuard();
  EXPECT_EQ(Json(got), Json(w));
  // Compared separately because the JSON form leaves the private key out, so equal JSON says
  // nothing about it.
  EXPECT_EQ(got.private_key, w.private_key);

  // The stored entry, unlike the public JSON, has one more member, private_key_enc, which carries
  // the key in sealed form.
  std::string raw = Text("SELECT value FROM settings WHERE key='wireguard'");
  EXPECT_EQ(raw.find(w.private_key), std::string::npos);
  Json stored = Json::parse(raw);
  EXPECT_EQ(Keys(stored), (std::vector<std::string>{"enabled", "listen_port", "address", "endpoint",
                                                    "public_key", "private_key_enc"}));
  // rfind from position 0 matches at the start alone, so this is a prefix check.
  EXPECT_EQ(stored["private_key_enc"].get<std::string>().rfind("enc:v1:", 0), 0u);

  Json j = got;
  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{"enabled", "listen_port", "address", "endpoint", "public_key"}));
  EXPECT_EQ(j.dump().find(w.private_key), std::string::npos);

  // No key: the sealed member is empty text.
  WireGuard keyless = w;
  keyless.private_key.clear();
  ASSERT_TRUE(store_->SaveWireGuard(keyless).has_value());
  EXPECT_EQ(Json::parse(Text("SELECT value FROM settings WHERE key='wireguard'"))["private_key_enc"], "");
  EXPECT_EQ(store_->GetWireGuard().private_key, "");

  // Under another master key the private key reads as empty; the rest still reads.
  ASSERT_TRUE(store_->SaveWireGuard(w).has_value());
  // Releases the first store before the same catalogue is opened with a different key.
  store_.reset();
  auto other = Open(KeyBox(11));
  WireGuard under_other = other->GetWireGuard();
  EXPECT_EQ(under_other.private_key, "");
  EXPECT_EQ(under_other.address, "10.66.0.1/24");
  EXPECT_TRUE(under_other.enabled);

  // A damaged entry reads as what could be decoded (here nothing).
  ASSERT_TRUE(other->SetKV("wireguard", "{not json").has_value());
  EXPECT_EQ(Json(other->GetWireGuard()), Json(WireGuard{}));
}

TEST_F(AgentsTest, PeersRoundTripWithTheirPresharedKeySealed) {
  int64_t before = Now();
  WGPeer p = MustPeer("branch", "pubkey-1", "10.66.0.2");
  EXPECT_GT(p.id, 0);
  EXPECT_GE(Unix(p.created_at), before);
  EXPECT_EQ(p.created_at, p.updated_at);

  std::string raw = Text("SELECT preshared_key FROM wg_peers");
  // The column holds the sealed form, marked by its prefix, while GetWGPeer below gives the plain
  // key back.
  EXPECT_EQ(raw.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(raw.find("psk-of-branch"), std::string::npos);
  EXPECT_EQ(Text("SELECT networks FROM wg_peers"), R"(["10.10.0.0/16","192.168.5.0/24"])");
  EXPECT_EQ(Text("SELECT endpoint FROM wg_peers"), "");

  auto got = store_->GetWGPeer(p.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "branch");
  EXPECT_EQ(got->public_key, "pubkey-1");
  EXPECT_EQ(got->preshared_key, "psk-of-branch");
  EXPECT_EQ(got->address, "10.66.0.2");
  EXPECT_EQ(got->networks, p.networks);
  EXPECT_EQ(got->endpoint, "");
  EXPECT_EQ(got->created_at, p.created_at);

  EXPECT_TRUE(base::Is(store_->GetWGPeer(p.id + 1).error(), ErrNotFound()));

  WGPeer no_psk;
  no_psk.name = "nopsk";
  no_psk.public_key = "pubkey-2";
  no_psk.address = "10.66.0.3";
  ASSERT_TRUE(store_->CreateWGPeer(no_psk).has_value());
  // An absent preshared key is stored as empty text and not as a sealed empty value; absent
  // networks are stored as an empty JSON array.
  EXPECT_EQ(Text("SELECT preshared_key FROM wg_peers WHERE name='nopsk'"), "");
  EXPECT_EQ(Text("SELECT networks FROM wg_peers WHERE name='nopsk'"), "[]");
  EXPECT_TRUE(store_->GetWGPeer(no_psk.id).value().networks.empty());
}

TEST_F(AgentsTest, PeerUpdatesTouchOnlyTheirColumns) {
  WGPeer p = MustPeer("branch", "pubkey-1", "10.66.0.2");
  Exec("UPDATE wg_peers SET created_at=1000, updated_at=1000");

  // Changes every text column at once. UpdateWGPeer takes the name and the networks; the keys, the
  // address and the endpoint must keep their stored values.
  WGPeer change = p;
  change.name = "branch-office";
  change.networks = {"172.16.0.0/12"};
  change.public_key = "changed";
  change.address = "10.66.0.99";
  change.preshared_key = "changed";
  change.endpoint = "198.51.100.1:51820";
  ASSERT_TRUE(store_->UpdateWGPeer(change).has_value());
  WGPeer got = store_->GetWGPeer(p.id).value();
  EXPECT_EQ(got.name, "branch-office");
  EXPECT_EQ(got.networks, (std::vector<std::string>{"172.16.0.0/12"}));
  EXPECT_EQ(got.public_key, "pubkey-1");
  EXPECT_EQ(got.address, "10.66.0.2");
  EXPECT_EQ(got.preshared_key, "psk-of-branch");
  EXPECT_EQ(got.endpoint, "");
  EXPECT_EQ(Unix(got.created_at), 1000);
  EXPECT_GT(Unix(got.updated_at), 1000);

  Exec("UPDATE wg_peers SET updated_at=1000");
  // Endpoint reports have their own call, which must leave updated_at at 1000.
  store_->SetWGPeerEndpoint(p.id, "198.51.100.1:51820");
  got = store_->GetWGPeer(p.id).value();
  EXPECT_EQ(got.endpoint, "198.51.100.1:51820");
  EXPECT_EQ(Unix(got.updated_at), 1000);
  EXPECT_EQ(Json(got)["last_endpoint"], "198.51.100.1:51820");
  store_->SetWGPeerEndpoint(p.id + 50, "x");  // a missing peer: nothing happens

  // Both keys are replaced together, and this does count as an update. The new preshared key must
  // be sealed like the first.
  ASSERT_TRUE(store_->SetWGPeerKeys(p.id, "pubkey-new", "psk-new-value").has_value());
  got = store_->GetWGPeer(p.id).value();
  EXPECT_EQ(got.public_key, "pubkey-new");
  EXPECT_EQ(got.preshared_key, "psk-new-value");
  EXPECT_GT(Unix(got.updated_at), 1000);
  EXPECT_EQ(Text("SELECT preshared_key FROM wg_peers").find("psk-new-value"), std::string::npos);
}

TEST_F(AgentsTest, PeerUniquenessAndOrder) {
  MustPeer("Branch", "k1", "10.66.0.2");
  MustPeer("alpha", "k2", "10.66.0.3");
  struct Case {
    const char* name;
    WGPeer peer;
  };
  auto peer = [](std::string name, std::string key, std::string address) {
    WGPeer p;
    p.name = std::move(name);
    p.public_key = std::move(key);
    p.address = std::move(address);
    return p;
  };
  // Each case clashes in one column and is unused in the others, so a refusal can be traced to
  // that column.
  const std::vector<Case> cases = {
      {"name in another case", peer("branch", "k9", "10.66.0.9")},
      {"public key", peer("new", "k1", "10.66.0.9")},
      {"address", peer("new", "k9", "10.66.0.2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CreateWGPeer writes to the record it is given, and the case is const, so it gets a copy.
    WGPeer p = c.peer;
    auto st = store_->CreateWGPeer(p);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kExists));
    EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos);
  }
  auto list = store_->ListWGPeers();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // Letter case is ignored in the order as well: by byte value "Branch" would come before "alpha".
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[1].name, "Branch");
  EXPECT_EQ((*list)[1].preshared_key, "psk-of-Branch");
}

TEST_F(AgentsTest, PeerKeysUnderAnotherMasterKeyAndDamagedNetworks) {
  WGPeer p = MustPeer("branch", "k1", "10.66.0.2");
  Exec("UPDATE wg_peers SET networks='not json'");
  store_.reset();
  auto other = Open(KeyBox(12));
  // The listed peer is wrapped in a Result so that both reads have one type and share the checks.
  // An unreadable preshared key or damaged networks must come back empty without failing the peer.
  for (auto got : {other->GetWGPeer(p.id), base::Result<WGPeer>(other->ListWGPeers().value().at(0))}) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->preshared_key, "");
    EXPECT_TRUE(got->networks.empty());
    EXPECT_EQ(got->public_key, "k1");
  }
  // Valid JSON of the wrong shape, an array of numbers and empty text all read as no networks,
  // just like text that is not JSON.
  for (const char* bad : {"null", "{\"a\":1}", "[1,2]", ""}) {
    Exec(std::string("UPDATE wg_peers SET networks='") + bad + "'");
    EXPECT_TRUE(other->GetWGPeer(p.id).value().networks.empty()) << bad;
  }
}

TEST_F(AgentsTest, ServersThroughAPeerBlockItsDeletion) {
  WGPeer p = MustPeer("branch", "k1", "10.66.0.2");
  AddServer("db2", "wg_peer_id", p.id);
  AddServer("DB1", "wg_peer_id", p.id);
  EXPECT_EQ(store_->WGPeerServers(p.id).value(), (std::vector<std::string>{"DB1", "db2"}));
  // An id with no peer gives an empty list, not an error.
  EXPECT_TRUE(store_->WGPeerServers(p.id + 1).value().empty());

  auto st = store_->DeleteWGPeer(p.id);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict));
  // Removing the servers frees the peer, as clearing their reference does for an agent.
  Exec("DELETE FROM servers");
  ASSERT_TRUE(store_->DeleteWGPeer(p.id).has_value());
  EXPECT_TRUE(base::Is(store_->GetWGPeer(p.id).error(), ErrNotFound()));
}

TEST_F(AgentsTest, PeerJSONHasNoPresharedKey) {
  WGPeer p = MustPeer("branch", "k1", "10.66.0.2");
  Json j = p;
  // The endpoint appears as "last_endpoint", and the preshared key has no member at all.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "name", "public_key", "address", "networks",
                                               "last_endpoint", "created_at", "updated_at"}));
  EXPECT_EQ(j.dump().find("psk-of-branch"), std::string::npos);
  EXPECT_EQ(j["networks"], Json::parse(R"(["10.10.0.0/16","192.168.5.0/24"])"));
}

}  // namespace
}  // namespace brevane::store
