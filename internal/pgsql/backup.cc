/*
 * Backs up PostgreSQL databases with pg_dump into one tar archive each, counts the rows of each
 * table on the way, and optionally stores roles and tablespaces. For each database pg_dump writes
 * a directory on a second thread, while LivePacker takes each closed file, hands it to TarPacker
 * and deletes it, so the scratch folder stays small. After the dump, pg_restore lists the
 * archive's tables, leftover files are packed, and the line counts are matched to table names. The
 * order matters: names and list are read before the folder is removed, and the tar is ended after
 * the last file. A job with the pg_basebackup method is passed on to BaseBackup.
 */
#include <fmt/format.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/base/io.h"
#include "internal/engine/args.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/basebackup.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace fs = std::filesystem;

// Counts the lines before the "\." line that ends COPY data; what follows it is ignored. State is
// kept between calls, so the data may be cut anywhere: "a\nb\n\" and then ".\n" gives 2. An empty
// line counts, since it can be a row.
void LineCounter::Write(std::string_view data) {
  const char* p = data.data();
  size_t i = 0, n = data.size();
  while (i < n && !done_) {
    const void* hit = std::memchr(p + i, '\n', n - i);
    size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : n;
    // Three bytes are enough to know the marker with or without a carriage return; a line "\.ab"
    // leaves "\.a" and is counted.
    if (head_.size() < 3) head_.append(p + i, std::min(3 - head_.size(), end - i));
    // The line goes on in the next call and is counted once its newline arrives.
    if (!hit) break;
    if (head_ == "\\." || head_ == "\\.\r") {
      done_ = true;
      break;
    }
    ++count_;
    head_.clear();
    i = end + 1;
  }
}

// Gives each database a file name that is not yet in taken and records it there, so the same
// vector must be used for the whole run. If a second database cleans to a name in use, database_2
// is tried, then database_3; the number is added before cleaning, so the result is cleaned as
// well.
std::string ArchiveName(std::string_view database, std::vector<std::string>& taken) {
  std::string base = engine::SafeFileName(database);
  std::string name = base;
  for (int n = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n)
    name = engine::SafeFileName(std::string(database) + "_" + std::to_string(n));
  taken.push_back(name);
  return name;
}

namespace {

// A numeric header field: octal digits and a NUL, or base-256 (high bit set) for values that do
// not fit, as tar readers accept for files of 8 GiB and more.
void NumField(char* f, size_t width, uint64_t v) {
  // One byte is for the NUL and each other holds three bits. Width 12 thus takes values below
  // 2^33, which is 8 GiB, and width 8 values below 2^21.
  uint64_t limit = 1ull << (3 * (width - 1));
  if (v < limit) {
    f[width - 1] = '\0';
    // Fills from the right, so short values get leading zeros: 0644 in width 8 becomes "0000644".
    for (size_t i = width - 1; i-- > 0;) {
      f[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    return;
  }
  std::memset(f, 0, width);
  for (size_t i = width; i-- > 1;) {
    f[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  f[0] = static_cast<char>(0x80);
}

// One ustar header block; names that do not fit get a PAX "path" record first.
base::Status WriteHeader(base::Writer& out, const std::string& name, int64_t size, uint32_t mode,
                         int64_t mtime) {
  auto block = [&](char type, std::string_view n, int64_t sz) -> base::Status {
    std::array<char, 512> h{};
    // A name of exactly 100 bytes fills the field without a NUL, which ustar allows. A longer one
    // is cut here, and its full text stands in the PAX record.
    std::memcpy(h.data(), n.data(), std::min<size_t>(n.size(), 100));
    // Keeps the permission bits and drops the file type, which has its own field. Owner and group
    // are written as 0.
    NumField(h.data() + 100, 8, mode & 07777);
    NumField(h.data() + 108, 8, 0);
    NumField(h.data() + 116, 8, 0);
    NumField(h.data() + 124, 12, static_cast<uint64_t>(sz));
    NumField(h.data() + 136, 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
    // The checksum is defined with its own field read as blanks, so this must come before the sum.
    std::memset(h.data() + 148, ' ', 8);
    h[156] = type;
    // The literal is split because "\000" in one piece would be read as a single octal escape,
    // losing the version digits.
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    // Six digits and a NUL, then a blank, is the layout of this field. The largest possible sum,
    // 512 * 255 = 130560, fits in six octal digits.
    NumField(h.data() + 148, 7, sum);
    h[155] = ' ';
    return out.Write(std::as_bytes(std::span<const char>(h.data(), h.size())));
  };
  if (name.size() > 100) {
    std::string rec = " path=" + name + "\n";
    size_t len = rec.size();
    // The record starts with its own length, digits included, so the length is repeated until it
    // agrees with itself. For 997 bytes of text it goes 997, 1000, 1001 and stops, because the
    // fourth digit adds a byte.
    for (;;) {
      size_t total = std::to_string(len).size() + rec.size();
      if (total == len) break;
      len = total;
    }
    rec = std::to_string(len) + rec;
    BRV_TRY(block('x', "PaxHeader", static_cast<int64_t>(rec.size())));
    BRV_TRY(out.Write(base::AsBytes(rec)));
    // Fills up to a full block: a record of 111 bytes gets 401, one of 512 gets none.
    std::string pad(511 - (rec.size() + 511) % 512, '\0');
    BRV_TRY(out.Write(base::AsBytes(pad)));
  }
  return block('0', name, size);
}

}  // namespace

namespace {

// Adds files to a tar stream one by one, counting the COPY lines of each.
class TarPacker {
 public:
  // Keeps a reference to out, which must outlive the packer. The buffer is shared by the files,
  // which are added one at a time.
  explicit TarPacker(base::Writer& out) : out_(out), buf_(1 << 20) {}

  // The counts double as the list of packed files. A name enters after its file is written
  // completely, so a failed file does not appear as packed.
  bool Has(const std::string& rel) const { return lines_.contains(rel); }
  const std::map<std::string, int64_t>& Lines() const { return lines_; }

  // The size goes into the header before the data, so exactly that many bytes must follow or the
  // next header would be read from the wrong place.
  base::Status Add(const fs::path& p, const std::string& rel) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Fail(base::OsError("stat", p.string(), errno));
    BRV_TRY(WriteHeader(out_, rel, st.st_size, st.st_mode, st.st_mtime));
    auto in = BRV_TRY(base::FileReader::Open(p.string()));
    LineCounter lc;
    int64_t left = st.st_size;
    while (left > 0) {
      auto n = BRV_TRY(in->Read(std::as_writable_bytes(std::span<char>(buf_.data(), buf_.size()))));
      if (n == 0) break;
      // Bytes added to the file after the stat are neither written nor counted.
      n = std::min<size_t>(n, static_cast<size_t>(left));
      left -= static_cast<int64_t>(n);
      lc.Write(std::string_view(buf_.data(), n));
      BRV_TRY(out_.Write(std::as_bytes(std::span<const char>(buf_.data(), n))));
    }
    // The header has already promised more bytes, so the stream cannot be continued.
    if (left > 0) return base::Fail(base::ErrorKind::kIo, "{} shrank while it was archived", rel);
    // Data ends on a block border: 1000 bytes get 24 more, an exact multiple of 512 none.
    std::string pad((512 - st.st_size % 512) % 512, '\0');
    BRV_TRY(out_.Write(base::AsBytes(pad)));
    lines_[rel] = lc.Count();
    return base::Ok();
  }

  // Every regular file of the folder not added yet, in lexical walk order.
  base::Status AddRest(const std::string& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A failure to open or step through the folder ends the loop by way of ec and is reported
    // after it, so a partial list is not packed.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // The first test follows links, so the second is needed to leave them out.
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    if (ec) return base::Fail(base::ErrorKind::kIo, "walking {}: {}", folder, ec.message());
    // The order in which a folder is read is not fixed; sorting makes the archive's order
    // repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
      std::string rel = fs::relative(p, folder).generic_string();
      // Skips what was packed during the dump, such as toc.dat, which is still in the folder.
      if (!Has(rel)) BRV_TRY(Add(p, rel));
    }
    return base::Ok();
  }

  base::Status End() {
    // Two blocks of zeros mark the end of a tar, so nothing may be added after this.
    std::string end(1024, '\0');
    return out_.Write(base::AsBytes(end));
  }

  // Table → rows for the files named in entries (relative name → table).
  std::map<std::string, int64_t> Counts(const std::map<std::string, std::string>& entries) const {
    std::map<std::string, int64_t> counts;
    for (const auto& [file, table] : entries) {
      auto it = lines_.find(file);
      // A table whose file was not packed still appears, with 0 rows.
      counts[table] = it == lines_.end() ? 0 : it->second;
    }
    return counts;
  }

 private:
  base::Writer& out_;
  std::vector<char> buf_;
  std::map<std::string, int64_t> lines_;
};

}  // namespace

// Packs a folder that is already complete. Unlike Backup it has no live step, so the files stay
// where they are and entries must come from the caller.
base::Result<std::map<std::string, int64_t>> TarDump(const std::string& folder, base::Writer& out,
                                                     const std::map<std::string, std::string>& entries) {
  TarPacker tar(out);
  BRV_TRY(tar.AddRest(folder));
  BRV_TRY(tar.End());
  return tar.Counts(entries);
}

namespace {

// Packs a pg_dump directory into the tar stream while pg_dump still writes it: pg_dump writes each
// file of the folder once and closes it, so a file is added as soon as it is closed (inotify), and
// a table's data file is removed once added; toc.dat stays for the table list read afterwards.
// What the events missed (a full event queue) is added when the dump has ended.
class LivePacker {
 public:
  // The tar packer is held by reference and must outlive this object.
  LivePacker(std::string folder, TarPacker& tar) : folder_(std::move(folder)), tar_(tar) {}
  LivePacker(const LivePacker&) = delete;
  LivePacker& operator=(const LivePacker&) = delete;
  ~LivePacker() {
    // A value of -1 means not opened, so an Open that failed halfway is cleaned up too.
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Watches the (existing, empty) folder; an error means packing waits for the end of the dump.
  base::Status Open() {
    // Non-blocking, so that Drain can read until the queue is empty and then return to poll.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return base::Fail(base::OsError("inotify_init1", folder_, errno));
    // This event comes only for files that were open for writing, so the packer's own reading does
    // not cause events.
    if (::inotify_add_watch(inotify_, folder_.c_str(), IN_CLOSE_WRITE) < 0)
      return base::Fail(base::OsError("inotify_add_watch", folder_, errno));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return base::Fail(base::OsError("eventfd", folder_, errno));
    return base::Ok();
  }
  // Called from the dump's thread when pg_dump has ended.
  void DumpEnded() {
    // An eventfd takes an eight-byte number. It is not read back, so it stays readable, and a dump
    // that ends before Pump starts to wait is still noticed.
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }
  // Adds closed files until DumpEnded, then those whose events are still queued.
  base::Status Pump() {
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Waits without a time limit and relies on DumpEnded being called however pg_dump ends.
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::OsError("poll", folder_, errno));
      }
      if (fds[0].revents & POLLIN) BRV_TRY(Drain());
      // pg_dump has ended by now, so its last close events are already in the queue and one more
      // Drain picks them up.
      if (fds[1].revents & POLLIN) return Drain();
    }
  }

 private:
  base::Status Drain() {
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The queue is empty for now, which is the normal way out.
        if (errno == EAGAIN) return base::Ok();
        return base::Fail(base::OsError("read inotify", folder_, errno));
      }
      if (n == 0) return base::Ok();
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Events differ in length by their name. Moving on before the checks below means that a
        // skipped event does not repeat the loop at the same place.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // An event without a name includes the one for a full queue; the files it stands for are
        // found later by AddRest.
        if (ev->len == 0 || (ev->mask & IN_ISDIR) || !(ev->mask & IN_CLOSE_WRITE)) continue;
        // The stated length includes NUL padding, so the name is taken up to its first NUL.
        std::string name(ev->name);
        // Packed already and written again: what was packed is not what pg_dump left.
        if (tar_.Has(name)) {
          return base::Fail(
              base::ErrorKind::kToolFailed,
              "pg_dump wrote {} again after it was closed: the dump cannot be packed while it runs", name);
        }
        fs::path p = fs::path(folder_) / name;
        std::error_code ec;
        // Looks at the entry itself without following a link, in line with AddRest. A file that
        // has gone by now is passed over as well.
        if (!fs::is_regular_file(fs::symlink_status(p, ec))) continue;
        BRV_TRY(tar_.Add(p, name));
        // Done only after the whole file is in the tar, to give the disk space back during the
        // dump. If removing fails, Has still keeps AddRest from packing it twice.
        if (name != "toc.dat") fs::remove(p, ec);
      }
    }
  }

  std::string folder_;
  TarPacker& tar_;
  int inotify_ = -1;
  int wake_ = -1;
};

// The major version already found is preferred; the version text is read when that is missing.
int ServerMajor(const engine::BackupSpec& spec) {
  return spec.info.major >= 1 ? spec.info.major : Major(spec.server_version);
}

// Table OID → "schema.table" of the database.
base::Result<std::map<std::string, std::string>> RelationNames(const base::ContextPtr& ctx,
                                                               const store::Server& server,
                                                               const std::string& database,
                                                               std::map<std::string, std::string>& names) {
  // The map is filled only after the query has succeeded, so a failure leaves it as it was and the
  // caller can go on with the names in the archive's list.
  auto conn = BRV_TRY(Connect(ctx, server, database));
  Rows r = BRV_TRY(
      conn->Query(ctx,
                  "SELECT c.oid::text, n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
                  "c.relnamespace WHERE c.relkind IN ('r','p','f','m')"));
  for (const auto& row : r.rows) {
    // Cells can be null, and a row without all three values cannot name a table.
    if (row.size() < 3 || !row[0] || !row[1] || !row[2]) continue;
    names[*row[0]] = *row[1] + "." + *row[2];
  }
  return names;
}

// Maps each data file to its table. A list line "3456; 0 16385 TABLE DATA public users bob" yields
// "3456.dat" for the table whose OID is 16385.
base::Result<std::map<std::string, std::string>> TableEntries(
    const engine::Env& env, const std::string& pg_restore, const std::string& folder,
    const std::map<std::string, std::string>& names) {
  base::StringWriter out;
  auto cmd = env.Command(pg_restore, {"--list", "--", folder});
  cmd->SetStdout(&out);
  BRV_TRY(env.RunCmd(*cmd, "[pg_restore] "));
  // Captures the entry's id, the table's OID and the rest. Comments and other kinds of entry do
  // not match and are skipped.
  static const re2::RE2 line_re(R"(^(\d+); \d+ (\d+) TABLE DATA (.*)$)");
  std::map<std::string, std::string> entries;
  std::istringstream in(out.str);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string id, oid, rest;
    if (!re2::RE2::FullMatch(line, line_re, &id, &oid, &rest)) continue;
    std::string table;
    auto it = names.find(oid);
    // Looking up the OID comes first because the list separates schema, table and owner by blanks,
    // which is ambiguous when a name contains one.
    if (it != names.end()) {
      table = it->second;
    } else {
      std::istringstream words(rest);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      // Without a known OID, the first word is taken as the schema and the last as the owner:
      // "public order items bob" gives "public.order items".
      if (w.size() < 3) continue;
      table = w[0] + ".";
      for (size_t i = 1; i + 1 < w.size(); ++i) table += (i > 1 ? " " : "") + w[i];
    }
    // Must equal the name under which the file was packed. It has no compression suffix because
    // pg_dump runs with --compress=0.
    entries[id + ".dat"] = table;
  }
  return entries;
}

// Writes to the file and keeps a tail of the output.
class TeeWriter final : public base::Writer {
 public:
  TeeWriter(base::Writer& file, std::string& all) : file_(file), all_(all) {}
  base::Status Write(std::span<const std::byte> data) override {
    // Everything is kept in memory, since the completion check reads the end and the role count
    // needs the whole text.
    all_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return file_.Write(data);
  }

 private:
  base::Writer& file_;
  std::string& all_;
};

bool HasGrant(const dbconn::ServerInfo& info, std::string_view g) {
  return std::find(info.grants.begin(), info.grants.end(), g) != info.grants.end();
}

// Stores the roles and tablespaces as one SQL file. Its error goes back to Backup, which turns it
// into a warning.
base::Status DumpGlobals(const engine::Env& env, const engine::BackupSpec& spec, engine::Sink& sink,
                         const std::vector<std::string>& penv) {
  engine::PGTool tool = BRV_TRY(env.tools->PGFor("pg_dumpall", ServerMajor(spec)));
  std::string conninfo = BRV_TRY(ConnInfo(spec.server, "postgres", env.tmp_dir, tool.major));
  std::vector<std::string> args{"--globals-only", "--no-password"};
  // Password hashes can be read only by a superuser, so for other accounts pg_dumpall would fail
  // without this.
  if (!HasGrant(spec.info, "SUPERUSER")) args.emplace_back("--no-role-passwords");
  if (!spec.databases.empty()) {
    const std::string& first = spec.databases.front().name;
    // libpq reads a database name containing "=" or starting with a postgres address as connection
    // settings, so such a name is not passed on.
    if (first.find('=') == std::string::npos && !first.starts_with("-") &&
        !first.starts_with("postgres://") && !first.starts_with("postgresql://"))
      args.push_back("--database=" + first);
  }
  args.push_back("--dbname=" + conninfo);
  auto file = BRV_TRY(sink.Create("_globals.sql", {.kind = std::string(engine::kFileUsers)}));
  std::string all;
  TeeWriter tee(*file, all);
  auto cmd = env.Command(tool.path, args, penv);
  cmd->SetStdout(&tee);
  base::Status st = env.RunCmd(*cmd, "[pg_dumpall] ");
  // A good exit status alone is not trusted: the closing line must be in the last 512 bytes. For
  // 2000 bytes the search starts at 1488, for shorter output at 0.
  if (st && std::string_view(all).substr(all.size() > 512 ? all.size() - 512 : 0).find("dump complete") ==
                std::string_view::npos) {
    st = base::Fail(base::ErrorKind::kToolFailed,
                    "pg_dumpall did not complete (missing 'dump complete' line)");
  }
  // The file is finished with the status in hand, so a failed or cut-off dump goes through the
  // same step as a good one.
  BRV_TRY(engine::Finish(*file, std::move(st)));
  size_t roles = 0;
  // The leading newline limits the count to statements at the start of a line.
  for (size_t p = all.find("\nCREATE ROLE "); p != std::string::npos; p = all.find("\nCREATE ROLE ", p + 1))
    ++roles;
  env.log->Printf("Dumped {} role(s) (roles and tablespaces)", roles);
  return base::Ok();
}

}  // namespace

// Databases are dumped one after the other, and the first that fails ends the run with its error.
// The job's threads apply within one database.
base::Result<engine::Result> Driver::Backup(const engine::Env& env, const engine::BackupSpec& spec,
                                            engine::Sink& sink) const {
  if (spec.job.method == "pg_basebackup") return BaseBackup(env, spec, sink);
  if (spec.job.method != "pg_dump") {
    return base::Fail(base::ErrorKind::kInvalid, "unsupported method: {}", spec.job.method);
  }
  if (spec.databases.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases to back up");
  // The job's own arguments must not redirect pg_dump's output or its connection settings.
  BRV_TRY(engine::CheckExtraArgs("pg_dump", spec.job.options.extra_args));
  int major = ServerMajor(spec);
  engine::PGTool dump = BRV_TRY(env.tools->PGFor("pg_dump", major));
  // Chosen by the major version of pg_dump, not of the server, because it has to read the archive
  // which that pg_dump writes.
  auto restore = env.tools->PGFor("pg_restore", dump.major);
  if (!restore)
    return base::Fail(base::Wrap(restore.error(), "pg_restore is needed to read the archives' table list"));
  env.log->Printf("Tool: {} ({})", dump.path, dump.version);
  std::vector<std::string> penv = BRV_TRY(WritePassFile(env.tmp_dir, spec.server));
  // Lives to the end of the method, since DumpGlobals uses penv after the loop.
  PassFileGuard pass_guard(penv);
  engine::Result result;
  result.meta["tool"] = dump.version;
  result.meta["pg_dump_major"] = dump.major;
  result.databases = DBEntries(spec.databases);
  store::TableStats counts;
  std::vector<std::string> taken;
  int64_t consistent_at = 0;
  for (size_t i = 0; i < spec.databases.size(); ++i) {
    const std::string& db = spec.databases[i].name;
    std::string archive = ArchiveName(db, taken);
    result.databases[i].file = archive + ".pgdump.tar";
    // The index, not the database name, goes into the path, so odd characters in a name do no
    // harm.
    std::string folder = (fs::path(env.tmp_dir) / ("pgdump-" + std::to_string(i))).string();
    std::string conninfo = BRV_TRY(ConnInfo(spec.server, db, env.tmp_dir, dump.major));
    // A thread count of 0 or less still means one job.
    int jobs = std::max(1, spec.job.threads);
    // The directory format is the one that allows parallel jobs. Its files must be uncompressed
    // for the line count; the stored archive is compressed by the sink instead.
    std::vector<std::string> args{"--format=directory", "--jobs=" + std::to_string(jobs), "--compress=0",
                                  "--no-password", "--file=" + folder};
    // The folder is scratch, read back at once and removed: the stored file is what gets synced.
    if (dump.major >= 10) args.emplace_back("--no-sync");
    for (const auto& t : engine::TablesFor(spec.job.exclude_tables, db))
      args.push_back("--exclude-table=" + ExcludeTablePattern(t));
    for (auto& a : execx::SplitArgs(spec.job.options.extra_args)) args.push_back(std::move(a));
    args.push_back("--dbname=" + conninfo);
    env.log->Printf("Dumping database {} ({} job(s))", db, jobs);
    // Taken before pg_dump starts and replaced for each database, so the stored value belongs to
    // the last one.
    consistent_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto file =
        BRV_TRY(sink.Create(result.databases[i].file,
                            {.kind = std::string(engine::kFilePGDump), .database = db, .compress = true}));
    TarPacker tar(*file);
    auto in_db = [&](base::Status st) -> base::Status {
      if (st) return st;
      return base::Fail(base::Wrap(st.error(), "database {}", db));
    };
    // Gathers the steps that can fail, so removing the folder and finishing the file follow in one
    // place whatever happened.
    auto packed = [&]() -> base::Result<std::map<std::string, int64_t>> {
      std::error_code ec;
      // pg_dump takes an existing empty folder; it is watched before pg_dump writes anything.
      if (!fs::create_directory(folder, ec) || ec) {
        return base::Fail(base::ErrorKind::kIo, "database {}: mkdir {}: {}", db, folder,
                          ec ? ec.message() : "exists");
      }
      LivePacker live(folder, tar);
      // Without a watch the dump still works: Pump is skipped and AddRest packs the whole folder
      // afterwards.
      const bool watching = live.Open().has_value();
      engine::Env denv = env;
      // A context of its own lets a packing failure stop this pg_dump without cancelling the run's
      // context.
      auto dctx = base::WithCancel(env.ctx);
      denv.ctx = dctx;
      auto cmd = denv.Command(dump.path, args, penv);
      base::Status dump_st;
      // RunCmd blocks until pg_dump ends, while this thread has to keep packing.
      std::thread dumping([&] {
        dump_st = denv.RunCmd(*cmd, "[pg_dump] ");
        live.DumpEnded();
      });
      base::Status pump = watching ? live.Pump() : base::Ok();
      if (!pump) dctx->Cancel();  // the stored file failed: pg_dump has no reason to go on
      // Must come before any return, because destroying a running thread ends the process. It also
      // makes dump_st readable without a lock.
      dumping.join();
      // The stored file's own failure first: pg_dump's then is only that it was stopped.
      BRV_TRY(in_db(std::move(pump)));
      if (!dump_st) return base::Fail(base::Wrap(dump_st.error(), "database {}", db));
      std::map<std::string, std::string> names;
      // Missing names are no reason to lose a good dump, so this only warns.
      if (auto r = RelationNames(env.ctx, spec.server, db, names); !r) {
        env.log->Printf(
            "WARNING: database {}: could not read the table names ({}): they are taken from the archive's "
            "list",
            db, r.error().Message());
      }
      // Listing needs just toc.dat, which is why the data files may already be gone.
      auto entries = TableEntries(env, restore->path, folder, names);
      if (!entries)
        return base::Fail(base::Wrap(entries.error(), "database {}: reading the archive's table list", db));
      BRV_TRY(in_db(tar.AddRest(folder)));
      BRV_TRY(in_db(tar.End()));
      return tar.Counts(*entries);
    };
    auto rows = packed();
    base::Status st = rows ? base::Ok() : base::Status(base::Fail(rows.error()));
    std::error_code ec;
    // Runs after success and failure alike, so the next database starts with the disk space free;
    // a failure to remove is ignored.
    fs::remove_all(folder, ec);
    if (auto fin = engine::Finish(*file, std::move(st)); !fin) {
      // When packing went well, the error is from finishing the file and needs the database's
      // name. Otherwise the packing error is returned, which already carries it.
      if (rows) return base::Fail(base::Wrap(fin.error(), "database {}", db));
      return base::Fail(rows.error());
    }
    // Counts tables with data entries, including those with 0 rows.
    result.databases[i].tables = static_cast<int>(rows->size());
    counts[db] = std::move(*rows);
    env.log->Printf("Finished database {}: {} tables", db, result.databases[i].tables);
  }
  result.meta["consistent_at"] = consistent_at;
  result.SetRows(counts);
  if (spec.job.options.include_users) {
    if (auto st = DumpGlobals(env, spec, sink, penv); !st) {
      env.log->Printf("WARNING: could not dump roles: {}", st.error().Message());
      // The run stays usable for its databases; the warning travels with it.
      result.meta["warnings"] =
          nlohmann::ordered_json::array({"could not dump roles: " + st.error().Message()});
    }
  }
  return result;
}

}  // namespace brevane::pgsql
