#pragma once
// Metric families and the Prometheus text exposition (version 0.0.4). A Metrics value is built
// per request and not shared; the sample lines a family leads with may be (Family::Lead).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/timeutil.h"

namespace brevane::monitor {

// A sample's labels, escaped once: the text between the braces of its line. Many samples of a
// fleet's families carry the same labels (a job's name, server and method), so they are written
// once per job instead of once per sample.
class Labels {
 public:
  Labels() = default;
  // Names and values alternately; a last name without a value is dropped.
  explicit Labels(const std::vector<std::string>& pairs);
  // These labels followed by one more pair.
  Labels With(std::string_view name, std::string_view value) const;
  const std::string& text() const { return text_; }

 private:
  void Append(std::string_view name, std::string_view value);
  std::string text_;
};

class Family {
 public:
  // Set before the first sample: each sample's line is written when it is added.
  std::string name;
  std::string help;
  std::string type = "gauge";

  // Appends a sample; labels are names and values alternately.
  void Add(double value, const std::vector<std::string>& labels = {});
  void Add(double value, const Labels& labels);
  void Bool(bool flag, const std::vector<std::string>& labels = {}) { Add(flag ? 1 : 0, labels); }
  void Bool(bool flag, const Labels& labels) { Add(flag ? 1 : 0, labels); }
  // Appends the other family's samples after this one's, leaving the other empty, its memory freed
  // (a family of the same name filled on another thread).
  void Take(Family& other);
  // The sample lines added so far, moved out: the family is left without samples.
  std::string ReleaseLines();
  // The sample lines added so far (each ending in a line feed), and the number of samples in all.
  const std::string& lines() const { return lines_; }
  size_t samples() const { return samples_; }
  // Makes `lines` (whole sample lines of this family, `samples` of them) the family's first
  // samples, before those added; the text is shared, not copied (samples kept between requests).
  // Once per family.
  void Lead(std::shared_ptr<const std::string> lines, size_t samples);

 private:
  friend class Metrics;
  std::shared_ptr<const std::string> lead_;  // shared sample lines written before lines_
  std::string lines_;                        // the sample lines, each ending in a line feed
  size_t samples_ = 0;
};

class Metrics {
 public:
  // Appends a new gauge family and returns it (the reference stays valid while the Metrics lives).
  Family& Gauge(std::string name, std::string help);
  const std::deque<Family>& families() const { return families_; }
  // Writes the exposition; families without samples are left out.
  base::Status Write(base::Writer& w) const;
  std::string Text() const;
  // Whether Text() gives the same as other's: the same families with the same samples, the lines
  // they lead with the same shared texts.
  bool SameText(const Metrics& other) const;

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
// FormatValue(x) appended to out.
void AppendValue(std::string& out, double x);

// The operating system and processor architecture this program runs on ("linux", "amd64").
std::string RuntimeOS();
std::string RuntimeArch();

// Families 1 and 2: the build information and the start time (left out when unknown).
void AddBuildInfo(Metrics& m, const std::string& version, base::TimePoint started);

}  // namespace brevane::monitor
