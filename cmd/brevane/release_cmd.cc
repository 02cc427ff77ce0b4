// The release command: signing keys, manifest signatures and their check, for publishers.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/brevane/commands.h"
#include "internal/base/flags.h"
#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/update/update.h"

namespace brevane::cmd {
namespace {

using base::ErrorKind;

// Runs the publisher's side of signed updates. ReleaseCmd picks a handler by the first argument
// and passes it the rest; the handler parses its own flags, reads its files whole and leaves key
// parsing, signing and checking to the update library. Signing joins one signature text per
// private key and checks the result before the signature file is put in place. Verification takes
// its keys from -pub or, without it, from TrustedUpdateKeys, which joins the built-in keys with
// those from the environment.
const char* const kReleaseUsage =
    "Usage:\n"
    "  brevane release keygen [-out DIR] [-name NAME]   create a signing key pair (NAME.key private, "
    "NAME.pub "
    "public)\n"
    "  brevane release sign -key FILE [-key FILE] [-out SIG] latest.json\n"
    "                                                   write latest.json.sig\n"
    "  brevane release verify [-pub KEYS|FILE] [-sig SIG] latest.json\n"
    "                                                   check a signature (default: the keys this binary "
    "trusts)\n"
    "  brevane release pubkey [-key FILE] [KEY ...]     print the public key(s), comma-separated, for the "
    "BREVANE_UPDATE_PUBLIC_KEYS build setting (cmake -DBREVANE_UPDATE_PUBLIC_KEYS=...)";

// Binary mode matters because a signature covers the manifest's exact bytes; an empty file yields
// an empty string, not an error.
base::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(ErrorKind::kIo, "open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(ErrorKind::kIo, "read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// Writes all of data to a new file (exclusive) or a truncated one, with the mode set exactly.
base::Status WriteNew(const std::string& path, const std::string& data, mode_t mode, bool exclusive) {
  // With O_EXCL the open itself fails on an existing path, so a key file that appears after the
  // caller's own check is still not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), mode);
  if (fd < 0) return base::Fail(ErrorKind::kIo, "open {}: {}", path, std::strerror(errno));
  base::Status st;
  // The mode given to open is cut by the umask and ignored for an existing file. Under umask 077 a
  // 0644 file would start as 0600, and this sets it back to 0644.
  if (::fchmod(fd, mode) != 0) st = base::Fail(ErrorKind::kIo, "chmod {}: {}", path, std::strerror(errno));
  size_t off = 0;
  // write may take only part of the data, so off advances by what was accepted; an interrupted
  // call is retried, and any other error ends the loop through st.
  while (st && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      st = base::Fail(ErrorKind::kIo, "write {}: {}", path, std::strerror(errno));
    else
      off += static_cast<size_t>(n);
  }
  // The descriptor is closed on every path, but a close error is reported only if nothing failed
  // earlier, so the first cause is kept.
  if (::close(fd) != 0 && st) st = base::Fail(ErrorKind::kIo, "close {}: {}", path, std::strerror(errno));
  return st;
}

// Takes the occurrences of a repeatable flag out of the flag part of args (up to the first
// positional argument or "--"): "-name v", "--name v", "-name=v".
base::Result<std::vector<std::string>> TakeRepeated(std::vector<std::string>& args, const std::string& name) {
  // With name "key", the arguments -key a -out s -key=b m.json give values {a, b} and leave -out s
  // m.json in args. args is replaced only at the end, so an error leaves it as it was.
  std::vector<std::string> values, rest;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty string count as positional, so scanning stops there too.
    if (a == "--" || a.empty() || a[0] != '-' || a == "-") break;
    std::string body = a.substr(a.starts_with("--") ? 2 : 1);
    if (body == name) {
      if (i + 1 >= args.size()) return base::Fail(ErrorKind::kInvalid, "flag needs an argument: -{}", name);
      // The next argument is the value whatever it looks like, even if it starts with a dash.
      values.push_back(args[++i]);
      continue;
    }
    if (body.starts_with(name + "=")) {
      values.push_back(body.substr(name.size() + 1));
      continue;
    }
    rest.push_back(a);
    // A flag that takes a value keeps it (every other flag of these sets takes one).
    if (body.find('=') == std::string::npos && i + 1 < args.size()) rest.push_back(args[++i]);
  }
  // The stopping argument and everything after it are kept unexamined, including "--", for the
  // flag parser to interpret.
  rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  args = std::move(rest);
  return values;
}

base::Status ReleaseKeygen(const std::vector<std::string>& args) {
  base::FlagSet fs("release keygen");
  std::string out = ".", name = "brevane-release";
  fs.String("out", &out, "directory for the key files");
  fs.String("name", &name, "file name of the key pair, without extension");
  base::ParseOrExit(fs, args);
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) return base::Fail(ErrorKind::kIo, "mkdir {}: {}", out, ec.message());
  ::chmod(out.c_str(), 0700);
  std::string key_path = (std::filesystem::path(out) / (name + ".key")).string();
  std::string pub_path = (std::filesystem::path(out) / (name + ".pub")).string();
  // Either file alone blocks the run, so a leftover .pub is never paired with a new private key.
  // The check comes before key generation and before anything is written.
  for (const auto& p : {key_path, pub_path})
    if (std::filesystem::exists(p, ec))
      return base::Fail(ErrorKind::kExists, "{} already exists \xe2\x80\x94 not overwriting a key", p);
  auto pair = BRV_TRY(update::GenerateKey());
  std::string pub = update::EncodePublicKey(pair.first);
  // The private key goes first and exclusively, readable by its owner only; the public half is
  // written only once that has succeeded.
  auto st = WriteNew(key_path, update::EncodePrivateKey(pair.second), 0600, true);
  if (st) st = WriteNew(pub_path, pub + "\n", 0644, false);
  // Half a pair is of no use and would make the next run with this name stop at the exists check,
  // so both files are removed.
  if (!st) {
    ::unlink(key_path.c_str());
    ::unlink(pub_path.c_str());
    return st;
  }
  std::printf("Private signing key: %s\n", key_path.c_str());
  std::printf(
      "  Keep it secret and offline \xe2\x80\x94 whoever has it can publish updates that every installation "
      "trusts.\n");
  std::printf(
      "  Never copy it to the release server. Keep an offline backup: without it you cannot sign new "
      "releases.\n");
  std::printf("Public key:          %s  (%s)\n", pub.c_str(), pub_path.c_str());
  std::printf("\n");
  std::printf("Build signed releases with:\n");
  std::printf("  UPDATE_SIGNING_KEY=%s ./build.sh\n", key_path.c_str());
  std::printf("  (Windows: $env:UPDATE_SIGNING_KEY = '%s'; .\\build.ps1)\n", key_path.c_str());
  return base::Ok();
}

// Takes args by value because TakeRepeated removes the -key flags from the list before the
// ordinary parser sees it.
base::Status ReleaseSign(std::vector<std::string> args) {
  const char* usage = "usage: brevane release sign -key FILE [-key FILE] [-out SIG] latest.json";
  auto keys = TakeRepeated(args, "key");
  base::FlagSet fs("release sign");
  std::string out, unused_key;
  // Declared so that -key shows up in the usage text; the values that count were already collected
  // in keys.
  fs.String("key", &unused_key,
            "private signing key file (repeat to sign with several keys, e.g. during a key rotation)");
  fs.String("out", &out, "signature file (default: <file>.sig)");
  // The error from TakeRepeated is handled only here, after the flags are declared, so that the
  // printed usage lists them.
  if (!keys) {
    std::fprintf(stderr, "%s\n", keys.error().Message().c_str());
    fs.PrintUsage();
    std::exit(2);
  }
  base::ParseOrExit(fs, args);
  if (fs.Args().size() != 1 || keys->empty()) return base::Fail(ErrorKind::kInvalid, "{}", usage);
  std::string manifest_path = fs.Args()[0];
  std::string sig_path = out.empty() ? manifest_path + ".sig" : out;
  auto manifest = BRV_TRY(ReadWhole(manifest_path));
  // Parsing is only a check that the right file was named. What gets signed is the text as read,
  // not a reserialized form, so whitespace and key order stay covered by the signature.
  if (!base::AcceptJSON<nlohmann::json>(manifest))
    return base::Fail(ErrorKind::kInvalid, "{} is not a JSON file", manifest_path);
  std::string text;
  std::vector<update::PublicKey> signers;
  // Signatures are appended in the order of the -key flags, and signers keeps the same order for
  // the check and the printed list.
  for (const auto& kp : *keys) {
    auto raw = BRV_TRY(ReadWhole(kp));
    auto key = update::ParsePrivateKey(raw);
    // The path is put in front of the error so that, with several keys, the user can tell which
    // file was refused.
    if (!key) return base::Fail(base::Wrap(key.error(), "{}", kp));
    text += BRV_TRY(update::Sign(*key, manifest));
    signers.push_back(update::PublicOf(*key));
  }
  // Each key is checked alone: given the whole list, Verify could succeed on one match and hide a
  // bad signature by another. This also catches a text that Verify would refuse as a whole, such
  // as one with too many lines.
  for (const auto& pub : signers)
    if (auto v = update::Verify(manifest, text, {pub}); !v)
      return base::Fail(base::Wrap(v.error(), "self-check of the signature failed"));
  // The temporary name lies in the same directory, so rename can replace the target in one step
  // and a reader finds either the old signature file or the complete new one.
  std::string tmp = sig_path + ".tmp";
  BRV_TRY(WriteNew(tmp, text, 0644, false));
  if (::rename(tmp.c_str(), sig_path.c_str()) != 0) {
    // unlink may change errno, so the rename error is saved first.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(ErrorKind::kIo, "rename {}: {}", sig_path, std::strerror(e));
  }
  std::printf("Signed %s \xe2\x86\x92 %s\n", manifest_path.c_str(), sig_path.c_str());
  for (const auto& pub : signers) std::printf("  key %s\n", update::EncodePublicKey(pub).c_str());
  std::printf("Upload it together with latest.json; do not change latest.json after signing.\n");
  return base::Ok();
}

base::Status ReleaseVerify(const std::vector<std::string>& args) {
  base::FlagSet fs("release verify");
  std::string pub, sig;
  fs.String(
      "pub", &pub,
      "trusted public key(s), base64 and comma-separated, or a .pub file (default: the keys this binary "
      "trusts)");
  fs.String("sig", &sig, "signature file (default: <file>.sig)");
  base::ParseOrExit(fs, args);
  if (fs.Args().size() != 1)
    return base::Fail(ErrorKind::kInvalid,
                      "usage: brevane release verify [-pub KEYS|FILE] [-sig SIG] latest.json");
  std::string manifest_path = fs.Args()[0];
  std::string sig_path = sig.empty() ? manifest_path + ".sig" : sig;
  std::vector<update::PublicKey> keys;
  if (!pub.empty()) {
    // -pub is tried as a path first; if it can't be read, the argument itself is parsed as key
    // text. An existing file therefore wins over a key spelled the same.
    auto file = ReadWhole(pub);
    keys = BRV_TRY(update::ParsePublicKeys({file ? *file : pub}));
  } else {
    keys = BRV_TRY(TrustedUpdateKeys());
  }
  // An empty list gets its own message, since otherwise the user would be told about the signature
  // when the trouble is a lack of keys.
  if (keys.empty())
    return base::Fail(ErrorKind::kInvalid,
                      "no public key: pass -pub KEY (this binary has no release key built in)");
  auto manifest = BRV_TRY(ReadWhole(manifest_path));
  auto sigs = BRV_TRY(ReadWhole(sig_path));
  // Verify returns the key that matched, which lets the output name the actual signer when several
  // keys are trusted.
  auto key = BRV_TRY(update::Verify(manifest, sigs, keys));
  std::printf("OK: %s is signed by %s\n", manifest_path.c_str(), update::EncodePublicKey(key).c_str());
  return base::Ok();
}

base::Status ReleasePubkey(const std::vector<std::string>& args) {
  base::FlagSet fs("release pubkey");
  std::string key;
  fs.String("key", &key, "private signing key file");
  base::ParseOrExit(fs, args);
  std::vector<std::string> texts;
  if (!key.empty()) {
    auto raw = BRV_TRY(ReadWhole(key));
    auto k = update::ParsePrivateKey(raw);
    if (!k) return base::Fail(base::Wrap(k.error(), "{}", key));
    texts.push_back(update::EncodePublicKey(update::PublicOf(*k)));
  }
  for (const auto& a : fs.Args()) texts.push_back(a);
  // Keys from the file and the command line go through one parse, which checks them, splits
  // comma-separated lists and drops repeats.
  auto keys = BRV_TRY(update::ParsePublicKeys(texts));
  if (keys.empty())
    return base::Fail(ErrorKind::kInvalid, "usage: brevane release pubkey [-key FILE] [KEY ...]");
  std::string line;
  // The comma is added only when line already holds a key, so two keys print as "A,B" with no
  // separator at either end.
  for (const auto& k : keys) line += (line.empty() ? "" : ",") + update::EncodePublicKey(k);
  std::printf("%s\n", line.c_str());
  return base::Ok();
}

}  // namespace

// Each source is parsed on its own first, purely so that an error can name where the bad key came
// from; the final call then parses both together into one list.
base::Result<std::vector<update::PublicKey>> TrustedUpdateKeys() {
  auto built = update::ParsePublicKeys({kBuiltinUpdateKeys});
  if (!built) return base::Fail(base::Wrap(built.error(), "release public key built into this binary"));
  const char* env = std::getenv("BREVANE_UPDATE_PUBLIC_KEY");
  // An unset variable becomes empty text, because building a std::string from a null pointer is
  // not allowed.
  std::string env_text = env == nullptr ? "" : env;
  if (auto e = update::ParsePublicKeys({env_text}); !e)
    return base::Fail(base::Wrap(e.error(), "BREVANE_UPDATE_PUBLIC_KEY"));
  return update::ParsePublicKeys({kBuiltinUpdateKeys, env_text});
}

base::Status ReleaseCmd(const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail(ErrorKind::kInvalid, "missing subcommand\n{}", kReleaseUsage);
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "help" || sub == "-h" || sub == "--help") {
    std::printf("%s\n", kReleaseUsage);
    return base::Ok();
  }
  if (sub == "keygen") return ReleaseKeygen(rest);
  if (sub == "sign") return ReleaseSign(rest);
  if (sub == "verify") return ReleaseVerify(rest);
  if (sub == "pubkey") return ReleasePubkey(rest);
  // The name is quoted so that odd or empty input stays visible in the message.
  return base::Fail(ErrorKind::kInvalid, "unknown subcommand {}\n{}", base::Quote(sub), kReleaseUsage);
}

}  // namespace brevane::cmd
