/*
 * Runs one WireGuard device with its own network stack and carries TCP connections from loopback
 * ports through them to the peers. Apply either changes the peers of the running device in place
 * or stops it and builds a new one. Endpoint opens one loopback listener per peer and target; an
 * accepted client gets a thread that dials through the stack and pipes the bytes. One mutex guards
 * the configuration, ports, counts and loss records, and methods ending in Locked need it held,
 * while dialling and piping run without it. After Close, Apply and Endpoint refuse to work.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "internal/tunnel/tunnel.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/manager_internal.h"
#include "internal/wireguard/netstack.h"
#include "internal/wireguard/wg.h"

namespace brevane::wg {

const base::Error& ErrOff() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kUnavailable, "WireGuard is turned off");
  return e;
}

bool Peer::Routes(const IpAddr& a) const {
  for (const auto& p : allowed_ips)
    if (p.Contains(a)) return true;
  return false;
}

// Rounds to the nearest second and shows a negative age as 0s. 3725400 ms gives 3725 s, so h = 1,
// m = 62 % 60 = 2, sec = 5: "1h2m5s".
std::string Manager::Age(std::chrono::system_clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  int64_t secs = (s + 500) / 1000;
  if (secs < 0) secs = 0;
  int64_t h = secs / 3600, m = secs / 60 % 60, sec = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// Reads the device's key=value lines. A public_key line opens a new peer and the lines after it
// fill that peer; lines before the first one belong to the device and are skipped.
std::vector<IpcPeer> ReadPeers(const std::string& text) {
  std::vector<IpcPeer> out;
  int64_t sec = 0, nsec = 0;
  // The handshake time comes as two lines, so it is put together only when the peer's block ends:
  // at the next public_key and once more after the loop. Zero seconds leave the time point at its
  // default, which the callers read as "no handshake yet".
  auto finish = [&] {
    if (!out.empty() && sec > 0)
      out.back().last_handshake = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                          std::chrono::nanoseconds(nsec)));
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    auto num = [](std::string_view v) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole value must be a number that fits: "12x" or an overflow counts as 0.
      return ec == std::errc() && p == v.data() + v.size() ? n : 0;
    };
    if (k == "public_key") {
      finish();
      out.push_back(IpcPeer{std::string(v), "", {}, 0, 0});
      sec = nsec = 0;
    } else if (out.empty()) {
      continue;
    } else if (k == "endpoint") {
      out.back().endpoint = std::string(v);
    } else if (k == "rx_bytes") {
      out.back().rx_bytes = num(v);
    } else if (k == "tx_bytes") {
      out.back().tx_bytes = num(v);
    } else if (k == "last_handshake_time_sec") {
      sec = int64_t(num(v));
    } else if (k == "last_handshake_time_nsec") {
      nsec = int64_t(num(v));
    }
  }
  finish();
  return out;
}

// An address learned from the device wins over the configured one, since the peer may have moved.
// An address that ParseIpPort refuses is left out, and the peer is then configured without an
// endpoint.
std::map<std::string, std::string> EndpointsToConfigure(const Config& cfg,
                                                        const std::map<std::string, std::string>& known) {
  std::map<std::string, std::string> out;
  for (const auto& p : cfg.peers) {
    std::string hex = p.public_key.Hex();
    auto it = known.find(hex);
    std::string ep = it != known.end() ? it->second : p.endpoint;
    if (ParseIpPort(ep)) out[hex] = ep;
  }
  return out;
}

// Writes the change from one peer list to the next. With A and B before and B and C after, A is
// removed, B is updated without an endpoint, and C is added with one. A null prev treats each peer
// as new.
std::string PeersUapi(const Config* prev, const Config& next,
                      const std::map<std::string, std::string>& endpoints) {
  std::string out;
  std::set<std::string> next_keys, prev_keys;
  for (const auto& p : next.peers) next_keys.insert(p.public_key.Hex());
  if (prev) {
    for (const auto& p : prev->peers) {
      std::string hex = p.public_key.Hex();
      prev_keys.insert(hex);
      if (!next_keys.count(hex)) out += "public_key=" + hex + "\nremove=true\n";
    }
  }
  for (const auto& p : next.peers) {
    std::string hex = p.public_key.Hex();
    out += "public_key=" + hex + "\n";
    if (!p.preshared_key.IsZero()) out += "preshared_key=" + p.preshared_key.Hex() + "\n";
    auto ep = endpoints.find(hex);
    // A peer the device already has keeps the address the device uses now; sending one again could
    // overwrite a fresher address.
    if (ep != endpoints.end() && !prev_keys.count(hex)) out += "endpoint=" + ep->second + "\n";
    // Without this line the networks below would be added to the old ones, and a network taken out
    // of the configuration would stay routed.
    out += "replace_allowed_ips=true\n";
    for (const auto& a : p.allowed_ips) out += "allowed_ip=" + a.Masked().String() + "\n";
  }
  return out;
}

namespace {

// The device and its stack as the packets between them see them: either may be gone.
struct Link {
  // Packet callbacks load these without the manager's mutex. A loaded pointer keeps its object
  // alive for that call, even when StopLocked stores null in the meantime.
  std::atomic<std::shared_ptr<Device>> dev;
  std::atomic<std::shared_ptr<Netstack>> net;
};

// A signal that fires once and stays set: a wait that begins after Fire returns true at once, so
// the stop cannot be missed.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void Fire() {
    std::lock_guard lk(mu);
    stopped = true;
    cv.notify_all();
  }
  // True when fired within d.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return stopped; });
  }
  bool Fired() {
    std::lock_guard lk(mu);
    return stopped;
  }
};

}  // namespace

struct Manager::Impl {
  Manager* owner = nullptr;
  std::mutex mu;
  // Set together with tnet and cfg after a successful build and cleared together with them by
  // StopLocked; null means stopped.
  std::shared_ptr<Device> dev;
  std::shared_ptr<Netstack> tnet;
  std::shared_ptr<Link> link;
  std::optional<Config> cfg;
  // The message of the last failed Apply, cleared when the next one starts.
  std::string err;
  std::map<std::string, std::shared_ptr<LocalPort>> ports;
  std::map<int64_t, int> conns;
  // The last address seen per public key in hexadecimal. It outlives the device, so a rebuild
  // starts from where the peers were last.
  std::map<std::string, std::string> known;
  std::shared_ptr<StopSignal> stop;
  std::thread watcher;
  std::vector<std::thread> reporters;  // joined by Close
  std::chrono::system_clock::time_point started{};
  bool closed = false;
  ConnThreads conn_threads;
  // The forwarded connections being carried, so that a peer's can be cut when its key leaves
  // the device; and per peer the last time connections through it were cut, and why.
  struct Fwd {
    int64_t peer_id = 0;
    std::string target;
    int client = -1;
    // Borrowed from the connection that Forward owns. It is valid while this entry is in the set,
    // because Forward takes the entry out under mu before the connection is destroyed.
    TcpConn* tunnel = nullptr;
    std::atomic<bool> reset{false};
    std::string cut;  // under mu: why it was cut, empty while it was not
  };
  std::set<std::shared_ptr<Fwd>> fwd;
  struct LostAt {
    std::chrono::system_clock::time_point at;
    std::string why;
  };
  std::map<int64_t, LostAt> lost;

  // Falls back to "#7" when the peer is no longer in the configuration or nothing runs.
  std::string PeerNameLocked(int64_t id) {
    if (cfg)
      for (const auto& p : cfg->peers)
        if (p.id == id) return p.name;
    return fmt::format("#{}", id);
  }

  // With mu held: ends the peer's forwarded connections with a reset of their clients; answers
  // how many there were.
  int CutLocked(int64_t peer_id, const std::string& why) {
    int n = 0;
    for (auto& f : fwd) {
      // The entry stays in the set until its own thread removes it, so one that was already cut is
      // skipped: the first reason stands and no connection is counted twice.
      if (f->peer_id != peer_id || !f->cut.empty()) continue;
      f->cut = why;
      Cut(f->client, *f->tunnel, f->reset);
      ++n;
    }
    // A peer that had no open connection gets no loss record.
    if (n > 0) lost[peer_id] = LostAt{std::chrono::system_clock::now(), why};
    return n;
  }

  // Apply and StopLocked call this with mu held, so the Logf callback must not call back into
  // methods that take it. Connection threads call it too, possibly at the same time.
  void Log(const std::string& s) {
    if (owner->Logf) owner->Logf(s);
  }

  // Answers only the addresses that changed since the last call and remembers them, so a second
  // call right after gives nothing. The caller must pass the result to Report or the change goes
  // unreported.
  std::vector<std::pair<int64_t, std::string>> LearnLocked() {
    std::vector<std::pair<int64_t, std::string>> out;
    if (!dev || !cfg) return out;
    std::map<std::string, int64_t> ids;
    for (const auto& p : cfg->peers) ids[p.public_key.Hex()] = p.id;
    auto text = dev->Get();
    if (!text) return out;
    for (const auto& r : ReadPeers(*text)) {
      if (r.endpoint.empty()) continue;
      auto it = known.find(r.key_hex);
      if (it != known.end() && it->second == r.endpoint) continue;
      known[r.key_hex] = r.endpoint;
      auto id = ids.find(r.key_hex);
      if (id != ids.end()) out.emplace_back(id->second, r.endpoint);
    }
    return out;
  }

  void Report(const std::vector<std::pair<int64_t, std::string>>& seen) {
    for (const auto& [id, ep] : seen)
      if (owner->OnEndpoint) owner->OnEndpoint(id, ep);
  }

  // The order matters: connections are cut while the configuration still has the peers' names,
  // addresses are learned while the device still answers, the watcher is joined, and the link is
  // emptied before the device and stack are closed. Does nothing when already stopped.
  void StopLocked() {
    if (dev) {
      // The ids are gathered first because one CutLocked call ends all of a peer's connections;
      // this gives one log line per peer.
      std::set<int64_t> ids;
      for (auto& f : fwd) ids.insert(f->peer_id);
      for (int64_t id : ids)
        if (int n = CutLocked(id, fmt::format("the WireGuard endpoint stopped")); n > 0)
          Log(fmt::format("WireGuard: stopping resets {} forwarded connection(s) through peer {}", n,
                          PeerNameLocked(id)));
      auto seen = LearnLocked();
      // On a thread of its own because mu is held here: an OnEndpoint callback that asks the
      // manager for something would otherwise deadlock.
      if (!seen.empty()) reporters.emplace_back([this, seen] { Report(seen); });
      // Must come before the join, since the watcher leaves its loop only on this signal.
      if (stop) stop->Fire();
      if (watcher.joinable()) watcher.join();
      link->dev.store(nullptr);
      link->net.store(nullptr);
      dev->Close();
      tnet->Shutdown();
      Log("WireGuard stopped");
    }
    dev.reset();
    tnet.reset();
    cfg.reset();
  }

  // Looks for changed peer addresses every 15 seconds. The device pointer is only compared, never
  // followed, so it may outlive the device it names.
  void Watch(std::shared_ptr<StopSignal> sig, Device* for_dev) {
    while (!sig->WaitFor(std::chrono::seconds(15))) {
      // The stop procedure joins this thread with mu held: never wait for mu after the signal.
      while (!mu.try_lock()) {
        if (sig->WaitFor(std::chrono::milliseconds(10))) return;
      }
      std::vector<std::pair<int64_t, std::string>> seen;
      if (dev.get() == for_dev) seen = LearnLocked();
      // Released before Report, so the callback may use the manager.
      mu.unlock();
      Report(seen);
    }
  }

  // The address must already have been checked, as Apply does: it is used here without a test. The
  // old device is stopped first, and the members are set only after Up succeeds, so a failure
  // leaves the manager stopped.
  base::Status FullBuildLocked(Config c) {
    StopLocked();
    auto addr = ParsePrefix(c.address);
    auto l = std::make_shared<Link>();
    // The link holds the device and the stack, and their callbacks refer to the link. A strong
    // pointer in the callbacks would close a circle that keeps all three alive.
    std::weak_ptr<Link> weak = l;
    auto stack = Netstack::Create(addr->addr.Unmapped(), 1420, [weak](std::span<const uint8_t> pkt) {
      if (auto l = weak.lock())
        if (auto d = l->dev.load()) d->Send(pkt);
    });
    if (!stack) return base::Fail(stack.error());
    std::shared_ptr<Netstack> net = std::move(*stack);
    std::shared_ptr<Device> d =
        Device::Create({.deliver = nullptr,
                        .deliver_holding =
                            [weak](std::span<const std::span<const uint8_t>> pkts) {
                              if (auto l = weak.lock())
                                if (auto n = l->net.load()) return n->InputHolding(pkts);
                              return false;
                            },
                        .release =
                            [weak] {
                              if (auto l = weak.lock())
                                if (auto n = l->net.load()) n->ReleaseAcks();
                            },
                        .log_error = [this](const std::string& m) { Log("wireguard: " + m); }});
    // Both ends are in place before the device comes up, so the first packets find their way in
    // either direction.
    l->dev.store(d);
    l->net.store(net);
    std::string text = fmt::format("private_key={}\nlisten_port={}\nreplace_peers=true\n",
                                   c.private_key.Hex(), c.listen_port) +
                       PeersUapi(nullptr, c, EndpointsToConfigure(c, known));
    if (auto st = d->Set(text); !st) {
      d->Close();
      net->Shutdown();
      return base::Fail(base::Wrap(st.error(), "WireGuard"));
    }
    if (auto st = d->Up(); !st) {
      d->Close();
      net->Shutdown();
      return base::Fail(base::Wrap(st.error(), "WireGuard: cannot listen on UDP port {}", c.listen_port));
    }
    dev = d;
    tnet = net;
    link = l;
    started = std::chrono::system_clock::now();
    stop = std::make_shared<StopSignal>();
    Log(fmt::format("WireGuard listening on UDP port {}, address {}, {} peer(s)", c.listen_port,
                    addr->String(), c.peers.size()));
    // Moved only now, because the log line above still reads it.
    cfg = std::move(c);
    // The thread keeps its own copy of the signal, so a later build that replaces the member does
    // not affect it.
    watcher = std::thread([this, sig = stop, dp = d.get()] { Watch(sig, dp); });
    return base::Ok();
  }

  // Copies what it needs under mu and dials without it, for at most 8 seconds. On failure the
  // peer's state picks the message: no handshake so far, then a refused connection, then an online
  // peer that does not answer, then an offline one.
  base::Result<std::unique_ptr<TcpConn>> Dial(const LocalPort& lp) {
    std::shared_ptr<Netstack> net;
    std::string name;
    int port = 0;
    bool found = false;
    {
      std::lock_guard lk(mu);
      // This copy keeps the stack object alive through the dial even if StopLocked lets go of it
      // meanwhile.
      net = tnet;
      if (cfg) {
        port = cfg->listen_port;
        for (const auto& p : cfg->peers)
          if (p.id == lp.peer_id) {
            name = p.name;
            found = true;
          }
      }
    }
    // Tested before the peer, because a stopped manager has no configuration either and would
    // report the peer as removed.
    if (!net) return base::Fail(ErrOff());
    if (!found) return base::Fail(base::ErrorKind::kNotFound, "WireGuard peer #{} was removed", lp.peer_id);
    auto conn = net->Dial(lp.target, std::chrono::seconds(8));
    if (conn) return conn;
    // What the tunnel knows of the peer says more than the stack's own error.
    PeerStatus st;
    {
      std::lock_guard lk(mu);
      auto all = StatusLocked();
      if (auto it = all.find(lp.peer_id); it != all.end()) st = it->second;
    }
    std::string reason = conn.error().Message();
    auto age = Manager::Age(std::chrono::system_clock::now() - st.last_handshake);
    // Comes first because without a handshake the age means nothing: it would count from the
    // clock's epoch.
    if (st.last_handshake == std::chrono::system_clock::time_point{})
      return base::Fail(
          base::ErrorKind::kUnavailable,
          "peer {} has not connected yet: start WireGuard on the database host (systemctl enable --now "
          "wg-quick@brevane) and check that it reaches this server on UDP port {}",
          name, port);
    if (reason.find("refused") != std::string::npos)
      return base::Fail(base::ErrorKind::kUnavailable,
                        "peer {} is connected but nothing listens on {}: MySQL must listen on that address "
                        "(bind-address)",
                        name, lp.addr);
    if (st.online)
      return base::Fail(
          base::ErrorKind::kUnavailable,
          "no answer from {} through peer {} (last handshake {} ago): is WireGuard still running on the "
          "database host, and does its firewall let the WireGuard interface in?",
          lp.addr, name, age);
    return base::Fail(base::ErrorKind::kUnavailable,
                      "peer {} is offline (last handshake {} ago): check WireGuard on the database host",
                      name, age);
  }

  // Runs on a connection thread and owns the client socket, which it closes on both ways out.
  void Forward(std::shared_ptr<LocalPort> lp, int client) {
    auto conn = Dial(*lp);
    if (!conn) {
      Log(fmt::format("WireGuard: cannot connect to {}: {}", lp->addr, conn.error().Message()));
      // A MySQL server speaks first, so the client is waiting for a greeting; an error packet in
      // its place shows the reason instead of a bare disconnect.
      std::string pkt = tunnel::MySQLErrorPacket("Brevane WireGuard: " + conn.error().Message());
      (void)!::send(client, pkt.data(), pkt.size(), MSG_NOSIGNAL);
      ::close(client);
      return;
    }
    // One copy for the whole connection, so the time in the log line below is the one that was set
    // on it.
    const KeepAlive ka = owner->keepalive;
    (*conn)->KeepAlive(ka.idle, ka.interval, ka.count);
    auto f = std::make_shared<Fwd>();
    f->peer_id = lp->peer_id;
    f->target = lp->addr;
    f->client = client;
    f->tunnel = conn->get();
    {
      std::lock_guard lk(mu);
      ++conns[lp->peer_id];
      // From here CutLocked can reach the connection, so this must come before Pipe, which blocks
      // until the connection is over.
      fwd.insert(f);
    }
    Pipe(client, **conn, f->reset);
    // The peer went silent: nothing came back for the keep-alive's whole bound, and the stack
    // gave the connection up. Its client has seen a reset, so a dump through it fails now
    // instead of waiting for bytes that never come.
    bool silent = (*conn)->GaveUp();
    std::string name;
    {
      std::lock_guard lk(mu);
      // Taken out before the client socket is closed: otherwise CutLocked could act on a
      // descriptor number that already belongs to another connection.
      fwd.erase(f);
      --conns[lp->peer_id];
      // A connection cut on purpose already has its reason recorded, which must not be replaced by
      // "stopped answering".
      silent = silent && f->cut.empty();
      if (silent) {
        name = PeerNameLocked(lp->peer_id);
        lost[lp->peer_id] = LostAt{std::chrono::system_clock::now(),
                                   fmt::format("the WireGuard peer {} stopped answering", name)};
      }
    }
    ::close(client);
    if (silent)
      Log(fmt::format(
          "WireGuard: peer {} stopped answering: its connection to {} was reset after {} without an "
          "answer",
          name, lp->addr, Manager::Age(ka.Bound())));
  }

  // Each configured peer gets an entry with its connection count, even when the device's text
  // cannot be read; the rest is filled in from that text. Empty while stopped.
  std::map<int64_t, PeerStatus> StatusLocked() {
    std::map<int64_t, PeerStatus> out;
    if (!dev || !cfg) return out;
    std::map<std::string, int64_t> ids;
    for (const auto& p : cfg->peers) {
      ids[p.public_key.Hex()] = p.id;
      out[p.id].connections = conns[p.id];
    }
    auto text = dev->Get();
    if (!text) return out;
    auto now = std::chrono::system_clock::now();
    for (const auto& r : ReadPeers(*text)) {
      auto it = ids.find(r.key_hex);
      if (it == ids.end()) continue;
      PeerStatus& s = out[it->second];
      s.endpoint = r.endpoint;
      s.rx_bytes = r.rx_bytes;
      s.tx_bytes = r.tx_bytes;
      s.last_handshake = r.last_handshake;
      s.connections = conns[it->second];
      s.online = r.last_handshake != std::chrono::system_clock::time_point{} &&
                 now - r.last_handshake < kOnlineWindow;
    }
    return out;
  }
};

Manager::Manager() : impl_(std::make_shared<Impl>()) { impl_->owner = this; }

// The callbacks and threads hold plain pointers to the manager's state, so they must have ended
// before it goes.
Manager::~Manager() { Close(); }

// No configuration stops the device. The checks come before any change, so an invalid
// configuration leaves a running device as it was, with only the error recorded.
base::Status Manager::Apply(std::optional<Config> config) {
  auto& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.closed) return base::Fail(base::ErrorKind::kUnavailable, "shutting down");
  m.err.clear();
  if (!config) {
    m.StopLocked();
    return base::Ok();
  }
  auto fail = [&](base::Error e) -> base::Status {
    m.err = e.Message();
    return base::Fail(std::move(e));
  };
  if (config->listen_port < 1 || config->listen_port > 65535)
    return fail(base::Error(base::ErrorKind::kInvalid, "invalid WireGuard port"));
  auto addr = ParsePrefix(config->address);
  if (!addr) return fail(base::Error(base::ErrorKind::kInvalid, "invalid WireGuard address"));
  if (config->private_key.IsZero()) return fail(base::Error(base::ErrorKind::kInvalid, "no WireGuard key"));
  // Only a different port, address or private key needs a rebuild. Otherwise the device stays up,
  // and connections through peers that keep their key go on.
  if (m.dev && m.cfg && m.cfg->listen_port == config->listen_port && ParsePrefix(m.cfg->address) == addr &&
      m.cfg->private_key == config->private_key) {
    std::string text = PeersUapi(&*m.cfg, *config, EndpointsToConfigure(*config, m.known));
    if (auto st = m.dev->Set(text); !st) return fail(st.error());
    // A peer whose key left the device can carry nothing more: its connections would hang until
    // the host installs its new configuration, or for ever. They end now.
    std::set<std::string> keys;
    std::set<int64_t> ids;
    for (const auto& p : config->peers) {
      keys.insert(p.public_key.Hex());
      ids.insert(p.id);
    }
    std::vector<std::pair<int64_t, std::string>> gone;
    // Compared by key, not id, and against the old configuration, so it must run before the next
    // line replaces that.
    for (const auto& p : m.cfg->peers)
      if (!keys.contains(p.public_key.Hex())) gone.emplace_back(p.id, p.name);
    m.cfg = std::move(*config);
    for (const auto& [id, name] : gone) {
      // If peer 7 changes from key A to key B, A is gone but 7 is still listed: new keys. If 7 is
      // not listed either, it was removed.
      const char* what = ids.contains(id) ? "was given new keys" : "was removed";
      if (int n = m.CutLocked(id, fmt::format("the WireGuard peer {} {}", name, what)); n > 0)
        m.Log(fmt::format("WireGuard: peer {} {}: {} forwarded connection(s) reset", name, what, n));
    }
    return base::Ok();
  }
  if (auto st = m.FullBuildLocked(std::move(*config)); !st) return fail(st.error());
  return base::Ok();
}

State Manager::GetState() {
  auto& m = *impl_;
  std::lock_guard lk(m.mu);
  State s;
  s.running = m.dev != nullptr;
  if (s.running) s.since = m.started;
  // Can be set while running is true, as after an Apply refused for an invalid port.
  s.error = m.err;
  return s;
}

std::map<int64_t, PeerStatus> Manager::Status() {
  std::lock_guard lk(impl_->mu);
  return impl_->StatusLocked();
}

// Takes the peer's listeners out of the map under mu and closes them after letting go of it.
// Connections already forwarded are not touched, and a later Endpoint call opens a new listener.
void Manager::DropPeer(int64_t id) {
  auto& m = *impl_;
  std::vector<std::shared_ptr<LocalPort>> drop;
  {
    std::lock_guard lk(m.mu);
    for (auto it = m.ports.begin(); it != m.ports.end();) {
      if (it->second->peer_id == id) {
        drop.push_back(it->second);
        it = m.ports.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : drop) p->CloseListener();
}

std::string Manager::Lost(int64_t peer_id, std::chrono::system_clock::time_point since) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->lost.find(peer_id);
  // A loss at exactly the given moment still counts; an older one does not.
  if (it == impl_->lost.end() || it->second.at < since) return "";
  return it->second.why;
}

void Manager::Close() {
  auto& m = *impl_;
  std::vector<std::shared_ptr<LocalPort>> drop;
  std::vector<std::thread> reporters;
  {
    std::lock_guard lk(m.mu);
    if (!m.closed) {
      // Set first, under mu, so no Apply or Endpoint can add a device or listener behind this
      // call. A second Close finds nothing left to stop.
      m.closed = true;
      m.StopLocked();
    }
    for (auto& [k, p] : m.ports) drop.push_back(p);
    m.ports.clear();
    reporters.swap(m.reporters);
  }
  for (auto& p : drop) p->CloseListener();
  for (auto& t : reporters) t.join();
  // Last, once the listeners are closed, and without mu, because each forwarding thread needs it
  // to sign off its connection.
  m.conn_threads.JoinAll();
}

base::Result<Manager::HostPort> Manager::Endpoint(int64_t peer_id, const std::string& address) {
  auto target = ParseIpPort(address);
  if (!target)
    return base::Fail(base::ErrorKind::kInvalid,
                      "through WireGuard the database address must be an IP address and port: {}", address);
  target->addr = target->addr.Unmapped();
  auto& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.closed) return base::Fail(base::ErrorKind::kUnavailable, "shutting down");
  if (!m.dev || !m.cfg) return base::Fail(ErrOff());
  const Peer* peer = nullptr;
  for (const auto& p : m.cfg->peers)
    if (p.id == peer_id) peer = &p;
  if (!peer) return base::Fail(base::ErrorKind::kNotFound, "WireGuard peer #{} does not exist", peer_id);
  if (!peer->Routes(target->addr))
    return base::Fail(base::ErrorKind::kInvalid,
                      "{} is not routed to WireGuard peer {} (add the network to the peer)",
                      target->addr.String(), peer->name);
  std::string canon = target->String();
  std::string key = fmt::format("{}|{}", peer_id, canon);
  // The same peer and target get the same port for as long as the listener is kept.
  if (auto it = m.ports.find(key); it != m.ports.end()) return HostPort{"127.0.0.1", it->second->port};
  auto lp = std::make_shared<LocalPort>();
  lp->peer_id = peer_id;
  lp->addr = canon;
  lp->target = *target;
  // Before the entry is stored, so a failed listen leaves nothing in the map and the next call
  // tries again.
  BRV_TRY(lp->Listen());
  m.ports[key] = lp;
  Impl* impl = impl_.get();
  // The listener holds this callback, so a strong pointer in it would keep the listener alive for
  // ever.
  std::weak_ptr<LocalPort> weak = lp;
  lp->Start(
      [impl, weak](int fd) {
        auto lp = weak.lock();
        if (!lp) {
          ::close(fd);
          return;
        }
        // A thread per client lets the accept loop go on while this one dials. It holds the
        // listener object, so the target stays readable after DropPeer.
        impl->conn_threads.Start([impl, lp, fd] { impl->Forward(lp, fd); });
      },
      [impl](const std::string& s) { impl->Log(s); });
  return HostPort{"127.0.0.1", lp->port};
}

}  // namespace brevane::wg
