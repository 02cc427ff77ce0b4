// The administrative commands: user, setup-token and decode.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cmd/brevane/commands.h"
#include "internal/auth/auth.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/pipeline/pipeline.h"
#include "internal/store/store.h"

namespace brevane::cmd {
namespace {

std::string TrimSpace(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // Blank text gives npos here, and substr with that start would throw, so it returns an empty
  // string first.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Asks a second time only at a console, where a typing slip can go unseen. Piped input supplies
// the password once, so scripts need not send it twice.
std::string AskNewPassword() {
  std::string p = ReadPassword("New password: ");
  if (!StdinIsConsole()) return p;
  if (ReadPassword("Repeat: ") != p) base::Fatal("passwords do not match");
  return p;
}

// Turns the two values already parsed from a command's own flags back into arguments for
// LoadConfig. An empty data directory is left out rather than passed as an empty value.
std::vector<std::string> ConfigArgs(const std::string& config_file, const std::string& data_dir) {
  std::vector<std::string> a = {"-config", config_file};
  if (!data_dir.empty()) {
    a.push_back("-data-dir");
    a.push_back(data_dir);
  }
  return a;
}

}  // namespace

// Runs one account action against the store and ends the process through done or fail instead of
// returning. Flags are parsed after the action name, so the name has to be the first argument.
void UserCmd(const std::vector<std::string>& args) {
  if (args.empty()) {
    Usage();
    base::ExitProcess(2);
  }
  std::string sub = args[0];
  base::FlagSet fs("user " + sub);
  std::string user, role = "admin", pass, config_file = config::DefaultEnvFile(), data_dir;
  fs.String("u", &user, "username");
  fs.String("r", &role, "role: admin|operator|viewer");
  fs.String("p", &pass, "password (not recommended — prompted when empty)");
  fs.String("config", &config_file, "env file");
  fs.String("data-dir", &data_dir, "data directory");
  base::ParseOrExit(fs, std::vector<std::string>(args.begin() + 1, args.end()));
  config::Config cfg = LoadConfig("user", ConfigArgs(config_file, data_dir));
  auto st = OpenStore(cfg);
  // Both helpers close the store before they end the process, because a local variable's
  // destructor does not run on exit. The code below relies on neither of them returning: a result
  // is dereferenced right after its failure check.
  auto done = [&](int code) {
    (void)st->Close();
    base::ExitProcess(code);
  };
  auto fail = [&](const std::string& msg) {
    (void)st->Close();
    base::Fatal(msg);
  };
  if (sub == "add") {
    if (user.empty()) fail("-u NAME is required");
    if (!store::ValidUsername(user)) fail(std::string(store::kUsernameRule));
    if (role != "admin" && role != "operator" && role != "viewer") fail("invalid role");
    std::string pw = !pass.empty() ? pass : AskNewPassword();
    auto hash = auth::HashPassword(pw);
    if (!hash) fail(hash.error().Message());
    store::User u;
    u.username = user;
    u.role = role;
    u.password_hash = *hash;
    if (auto c = st->CreateUser(u); !c) fail(c.error().Message());
    // The token goes only after the account is stored, so a failed creation leaves it usable. The
    // error code is not looked at: the account exists either way, and SetupTokenCmd refuses to
    // print a token once there is one.
    std::error_code ec;
    std::filesystem::remove(cfg.Path("setup-token"), ec);
    st->Audit(std::nullopt, "cli", "user_create", "user:" + user, "role=" + role, "cli");
    std::printf("Created user %s (%s)\n", user.c_str(), role.c_str());
    done(0);
  }
  if (sub == "list") {
    auto users = st->ListUsers();
    if (!users) fail(users.error().Message());
    for (const auto& u : *users) {
      std::string flags = std::string(u.totp_enabled ? " 2fa" : "") + (u.disabled ? " disabled" : "");
      std::fputs(fmt::format("{:<24} {:<9}{}\n", u.username, u.role, flags).c_str(), stdout);
    }
    done(0);
  }
  if (sub == "enable" || sub == "disable" || sub == "passwd" || sub == "reset-2fa") {
    if (user.empty()) fail("-u NAME is required");
    auto found = st->GetUserByName(user);
    if (!found) {
      if (base::Is(found.error(), base::ErrorKind::kNotFound)) fail("user not found: " + user);
      fail(found.error().Message());
    }
    // The whole stored record is copied and only the affected fields are changed, so the update
    // below writes the others back as they were read.
    store::User u = *found;
    bool sign_out = false;
    if (sub == "enable") {
      u.disabled = false;
    } else if (sub == "disable") {
      u.disabled = true;
      sign_out = true;
    } else if (sub == "passwd") {
      std::string pw = !pass.empty() ? pass : AskNewPassword();
      auto hash = auth::HashPassword(pw);
      if (!hash) fail(hash.error().Message());
      u.password_hash = *hash;
      // A password change also enables a disabled account.
      u.disabled = false;
      sign_out = true;
    } else {
      // What remains is reset-2fa. It leaves sign_out false, so existing sessions and tokens stay.
      u.totp_enabled = false;
      u.totp_secret.clear();
    }
    // The record is saved before sessions and tokens are removed: if saving fails, the process
    // ends here and the user stays signed in under the old settings.
    if (auto up = st->UpdateUser(u); !up) fail(up.error().Message());
    if (sign_out) {
      st->DeleteUserSessions(u.id, "");
      st->DeleteUserTokens(u.id);
    }
    st->Audit(std::nullopt, "cli", "user_" + sub, "user:" + u.username, "", "cli");
    std::puts("OK");
    done(0);
  }
  // An unknown action gets this far because each known one ends in done. It exits with status 2,
  // as a missing action does.
  Usage();
  done(2);
}

base::Status SetupTokenCmd(const std::vector<std::string>& args) {
  base::FlagSet fs("setup-token");
  std::string config_file = config::DefaultEnvFile(), data_dir;
  fs.String("config", &config_file, "env file");
  fs.String("data-dir", &data_dir, "data directory");
  base::ParseOrExit(fs, args);
  config::Config cfg = LoadConfig("setup-token", ConfigArgs(config_file, data_dir));
  auto st = BRV_TRY(OpenStoreErr(cfg));
  // The count is taken and the store closed before the result is examined, so none of the returns
  // below has to close it.
  auto n = st->CountUsers();
  (void)st->Close();
  if (!n) return base::Fail(n.error());
  if (*n > 0)
    return base::Fail(base::ErrorKind::kExists,
                      "an account already exists, so setup is complete and needs no token (forgotten password: "
                      "brevane user passwd -u NAME)");
  auto text = base::ReadFile(cfg.Path("setup-token"));
  if (!text) {
    if (base::Is(text.error(), base::ErrorKind::kNotFound))
      return base::Fail(base::ErrorKind::kNotFound,
                        "no setup token yet: start Brevane, it creates one when it starts while no account exists");
    return base::Fail(text.error());
  }
  // Surrounding whitespace in the file is dropped, so the output is the token and exactly one
  // newline.
  std::printf("%s\n", TrimSpace(*text).c_str());
  return base::Ok();
}

namespace {

// Standard output as a writer.
class StdoutWriter final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> data) override {
    size_t done = 0;
    while (done < data.size()) {
      // A write to a pipe or terminal may accept only part of the data, so the loop goes on from
      // the count done so far. With 100 bytes and a first write of 60, the next call offers the
      // last 40.
      ssize_t n = ::write(1, data.data() + done, data.size() - done);
      if (n < 0) {
        // A signal that interrupts the call before anything was written is no failure, and the
        // same range is tried again.
        if (errno == EINTR) continue;
        return base::Fail(base::OsError("write", "/dev/stdout", errno));
      }
      done += static_cast<size_t>(n);
    }
    return base::Ok();
  }
};

// Buffers writes into blocks of a fixed size.
class BufferedWriter final : public base::Writer {
 public:
  BufferedWriter(base::Writer& w, size_t size) : w_(w), size_(size) { buf_.reserve(size); }
  base::Status Write(std::span<const std::byte> data) override {
    // Buffered bytes go out before data that no longer fits, which keeps the order even when that
    // data then bypasses the buffer. With a size of 10 and 6 bytes held, a write of 5 flushes the
    // 6 and stores the 5, while a write of 12 flushes them and goes straight through.
    if (buf_.size() + data.size() > size_) BRV_TRY(Flush());
    if (data.size() >= size_) return w_.Write(data);
    buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return base::Ok();
  }
  // The owner has to call this after the last write, since no destructor does it. The buffer is
  // emptied even when the write fails, so a second call does not send the same bytes again.
  base::Status Flush() {
    if (buf_.empty()) return base::Ok();
    auto st = w_.Write(base::AsBytes(buf_));
    buf_.clear();
    return st;
  }

 private:
  base::Writer& w_;
  size_t size_;
  std::string buf_;
};

// Reads its source in blocks of a fixed size.
class BufferedReader final : public base::Reader {
 public:
  BufferedReader(base::Reader& r, size_t size) : r_(r), buf_(size) {}
  base::Result<size_t> Read(std::span<std::byte> out) override {
    // The source is read only when the block is used up. A request at least as large as the block
    // skips the extra copy and reads straight into the caller's memory.
    if (pos_ == len_) {
      if (out.size() >= buf_.size()) return r_.Read(out);
      len_ = BRV_TRY(r_.Read(buf_));
      pos_ = 0;
      // Zero bytes mean the end of the source. Both positions are then 0, so a later call asks the
      // source again.
      if (len_ == 0) return 0;
    }
    // May return less than requested: with 3 bytes left in the block, a request for 10 yields 3
    // and the next call refills.
    size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  base::Reader& r_;
  std::vector<std::byte> buf_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

base::Status DecodeCmd(const std::vector<std::string>& args) {
  base::FlagSet fs("decode");
  std::string in, out, pass_file;
  fs.String("in", &in, "file backup (.sql.zst, .sql.zst.age, .xbstream.zst, .tar.age ...)");
  fs.String("out", &out, "output file (default: input name without compression/encryption suffix; '-' = stdout)");
  fs.String("passphrase-file", &pass_file, "read the passphrase from a file (or set BREVANE_PASSPHRASE)");
  base::ParseOrExit(fs, args);
  if (in.empty()) return base::Fail(base::ErrorKind::kInvalid, "-in FILE is required");
  // Compression and encryption are taken from the input's name, so a renamed backup may be decoded
  // the wrong way.
  auto det = pipeline::DetectFromName(in);
  const char* env = std::getenv("BREVANE_PASSPHRASE");
  std::string passphrase = env ? env : "";
  // The environment variable wins over -passphrase-file, and the prompt comes last. An unencrypted
  // input asks for nothing.
  if (det.encrypted && passphrase.empty()) {
    if (!pass_file.empty()) {
      // Only line ends are cut from the end of the file's text; spaces stay, as they may belong to
      // the passphrase.
      passphrase = BRV_TRY(base::ReadFile(pass_file));
      while (!passphrase.empty() && (passphrase.back() == '\r' || passphrase.back() == '\n')) passphrase.pop_back();
    } else {
      passphrase = ReadPassword("Passphrase: ");
    }
  }
  auto file = BRV_TRY(base::FileReader::Open(in));
  BufferedReader buffered(*file, 1 << 20);
  auto dec = BRV_TRY(pipeline::NewReader(buffered, det.compression, det.encrypted, passphrase));
  // Closes the decoder on every return below. Declared after the decoder, the buffer and the file,
  // it is destroyed before them, while all three still exist.
  struct CloseDecoder {
    pipeline::Decoded& d;
    ~CloseDecoder() {
      if (d.close) d.close();
    }
  } close_decoder{dec};

  if (out.empty()) {
    out = in;
    bool removed = false;
    // The order matters, because encryption is the outermost suffix: db.sql.zst.age loses .age,
    // then .zst, and becomes db.sql. With .zst tried first, the result would be db.sql.zst.
    for (std::string_view ext : {".age", ".zst", ".gz"}) {
      if (out.ends_with(ext)) {
        out.resize(out.size() - ext.size());
        removed = true;
      }
    }
    if (!removed)
      return base::Fail(base::ErrorKind::kInvalid, "file is neither compressed nor encrypted — nothing to decode");
  }
  if (out == "-") {
    StdoutWriter w;
    BRV_TRY(base::Copy(base::Background(), w, *dec.reader));
    return base::Ok();
  }
  struct stat sb{};
  // lstat does not follow links, so a symbolic link whose target is missing also counts as an
  // existing output.
  if (::lstat(out.c_str(), &sb) == 0) return base::Fail(base::ErrorKind::kExists, "{} already exists", out);
  // The decoded content is written to a private temporary name beside the target and renamed only
  // when complete: a failed decode leaves no partial file, and nobody else can read the plain
  // content of an encrypted backup while it is being written.
  std::string tmp = out + ".partial-" + std::to_string(::getpid());
  auto file_out = BRV_TRY(base::FileWriter::CreateNew(tmp, 0600));
  ::fchmod(file_out->fd(), 0600);
  // For failures up to and including the close: drops the temporary file and passes the error on.
  auto fail = [&](const base::Error& e) {
    (void)file_out->Close();
    ::unlink(tmp.c_str());
    return base::Fail(e);
  };
  BufferedWriter bw(*file_out, 1 << 20);
  auto copied = base::Copy(base::Background(), bw, *dec.reader);
  if (!copied) return fail(copied.error());
  // The last partial block is still in memory after the copy and has to reach the file before the
  // sync.
  if (auto f = bw.Flush(); !f) return fail(f.error());
  // Synced before the final name appears, so that name is not given to content that has yet to
  // reach the disk.
  if (auto s = file_out->Sync(); !s) return fail(s.error());
  if (auto c = file_out->Close(); !c) return fail(c.error());
  // The target must still be free: link fails rather than replacing a file made meanwhile.
  if (::link(tmp.c_str(), out.c_str()) != 0) {
    // Saved at once, since the calls that follow may overwrite errno.
    int e = errno;
    if (e == EEXIST) {
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrorKind::kExists, "{} already exists", out);
    }
    // File systems without hard links: a plain rename, after checking the target once more.
    if ((e == EPERM || e == EOPNOTSUPP || e == EMLINK) && ::lstat(out.c_str(), &sb) != 0 &&
        ::rename(tmp.c_str(), out.c_str()) == 0) {
      e = 0;
    } else {
      ::unlink(tmp.c_str());
      return base::Fail(base::OsError("rename", out, e ? e : EEXIST));
    }
  } else {
    ::unlink(tmp.c_str());
  }
  // Reports the decoded size, not the size of the input file.
  std::fprintf(stderr, "Wrote %s (%llu bytes)\n", std::filesystem::path(out).filename().c_str(),
               static_cast<unsigned long long>(*copied));
  return base::Ok();
}

}  // namespace brevane::cmd
