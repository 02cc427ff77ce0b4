#pragma once
// The behaviour every backend owes its callers, as value-parameterised tests. A test program
// includes this once and instantiates ContractTest with the environments it can reach.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/storage/storage.h"
#include "tests/testutil.h"

namespace brevane::storage::testing {

// One kind of storage as the contract sees it.
class ContractEnv {
 public:
  virtual ~ContractEnv() = default;
  // A backend on a fresh, empty base folder of its own (name(): its last component).
  virtual std::unique_ptr<Backend> Make() = 0;
  // A backend on the folder that holds the base folder of the last Make.
  virtual std::unique_ptr<Backend> Outer() = 0;
  virtual std::string RootName() = 0;
  // Whether bytes of an upload of rel that has not ended yet have reached the storage; nullopt when
  // the kind cannot take a stream without spooling it first.
  virtual std::optional<bool> UploadInProgress(const std::string& rel) = 0;
  // Bytes a stream must have produced before the storage can see any of it.
  virtual size_t StreamLead() { return 4 << 20; }
  // Whether empty folders exist on the kind (not on object stores).
  virtual bool KeepsEmptyFolders() { return true; }
  // Whether an upload that fails leaves an older file of the same name as it was (object stores and
  // the local kind's partial files do; kinds that write in place have lost it once the upload began).
  virtual bool KeepsOlderFileOnFailedUpload() { return false; }
  // The folder in which per-operation files are made (empty for the local kind).
  virtual std::string OpFolder() { return {}; }
  virtual bool IsLocal() { return false; }
};

// Random bytes, the same for the same seed.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return s;
}

// Produces n bytes and then fails with a read error.
class FailingReader final : public base::Reader {
 public:
  FailingReader(size_t good, std::string why) : left_(good), why_(std::move(why)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (left_ == 0) return base::Fail(base::ErrorKind::kIo, "{}", why_);
    size_t n = std::min(left_, buf.size());
    std::memset(buf.data(), 'x', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
  std::string why_;
};

// Produces `lead` bytes, then waits (bounded) until check() holds, then produces `tail` more bytes.
class PausingReader final : public base::Reader {
 public:
  PausingReader(size_t lead, size_t tail, std::function<bool()> check)
      : lead_(lead), tail_(tail), check_(std::move(check)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (lead_ == 0 && !checked_) {
      checked_ = true;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        if (check_()) {
          seen_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    size_t& left = lead_ > 0 ? lead_ : tail_;
    if (left == 0) return size_t{0};
    size_t n = std::min(left, buf.size());
    std::memset(buf.data(), 'y', n);
    left -= n;
    return n;
  }
  bool seen() const { return seen_; }

 private:
  size_t lead_, tail_;
  std::function<bool()> check_;
  bool checked_ = false;
  bool seen_ = false;
};

// Blocks in Read until the context ends, after producing some bytes.
class BlockingReader final : public base::Reader {
 public:
  BlockingReader(base::ContextPtr ctx, size_t lead) : ctx_(std::move(ctx)), lead_(lead) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (lead_ > 0) {
      size_t n = std::min(lead_, buf.size());
      std::memset(buf.data(), 'z', n);
      lead_ -= n;
      return n;
    }
    started_.store(true);
    ctx_->Wait();
    return base::Fail(base::ErrorKind::kCanceled, "source ended by its context");
  }
  std::atomic<bool> started_{false};

 private:
  base::ContextPtr ctx_;
  size_t lead_;
};

using EnvFactory = std::function<ContractEnv*()>;
struct ContractParam {
  std::string name;
  EnvFactory env;
};
inline std::ostream& operator<<(std::ostream& os, const ContractParam& p) { return os << p.name; }

class ContractTest : public ::testing::TestWithParam<ContractParam> {
 protected:
  void SetUp() override {
    env_ = GetParam().env();
    ASSERT_NE(env_, nullptr) << "the " << GetParam().name << " server could not be started";
    b_ = env_->Make();
    ASSERT_NE(b_, nullptr);
  }

  base::ContextPtr ctx() { return base::Background(); }

  void Put(const std::string& path, const std::string& content) {
    auto r = base::StringReader(content);
    auto st = b_->PutStream(ctx(), path, *r, nullptr);
    ASSERT_TRUE(st.has_value()) << path << ": " << st.error().Message();
  }
  std::set<std::string> Names(const std::string& dir) {
    auto l = b_->List(ctx(), dir);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
    std::set<std::string> out;
    if (l) {
      for (const auto& e : *l) out.insert(e.name);
    }
    return out;
  }
  std::set<std::string> Paths(const std::vector<Entry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.path);
    return out;
  }
  // The per-operation files left in the manager's folder.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    if (env_->OpFolder().empty()) return out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(env_->OpFolder(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::string ReadAllOf(base::Reader& r, base::Status* end) {
    std::string out;
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        *end = base::Fail(n.error());
        return out;
      }
      if (*n == 0) {
        *end = base::Ok();
        return out;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  ContractEnv* env_ = nullptr;
  std::unique_ptr<Backend> b_;
};

}  // namespace brevane::storage::testing
