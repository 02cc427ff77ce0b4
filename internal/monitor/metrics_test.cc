#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "internal/monitor/metrics.h"
#include "tests/testutil.h"

namespace brevane::monitor {
namespace {

TEST(MetricsTest, ValuesAndEscaping) {
  struct Case {
    double x;
    std::string want;
  } cases[] = {{1, "1"},           {0.2, "0.2"},         {1e6, "1e+06"},  {123456, "123456"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"},   {-2.5, "-2.5"},  {1777856412.5, "1.7778564125e+09"},
               {0, "0"},           {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.x), c.want);

  Metrics m;
  m.Gauge("brevane_job_enabled", "1 when the job \"runs\"\\ on\nits schedule.")
      .Bool(true, {"job", "a\"b\\c\nd", "server", "s"});
  m.Gauge("brevane_empty", "never written");
  EXPECT_EQ(m.Text(),
            "# HELP brevane_job_enabled 1 when the job \"runs\"\\\\ on\\nits schedule.\n"
            "# TYPE brevane_job_enabled gauge\n"
            "brevane_job_enabled{job=\"a\\\"b\\\\c\\nd\",server=\"s\"} 1\n");
}

TEST(MetricsTest, BuildInfoHasTheRealPlatformAndPromtoolAcceptsIt) {
  Metrics m;
  AddBuildInfo(m, "1.11.1", base::TimePoint(std::chrono::milliseconds(1777856412500)));
  m.Gauge("brevane_job_stale", "1 when the job has no successful backup within its expected window.")
      .Bool(false, {"job", "we\"ird\\\nname", "server", "db1", "method", "logical"});
  std::string text = m.Text();
  EXPECT_NE(text.find("os=\"linux\""), std::string::npos) << text;
  EXPECT_EQ(text.find("windows"), std::string::npos);
  EXPECT_NE(text.find("arch=\"" + RuntimeArch() + "\""), std::string::npos);
  EXPECT_NE(text.find("brevane_start_time_seconds 1.7778564125e+09\n"), std::string::npos);

  testutil::TempDir dir;
  std::string path = (dir / "metrics.txt").string();
  std::ofstream(path) << text;
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 0) << out << "\n" << text;
}

}  // namespace
}  // namespace brevane::monitor
