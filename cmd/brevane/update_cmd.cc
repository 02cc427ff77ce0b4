// The update command: drives a running server's update manager over its local update interface,
// or updates a stopped server's installed files itself.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/serve.h"
#include "internal/base/base64.h"
#include "internal/base/flags.h"
#include "internal/base/json_number.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/httpc/httpc.h"
#include "internal/store/store.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/update/manager.h"
#include "internal/update/offline.h"

namespace brevane::cmd {
namespace {

using base::ErrorKind;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Text of nothing but blanks gives an empty string; otherwise the second search cannot fail, since
// the first one found a character. "  yes\r\n" becomes "yes".
std::string UpdTrim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Only "y" or "yes", in any case and with blanks around it, is a yes. An empty line, other text or
// the end of the input is a no, so a run without a terminal is refused unless yes is set.
bool Confirm(const std::string& question, bool yes) {
  if (yes) return true;
  std::printf("%s [y/N] ", question.c_str());
  // The prompt has no newline, so it could stay in the buffer while the program waits for the
  // answer.
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  line = UpdTrim(line);
  for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line == "y" || line == "yes";
}

// The loss an older version's install would cause is confirmed by the person at the terminal:
// -yes does not answer it.
bool ConfirmLoss(const std::string& loss) {
  std::printf("%s.\n", loss.c_str());
  // The false is what keeps the flag out: Confirm then has to read a line.
  return Confirm("Install it anyway and lose those changes?", false);
}

// Prints one JSON shape from two sources: the running server's answer to /update/check, and the
// object OfflineUpdate builds itself. A key renamed in one place must be renamed in the others.
// Most missing keys fall back to an empty text or false.
void PrintRelease(const Json& st) {
  std::printf("Installed: Brevane %s (%s)\n", st.value("current", "").c_str(),
              st.value("platform", "").c_str());
  std::string server = st.value("server", "");
  if (!server.empty())
    std::printf("Release server: %s\n", server.c_str());
  else
    std::printf(
        "Release server: not configured (Settings \xe2\x86\x92 Updates, BREVANE_UPDATE_URL or -url)\n");
  // The second branch is a temporary, so the whole expression yields one; the const reference
  // keeps it alive to the end of the function.
  const Json& sg = st.contains("signing") ? st["signing"] : Json::object();
  if (sg.value("required", false))
    std::printf("Release signature: required (%zu trusted key(s))\n",
                sg.contains("keys") ? sg["keys"].size() : 0);
  else
    std::printf(
        "Release signature: not checked \xe2\x80\x94 no public key configured, integrity relies on HTTPS + "
        "SHA-256\n");
  // After a failed check there is no release to describe, so the text ends here. The callers turn
  // the same condition into a failing exit status.
  if (st.contains("check_error") && !st["check_error"].get<std::string>().empty()) {
    std::printf("Check failed: %s\n", st["check_error"].get<std::string>().c_str());
    return;
  }
  if (!st.contains("latest") || st["latest"].is_null()) return;
  const Json& l = st["latest"];
  // Whoever built the object decided what counts as newer. With -force a release that is not newer
  // is reported as up to date here and can still be installed afterwards.
  if (st.value("available", false)) {
    std::printf("New version available: %s", l.value("version", "").c_str());
    if (!l.value("released_at", "").empty())
      std::printf(" (released %s)", l.value("released_at", "").c_str());
    std::printf("\n");
    if (!l.value("signed_by", "").empty())
      std::printf("Signature OK (key %s)\n", l.value("signed_by", "").c_str());
    std::string notes = UpdTrim(l.value("notes", ""));
    if (!notes.empty()) std::printf("\n%s\n\n", notes.c_str());
  } else {
    std::printf("Up to date (latest release: %s)\n", l.value("version", "").c_str());
  }
  std::fflush(stdout);
}

// The server's certificate as libcurl pins its key: "sha256//" and the base64 of the SHA-256 of
// its public key.
base::Result<std::string> PinOf(const std::string& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) return base::Fail(base::OsError("open", cert_file, errno));
  // Reads the first certificate in the file, so in a file holding a chain the server's own must
  // come first.
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) return base::Fail(ErrorKind::kInvalid, "{}: not a PEM certificate", cert_file);
  // A null pointer makes OpenSSL allocate the output buffer itself, which is why it is released
  // with OPENSSL_free below.
  unsigned char* der = nullptr;
  // The hash covers the encoded public key and not the whole certificate, so a renewed certificate
  // with the same key keeps its pin. The key still belongs to x here, hence x is freed only after
  // the encoding.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  X509_free(x);
  if (len <= 0) return base::Fail(ErrorKind::kInvalid, "{}: no public key", cert_file);
  unsigned char d[32];
  unsigned dl = 0;
  EVP_Digest(der, static_cast<size_t>(len), d, &dl, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return "sha256//" + base::Base64Encode(base::kStdBase64, std::string_view(reinterpret_cast<char*>(d), dl));
}

// One shared value that Call wraps with the transport's message. LocalServer and Follow recognise
// it with base::Is, which separates "nobody answers" from "the server answered with an error".
const base::Error& ErrUnreachable() {
  static const base::Error e = base::Error::Sentinel(ErrorKind::kUnavailable, "server unreachable");
  return e;
}

// The running server's update endpoints, reached on the loopback address of its listen port with
// the control token; over HTTPS only the server's own certificate is accepted.
struct LocalClient {
  std::string base;
  std::string origin;
  // The token as last read from token_path. It goes stale when a restarted server writes another,
  // so WaitRestart reads it again before each authorised call.
  std::string token;
  std::string token_path;
  // Left empty for plain HTTP; for HTTPS it is the result of PinOf.
  std::string pin;

  // Reads the file afresh on each call. A file that is missing or cannot be opened gives an empty
  // string, which LocalServer takes as a reason to look closer.
  std::string Tok() const {
    std::ifstream in(token_path);
    std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return UpdTrim(t);
  }
  // The common part of authorised and open requests: the pin, a limit of 60 seconds and an answer
  // of at most 4 << 20 = 4194304 bytes. The token is added only in Call.
  httpc::Request Req(const std::string& method, const std::string& url) const {
    httpc::Request r;
    r.method = method;
    r.url = url;
    r.timeout = std::chrono::seconds(60);
    r.max_answer = 4 << 20;
    r.pinned_key = pin;
    return r;
  }
  // Fails in two distinct ways: ErrUnreachable when no answer came, and kInvalid when one came but
  // was an error or was not JSON. Follow relies on this difference to tell a restart from a
  // refusal.
  base::Result<Json> Call(const std::string& method, const std::string& path,
                          const std::optional<Json>& body) const {
    httpc::Request r = Req(method, base + path);
    r.headers = {{"Authorization", "Bearer " + token}};
    if (body) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = body->dump();
    }
    // Runs on the background context and not on the interrupt, so the cancel request in Follow can
    // still be sent after the interrupt has fired.
    auto resp = httpc::Do(base::Background(), r);
    if (!resp)
      return base::Fail(
          base::Error::WithText(ErrUnreachable(), "server unreachable: " + resp.error().Message()));
    Json j = base::ParseJSONOrDiscarded<Json>(resp->body);
    if (resp->status < 300) {
      if (j.is_discarded())
        return base::Fail(ErrorKind::kInvalid, "{} {}: the answer is not JSON", method, path);
      return j;
    }
    // The server's own explanation is preferred; the HTTP status text serves when the body has no
    // usable "error" string.
    if (j.is_object() && j.contains("error") && j["error"].is_string() &&
        !j["error"].get<std::string>().empty())
      return base::Fail(ErrorKind::kInvalid, "{}", j["error"].get<std::string>());
    return base::Fail(ErrorKind::kInvalid, "{} {}: {}", method, path, resp->status_text);
  }
  // Sends no token, so it also works against a new process whose token has not been read yet. No
  // answer and an answer without a version both give an empty string, which WaitRestart reads as
  // "not up yet".
  std::string VersionNow() const {
    auto resp = httpc::Do(base::Background(), Req("GET", base + "/auth/status"));
    if (!resp) return {};
    Json j = base::ParseJSONOrDiscarded<Json>(resp->body);
    return j.is_object() && j.contains("version") && j["version"].is_string()
               ? j["version"].get<std::string>()
               : "";
  }
};

// Three results: a client that has already been answered once, an empty optional when there is no
// token to use, which sends UpdateMain down the offline path, or an error that ends the command.
base::Result<std::optional<LocalClient>> LocalServer(const config::Config& cfg) {
  LocalClient c;
  c.token_path = cfg.Path("control.token");
  c.token = c.Tok();
  if (c.token.empty()) {
    std::error_code ec;
    (void)fs::status(c.token_path, ec);
    // A missing file is the normal sign of a stopped server. Another error, such as a folder that
    // may not be searched, says nothing about the server, so it must not lead to an offline
    // update.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return base::Fail(ErrorKind::kPermission, "cannot read {} (run as root / Administrator): {}",
                        c.token_path, ec.message());
    return std::optional<LocalClient>();
  }
  auto colon = cfg.listen.rfind(':');
  if (colon == std::string::npos || colon + 1 >= cfg.listen.size())
    return base::Fail(ErrorKind::kInvalid, "invalid listen address {}", base::Quote(cfg.listen));
  std::string host = cfg.listen.substr(0, colon), port = cfg.listen.substr(colon + 1);
  // Only this machine's loopback address gets the control token, whatever address is configured.
  bool v6 = host == "::" || host == "[::]" || host == "::1" || host == "[::1]";
  std::string addr = (v6 ? "[::1]" : "127.0.0.1") + std::string(":") + port;
  bool tls = cfg.tls_auto || (!cfg.tls_cert.empty() && !cfg.tls_key.empty());
  if (tls) {
    // A configured certificate wins over cert.pem in the tls folder, even with tls_auto set.
    std::string cert =
        !cfg.tls_cert.empty() ? cfg.tls_cert : (fs::path(cfg.Path("tls")) / "cert.pem").string();
    c.pin = BRV_TRY(PinOf(cert));
  }
  c.base = std::string(tls ? "https" : "http") + "://" + addr + "/api";
  // Tries address, pin and token together before anything is asked or changed. A token file with
  // nobody answering is an error and not a switch to the offline path, since a server might still
  // be using the data folder.
  auto probe = c.Call("GET", "/update", std::nullopt);
  if (!probe) {
    if (base::Is(probe.error(), ErrUnreachable()))
      return base::Fail(
          ErrorKind::kUnavailable,
          "{} exists but Brevane does not answer at {} \xe2\x80\x94 if it is not running, delete that file "
          "and retry",
          c.token_path, c.base);
    return base::Fail(probe.error());
  }
  return std::optional<LocalClient>(c);
}

// Turns the record of the last update into the command's result; what is not a success becomes an
// error carrying the record's message.
base::Status Report(const Json& last) {
  std::string status = last.value("status", ""), kind = last.value("kind", "");
  if (status == "success") {
    std::printf("Updated: Brevane %s \xe2\x86\x92 %s.\n", last.value("from_version", "").c_str(),
                last.value("to_version", "").c_str());
    return base::Ok();
  }
  // The same status has two meanings. With kind "rollback" it is what the user asked for; with
  // another kind an update was undone, which falls through to the error below.
  if (status == "rolled_back" && kind == "rollback") {
    std::printf("Rolled back: Brevane %s \xe2\x86\x92 %s.\n", last.value("from_version", "").c_str(),
                last.value("to_version", "").c_str());
    return base::Ok();
  }
  return base::Fail(ErrorKind::kInvalid, "{}", last.value("message", ""));
}

// Polls every 2 seconds for up to 240. The version alone cannot show that the restart is over,
// because a reinstall or an undone update comes back with the version it had before; the "last"
// record settles those cases.
base::Status WaitRestart(LocalClient& c, const std::string& before, const std::string& target) {
  std::printf("Waiting for Brevane to restart\xe2\x80\xa6\n");
  std::fflush(stdout);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string v = c.VersionNow();
    if (v.empty()) continue;
    // The process now answering may not be the one that issued the token held so far.
    c.token = c.Tok();
    auto st = c.Call("GET", "/update", std::nullopt);
    // Same version as before: either the old process is still closing down, or the new one is up
    // with an equal version. Only a record whose to_version is the target ends the wait.
    // Reinstalling 1.4.0 over 1.4.0 ends here, with v, before and target all "1.4.0".
    if (v == before) {
      if (!st || (*st)["state"].value("phase", "") == "restarting") continue;
      if ((*st).contains("last") && (*st)["last"].is_object() &&
          (*st)["last"].value("to_version", "") == target)
        return Report((*st)["last"]);
      continue;
    }
    // A different version proves the restart, so the record is taken without comparing its target.
    // If it cannot be read, the changed version by itself counts as success.
    if (st && st->contains("last") && (*st)["last"].is_object()) return Report((*st)["last"]);
    std::printf("Brevane %s is running.\n", v.c_str());
    return base::Ok();
  }
  return base::Fail(ErrorKind::kDeadline,
                    "Brevane did not come back within 4 minutes \xe2\x80\x94 check its log");
}

// Polls once a second and prints the phases until the server goes down for its restart, then hands
// over to WaitRestart. An unreachable server, a changed token file and the phase "restarting" all
// count as that moment.
base::Status Follow(LocalClient& c, const base::ContextPtr& interrupt, const std::string& before,
                    const std::string& target) {
  std::string last_line;
  while (true) {
    // Sleep returns false once the interrupt has fired. The work happens in the server, so leaving
    // this loop would not stop it: it has to be told. If it refuses, that error is returned in
    // place of "cancelled".
    if (!base::Sleep(interrupt, std::chrono::seconds(1))) {
      if (auto r = c.Call("POST", "/update/cancel", Json::object()); !r)
        return base::Fail(base::Wrap(r.error(), "could not cancel"));
      return base::Fail(ErrorKind::kCanceled, "cancelled");
    }
    auto st = c.Call("GET", "/update", std::nullopt);
    if (!st) {
      if (base::Is(st.error(), ErrUnreachable())) break;
      // A restart quicker than one poll: the new process answers with a token of its own.
      if (c.Tok() != c.token) break;
      return base::Fail(st.error());
    }
    const Json& s = (*st)["state"];
    std::string phase = s.value("phase", ""), line;
    // RunLocal looks at the state again after this error, to see whether it was a loss that can be
    // accepted.
    if (phase == "failed") return base::Fail(ErrorKind::kInvalid, "{}", s.value("error", ""));
    if (phase == "waiting") {
      for (const auto& t : s.value("waiting", Json::array()))
        line += (line.empty() ? "" : ", ") + t.get<std::string>();
      line = "Waiting for: " + line;
    } else if (phase == "downloading") {
      // Whole percents when the size is known: 5242880 of 20971520 gives 25%. With a total of 0
      // the division is avoided and megabytes are shown: 7340032 bytes are 7 MB.
      int64_t done = base::IntegerOr(s, "done", int64_t{0}), total = base::IntegerOr(s, "total", int64_t{0});
      line = total > 0 ? fmt::format("Downloading {}%", done * 100 / total)
                       : fmt::format("Downloading {} MB", done / 1048576);
    } else {
      line = s.value("message", "");
      if (line.empty()) line = phase;
    }
    // Most polls find nothing new; only a changed line is printed.
    if (line != last_line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      last_line = line;
    }
    // Tested after the printing, so the message of this last phase is still shown.
    if (phase == "restarting") break;
  }
  return WaitRestart(c, before, target);
}

// Rollback is handled first and on its own: check, force and url have no effect on it. Otherwise
// the server checks for a release, the user confirms, and Follow watches the installation.
base::Status RunLocal(LocalClient& c, const base::ContextPtr& interrupt, bool check, bool yes, bool force,
                      bool rollback, const std::string& url) {
  if (rollback) {
    Json st = BRV_TRY(c.Call("GET", "/update", std::nullopt));
    const Json& rb = st["rollback"];
    if (!rb.value("available", false))
      return base::Fail(ErrorKind::kInvalid, "rollback is not possible: {}", rb.value("reason", ""));
    std::printf("Roll back Brevane %s \xe2\x86\x92 %s and restore the database from before the update.\n",
                st.value("current", "").c_str(), rb.value("version", "").c_str());
    std::printf("Changes made since the update (backup history, settings) will be lost.\n");
    if (!Confirm("Continue?", yes)) return base::Fail(ErrorKind::kCanceled, "cancelled");
    Json ans = BRV_TRY(c.Call("POST", "/update/rollback", Json::object()));
    return Follow(c, interrupt, ans.value("current", ""), ans["rollback"].value("version", ""));
  }
  Json st = BRV_TRY(c.Call("POST", "/update/check", Json{{"url", url}}));
  PrintRelease(st);
  std::string check_error = st.value("check_error", "");
  // A failed check is an error with or without -check, and -force does not get past it.
  if (check || !check_error.empty()) {
    if (!check_error.empty()) return base::Fail(ErrorKind::kUnavailable, "update check failed");
    return base::Ok();
  }
  // Nothing newer is a success, so the command exits with 0.
  if (!st.value("available", false) && !force) return base::Ok();
  if (!st.contains("latest") || st["latest"].is_null())
    return base::Fail(ErrorKind::kInvalid, "no release information");
  std::string version = st["latest"].value("version", "");
  if (!Confirm(fmt::format("Install Brevane {} now? Running backups are waited for, then Brevane restarts.",
                           version),
               yes))
    return base::Fail(ErrorKind::kCanceled, "cancelled");
  Json ans = BRV_TRY(c.Call("POST", "/update/install", Json{{"url", url}, {"force", force}}));
  auto done = Follow(c, interrupt, ans.value("current", ""), version);
  if (done) return done;
  // A failed installation may have been refused because of what it would lose. The state then
  // carries that text, and the user can accept it and install again. Without such a text, or if
  // the state cannot be read, the first error stands.
  auto now = c.Call("GET", "/update", std::nullopt);
  std::string loss = now ? (*now)["state"].value("loss", "") : std::string();
  if (loss.empty()) return done;
  if (!ConfirmLoss(loss)) return base::Fail(ErrorKind::kCanceled, "cancelled");
  ans =
      BRV_TRY(c.Call("POST", "/update/install", Json{{"url", url}, {"force", force}, {"accept_loss", true}}));
  return Follow(c, interrupt, ans.value("current", ""), version);
}

// Does in this process what RunLocal leaves to the server. The keys and the lock come first, so a
// failure there ends the command before the catalogue is opened.
base::Status OfflineUpdate(const base::ContextPtr& interrupt, const config::Config& cfg, bool check, bool yes,
                           bool force, bool rollback, const std::string& url) {
  auto keys = BRV_TRY(TrustedUpdateKeys());
  // The lock of serve: an offline update never runs beside a server of the same data folder.
  auto lock = BRV_TRY(DataDirLock::Acquire(cfg, "update the installed files"));
  // Declared after the lock and so destroyed before it: the lock outlasts the open catalogue on
  // every return.
  auto catalogue = BRV_TRY(OpenStoreErr(cfg));
  store::Store* st = catalogue.get();
  update::Offline off;
  off.version = kVersion;
  off.data_dir = cfg.data_dir;
  off.db_path = cfg.Path("brevane.db");
  off.exe = ExecutablePath();
  // Holds a borrowed pointer, valid only as long as catalogue owns the store.
  off.snapshot = [st](const std::string& path) { return st->Snapshot(path); };
  off.public_keys = keys;
  // Captures the owner by reference, so after the reset in the rollback branch it sees an empty
  // pointer and does nothing.
  off.close_catalogue = [&catalogue] {
    if (catalogue) (void)catalogue->Close();
  };
  std::printf("Brevane is not running: updating the installed files directly.\n");
  if (rollback) {
    (void)catalogue->Close();
    // The catalogue is let go before the rollback puts the earlier database in its place.
    catalogue.reset();
    if (!Confirm("Roll back to the previous version and restore its database? Changes since the update will "
                 "be lost.",
                 yes))
      return base::Fail(ErrorKind::kCanceled, "cancelled");
    auto v = BRV_TRY(off.Rollback("brevane update -rollback"));
    std::printf("Rolled back to Brevane %s. Start the service again.\n", v.c_str());
    return base::Ok();
  }
  // A server given with -url wins over the configured one.
  std::string server = url.empty() ? UpdateServer(*st).first : url;
  auto rel = off.Check(interrupt, server);
  // Uses the key names of the server's answer, so that PrintRelease can print it.
  Json status{{"current", kVersion}, {"platform", update::kPlatform}, {"server", server}};
  update::SigningInfo si = update::Signing(keys);
  status["signing"] = Json{{"required", si.required}, {"keys", si.keys}};
  if (!rel) {
    // The error is kept in the object first, so it is printed with the other details before the
    // command fails below.
    status["check_error"] = rel.error().Message();
  } else {
    status["latest"] = base::ParseJSON<Json>(update::EncodeRelease(*rel));
    status["available"] = update::Compare(rel->version, kVersion) > 0;
  }
  PrintRelease(status);
  if (!rel) return base::Fail(ErrorKind::kUnavailable, "update check failed");
  if (check || (update::Compare(rel->version, kVersion) <= 0 && !force)) return base::Ok();
  // Worked out before the question, so an expected loss is known while nothing has been changed.
  // It gets a question of its own after the general one.
  auto plan = BRV_TRY(update::PlanOlderInstall(off.data_dir, off.db_path, kVersion, rel->version));
  if (!Confirm(fmt::format("Install Brevane {}?", rel->version), yes))
    return base::Fail(ErrorKind::kCanceled, "cancelled");
  if (!plan.loss.empty() && !ConfirmLoss(plan.loss)) return base::Fail(ErrorKind::kCanceled, "cancelled");
  int last = -1;
  auto progress = [&last](int64_t done, int64_t total) {
    // An unknown size gives no progress lines, and no division by zero.
    if (total < 1) return;
    int pct = static_cast<int>(done * 100 / total);
    // Prints once for each new ten percent. Integer division makes -1 / 10 equal 0, so values
    // below 10 print nothing: 4, 12, 19, 23 print 12 and 23.
    if (pct / 10 != last / 10) {
      last = pct;
      std::printf("Downloading %d%%\n", pct);
      std::fflush(stdout);
    }
  };
  // The last argument is true only when the plan names a loss, and this point is then reached only
  // after ConfirmLoss got a yes.
  BRV_TRY(off.Install(interrupt, *rel, "brevane update", progress, !plan.loss.empty()));
  std::printf(
      "Brevane %s installed (the database was backed up first). Start the service to finish the update;\n",
      rel->version.c_str());
  std::printf("if the new version does not start, the previous one is restored automatically.\n");
  return base::Ok();
}

}  // namespace

// Returns 0 for a finished update, for nothing newer and for a check that worked, whatever it
// found. Refused questions, cancellations and failures return 1.
int UpdateMain(const std::vector<std::string>& args) {
  base::FlagSet fs("update");
  bool check = false, yes = false, force = false, rollback = false;
  std::string url, config_file = config::DefaultEnvFile(), data_dir;
  fs.Bool("check", &check, "only check whether a new version is available");
  fs.Bool("yes", &yes, "do not ask for confirmation");
  fs.Bool("force", &force, "reinstall even if the release is not newer");
  fs.Bool("rollback", &rollback, "go back to the version (and database) from before the last update");
  fs.String("url", &url, "release server (default: Settings \xe2\x86\x92 Updates, BREVANE_UPDATE_URL)");
  fs.String("config", &config_file, "env file");
  fs.String("data-dir", &data_dir, "data directory");
  base::ParseOrExit(fs, args);
  std::vector<std::string> cargs = {"-config", config_file};
  // Passed on only when given, so that an empty value does not stand in for the configured folder.
  if (fs.IsSet("data-dir")) {
    cargs.push_back("-data-dir");
    cargs.push_back(data_dir);
  }
  config::Config cfg = LoadConfig("update", cargs);
  auto local = LocalServer(cfg);
  if (!local) {
    std::fprintf(stderr, "%s\n", local.error().Message().c_str());
    return 1;
  }
  // One context is shared by the signal handling and both update paths. It is declared before
  // SignalStop, so it is destroyed after it.
  auto interrupt = base::WithCancel(base::Background());
  SignalStop signals(interrupt);
  base::Status st;
  std::string container = sysinfo::Container();
  // Refuses only an installation with no server answering. A check or a rollback still takes the
  // offline path in a container, and a running server gets the request and answers for itself.
  if (!local->has_value() && !container.empty() && !check && !rollback) {
    st = base::Fail(ErrorKind::kInvalid, "{}", update::ContainerMessage(sysinfo::ContainerLabel(container)));
  } else if (local->has_value()) {
    st = RunLocal(**local, interrupt, check, yes, force, rollback, url);
  } else {
    st = OfflineUpdate(interrupt, cfg, check, yes, force, rollback, url);
  }
  if (!st) {
    std::fprintf(stderr, "error: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace brevane::cmd
