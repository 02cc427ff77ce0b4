// The WireGuard endpoint against the real peer (needs root: network namespaces and TUN):
//   - 1 GiB sent through the tunnel from our endpoint's stack to a sink behind wireguard-go in a
//     namespace, against the same 1 GiB between two wireguard-go peers in two namespaces on this
//     machine (kernel TCP on both ends): the ratio of the times (goal: at most 2, i.e. at least
//     half the speed), and our process's CPU seconds per GiB;
//   - a mariadb-dump of a database of the harness's MariaDB through a forwarded port of the tunnel
//     against the same dump to the peer's host without the tunnel (goal: at most 1.3), the same
//     dump without its rows (its short round trips alone) both ways, the packets the peer's
//     wireguard-go dropped and the segments its TCP sent again during a dump through the tunnel,
//     the packets it handled for that dump each way (with their mean size),
//     the CPU seconds per dump of our endpoint, of the peer's wireguard-go and of mariadb-dump
//     itself (where a dump's time goes when the cores are shared), and the dump straight to the
//     server on the loopback for scale.
// Prints "figure" and "ratio" lines; the median of three runs each, interleaved.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/common.h"
#include "internal/wireguard/wg.h"
#include "tests/testutil.h"

namespace {

using namespace brevane;

constexpr size_t kTransfer = size_t(1) << 30;
constexpr int kReps = 3;

std::string Sh(const std::string& cmd, int* status = nullptr) {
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

// A failed step ends the run through main's catch, after the set-up made so far is removed.
struct StepFailed {
  std::string what;
};
void MustSh(const std::string& cmd) {
  int st = 0;
  std::string out = Sh(cmd, &st);
  if (st != 0) throw StepFailed{cmd + ": " + out};
}

double CpuSeconds(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds a process (all its threads) has used so far, from /proc; 0 when it is gone.
double ProcessCpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the first, utime the 12th.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  for (size_t i = close + 2; i < stat.size();) {
    size_t j = stat.find(' ', i);
    if (j == std::string::npos) j = stat.size();
    fields.push_back(stat.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         double(sysconf(_SC_CLK_TCK));
}

// The CPU seconds of one dump: our process's (the endpoint, for a dump through the tunnel), the
// peer's wireguard-go's and the dump client's own (a child, counted once its shell has waited).
struct DumpCpu {
  std::vector<double> ours, peer, client;
};

// Namespaces, veth pairs and wireguard-go interfaces, removed at the end.
struct Net {
  std::string tag = fmt::format("{}", getpid() % 100000);
  std::string ns1 = "brvb1" + tag, ns2 = "brvb2" + tag;
  std::vector<std::string> cleanup;
  ~Net() {
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) Sh(*it);
  }
  // wireguard-go in ns with its key file, listening on port, with its tunnel address.
  void WgGo(const std::string& ns, const std::string& ifname, const wg::Key& key, const std::string& addr) {
    MustSh(fmt::format("ip netns exec {} wireguard-go {}", ns, ifname));
    cleanup.push_back(fmt::format("ip netns exec {} ip link del {}", ns, ifname));
    std::string file = fmt::format("/tmp/{}.key", ifname);
    MustSh(fmt::format("umask 077 && printf '%s' '{}' > {}", key.String(), file));
    cleanup.push_back("rm -f " + file);
    MustSh(fmt::format("ip netns exec {} wg set {} private-key {} listen-port 51820", ns, ifname, file));
    MustSh(fmt::format("ip netns exec {} ip addr add {}/24 dev {}", ns, addr, ifname));
    MustSh(fmt::format("ip netns exec {} ip link set {} mtu 1420 up", ns, ifname));
  }
};

}  // namespace

int Run(int argc, char** argv);

int main(int argc, char** argv) {
  if (geteuid() != 0) bench::Die("needs root (network namespaces and TUN)");
  try {
    return Run(argc, argv);
  } catch (const StepFailed& e) {
    bench::Die(e.what);
  }
}

int Run(int argc, char** argv) {
  std::string db_port = bench::Env("BRV_MARIADB_PORT");
  std::string db_user = bench::Env("BRV_MARIADB_ROOT_USER"),
              db_pass = bench::Env("BRV_MARIADB_ROOT_PASSWORD");
  if (db_port.empty()) bench::Die("BRV_MARIADB_PORT is not set (source the harness's env.sh)");
  Net net;
  // ns1 holds the real peer of our endpoint and one side of the wireguard-go pair; ns2 the other.
  MustSh("ip netns add " + net.ns1);
  net.cleanup.push_back("ip netns del " + net.ns1);
  MustSh("ip netns add " + net.ns2);
  net.cleanup.push_back("ip netns del " + net.ns2);
  std::string vh = "bbh" + net.tag, vn = "bbn" + net.tag, va = "bba" + net.tag, vb = "bbb" + net.tag;
  MustSh(fmt::format("ip link add {} type veth peer name {}", vh, vn));
  net.cleanup.push_back("ip link del " + vh);
  MustSh(fmt::format("ip link set {} netns {}", vn, net.ns1));
  MustSh(fmt::format("ip addr add 10.78.1.1/24 dev {} && ip link set {} up", vh, vh));
  MustSh(fmt::format(
      "ip netns exec {} sh -c 'ip addr add 10.78.1.2/24 dev {} && ip link set {} up && ip link set lo up'",
      net.ns1, vn, vn));
  MustSh(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", va, net.ns1, vb, net.ns2));
  MustSh(fmt::format("ip netns exec {} sh -c 'ip addr add 10.78.2.1/24 dev {} && ip link set {} up'", net.ns1,
                     va, va));
  MustSh(fmt::format(
      "ip netns exec {} sh -c 'ip addr add 10.78.2.2/24 dev {} && ip link set {} up && ip link set lo up'",
      net.ns2, vb, vb));

  // Our endpoint and its peer wireguard-go in ns1 (tunnel 10.66.0.0/24).
  wg::Key our_key = wg::GenerateKey().value(), peer = wg::GenerateKey().value();
  std::string wg1 = "bwa" + net.tag;
  net.WgGo(net.ns1, wg1, peer, "10.66.0.2");
  wg::Manager m;
  wg::Config cfg;
  cfg.listen_port = 41000 + int(getpid() % 20000);
  cfg.address = "10.66.0.1/24";
  cfg.private_key = our_key;
  wg::Peer p;
  p.id = 1;
  p.name = "bench";
  p.public_key = peer.Public();
  p.allowed_ips = {*wg::ParsePrefix("10.66.0.2/32")};
  p.endpoint = "10.78.1.2:51820";
  cfg.peers = {p};
  if (auto st = m.Apply(cfg); !st) throw StepFailed{st.error().Message()};
  MustSh(fmt::format("ip netns exec {} wg set {} peer {} allowed-ips 10.66.0.1/32", net.ns1, wg1,
                     our_key.Public().String()));
  // The peer's wireguard-go runs on in the background once started: found by its interface's name.
  std::string peer_pid = Sh(fmt::format("pgrep -xf 'wireguard-go {}'", wg1));
  peer_pid = peer_pid.substr(0, peer_pid.find('\n'));
  if (peer_pid.empty() || peer_pid.find_first_not_of("0123456789") != std::string::npos)
    throw StepFailed{"the peer's wireguard-go process is not found: " + peer_pid};

  // Two wireguard-go peers: ns1 (10.67.0.1) and ns2 (10.67.0.2) over the second veth pair.
  wg::Key g1 = wg::GenerateKey().value(), g2 = wg::GenerateKey().value();
  std::string wgx = "bwx" + net.tag, wgy = "bwy" + net.tag;
  // A second interface in ns1 needs a port of its own.
  MustSh(fmt::format("ip netns exec {} wireguard-go {}", net.ns1, wgx));
  net.cleanup.push_back(fmt::format("ip netns exec {} ip link del {}", net.ns1, wgx));
  MustSh(fmt::format("umask 077 && printf '%s' '{}' > /tmp/{}.key", g1.String(), wgx));
  net.cleanup.push_back(fmt::format("rm -f /tmp/{}.key", wgx));
  MustSh(
      fmt::format("ip netns exec {} wg set {} private-key /tmp/{}.key listen-port 51821 peer {} allowed-ips "
                  "10.67.0.2/32 endpoint 10.78.2.2:51820",
                  net.ns1, wgx, wgx, g2.Public().String()));
  MustSh(fmt::format("ip netns exec {} sh -c 'ip addr add 10.67.0.1/24 dev {} && ip link set {} mtu 1420 up'",
                     net.ns1, wgx, wgx));
  net.WgGo(net.ns2, wgy, g2, "10.67.0.2");
  MustSh(fmt::format("ip netns exec {} wg set {} peer {} allowed-ips 10.67.0.1/32 endpoint 10.78.2.1:51821",
                     net.ns2, wgy, g1.Public().String()));

  // Sinks: ns1 behind our tunnel (10.66.0.2:5001), ns2 behind the wireguard-go pair (10.67.0.2:5001).
  auto sink = [&](const std::string& ns, const std::string& ip) {
    std::string pid =
        Sh(fmt::format("ip netns exec {} socat -u TCP-LISTEN:5001,bind={},reuseaddr,fork OPEN:/dev/null "
                       ">/dev/null 2>&1 & echo $!",
                       ns, ip));
    net.cleanup.push_back("kill " + pid);
  };
  sink(net.ns1, "10.66.0.2");
  sink(net.ns2, "10.67.0.2");
  // The database behind the peer. The harness's MariaDB listens on this host's loopback alone, so
  // the peer reaches it through two long-lived forwarders (a fork per connection, no exec): one in
  // ns1 on port 3306 of every address there, one on this host's end of the veth pair to the
  // server. The direct dump goes to ns1's veth address and the tunnel's to the peer's tunnel
  // address: both cross the same forwarders and links, and differ by the tunnel alone.
  const int relay_port = 42000 + int(getpid() % 20000);
  std::string relay =
      Sh(fmt::format("socat -b 131072 TCP-LISTEN:{},bind=10.78.1.1,reuseaddr,fork,backlog=128 "
                     "TCP:127.0.0.1:{} >/dev/null 2>&1 & echo $!",
                     relay_port, db_port));
  net.cleanup.push_back("kill " + relay);
  std::string fwd =
      Sh(fmt::format("ip netns exec {} socat -b 131072 TCP-LISTEN:3306,reuseaddr,fork,backlog=128 "
                     "TCP:10.78.1.1:{} >/dev/null 2>&1 & echo $!",
                     net.ns1, relay_port));
  net.cleanup.push_back("kill " + fwd);
  // The sinks and forwarders are up once all four listen.
  auto listening = [&](const std::string& ns, int port) {
    std::string pre = ns.empty() ? "" : "ip netns exec " + ns + " ";
    return !Sh(fmt::format("{}ss -ltnH 'sport = :{}'", pre, port)).empty();
  };
  for (int i = 0; i < 100; ++i) {
    if (listening(net.ns1, 5001) && listening(net.ns2, 5001) && listening(net.ns1, 3306) &&
        listening("", relay_port))
      break;
    usleep(50000);
  }

  std::vector<double> ours_s, wggo_s, cpu_per_gib, dump_tunnel, dump_direct, dump_loopback;
  std::vector<uint8_t> chunk(256 << 10, 0x5a);
  bench::RegisterTimed("tunnel_1GiB/ours", kReps, [&](benchmark::State& state) {
    for (auto _ : state) {
      auto ep = m.Endpoint(1, "10.66.0.2:5001");
      if (!ep) {
        state.SkipWithError(ep.error().Message().c_str());
        return;
      }
      // Through the forwarded loopback port, as a database client goes.
      const double c0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      std::string cmd =
          fmt::format("head -c {} /dev/zero | socat -u - TCP:127.0.0.1:{}", kTransfer, ep->port);
      int st = 0;
      std::string out = Sh(cmd, &st);
      const double s = bench::Since(t0);
      if (st != 0) {
        state.SkipWithError(out.c_str());
        return;
      }
      state.SetIterationTime(s);
      ours_s.push_back(s);
      cpu_per_gib.push_back(CpuSeconds() - c0);
    }
  });
  bench::RegisterTimed("tunnel_1GiB/wireguard_go_pair", kReps, [&](benchmark::State& state) {
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      int st = 0;
      std::string out =
          Sh(fmt::format("ip netns exec {} sh -c 'head -c {} /dev/zero | socat -u - TCP:10.67.0.2:5001'",
                         net.ns1, kTransfer),
             &st);
      const double s = bench::Since(t0);
      if (st != 0) {
        state.SkipWithError(out.c_str());
        return;
      }
      state.SetIterationTime(s);
      wggo_s.push_back(s);
    }
  });

  // The database dumped: one of its own, made for this run.
  std::string mysql =
      fmt::format("MYSQL_PWD='{}' mariadb --protocol=tcp -h127.0.0.1 -P{} -u{}", db_pass, db_port, db_user);
  std::string dbname = "brv_wgbench_" + net.tag;
  {
    testutil::HarnessTurn turn(testutil::kDatabaseListTurn, testutil::HarnessTurn::Mode::kShared);
    MustSh(mysql + " -e \"CREATE DATABASE " + dbname + "; USE " + dbname +
           "; CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(200)) ENGINE=InnoDB; "
           "INSERT INTO t (v) SELECT REPEAT(MD5(seq), 6) FROM seq_1_to_300000;\"");
  }
  net.cleanup.insert(net.cleanup.begin(), mysql + " -e \"DROP DATABASE IF EXISTS " + dbname + "\"");
  auto dump = [&](const std::string& host, int port, bool data = true) {
    return fmt::format(
        "MYSQL_PWD='{}' mariadb-dump --protocol=tcp -h{} -P{} -u{} --single-transaction {}{} "
        "> /dev/null",
        db_pass, host, port, db_user, data ? "" : "--no-data ", dbname);
  };
  // The dump's size, for its speed through the tunnel beside the two wireguard-go peers' own.
  double dump_bytes = 0;
  {
    std::string bytes =
        Sh(fmt::format("MYSQL_PWD='{}' mariadb-dump --protocol=tcp -h127.0.0.1 -P{} -u{} "
                       "--single-transaction {} | wc -c",
                       db_pass, db_port, db_user, dbname));
    dump_bytes = std::strtod(bytes.c_str(), nullptr);
  }
  // Packets that wireguard-go's TUN device dropped in front of its encryption (its queue was
  // full), and segments the peer's TCP sent again, per dump through the tunnel: each costs the
  // sender a round trip or a timeout, as our stack sends no selective acknowledgements.
  // A counter of the peer's WireGuard interface, and one of the TCP/UDP statistics of its
  // namespace.
  auto peer_if = [&](const char* counter) {
    return std::strtod(
        Sh(fmt::format("ip netns exec {} cat /sys/class/net/{}/statistics/{}", net.ns1, wg1, counter)).c_str(),
        nullptr);
  };
  auto peer_snmp = [&](const char* counter) {
    return std::strtod(Sh(fmt::format("ip netns exec {} nstat -asz {} | awk '/{}/ {{print $2}}'", net.ns1,
                                      counter, counter))
                           .c_str(),
                       nullptr);
  };
  auto peer_drops = [&] { return peer_if("tx_dropped"); };
  auto peer_retrans = [&] { return peer_snmp("TcpRetransSegs"); };
  // What the peer's wireguard-go handles per dump: each packet costs it a system call and a
  // goroutine hand-off or two. Its TUN interface receives (from wireguard-go) what it took from
  // us and decrypted (our acknowledgements) and transmits (to wireguard-go) what its stack gave
  // it to encrypt (the dump's data); its UDP datagrams in are ours, keepalives and handshakes
  // included.
  struct PeerPackets {
    double from_us = 0, from_us_bytes = 0, to_us = 0, to_us_bytes = 0, datagrams_in = 0;
  };
  auto peer_packets = [&] {
    return PeerPackets{peer_if("rx_packets"), peer_if("rx_bytes"), peer_if("tx_packets"), peer_if("tx_bytes"),
                       peer_snmp("UdpInDatagrams")};
  };
  std::vector<double> dump_acks, dump_ack_bytes, dump_data, dump_data_bytes, dump_datagrams_in;
  std::vector<double> dump_peer_drops, dump_peer_retrans;
  DumpCpu cpu_tunnel, cpu_direct;
  // One dump, timed, with the CPU each side used for it.
  auto timed_dump = [&](benchmark::State& state, const std::string& host, int port, DumpCpu& cpu) {
    const double ours0 = CpuSeconds(), client0 = CpuSeconds(RUSAGE_CHILDREN),
                 peer0 = ProcessCpuSeconds(peer_pid);
    const auto t0 = std::chrono::steady_clock::now();
    int st = 0;
    std::string out = Sh(dump(host, port), &st);
    const double s = bench::Since(t0);
    if (st != 0) {
      state.SkipWithError(out.c_str());
      return -1.0;
    }
    state.SetIterationTime(s);
    cpu.ours.push_back(CpuSeconds() - ours0);
    cpu.client.push_back(CpuSeconds(RUSAGE_CHILDREN) - client0);
    cpu.peer.push_back(ProcessCpuSeconds(peer_pid) - peer0);
    return s;
  };
  bench::RegisterTimed("mariadb_dump/tunnel", kReps, [&](benchmark::State& state) {
    for (auto _ : state) {
      auto ep = m.Endpoint(1, "10.66.0.2:3306");
      if (!ep) {
        state.SkipWithError(ep.error().Message().c_str());
        return;
      }
      const double drops0 = peer_drops(), retrans0 = peer_retrans();
      const PeerPackets pk0 = peer_packets();
      const double s = timed_dump(state, "127.0.0.1", ep->port, cpu_tunnel);
      if (s < 0) return;
      dump_tunnel.push_back(s);
      dump_peer_drops.push_back(peer_drops() - drops0);
      dump_peer_retrans.push_back(peer_retrans() - retrans0);
      const PeerPackets pk = peer_packets();
      dump_acks.push_back(pk.from_us - pk0.from_us);
      dump_ack_bytes.push_back((pk.from_us_bytes - pk0.from_us_bytes) / std::max(1.0, pk.from_us - pk0.from_us));
      dump_data.push_back(pk.to_us - pk0.to_us);
      dump_data_bytes.push_back((pk.to_us_bytes - pk0.to_us_bytes) / std::max(1.0, pk.to_us - pk0.to_us));
      dump_datagrams_in.push_back(pk.datagrams_in - pk0.datagrams_in);
    }
  });
  bench::RegisterTimed("mariadb_dump/direct", kReps, [&](benchmark::State& state) {
    for (auto _ : state) {
      const double s = timed_dump(state, "10.78.1.2", 3306, cpu_direct);
      if (s < 0) return;
      dump_direct.push_back(s);
    }
  });
  // The dump without its rows: the many short round trips of its start alone (connecting,
  // settings, table definitions), through the tunnel and direct, ten in a row each.
  constexpr int kSchemaDumps = 10;
  std::vector<double> schema_tunnel, schema_direct;
  auto schema_dumps = [&](benchmark::State& state, const std::string& host, int port,
                          std::vector<double>& into) {
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kSchemaDumps; ++i) {
        int st = 0;
        std::string out = Sh(dump(host, port, false), &st);
        if (st != 0) {
          state.SkipWithError(out.c_str());
          return;
        }
      }
      const double s = bench::Since(t0) / kSchemaDumps;
      state.SetIterationTime(s);
      into.push_back(s);
    }
  };
  bench::RegisterTimed("mariadb_dump_schema/tunnel", kReps, [&](benchmark::State& state) {
    auto ep = m.Endpoint(1, "10.66.0.2:3306");
    if (!ep) {
      state.SkipWithError(ep.error().Message().c_str());
      return;
    }
    schema_dumps(state, "127.0.0.1", ep->port, schema_tunnel);
  });
  bench::RegisterTimed("mariadb_dump_schema/direct", kReps, [&](benchmark::State& state) {
    schema_dumps(state, "10.78.1.2", 3306, schema_direct);
  });
  // For scale: the same dump straight to the server on this host's loopback, no forwarder.
  bench::RegisterTimed("mariadb_dump/loopback", kReps, [&](benchmark::State& state) {
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      int st = 0;
      std::string out = Sh(dump("127.0.0.1", std::stoi(db_port)), &st);
      const double s = bench::Since(t0);
      if (st != 0) {
        state.SkipWithError(out.c_str());
        return;
      }
      state.SetIterationTime(s);
      dump_loopback.push_back(s);
    }
  });
  bench::RunInterleaved(argc, argv);

  const double ours = bench::Median(ours_s), theirs = bench::Median(wggo_s);
  if (ours > 0)
    std::printf("figure wireguard_tunnel_throughput: %.1f MiB/s\n", double(kTransfer) / ours / (1 << 20));
  if (theirs > 0)
    std::printf("figure wireguard_go_pair_throughput: %.1f MiB/s\n", double(kTransfer) / theirs / (1 << 20));
  if (!cpu_per_gib.empty()) std::printf("figure wireguard_cpu_per_gib: %.2f s\n", bench::Median(cpu_per_gib));
  bench::PrintRatio("wireguard_tunnel_vs_wireguard_go_pair", ours, theirs);
  const double dt = bench::Median(dump_tunnel), dd = bench::Median(dump_direct);
  if (dt > 0) std::printf("figure mariadb_dump_through_tunnel: %.2f s\n", dt);
  if (dt > 0 && dump_bytes > 0)
    std::printf("figure mariadb_dump_through_tunnel_throughput: %.1f MiB/s\n", dump_bytes / dt / (1 << 20));
  if (!dump_peer_drops.empty()) {
    std::printf("figure mariadb_dump_through_tunnel_peer_drops: %.0f packets\n",
                bench::Median(dump_peer_drops));
    std::printf("figure mariadb_dump_through_tunnel_peer_retransmits: %.0f segments\n",
                bench::Median(dump_peer_retrans));
    std::printf("figure mariadb_dump_through_tunnel_peer_packets_to_us: %.0f (%.0f bytes each)\n",
                bench::Median(dump_data), bench::Median(dump_data_bytes));
    std::printf("figure mariadb_dump_through_tunnel_peer_packets_from_us: %.0f (%.1f bytes each)\n",
                bench::Median(dump_acks), bench::Median(dump_ack_bytes));
    std::printf("figure mariadb_dump_through_tunnel_peer_datagrams_in: %.0f\n", bench::Median(dump_datagrams_in));
  }
  auto print_cpu = [](const char* path, const DumpCpu& cpu) {
    if (cpu.ours.empty()) return;
    std::printf("figure mariadb_dump_%s_cpu_endpoint: %.3f s\n", path, bench::Median(cpu.ours));
    std::printf("figure mariadb_dump_%s_cpu_peer_wireguard_go: %.3f s\n", path, bench::Median(cpu.peer));
    std::printf("figure mariadb_dump_%s_cpu_client: %.3f s\n", path, bench::Median(cpu.client));
  };
  print_cpu("through_tunnel", cpu_tunnel);
  if (dd > 0) std::printf("figure mariadb_dump_direct: %.2f s\n", dd);
  print_cpu("direct", cpu_direct);
  if (!dump_loopback.empty())
    std::printf("figure mariadb_dump_loopback: %.2f s\n", bench::Median(dump_loopback));
  bench::PrintRatio("mariadb_dump_tunnel_vs_direct", dt, dd);
  const double sch_t = bench::Median(schema_tunnel), sch_d = bench::Median(schema_direct);
  if (sch_t > 0) std::printf("figure mariadb_dump_schema_through_tunnel: %.1f ms\n", sch_t * 1000);
  if (sch_d > 0) std::printf("figure mariadb_dump_schema_direct: %.1f ms\n", sch_d * 1000);
  bench::PrintRatio("mariadb_dump_schema_tunnel_vs_direct", sch_t, sch_d);
  m.Close();
  return 0;
}
