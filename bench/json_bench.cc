// The JSON reader against the library's own: a request body of the usual kind (a job with its
// options, 1 KB), a catalogue list (a thousand runs, 600 KB), an object of 20,000 members (the
// library's ordered objects look each new member up among those before it), and the depth scan
// alone over a 4 MiB body of such lists. Prints "figure json_<case>: <ms> ms" for the reader (the
// median of a few rounds), "ratio json_<case>: <ours / library>" for the same input read by the
// library's parse, and "figure json_depth_scan: <MB/s> MB/s".

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json_read.h"

namespace {

using Json = nlohmann::ordered_json;

double MedianMs(int rounds, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string JobBody() {
  Json j = {{"name", "nightly orders"},
            {"server_id", 3},
            {"storage_ids", {1, 2, 5}},
            {"databases", {"orders", "users"}},
            {"schedule", "0 2 * * *"},
            {"retention", {{"keep_last", 14}, {"keep_daily", 30}, {"keep_monthly", 12}}},
            {"compression", "zstd"},
            {"encrypt", true},
            {"pre_command", ""},
            {"options", {{"single_transaction", true}, {"routines", true}, {"triggers", true}}},
            {"notes", std::string(400, 'n')}};
  return j.dump();
}

std::string RunList() {
  Json runs = Json::array();
  for (int i = 0; i < 1000; ++i)
    runs.push_back(
        {{"id", 100000 + i},
         {"job_id", i % 20},
         {"status", "success"},
         {"started_at", "2026-12-28T02:00:00+01:00"},
         {"finished_at", "2026-12-28T02:04:31+01:00"},
         {"bytes", 123456789 + i},
         {"files", {{{"name", "orders.sql.zst"}, {"size", 1234567}, {"sha256", std::string(64, 'a')}}}},
         {"error", nullptr}});
  return Json{{"runs", runs}, {"total", 1000}}.dump();
}

std::string WideObject(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += fmt::format(R"({}"member{}":{})", i ? "," : "", i, i);
  return out + "}";
}

void Compare(const std::string& name, const std::string& text, int rounds) {
  size_t sink = 0;
  double ours = MedianMs(rounds, [&] { sink += brevane::base::ParseJSON<Json>(text).size(); });
  double lib = MedianMs(rounds, [&] { sink += Json::parse(text).size(); });
  std::printf("figure json_%s: %.3f ms\n", name.c_str(), ours);
  std::printf("ratio json_%s: %.3f\n", name.c_str(), ours / lib);
  if (sink == 0) std::printf("(nothing read)\n");
}

}  // namespace

int main() {
  Compare("job_body", JobBody(), 2001);
  Compare("run_list", RunList(), 51);
  Compare("wide_object_20k", WideObject(20000), 3);
  // The run lists one after another in a list, to a body of 4 MiB.
  const std::string list = RunList();
  std::string body = "[" + list;
  while (body.size() < (4u << 20)) body += "," + list;
  body += "]";
  size_t hits = 0;
  double ms = MedianMs(21, [&] { hits += brevane::base::JSONTooDeepAt(body) == std::string::npos; });
  std::printf("figure json_depth_scan: %.0f MB/s\n", double(body.size()) / 1e6 / (ms / 1e3));
  return hits == 0;
}
