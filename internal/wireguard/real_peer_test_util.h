// The real WireGuard peer for tests: wireguard-go with wg in a network namespace of the test's own,
// joined to this namespace by a veth pair, with TCP ports inside the tunnel forwarded (by socat) to
// servers on this host's loopback, as a database host on a private network would offer them.
//
// Needs root (network namespaces and TUN); used by one test thread.

#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/wireguard/key.h"
#include "internal/wireguard/wg.h"

namespace brevane::wg::testing {

inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) *status = st;
  return out;
}

// Skips the test when it cannot make namespaces; in CI (CI=true) that is a failure.
#define BRV_REQUIRE_NETNS()                                                                      \
  do {                                                                                           \
    if (geteuid() != 0) {                                                                        \
      const char* ci = std::getenv("CI");                                                        \
      if (ci && std::string(ci) == "true") FAIL() << "the WireGuard peer tests need root in CI"; \
      GTEST_SKIP() << "the WireGuard peer tests need root (network namespaces and TUN)";         \
    }                                                                                            \
  } while (0)

class RealPeer {
 public:
  // The tunnel addresses: the peer's and ours.
  static constexpr const char* kPeerTunnelIp = "10.66.0.2";
  static constexpr const char* kOurTunnelIp = "10.66.0.1";
  static constexpr int kPeerPort = 51820;

  // Each peer takes a slot of its own, held by a lock for its lifetime, and names its namespace,
  // links and subnet after it: test programs run side by side, and two subnets that were the same
  // would route one test's packets into the other's namespace.
  RealPeer() {
    int first = int(getpid() % kSlots);
    for (int i = 0; i < kSlots && lock_fd_ < 0; ++i) {
      int n = (first + i) % kSlots;
      int fd = ::open(fmt::format("/tmp/brvwg-slot-{}.lock", n).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock_fd_ = fd;
        slot_ = n;
      } else {
        ::close(fd);
      }
    }
    if (lock_fd_ < 0) ADD_FAILURE() << "no free WireGuard test slot";
    ns_ = fmt::format("brvwg{}", slot_);
    veth_host_ = fmt::format("bwh{}", slot_);
    veth_ns_ = fmt::format("bwn{}", slot_);
    // wireguard-go's control socket is named after the interface in a folder all namespaces share.
    wg_ = fmt::format("bwg{}", slot_);
    host_ip_ = fmt::format("10.77.{}.1", slot_ + 20);
    ns_ip_ = fmt::format("10.77.{}.2", slot_ + 20);
    key_ = GenerateKey().value();
  }
  ~RealPeer() {
    Stop();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  const Key& key() const { return key_; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& ns_ip() const { return ns_ip_; }
  const std::string& ns() const { return ns_; }
  std::string Endpoint() const { return fmt::format("{}:{}", ns_ip_, kPeerPort); }

  // The namespace, the veth pair and wireguard-go with our public key as its one peer; endpoint
  // (ours, "ip:port") is given to it when not empty, so that it starts the handshake; psk (base64)
  // is the preshared key when not empty.
  void Start(const Key& our_public, const std::string& endpoint, const std::string& psk = "") {
    // What a test that died in this slot left behind goes first.
    Shell(fmt::format(
        "pkill -f '^wireguard-go {}$'; ip netns del {}; ip link del {}; rm -f /var/run/wireguard/{}.sock",
        wg_, ns_, veth_host_, wg_));
    Run(fmt::format("ip netns add {}", ns_));
    Run(fmt::format("ip link add {} type veth peer name {}", veth_host_, veth_ns_));
    Run(fmt::format("ip link set {} netns {}", veth_ns_, ns_));
    Run(fmt::format("ip addr add {}/24 dev {} && ip link set {} up", host_ip_, veth_host_, veth_host_));
    Exec(fmt::format("ip addr add {}/24 dev {}", ns_ip_, veth_ns_));
    Exec(fmt::format("ip link set {} up && ip link set lo up", veth_ns_));
    Exec("wireguard-go " + wg_);
    dir_ = fmt::format("/tmp/{}", ns_);
    Run(fmt::format("mkdir -p {} && umask 077 && printf '%s' '{}' > {}/key", dir_, key_.String(), dir_));
    std::string peer = fmt::format("peer {} allowed-ips {}/32", our_public.String(), kOurTunnelIp);
    if (!endpoint.empty()) peer += " endpoint " + endpoint + " persistent-keepalive 25";
    if (!psk.empty()) {
      Run(fmt::format("umask 077 && printf '%s' '{}' > {}/psk", psk, dir_));
      peer += fmt::format(" preshared-key {}/psk", dir_);
    }
    Exec(fmt::format("wg set {} private-key {}/key listen-port {} {}", wg_, dir_, kPeerPort, peer));
    Exec(fmt::format("ip addr add {}/24 dev {} && ip link set {} mtu 1420 up", kPeerTunnelIp, wg_, wg_));
    started_ = true;
  }

  // Inside the tunnel, port listen on the peer's address forwards to 127.0.0.1:target of this host.
  // socat's own backlog of 5 overflows when many connections arrive at once: the kernel then answers
  // with SYN cookies and may drop the final ACK, leaving a connection the client thinks is open.
  void Forward(int listen, int target) {
    std::string self_ns = fmt::format("/proc/{}/ns/net", getpid());
    std::string cmd = fmt::format(
        "ip netns exec {} socat TCP-LISTEN:{},bind={},reuseaddr,fork,backlog=128 "
        "EXEC:'nsenter --net={} socat STDIO TCP\\:127.0.0.1\\:{}' >/dev/null 2>&1 & echo $!",
        ns_, listen, kPeerTunnelIp, self_ns, target);
    std::string pid = Shell(cmd);
    socats_.push_back(std::stoi(pid));
    // Ready once the port accepts.
    for (int i = 0; i < 250; ++i) {
      int st = 0;
      Shell(fmt::format("ip netns exec {} ss -Hltn 'sport = :{}' | grep -q LISTEN", ns_, listen), &st);
      if (st == 0) return;
      usleep(20000);
    }
    ADD_FAILURE() << "socat did not listen on " << listen;
  }

  // Stops every forwarder: the database inside the host is gone.
  void StopForwards() {
    // The connections each listener forked go too: a database session behind one would outlive
    // the peer (holding its locks) while its socat lives.
    for (int pid : socats_)
      Shell(fmt::format("pkill -P {}; kill {}; sleep 0.05; kill -9 {} 2>/dev/null", pid, pid, pid));
    socats_.clear();
  }

  // Stops WireGuard on the peer (its interface goes, wireguard-go ends with it).
  void StopWireGuard() { Shell(fmt::format("ip netns exec {} ip link del {}", ns_, wg_)); }

  // "wg show <interface> dump" inside the namespace.
  std::string Dump() { return Shell(fmt::format("ip netns exec {} wg show {} dump", ns_, wg_)); }
  const std::string& interface() const { return wg_; }
  // A command inside the namespace; its output.
  std::string Exec(const std::string& cmd, int* status = nullptr) {
    int st = 0;
    std::string out = Shell(fmt::format("ip netns exec {} sh -c '{}'", ns_, cmd), &st);
    if (status) {
      *status = st;
    } else if (st != 0) {
      ADD_FAILURE() << cmd << ": " << out;
    }
    return out;
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    StopForwards();
    StopWireGuard();
    Shell(fmt::format("ip link del {}", veth_host_));
    Shell(fmt::format("ip netns del {}", ns_));
    Shell(fmt::format("rm -rf {}", dir_));
  }

 private:
  void Run(const std::string& cmd) {
    int st = 0;
    std::string out = Shell(cmd, &st);
    if (st != 0) ADD_FAILURE() << cmd << ": " << out;
  }

  static constexpr int kSlots = 200;
  int lock_fd_ = -1;
  int slot_ = 0;
  std::string ns_, veth_host_, veth_ns_, wg_, host_ip_, ns_ip_, dir_;
  Key key_;
  std::vector<int> socats_;
  bool started_ = false;
};

// A UDP port of this host that is free now, for our endpoint to listen on.
inline int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Our endpoint on a free port with the real peer as its one peer, and the peer started towards it.
inline void StartTunnel(RealPeer& peer, Manager& m, int64_t id, const std::string& name) {
  Config cfg;
  cfg.listen_port = FreeUdpPort();
  cfg.address = fmt::format("{}/24", RealPeer::kOurTunnelIp);
  cfg.private_key = GenerateKey().value();
  Peer p;
  p.id = id;
  p.name = name;
  p.public_key = peer.key().Public();
  p.allowed_ips = {*ParsePrefix(fmt::format("{}/32", RealPeer::kPeerTunnelIp))};
  cfg.peers = {p};
  ASSERT_TRUE(m.Apply(cfg).has_value());
  peer.Start(cfg.private_key.Public(), fmt::format("{}:{}", peer.host_ip(), cfg.listen_port));
}

}  // namespace brevane::wg::testing
