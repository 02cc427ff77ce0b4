/*
 * Takes a physical backup of a PostgreSQL cluster with pg_basebackup and stores it while the tool
 * is still writing it. One thread runs the tool into a staging folder, the calling thread follows
 * the growing tar there and copies it both to the sink and into a pipe, and a third thread scans
 * the pipe for the few entries that describe the backup. Both threads are joined before their
 * findings are read, and those findings must pass a set of checks before the stored tar is
 * finished. The WAL range comes from the tool's output, the backup label and the manifest, in an
 * order of preference set near the end.
 */
#include "internal/pgsql/basebackup.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/json_read.h"
#include "internal/engine/args.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/physical.h"
#include "internal/pgsql/tarstream.h"
#include "internal/pgsql/wal.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace fs = std::filesystem;

namespace {

// Up to limit bytes of the current entry; a read error keeps what was read.
std::string ReadEntry(TarStream& tar, size_t limit) {
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  while (out.size() < limit) {
    // The read is cut to what is left of the limit, so a limit of 8192 asks for 8192 bytes at most
    // although the buffer holds 64 KiB.
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = tar.Read(std::span<std::byte>(buf.data(), want));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// Writes every byte to the sink's file and then to the scanner's pipe.
class TeeWriter final : public base::Writer {
 public:
  TeeWriter(base::Writer& a, base::Writer& b) : a_(a), b_(b) {}
  base::Status Write(std::span<const std::byte> data) override {
    // The file comes first: if it refuses the bytes, the scanner never sees them, so what is
    // scanned is never ahead of what was handed to the file.
    BRV_TRY(a_.Write(data));
    return b_.Write(data);
  }

 private:
  base::Writer& a_;
  base::Writer& b_;
};

}  // namespace

std::vector<store::DBEntry> DBEntries(const std::vector<dbconn::DBInfo>& databases) {
  std::vector<store::DBEntry> out;
  for (const auto& d : databases) {
    out.push_back({.name = d.name,
                   .charset = d.charset,
                   .collation = d.collation,
                   .size_bytes = d.size_bytes,
                   .tables = d.tables});
  }
  return out;
}

// ---- BaseInfo ----

void BaseInfo::Scan(base::Reader& in) {
  // Runs on its own thread until the stream ends or fails to parse. A parse error is kept in err_
  // rather than returned, and the caller looks at it after joining the thread.
  TarStream tar(in);
  for (;;) {
    auto next = tar.Next();
    if (!next) {
      std::lock_guard lock(mu_);
      err_ = next.error();
      break;
    }
    if (!*next) break;
    // Held for the whole entry, reads included, so a getter called during a scan waits until the
    // current entry is done.
    std::lock_guard lock(mu_);
    const TarStream::Entry& e = **next;
    // Tar names may carry a leading "./"; "././PG_VERSION" becomes "PG_VERSION", so the
    // comparisons below need only one spelling.
    std::string name = e.name;
    while (name.starts_with("./")) name.erase(0, 2);
    if (e.type == TarStream::Type::kOther) {
      // Only the first such entry is kept, which is enough to name one in the error.
      if (special_.empty()) special_ = name;
      continue;
    }
    if (e.type != TarStream::Type::kFile) continue;
    if (name == "PG_VERSION") {
      version_ = TrimBlanks(ReadEntry(tar, 64));
    } else if (name == "backup_label") {
      label_ = ReadEntry(tar, 65536);
    } else if (name == "tablespace_map") {
      // A map that is empty or blank counts as no map.
      tblspc_map_ = !TrimBlanks(ReadEntry(tar, 1 << 20)).empty();
    } else if (name == "backup_manifest") {
      manifest_ = ReadEntry(tar, 256u << 20);
    } else if (name == "global/pg_control") {
      std::string c = ReadEntry(tar, 8192);
      // The system identifier is the first 8 bytes of pg_control, taken as little-endian: the loop
      // goes from the highest byte down, so bytes 01 02 followed by six zeros give 0x0201, or 513.
      // A shorter entry leaves the id unset, and BaseBackup refuses an id of 0.
      if (c.size() >= 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(c[static_cast<size_t>(i)]);
        sys_id_ = v;
      }
    }
  }
  // Bytes may still be coming after the last entry or a parse error, and the copying side would
  // block on a full pipe if nobody took them.
  tar.Drain();
}

// This getter and those after it return copies made under the lock, because Scan fills the fields
// from another thread.
std::string BaseInfo::Label() const {
  std::lock_guard lock(mu_);
  return label_;
}
std::string BaseInfo::Manifest() const {
  std::lock_guard lock(mu_);
  return manifest_;
}
uint64_t BaseInfo::SysID() const {
  std::lock_guard lock(mu_);
  return sys_id_;
}
std::string BaseInfo::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}
bool BaseInfo::TablespaceMap() const {
  std::lock_guard lock(mu_);
  return tblspc_map_;
}
std::string BaseInfo::Special() const {
  std::lock_guard lock(mu_);
  return special_;
}
std::optional<base::Error> BaseInfo::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// ---- LineLog ----

base::Status LineLog::Write(std::span<const std::byte> data) {
  std::lock_guard lock(mu_);
  // The size is tested before appending, so the text can pass kMax by up to one write. Later
  // output is dropped but still reported as written, so a talkative tool is not stopped by it.
  if (text_.size() < kMax) text_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return base::Ok();
}

std::string LineLog::String() const {
  std::lock_guard lock(mu_);
  return text_;
}

// ---- ManifestWAL ----

ManifestRange ManifestWAL(std::string_view manifest) {
  // Start and timeline come from the first WAL range and the end from the last; with a single
  // range these are the same element. A manifest that is empty, unparsable or without ranges gives
  // the default result, which callers recognise by the empty end.
  ManifestRange out;
  if (manifest.empty()) return out;
  auto doc = base::ParseJSONOrDiscarded<nlohmann::json>(manifest);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto it = doc.find("WAL-Ranges");
  if (it == doc.end() || !it->is_array() || it->empty()) return out;
  const auto& first = it->front();
  const auto& last = it->back();
  // A missing key or a value of another type gives an empty string instead of a JSON exception.
  auto text = [](const nlohmann::json& o, const char* k) -> std::string {
    if (!o.is_object()) return "";
    auto f = o.find(k);
    return f != o.end() && f->is_string() ? f->get<std::string>() : "";
  };
  out.start = text(first, "Start-LSN");
  out.end = text(last, "End-LSN");
  if (first.is_object()) {
    auto t = first.find("Timeline");
    if (t != first.end() && t->is_number_integer()) out.timeline = t->get<int64_t>();
  }
  return out;
}

// ---- CopyStaged ----

FollowFile::FollowFile(std::string path, const std::atomic<bool>& ended, base::ContextPtr ctx,
                       int64_t release_every)
    : path_(std::move(path)), ended_(ended), ctx_(std::move(ctx)), release_every_(release_every) {}

void FollowFile::Release() {
  // The part read is punched out of the file: its pages are dropped without being written back,
  // so the staged copy neither fills the disk nor holds the writer up on the page cache's limit of
  // unwritten pages. A file system that cannot do it keeps the file whole.
  if (release_every_ <= 0 || offset_ - punched_ < release_every_) return;
  // Rounded down to whole 4096-byte blocks. At offset 67110000 with nothing punched yet, upto is
  // 67108864; the 1136 bytes beyond it stay until a later call.
  const int64_t upto = offset_ & ~int64_t{4095};
  if (upto > punched_ &&
      ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, punched_, upto - punched_) == 0) {
    punched_ = upto;
  } else {
    // Zero makes the early return above apply from now on, so a failed punch is not tried again.
    release_every_ = 0;
  }
}

FollowFile::~FollowFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads a file that another thread's process is still writing. Reaching the current end means
// waiting, and a size of 0 is returned only once the writer has ended and one more read has found
// nothing.
base::Result<size_t> FollowFile::Read(std::span<std::byte> buf) {
  bool last = false;  // the writer had ended before this attempt
  for (;;) {
    // Tested on every round, so cancelling the context also ends a wait for data that will not
    // come.
    if (ctx_->Done()) return base::Fail(ctx_->Err().error());
    if (fd_ < 0) {
      // Punching holes needs a writable descriptor, hence O_RDWR when releasing is on. ENOENT is
      // no error yet, since the tool may not have created the file.
      fd_ = ::open(path_.c_str(), (release_every_ > 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd_ < 0 && errno != ENOENT) return base::Fail(base::OsError("open", path_, errno));
    }
    if (fd_ >= 0) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::OsError("read", path_, errno));
      }
      if (n > 0) {
        offset_ += n;
        Release();
        return static_cast<size_t>(n);
      }
    }
    if (last) {
      // The writer ended without ever creating the file; returning 0 here would pass that off as
      // an empty tar.
      if (fd_ < 0) return base::Fail(base::OsError("open", path_, ENOENT));
      return size_t{0};
    }
    if (ended_.load()) {
      // The writer may have added data between the empty read and the flag being set. If it
      // appended 10 KB and then ended, stopping here would lose them; the extra round picks them
      // up.
      last = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

base::Status CopyStaged(const std::string& staging, base::Reader& base_tar, base::Writer& out,
                        engine::Sink& sink) {
  auto ctx = base::Background();
  // This returns only after the tool has ended or the copy has failed, so the folder listing and
  // the manifest below are looked at when nothing more is being written. Cancellation arrives
  // through the reader, not through this background context.
  BRV_TRY(base::Copy(ctx, out, base_tar));
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return base::Fail(base::OsError("open", staging, ec.value()));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // In tar format, pg_basebackup writes each additional tablespace to its own tar named after
    // its OID, such as 16384.tar.
    if (n.ends_with(".tar") && n != "base.tar") {
      return base::Fail(base::ErrorKind::kInvalid,
                        "the cluster has an additional tablespace ({}): Brevane does not back up tablespaces with "
                        "pg_basebackup yet (use pg_dump)",
                        n);
    }
  }
  const std::string manifest = (fs::path(staging) / "backup_manifest").string();
  // A missing manifest is accepted, as servers before PostgreSQL 13 do not produce one.
  if (!fs::exists(manifest, ec)) return base::Ok();
  auto file =
      BRV_TRY(sink.Create("backup_manifest", {.kind = std::string(engine::kFileManifest), .compress = true}));
  // The lambda gathers any failure into one status, so Finish is reached with it instead of being
  // skipped by an early return.
  base::Status st = [&]() -> base::Status {
    auto in = BRV_TRY(base::FileReader::Open(manifest));
    BRV_TRY(base::Copy(ctx, *file, *in));
    return base::Ok();
  }();
  return engine::Finish(*file, std::move(st));
}

// ---- BaseBackup ----

base::Result<engine::Result> BaseBackup(const engine::Env& env, const engine::BackupSpec& spec,
                                        engine::Sink& sink) {
  tasklog::Logger& log = *env.log;
  // The job's own arguments must not move pg_basebackup's output or read its options elsewhere.
  BRV_TRY(engine::CheckExtraArgs("pg_basebackup", spec.job.options.extra_args));
  // The major version found earlier is preferred; the version string is parsed only when that is
  // not set.
  const int major = spec.info.major >= 1 ? spec.info.major : Major(spec.server_version);
  engine::PGTool tool = BRV_TRY(env.tools->PGFor("pg_basebackup", major));
  log.Printf("Tool: {} ({})", tool.path, tool.version);

  std::vector<std::string> penv = BRV_TRY(WritePassFile(env.tmp_dir, spec.server));
  PassFileGuard pass_guard(penv);
  std::string conninfo = BRV_TRY(ConnInfo(spec.server, "postgres", env.tmp_dir, tool.major));

  // The connection holds the temporary slot until the backup is over.
  auto conn = BRV_TRY(Connect(env.ctx, spec.server, ""));
  int64_t seg_size = 0;
  {
    // The setting is text such as 16MB; pg_size_bytes turns it into 16777216.
    auto rows = conn->Query(env.ctx, "SELECT pg_size_bytes(current_setting('wal_segment_size'))");
    if (!rows) return base::Fail(base::Wrap(rows.error(), "reading wal_segment_size"));
    if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0])
      return base::Fail(base::ErrorKind::kInvalid, "reading wal_segment_size: no value");
    try {
      seg_size = std::stoll(*rows->rows[0][0]);
    } catch (...) {
      return base::Fail(base::ErrorKind::kInvalid, "reading wal_segment_size: {}", *rows->rows[0][0]);
    }
  }
  {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The remainder keeps the last 1000 seconds' worth of nanoseconds, giving a suffix of at most
    // 12 digits. Slot names allow only lower-case letters, digits and underscores.
    const std::string slot = fmt::format("brevane_base_{}", ns % 1000000000000LL);
    // The first true reserves WAL from this moment instead of from the first use of the slot; the
    // second makes the slot temporary, so the server drops it when this session ends. Failure is
    // only a warning, because the backup can still succeed if the server keeps the WAL long
    // enough.
    auto made = conn->Query(env.ctx, "SELECT pg_create_physical_replication_slot($1, true, true)", {slot});
    if (!made) {
      log.Printf(
          "WARNING: could not create a temporary replication slot ({}): the WAL of the backup must stay on the "
          "server until it ends (wal_keep_size)",
          made.error().Message());
    } else {
      log.Printf("Temporary replication slot {} keeps the WAL of the backup until it is fetched", slot);
    }
  }

  const std::string label = "brevane " + LocalStamp("%Y-%m-%d %H:%M:%S");
  const std::string staging = (fs::path(env.tmp_dir) / "pgbase").string();
  // The staging folder is scratch, read back at once and removed: the stored file is what gets
  // synced (--no-sync).
  std::vector<std::string> args{"--pgdata=" + staging, "--format=tar",    "--wal-method=fetch",
                                "--checkpoint=fast",   "--label=" + label, "--no-password",
                                "--verbose",           "--no-sync"};
  // The job's arguments follow the fixed ones, and the connection string goes last.
  for (auto& a : execx::SplitArgs(spec.job.options.extra_args)) args.push_back(std::move(a));
  args.push_back("--dbname=" + conninfo);
  std::vector<std::string> cenv = penv;
  // The tool's messages are searched further down for English text, so its language is pinned.
  for (const char* v : {"LC_ALL=C", "LC_MESSAGES=C", "LANG=C", "LANGUAGE=C"}) cenv.emplace_back(v);

  auto file = BRV_TRY(sink.Create("base.tar", {.kind = std::string(engine::kFilePGBase), .compress = true}));

  BaseInfo info;
  auto [pipe_r, pipe_w] = base::Pipe(256 * 1024);
  // Started before anything is written to the pipe: it buffers 256 KiB, and without a reader the
  // copy would stall once that is full.
  std::thread scanning([&info, r = pipe_r.get()] { info.Scan(*r); });

  log.Print("Copying the cluster into the staging folder (data directory and the WAL of the backup)");
  LineLog out;
  // pg_basebackup writes base.tar once, front to back: it is stored while it is written, so the
  // copy, the compression and the transfer overlap the tool's work.
  base::ContextPtr tctx = base::WithCancel(env.ctx);
  engine::Env tenv = env;
  tenv.ctx = tctx;
  auto cmd = tenv.Command(tool.path, args, cenv);
  // With --verbose the tool reports the WAL start and end points on stderr, which is why it is
  // captured.
  cmd->SetStderr(&out);
  base::Status run_st;
  std::atomic<bool> ended{false};
  int64_t consistent_at = 0;
  std::thread running([&] {
    run_st = tenv.RunCmd(*cmd, "[pg_basebackup] ");
    consistent_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Set last, since FollowFile takes it to mean that the tool will write nothing more. The
    // values assigned above are read only after the join.
    ended = true;
  });
  base::Status st;
  {
    FollowFile base_tar((fs::path(staging) / "base.tar").string(), ended, tctx, 64 << 20);
    TeeWriter tee(*file, *pipe_w);
    // Runs on the calling thread alongside the tool and comes back when the tar has been followed
    // to its end or something failed.
    st = CopyStaged(staging, base_tar, tee, sink);
  }
  if (!st) tctx->Cancel();  // the stored file failed: pg_basebackup has no reason to go on
  running.join();
  // The tool's own failure first: the copy's then is only that it was cut short.
  if (!run_st) st = run_st;
  (void)pipe_w->Close();
  // The scanner waits for the end of the stream, so the pipe has to be closed before this join.
  scanning.join();
  const std::string output = out.String();
  if (!st && output.find("single tablespace") != std::string::npos) {
    st = base::Fail(base::Error::WithText(
        st.error(), st.error().Message() +
                        " \xe2\x80\x94 clusters with additional tablespaces cannot be written as one stream; "
                        "Brevane does not back them up with pg_basebackup yet (use pg_dump)"));
  }

  // What the stream says is checked before "base.tar" is finished: a stream a restore could not
  // use must not be stored as a good backup.
  engine::Result result;
  // Fills the result's metadata and decides whether the backup can be kept. It runs only after
  // both threads have been joined and while the staging folder still exists.
  auto check = [&]() -> base::Status {
    std::string manifest = info.Manifest();
    // The manifest may be inside the tar or beside it in the folder. If neither yields one, the
    // WAL range has to come from the tool's output and the label.
    if (manifest.empty()) {
      auto m = base::ReadFile((fs::path(staging) / "backup_manifest").string());
      if (m) manifest = std::move(*m);
    }
    if (auto err = info.Err()) return base::Fail(base::Wrap(*err, "reading the backup stream"));
    const std::string label_text = info.Label();
    if (label_text.empty() || info.SysID() == 0)
      return base::Fail(base::ErrorKind::kCorrupt, "the backup stream holds no backup_label or pg_control");
    if (info.TablespaceMap())
      return base::Fail(base::ErrorKind::kInvalid,
                        "the backup has a tablespace_map: tablespaces are not supported with pg_basebackup yet");
    // A link (or device, pipe) in the data directory either reaches the tar as a link, which no
    // restore recreates, or is left out by the server with a warning: both are refused now.
    std::string special = info.Special();
    static const re2::RE2 skipped_re(R"re(skipping special file "(?:\./)*([^"]+)")re");
    // The output is searched only if the tar itself held no such entry. For a message naming
    // "./conf.link" the capture is conf.link; without a match, special stays empty.
    if (special.empty()) re2::RE2::PartialMatch(output, skipped_re, &special);
    if (!special.empty()) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "the data directory holds {}, which is not a file or directory: a restore cannot recreate "
                        "links, so replace it with the file it points to (or move it out of the data directory)",
                        special);
    }
    result.meta["tool"] = tool.version;
    result.meta["system_id"] = std::to_string(info.SysID());
    result.meta["wal_segment_size"] = seg_size;
    result.meta["pg_major"] = Major(info.Version());
    result.meta["consistent_at"] = consistent_at;

    static const re2::RE2 start_re(R"(write-ahead log start point: ([0-9A-F]+/[0-9A-F]+) on timeline (\d+))");
    static const re2::RE2 end_re(R"(write-ahead log end point: ([0-9A-F]+/[0-9A-F]+))");
    static const re2::RE2 label_start_re(R"((?m)^START WAL LOCATION: ([0-9A-F]+/[0-9A-F]+))");
    static const re2::RE2 label_tli_re(R"((?m)^START TIMELINE: (\d+))");
    std::string start, end;
    int64_t tli = 0;
    // The start is sought in the tool's output first, then in the label, then in the manifest. A
    // line ending in "start point: 0/2000028 on timeline 1" gives start 0/2000028 and tli 1.
    if (!re2::RE2::PartialMatch(output, start_re, &start, &tli)) {
      // A failed match may have left partial captures, so both are reset before the next source is
      // tried.
      start.clear();
      tli = 0;
      if (re2::RE2::PartialMatch(label_text, label_start_re, &start)) {
        if (!re2::RE2::PartialMatch(label_text, label_tli_re, &tli)) tli = 0;
      }
    }
    re2::RE2::PartialMatch(output, end_re, &end);
    ManifestRange m = ManifestWAL(manifest);
    // Start and timeline are taken together, so they always describe the same source.
    if (start.empty() && !m.end.empty()) {
      start = m.start;
      tli = m.timeline;
    }
    // For the end the preference is reversed: the manifest's value replaces the one from the
    // output.
    if (!m.end.empty()) end = m.end;
    if (start.empty() || end.empty())
      return base::Fail(base::ErrorKind::kCorrupt,
                        "pg_basebackup did not report where the backup's WAL starts and ends");
    // Parsed only to reject malformed positions; the metadata keeps the text form.
    BRV_TRY(ParseLSN(start));
    BRV_TRY(ParseLSN(end));
    result.meta["start_lsn"] = start;
    result.meta["end_lsn"] = end;
    result.meta["timeline"] = tli;
    log.Printf("Backup of PostgreSQL {} (system {}): WAL {} \xe2\x86\x92 {} on timeline {}", info.Version(),
               info.SysID(), start, end, tli);
    return base::Ok();
  };
  if (st) st = check();
  // A failed copy or check is passed to Finish as the file's status, and BRV_TRY then returns it,
  // so no result is built for a refused backup.
  BRV_TRY(engine::Finish(*file, std::move(st)));
  std::error_code ec;
  // The backup is already stored, so an error in removing the scratch folder is ignored.
  fs::remove_all(staging, ec);
  result.databases = DBEntries(spec.databases);
  return result;
}

}  // namespace brevane::pgsql
