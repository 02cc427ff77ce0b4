#pragma once
// Metric families and the Prometheus text exposition (version 0.0.4). A Metrics value is built
// per request and not shared.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/timeutil.h"

namespace brevane::monitor {

class Family {
 public:
  std::string name;
  std::string help;
  std::string type = "gauge";

  // Appends a sample; labels are names and values alternately.
  void Add(double value, std::vector<std::string> labels = {});
  void Bool(bool flag, std::vector<std::string> labels = {}) { Add(flag ? 1 : 0, std::move(labels)); }

 private:
  friend class Metrics;
  struct Sample {
    std::vector<std::string> labels;
    double value;
  };
  std::vector<Sample> samples_;
};

class Metrics {
 public:
  // Appends a new gauge family and returns it (the reference stays valid while the Metrics lives).
  Family& Gauge(std::string name, std::string help);
  const std::deque<Family>& families() const { return families_; }
  // Writes the exposition; families without samples are left out.
  base::Status Write(base::Writer& w) const;
  std::string Text() const;

 private:
  void Render(const std::function<void(std::string_view)>& out) const;
  std::deque<Family> families_;
};

// A WireGuard peer's state as the endpoint reports it.
struct PeerState {
  bool online = false;
  base::TimePoint last_handshake{};  // zero: none yet
};

// What the web layer hands the metrics builder.
struct MetricSources {
  std::string version;
  base::TimePoint started{};  // zero: unknown
  std::string data_dir;
  // Whether the agent with that id is connected; unset when there is no agent manager.
  std::function<bool(int64_t agent_id)> agent_online;
  // Whether the built-in endpoint runs, and the state of each peer by id; unset when there is no
  // WireGuard manager.
  struct WireGuardState {
    bool up = false;
    std::map<int64_t, PeerState> peers;
  };
  std::function<WireGuardState()> wireguard;
};

// The shortest text that reads back as the same double, plain for decimal exponents -4 to 5.
std::string FormatValue(double x);

// The operating system and processor architecture this program runs on ("linux", "amd64").
std::string RuntimeOS();
std::string RuntimeArch();

// Families 1 and 2: the build information and the start time (left out when unknown).
void AddBuildInfo(Metrics& m, const std::string& version, base::TimePoint started);

}  // namespace brevane::monitor
