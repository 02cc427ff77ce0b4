// Built-in answers of the stand-in and the model's operations.

#include <cctz/time_zone.h>
#include <re2/re2.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include "tests/mssqlstandin/internal.h"
#include "tests/mssqlstandin/wire.h"

namespace brevane::mssqlstandin {

namespace {

// Builds a random version 4 GUID in upper case from two 64-bit draws. The generator is shared by
// all callers, so the mutex covers both draws. The masks set the fixed bits: the third group
// becomes 4xxx (version), and the fourth lies between 8000 and BFFF (variant). The text is 36
// characters plus the terminator, which fits the 40-byte buffer.
std::string NewGuid() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lk(mu);
  uint64_t a = rng(), b = rng();
  char buf[40];
  snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>((a & 0x0fff) | 0x4000),
           static_cast<unsigned>(((b >> 48) & 0x3fff) | 0x8000),
           static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace

// Fills in whatever the caller left empty, then stores the database under its lower-case name. A
// second call with a name that differs only in case therefore replaces the first entry. The
// returned reference is the stored entry, not the argument, and the lock ends with the call;
// Update is the way to change an entry while the lock is held.
Database& Server::AddDatabase(Database db) {
  if (db.create_date.empty()) db.create_date = LocalNow();
  if (db.family_guid.empty()) db.family_guid = NewGuid();
  // A database that has never been recovered from a restore is on its family's first recovery
  // path, so both GUIDs start equal. The restore code applies the same rule when a header has no
  // fork GUID.
  if (db.fork_guid.empty()) db.fork_guid = db.family_guid;
  // The default layout is one data file with id 1 and one 8 MiB log file with id 2. Type "D" or
  // "L" matters later: the page messages of log statements count "L" files, and FILELISTONLY gives
  // the PRIMARY filegroup to "D" files.
  if (db.files.empty()) {
    db.files.push_back({db.name, s_->opt.data_dir + "/" + db.name + ".mdf", "D", 1, db.size});
    db.files.push_back(
        {db.name + "_log", s_->opt.log_dir + "/" + db.name + "_log.ldf", "L", 2, 8 * 1024 * 1024});
  }
  std::lock_guard lk(s_->mu);
  auto& slot = s_->dbs[Lower(db.name)];
  slot = std::move(db);
  return slot;
}

// Returns a copy, so the caller sees one consistent moment and can read it without the lock. Later
// writes or restores do not show in it.
std::optional<Database> Server::GetDatabase(const std::string& name) const {
  std::lock_guard lk(s_->mu);
  auto* d = s_->Find(name);
  if (!d) return std::nullopt;
  return *d;
}

std::vector<std::string> Server::DatabaseNames() const {
  std::lock_guard lk(s_->mu);
  std::vector<std::string> out;
  // The names come from the entries because the keys are lower case and have lost the spelling
  // given at creation.
  for (const auto& [key, db] : s_->dbs) out.push_back(db.name);
  return out;
}

// The change runs with the mutex held, so it should work on the Database it is handed and not call
// Server methods that lock the same mutex. An unknown name is ignored and the function is not
// called.
void Server::Update(const std::string& name, const std::function<void(Database&)>& change) {
  std::lock_guard lk(s_->mu);
  if (auto* d = s_->Find(name)) change(*d);
}

// Models log activity by moving the LSN on 100000 per record and noting one commit at the place
// reached. From LSN 1000000, three records put the commit at 1300000 and leave the log at 1400000.
// Backup later copies the commits in its range into the header, and a STOPAT restore walks them by
// time.
void Server::Write(const std::string& name, int records) {
  std::string now = LocalNow();
  std::lock_guard lk(s_->mu);
  if (auto* d = s_->Find(name)) {
    d->lsn += static_cast<uint64_t>(records) * 100000ULL;
    d->commits.push_back(Mark{"", std::to_string(d->lsn), now});
    d->lsn += 100000ULL;  // the next record starts after the commit record
  }
}

// Writes a named mark that is also a commit. From LSN 1000000 the mark lies at 1100000 and the log
// continues at 1200000. The commit entry shares the mark's LSN and time, so STOPAT and STOPATMARK
// can both stop at the same transaction.
void Server::MarkTransaction(const std::string& name, const std::string& mark) {
  std::string now = LocalNow();
  std::lock_guard lk(s_->mu);
  if (auto* d = s_->Find(name)) {
    d->lsn += 100000ULL;
    Mark m{mark, std::to_string(d->lsn), now};
    // The mark goes into two lists with different lifetimes. The first holds marks still waiting
    // for a log backup and is pruned when one commits; mark_history is not pruned there, because
    // MarksReply has to find marks that are already backed up.
    d->marks.push_back(m);
    d->mark_history.push_back(m);
    d->commits.push_back(Mark{"", m.lsn, now});
    d->lsn += 100000ULL;
  }
}

// A changed model sets chain_lsn to 0, the value on which Backup refuses BACKUP LOG with error
// 4214. The commit of a full backup that is not copy-only sets it again. The comparison ignores
// case, so writing "full" over "FULL" keeps the chain.
void Server::SetRecovery(const std::string& name, const std::string& model) {
  std::lock_guard lk(s_->mu);
  if (auto* d = s_->Find(name)) {
    // Leaving SIMPLE does not start a log chain: that takes a full backup (SQL Server's rule).
    if (Lower(d->recovery) != Lower(model)) d->chain_lsn = 0;
    d->recovery = model;
  }
}

// Queues a change to the header of a coming backup of this database. Backup takes one entry per
// run, oldest first, once its checks have passed. A statement refused by those checks leaves the
// queue as it was, while one that fails later on writing the file has used its entry up.
void Server::TweakNextBackup(const std::string& database, std::function<void(BackupHeader&)> tweak) {
  std::lock_guard lk(s_->mu);
  s_->tweaks[Lower(database)].push_back(std::move(tweak));
}

// The pause stays in force for later backups until it is set again. Progress turns it into waits
// within the reply.
void Server::SetBackupPause(std::chrono::milliseconds pause) {
  std::lock_guard lk(s_->mu);
  s_->backup_pause = pause;
}

// The error number stays set, so each later backup that gets as far as the device check fails with
// it. Zero turns the failure off again.
void Server::FailBackupDevice(int os_error) {
  std::lock_guard lk(s_->mu);
  s_->device_error = os_error;
}

// A one-shot flag: Backup copies it into its Answer and clears it as soon as its checks have
// passed. A refused backup leaves it set for the next one.
void Server::DropAfterNextBackup() {
  std::lock_guard lk(s_->mu);
  s_->drop_after_backup = true;
}

namespace {

using Clock = std::chrono::system_clock;

// An informational message has severity 0 where Err defaults to 16; both use state 1 unless told
// otherwise.
Message Info(int number, std::string text) { return {number, 0, 1, std::move(text)}; }
Message Err(int number, std::string text, int severity = 16, int state = 1) {
  return {number, severity, state, std::move(text)};
}
// The closing message for a statement that began to run and failed. It follows the specific error,
// so callers put it last. Pure syntax errors go out without it.
Message Terminating(const std::string& statement) {
  return Err(3013, statement + " is terminating abnormally.");
}

std::string OSErrorText(int os) {
  switch (os) {
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 5:
      return "Access is denied.";
    case 112:
      return "There is not enough space on the disk.";
    default:
      return "Unknown error.";
  }
}

// The text shows the SQL Server path as the statement wrote it, not the local file it maps to. For
// code 5 the tail reads "Operating system error 5(Access is denied.)."
Message DeviceError(const std::string& path, int os) {
  return Err(3201,
             "Cannot open backup device '" + path + "'. Operating system error " + std::to_string(os) + "(" +
                 OSErrorText(os) + ").",
             16, 2);
}

// Maps the errno of a failed open or write to a Windows code. ENOENT becomes 3, path not found,
// because for a file about to be created it means that the directory is missing; Open tests for a
// missing file itself and reports 2. Anything not listed, including 0, is reported as 5.
int OSErrorOf(int err) {
  switch (err) {
    case ENOENT:
      return 3;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case ENOSPC:
      return 112;
    default:
      return 5;
  }
}

// Keeps the messages in the order given, which is how a client sees the specific error before the
// closing 3013.
Reply Fail(std::vector<Message> msgs) {
  Reply r;
  for (auto& m : msgs) r.Add(std::move(m));
  return r;
}

// Strips the outer brackets and turns each doubled closing bracket into one: "[a]]b]" gives "a]b".
// The text must have both outer brackets, as the name pattern in Builtin guarantees, since the
// length is reduced by two without a test.
std::string Unbracket(const std::string& b) {
  std::string in = b.substr(1, b.size() - 2), out;
  for (size_t i = 0; i < in.size(); i++) {
    out.push_back(in[i]);
    // Skipping the second bracket here is what keeps three in a row from being read as two
    // overlapping pairs.
    if (in[i] == ']' && i + 1 < in.size() && in[i + 1] == ']') i++;
  }
  return out;
}

// Searching for the first quote makes the N prefix optional. "N'it''s'" has its quote at index 1,
// so five characters are taken from index 2, "it''s", and the doubled quote shrinks to give
// "it's". The text must end in its closing quote.
std::string Unliteral(const std::string& n) {
  size_t q = n.find('\'');
  std::string in = n.substr(q + 1, n.size() - q - 2), out;
  for (size_t i = 0; i < in.size(); i++) {
    out.push_back(in[i]);
    if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') i++;
  }
  return out;
}

// WITH options split at the commas outside quoted texts and parentheses.
std::vector<std::string> SplitOptions(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int depth = 0;  // inside the parentheses of ENCRYPTION (…)
  for (char c : text) {
    // A doubled quote inside a text switches the flag off and on again, so the comma in N'it''s,
    // ok' still counts as quoted.
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')' && depth > 0) --depth;
    // A comma at depth 0 ends an option even if nothing stands before it. "INIT,,SKIP" therefore
    // gives an empty middle option, which CheckOptions answers with error 102.
    if (c == ',' && !quoted && depth == 0) {
      out.push_back(Collapse(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  // A blank remainder is dropped, so empty WITH text gives no options at all.
  if (!Collapse(cur).empty()) out.push_back(Collapse(cur));
  return out;
}

// MOVE clauses are kept apart because one statement may have several, one for each file. They do
// not appear in the set map, so Has("MOVE") is false even when there are some.
struct WithOptions {
  std::map<std::string, std::string> set;    // upper-case name -> value text ("" without "=")
  std::map<std::string, std::string> moves;  // logical (lower case) -> physical
  bool Has(const std::string& k) const { return set.count(k) > 0; }
  // Gives "" both for an absent option and for one written without a value. Where the difference
  // matters, as for STATS, ask Has first.
  std::string Value(const std::string& k) const {
    auto it = set.find(k);
    return it == set.end() ? "" : it->second;
  }
};

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads values but judges nothing: unknown names and missing values are simply stored. Callers run
// CheckOptions on the same text first. If an option is repeated, the last value wins.
WithOptions ParseWith(const std::string& text) {
  WithOptions w;
  static const RE2 kMove(R"((?i)MOVE\s+(N?'(?:[^']|'')*')\s+TO\s+(N?'(?:[^']|'')*'))");
  for (const auto& o : SplitOptions(text)) {
    std::string a, b;
    if (RE2::FullMatch(o, kMove, &a, &b)) {
      // The logical name is lowered because file names are matched without regard to case. The
      // physical path keeps its spelling, since it becomes the file's path.
      w.moves[Lower(Unliteral(a))] = Unliteral(b);
      continue;
    }
    // The split is at the first equals sign, so "NAME = N'a=b'" yields the value a=b. Without a
    // sign, find gives npos and the whole option becomes the name.
    auto eq = o.find('=');
    std::string name = Upper(Collapse(o.substr(0, eq)));
    std::string value = eq == std::string::npos ? "" : Collapse(o.substr(eq + 1));
    // Quoted values lose their quotes, with or without the N prefix; numbers and bare words stay
    // as written. The second character is tested as well, because a bare word may also begin with
    // N.
    if (!value.empty() && (value[0] == '\'' ||
                           ((value[0] == 'N' || value[0] == 'n') && value.size() > 1 && value[1] == '\''))) {
      value = Unliteral(value);
    }
    w.set[name] = value;
  }
  return w;
}

// ---- The WITH options SQL Server documents for BACKUP and RESTORE ----
//
// From the documented syntax of BACKUP (DATABASE | LOG) and RESTORE (DATABASE | LOG | HEADERONLY |
// FILELISTONLY | VERIFYONLY): which options each statement takes, which take "= value", and which
// exclude each other. A statement outside these is answered as SQL Server answers it: 155 for a
// word that is no option, 102 for a value missing or given where none goes, 3032 for an option the
// statement does not support, 3031 for two that conflict, 241 for a STOPAT that is no date and
// time, 8114 for an "lsn:" that is no number.

enum class Arg { kNone, kValue, kOptional, kParenthesised };

// One row of the option tables: the form the option's argument takes, and the statements that
// accept it.
struct OptionSpec {
  Arg arg;
  int where;  // bits of the statements that take it
};

// Each statement has a bit of its own, so a table row can join several with OR and CheckOptions
// can test one with AND. HEADERONLY and FILELISTONLY share kRestoreInfo, as they take the same
// options.
constexpr int kBackupDb = 1, kBackupLog = 2, kRestoreDb = 4, kRestoreLog = 8, kRestoreInfo = 16, kVerify = 32;
constexpr int kBackupAll = kBackupDb | kBackupLog, kRestoreAll = kRestoreDb | kRestoreLog;
constexpr int kReadsMedia = kRestoreAll | kRestoreInfo | kVerify;

// Keys are upper case because CheckOptions raises the name before looking it up. A row makes an
// option acceptable and gives it no effect: Backup asks by name for those it acts on. An option in
// the table but without the statement's bit gives 3032, one that is not in it gives 155.
const std::map<std::string, OptionSpec>& BackupOptions() {
  static const std::map<std::string, OptionSpec> m = {
      {"DIFFERENTIAL", {Arg::kNone, kBackupDb}},
      {"COPY_ONLY", {Arg::kNone, kBackupAll}},
      {"COMPRESSION", {Arg::kNone, kBackupAll}},
      {"NO_COMPRESSION", {Arg::kNone, kBackupAll}},
      {"DESCRIPTION", {Arg::kValue, kBackupAll}},
      {"NAME", {Arg::kValue, kBackupAll}},
      {"CREDENTIAL", {Arg::kNone, kBackupAll}},
      {"FILE_SNAPSHOT", {Arg::kNone, kBackupAll}},
      {"EXPIREDATE", {Arg::kValue, kBackupAll}},
      {"RETAINDAYS", {Arg::kValue, kBackupAll}},
      {"INIT", {Arg::kNone, kBackupAll}},
      {"NOINIT", {Arg::kNone, kBackupAll}},
      {"SKIP", {Arg::kNone, kBackupAll}},
      {"NOSKIP", {Arg::kNone, kBackupAll}},
      {"FORMAT", {Arg::kNone, kBackupAll}},
      {"NOFORMAT", {Arg::kNone, kBackupAll}},
      {"MEDIADESCRIPTION", {Arg::kValue, kBackupAll}},
      {"MEDIANAME", {Arg::kValue, kBackupAll}},
      {"BLOCKSIZE", {Arg::kValue, kBackupAll}},
      {"BUFFERCOUNT", {Arg::kValue, kBackupAll}},
      {"MAXTRANSFERSIZE", {Arg::kValue, kBackupAll}},
      {"CHECKSUM", {Arg::kNone, kBackupAll}},
      {"NO_CHECKSUM", {Arg::kNone, kBackupAll}},
      {"STOP_ON_ERROR", {Arg::kNone, kBackupAll}},
      {"CONTINUE_AFTER_ERROR", {Arg::kNone, kBackupAll}},
      {"STATS", {Arg::kOptional, kBackupAll}},
      {"REWIND", {Arg::kNone, kBackupAll}},
      {"NOREWIND", {Arg::kNone, kBackupAll}},
      {"UNLOAD", {Arg::kNone, kBackupAll}},
      {"NOUNLOAD", {Arg::kNone, kBackupAll}},
      {"NORECOVERY", {Arg::kNone, kBackupLog}},
      {"STANDBY", {Arg::kValue, kBackupLog}},
      {"NO_TRUNCATE", {Arg::kNone, kBackupLog}},
      // "Compatibility Options: RESTART" (accepted, no effect) and the encryption options.
      {"RESTART", {Arg::kNone, kBackupAll}},
      {"ENCRYPTION", {Arg::kParenthesised, kBackupAll}},
  };
  return m;
}

// Works like the BACKUP table for the RESTORE family. Rows with kReadsMedia apply to each
// statement that opens a backup file, while those with kRestoreAll need a database to restore
// into. MOVE is listed as taking a value although it is written without an equals sign;
// CheckOptions fills that value in itself.
const std::map<std::string, OptionSpec>& RestoreOptions() {
  static const std::map<std::string, OptionSpec> m = {
      {"RECOVERY", {Arg::kNone, kRestoreAll}},
      {"NORECOVERY", {Arg::kNone, kRestoreAll}},
      {"STANDBY", {Arg::kValue, kRestoreAll}},
      {"MOVE", {Arg::kValue, kRestoreAll | kVerify}},
      {"REPLACE", {Arg::kNone, kRestoreDb}},
      {"RESTART", {Arg::kNone, kRestoreAll}},
      {"RESTRICTED_USER", {Arg::kNone, kRestoreAll}},
      {"PARTIAL", {Arg::kNone, kRestoreDb}},
      {"CREDENTIAL", {Arg::kNone, kReadsMedia}},
      {"FILE", {Arg::kValue, kReadsMedia}},
      {"PASSWORD", {Arg::kValue, kReadsMedia}},
      {"MEDIANAME", {Arg::kValue, kReadsMedia}},
      {"MEDIAPASSWORD", {Arg::kValue, kReadsMedia}},
      {"BLOCKSIZE", {Arg::kValue, kReadsMedia}},
      {"BUFFERCOUNT", {Arg::kValue, kRestoreAll | kVerify}},
      {"MAXTRANSFERSIZE", {Arg::kValue, kRestoreAll | kVerify}},
      {"CHECKSUM", {Arg::kNone, kReadsMedia}},
      {"NO_CHECKSUM", {Arg::kNone, kReadsMedia}},
      {"STOP_ON_ERROR", {Arg::kNone, kReadsMedia}},
      {"CONTINUE_AFTER_ERROR", {Arg::kNone, kReadsMedia}},
      {"STATS", {Arg::kOptional, kRestoreAll | kVerify}},
      {"REWIND", {Arg::kNone, kReadsMedia}},
      {"NOREWIND", {Arg::kNone, kReadsMedia}},
      {"UNLOAD", {Arg::kNone, kReadsMedia}},
      {"NOUNLOAD", {Arg::kNone, kReadsMedia}},
      {"LOADHISTORY", {Arg::kNone, kVerify}},
      {"KEEP_REPLICATION", {Arg::kNone, kRestoreAll}},
      {"KEEP_CDC", {Arg::kNone, kRestoreAll}},
      {"FILESTREAM", {Arg::kValue, kRestoreDb}},
      {"ENABLE_BROKER", {Arg::kNone, kRestoreDb}},
      {"ERROR_BROKER_CONVERSATIONS", {Arg::kNone, kRestoreDb}},
      {"NEW_BROKER", {Arg::kNone, kRestoreDb}},
      {"STOPAT", {Arg::kValue, kRestoreAll}},
      // Both RESTORE DATABASE and RESTORE LOG take 'lsn:…'; a mark name only RESTORE LOG.
      {"STOPATMARK", {Arg::kValue, kRestoreAll}},
      {"STOPBEFOREMARK", {Arg::kValue, kRestoreAll}},
  };
  return m;
}

// Pairs of options that exclude each other.
const std::vector<std::pair<std::string, std::string>>& Conflicts() {
  // Order matters twice: error 3031 names the first of a pair as the option that conflicts with
  // the second, and the first pair found present is the one reported. With RECOVERY, NORECOVERY
  // and STANDBY together, the answer names recovery and norecovery.
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"RECOVERY", "NORECOVERY"},
      {"RECOVERY", "STANDBY"},
      {"NORECOVERY", "STANDBY"},
      {"COMPRESSION", "NO_COMPRESSION"},
      {"CHECKSUM", "NO_CHECKSUM"},
      {"INIT", "NOINIT"},
      {"SKIP", "NOSKIP"},
      {"FORMAT", "NOFORMAT"},
      {"REWIND", "NOREWIND"},
      {"UNLOAD", "NOUNLOAD"},
      {"STOP_ON_ERROR", "CONTINUE_AFTER_ERROR"},
      {"STOPAT", "STOPATMARK"},
      {"STOPAT", "STOPBEFOREMARK"},
      {"STOPATMARK", "STOPBEFOREMARK"},
      {"ENABLE_BROKER", "NEW_BROKER"},
      {"ENABLE_BROKER", "ERROR_BROKER_CONVERSATIONS"},
      {"NEW_BROKER", "ERROR_BROKER_CONVERSATIONS"},
  };
  return v;
}

// A date and time as SQL Server converts it from an ISO 8601 text ("2024-03-01T14:05:09.250",
// a blank in place of the "T", seconds and fraction optional): false when it is none.
bool ValidDateTime(const std::string& text) {
  // The groups nest, so a fraction needs seconds and seconds need hours and minutes. "2024-03-01"
  // and "2024-03-01 14:05" match, "2024-03-01 14" does not.
  static const RE2 kIso(R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?)?)");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The time parts are captured as text because RE2 fails the whole match when an absent optional
  // group has to be read into an int. Date parts are always present in a match and can go straight
  // into numbers.
  std::string hs, ms, ss, frac;
  if (!RE2::FullMatch(text, kIso, &y, &mo, &d, &hs, &ms, &ss, &frac)) return false;
  if (!hs.empty()) h = std::atoi(hs.c_str());
  if (!ms.empty()) mi = std::atoi(ms.c_str());
  if (!ss.empty()) sec = std::atoi(ss.c_str());
  // 1753 is the first year of SQL Server's datetime type. Month has to be checked before it is
  // used as an index into the table of days.
  if (y < 1753 || mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Adds the leap day by the Gregorian rule: February has 29 days in 2024 and 2000, and 28 in
  // 1900.
  int days = kDays[mo - 1] + (mo == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 1 : 0);
  return d >= 1 && d <= days;
}

// Checks the WITH options of a statement (where: its bit; statement: "BACKUP DATABASE", …):
// the failed reply SQL Server gives, or nullopt when they are well formed.
std::optional<Reply> CheckOptions(int where, const std::string& statement, const std::string& with) {
  // One statement bit selects both the table and the word used in error 155.
  bool backup = (where & kBackupAll) != 0;
  const auto& specs = backup ? BackupOptions() : RestoreOptions();
  // Collects the accepted names for the conflict test at the end. Being a set, it lets an option
  // be repeated without an error.
  std::set<std::string> seen;
  static const RE2 kMove(R"((?i)MOVE\s+N?'(?:[^']|'')*'\s+TO\s+N?'(?:[^']|'')*')");
  static const RE2 kWord(R"([A-Za-z_]+)");
  static const RE2 kParenthesised(R"(([A-Za-z_]+)\s*\((.*)\))");
  // ENCRYPTION (ALGORITHM = …, SERVER CERTIFICATE = name | SERVER ASYMMETRIC KEY = name)
  static const RE2 kEncryption(
      R"((?i)\s*ALGORITHM\s*=\s*(AES_128|AES_192|AES_256|TRIPLE_DES_3KEY)\s*,\s*SERVER\s+(CERTIFICATE|ASYMMETRIC\s+KEY)\s*=\s*\[?[A-Za-z_][A-Za-z0-9_#@$]*\]?\s*)");
  // Errors found while parsing, 155 and 102, are sent alone. Those SQL Server raises once the
  // statement runs are followed by the 3013 message; the second argument makes that choice.
  auto fail = [&](std::vector<Message> msgs, bool terminating) {
    if (terminating) msgs.push_back(Terminating(statement));
    return Fail(std::move(msgs));
  };
  // Options are judged from left to right and the first bad one ends the check. Within an option
  // the order is name, form of the argument, statement, then content, so a misspelt word gives 155
  // before anything else is considered.
  for (const auto& o : SplitOptions(with)) {
    std::string name, value;
    bool has_value = false;
    std::string word, inside;
    // MOVE goes first because it has blanks and no equals sign, and would otherwise be refused as
    // a name that is not a single word.
    if (RE2::FullMatch(o, kMove)) {
      name = "MOVE";
      has_value = true;
      value = o;
    } else if (RE2::FullMatch(o, kParenthesised, &word, &inside)) {
      name = Upper(word);
      has_value = true;
      // The parentheses are put back so that the later tests can recognise this form by its first
      // character.
      value = "(" + inside + ")";
    } else {
      auto eq = o.find('=');
      name = Collapse(o.substr(0, eq));
      if (eq != std::string::npos) {
        has_value = true;
        value = Collapse(o.substr(eq + 1));
      }
      if (!RE2::FullMatch(name, kWord)) {
        // The last word of a malformed name is reported. "INIT SKIP" with the comma forgotten
        // arrives as one option and gives "Incorrect syntax near 'SKIP'."
        std::string near = name.empty() ? o : name.substr(name.find_last_of(' ') + 1);
        return fail({Err(102, "Incorrect syntax near '" + near + "'.", 15)}, false);
      }
      name = Upper(name);
    }
    auto it = specs.find(name);
    if (it == specs.end()) {
      return fail({Err(155,
                       "'" + name + "' is not a recognized " + std::string(backup ? "BACKUP" : "RESTORE") +
                           " option.",
                       15)},
                  false);
    }
    // Only ENCRYPTION has this form. Its inside has to match the full pattern: a listed algorithm,
    // then a certificate or an asymmetric key. For other options an opening parenthesis is itself
    // the error, as in "STATS (5)" or "NAME = (x)".
    if (it->second.arg == Arg::kParenthesised) {
      if (!has_value || value.front() != '(' ||
          !RE2::FullMatch(value.substr(1, value.size() - 2), kEncryption))
        return fail({Err(102, "Incorrect syntax near '" + name + "'.", 15)}, false);
    } else if (!inside.empty() || value.starts_with("(")) {
      return fail({Err(102, "Incorrect syntax near '('.", 15)}, false);
    }
    // The word reported depends on what is wrong: "INIT = 1" points at the equals sign, a bare
    // "NAME" points at the name, and "NAME =" points at the sign with nothing after it. An
    // optional argument passes both ways, so STATS and STATS = 5 are accepted.
    if ((it->second.arg == Arg::kNone && has_value) ||
        (it->second.arg == Arg::kValue && (!has_value || value.empty())))
      return fail({Err(102, "Incorrect syntax near '" + (has_value ? std::string("=") : name) + "'.", 15)},
                  false);
    // The option exists but not for this statement, such as DIFFERENTIAL on BACKUP LOG or REPLACE
    // on RESTORE LOG.
    if ((it->second.where & where) == 0) {
      return fail(
          {Err(3032, "One or more of the options (" + Lower(name) +
                         ") are not supported for this statement. Review the documentation for supported "
                         "options.")},
          true);
    }
    seen.insert(name);
    // The value still has its quotes here, since this check reads the raw text and not the result
    // of ParseWith. An unquoted date therefore fails with 241 just as an impossible one does.
    if (name == "STOPAT") {
      std::string v = value;
      if (v.size() >= 2 && (v[0] == 'N' || v[0] == 'n') && v[1] == '\'') v = v.substr(1);
      if (v.size() < 2 || v.front() != '\'' || v.back() != '\'' ||
          !ValidDateTime(Collapse(v.substr(1, v.size() - 2)))) {
        return fail({Err(241, "Conversion failed when converting date and/or time from character string.")},
                    true);
      }
    }
    if (name == "STOPATMARK" || name == "STOPBEFOREMARK") {
      std::string v = value;
      if (v.size() >= 2 && (v[0] == 'N' || v[0] == 'n') && v[1] == '\'') v = v.substr(1);
      if (v.size() < 2 || v.front() != '\'' || v.back() != '\'')
        return fail({Err(102, "Incorrect syntax near '" + value + "'.", 15)}, false);
      // What is left is either "lsn:" with digits or the name of a mark. The prefix is recognised
      // in any case, and 25 digits is the width of the numeric(25,0) type that holds an LSN.
      std::string mark = v.substr(1, v.size() - 2);
      static const RE2 kLsn(R"(\d{1,25})");
      if (Lower(mark.substr(0, 4)) == "lsn:" && !RE2::FullMatch(mark.substr(4), kLsn))
        return fail({Err(8114, "Error converting data type nvarchar to numeric.")}, true);
      // "The mark_name parameter is supported only by the RESTORE LOG statement."
      if (where == kRestoreDb && Lower(mark.substr(0, 4)) != "lsn:") {
        return fail({Err(3032, "One or more of the options (" + Lower(name) +
                                   ") are not supported for this statement. Review the documentation for "
                                   "supported options.")},
                    true);
      }
    }
  }
  // Conflicts are looked for after each option has passed on its own, so an option's own error
  // takes precedence over a clash between two.
  for (const auto& [a, b] : Conflicts()) {
    if (seen.contains(a) && seen.contains(b)) {
      return fail({Err(3031, "Option '" + Lower(a) + "' conflicts with option(s) '" + Lower(b) +
                                 "'. Remove the conflicting option and reissue the statement.")},
                  true);
    }
  }
  return std::nullopt;
}

// Decimal LSN texts compared as numbers.
int CompareLSN(const std::string& a, const std::string& b) {
  // LSNs are compared as digit strings because up to 25 digits do not fit into 64 bits. Once
  // leading zeros are gone the longer text is the larger number, and equal lengths compare
  // character by character: "9" is below "10", and "0010" equals "10". An empty text counts as
  // zero.
  auto strip = [](const std::string& s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string::npos ? std::string() : s.substr(i);
  };
  std::string x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Headers spell the model BULK-LOGGED, while the database and msdb use BULK_LOGGED. Restore's
// commit and HistoryReply translate it back.
std::string ModelOfHeader(const std::string& recovery) {
  std::string u = Upper(recovery);
  return u == "BULK_LOGGED" ? "BULK-LOGGED" : u;
}

// Removes all white space: the texts whose line breaks are free compare this way.
std::string Squeeze(const std::string& t) {
  std::string out;
  for (char c : t) {
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// Adds the progress messages of STATS and spreads the test's pause between them. STATS alone means
// steps of 10, so ten pauses are sent; without STATS a single pause of ten times the length is
// sent, so both take equally long. A value that is not a positive number gives no progress
// messages.
std::string Progress(const WithOptions& w, Reply& r, std::chrono::milliseconds pause) {
  int step = 0;
  if (w.Has("STATS")) step = w.Value("STATS").empty() ? 10 : std::atoi(w.Value("STATS").c_str());
  if (step > 0) {
    // A step that does not divide 100 ends below it: STATS = 30 reports 30, 60 and 90.
    for (int p = step; p <= 100; p += step) {
      if (pause.count() > 0) r.Add(Pause{pause});
      r.Add(Info(3211, std::to_string(p) + " percent processed."));
    }
  } else if (pause.count() > 0) {
    r.Add(Pause{pause * 10});
  }
  return {};
}

// Adds one line for each file and then the total. Log statements count the log files alone, as no
// data pages are read for them.
void Processed(Reply& r, const std::string& statement, const std::string& db,
               const std::vector<FileEntry>& files, bool log_only) {
  int64_t pages = 0;
  for (const auto& f : files) {
    if (log_only && f.type != "L") continue;
    // The page count is a 64th of the file's 8 KiB pages, and at least 1. An 8 MiB file has 1024
    // pages and reports 16.
    int64_t n = std::max<int64_t>(1, f.size / 8192 / 64);
    pages += n;
    r.Add(Info(4035, "Processed " + std::to_string(n) + " pages for database '" + db + "', file '" +
                         f.logical + "' on file 1."));
  }
  char tail[128];
  // The rate follows from the fixed time: 16 pages are 0.125 MB, and over 0.052 seconds that makes
  // 2.404 MB/sec.
  snprintf(tail, sizeof tail, " successfully processed %lld pages in 0.052 seconds (%.3f MB/sec).",
           static_cast<long long>(pages), static_cast<double>(pages) * 8192.0 / 1048576.0 / 0.052);
  r.Add(Info(3014, statement + tail));
}

// Holds references for the length of one call. The commit and abort functions of an Answer run
// later, so they copy what they need and must not capture a Ctx.
struct Ctx {
  Server& server;
  Server::State& s;
  const Call& call;
};

// Runs a BACKUP in stages: check the options, check the database and build the header under the
// lock, write the file without it, then return the reply with a commit. The LSN moves on at once,
// but the log chain, the differential base and the history change in the commit, so a backup that
// is aborted leaves those as they were.
std::optional<Answer> Backup(Ctx c, const std::string& kind, const std::string& name, const std::string& path,
                             const std::string& with) {
  std::string statement = "BACKUP " + Upper(kind);
  bool log = Upper(kind) == "LOG";
  if (auto bad = CheckOptions(log ? kBackupLog : kBackupDb, statement, with)) return Answer{*bad, {}};
  WithOptions w = ParseWith(with);
  // The model holds no certificates or asymmetric keys: an encrypted backup cannot find its encryptor.
  static const RE2 kEncryptor(
      R"((?i)ENCRYPTION\s*\(.*SERVER\s+(CERTIFICATE|ASYMMETRIC\s+KEY)\s*=\s*\[?([^\],)\s]+))");
  std::string kind_of, encryptor;
  // Reached once CheckOptions has accepted the clause, so a malformed ENCRYPTION gives 102 and a
  // well-formed one gives 15151. This comes before the database is looked up, so an unknown
  // database is not noticed here.
  if (RE2::PartialMatch(with, kEncryptor, &kind_of, &encryptor)) {
    bool cert = Upper(kind_of) == "CERTIFICATE";
    return Answer{Fail({Err(15151,
                            "Cannot find the " + std::string(cert ? "certificate" : "asymmetric key") + " '" +
                                encryptor + "', because it does not exist or you do not have permission.",
                            16, 1),
                        Terminating(statement)}),
                  {}};
  }
  std::string local = c.server.LocalPath(path);
  std::string now = c.server.LocalNow();
  BackupHeader h;
  std::chrono::milliseconds pause{0};
  bool drop = false;
  std::vector<std::function<void(BackupHeader&)>> tweaks;
  {
    // This block decides whether the backup may run and takes its LSN range in one step, so two
    // backups at once cannot get the same range. The Database pointer is good only inside the
    // block; the commit looks the database up again.
    std::lock_guard lk(c.s.mu);
    Database* db = c.s.Find(name);
    if (!db) {
      return Answer{Fail({Err(911, "Database '" + name +
                                       "' does not exist. Make sure that the name is entered correctly."),
                          Terminating(statement)}),
                    {}};
    }
    if (db->state != "ONLINE") {
      return Answer{
          Fail({Err(942, "Database '" + db->name + "' cannot be opened because it is offline.", 14, 4),
                Terminating(statement)}),
          {}};
    }
    // An empty local path means that the device path maps to nowhere, which is reported as path
    // not found. The device is tested after the existence and state of the database, so those
    // errors win when both apply.
    if (local.empty()) return Answer{Fail({DeviceError(path, 3), Terminating(statement)}), {}};
    if (c.s.device_error)
      return Answer{Fail({DeviceError(path, c.s.device_error), Terminating(statement)}), {}};
    bool diff = w.Has("DIFFERENTIAL");
    if (log && Upper(db->recovery) == "SIMPLE") {
      return Answer{
          Fail({Err(4208,
                    "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use "
                    "BACKUP DATABASE or change the recovery model using ALTER DATABASE."),
                Terminating(statement)}),
          {}};
    }
    // Zero means no log chain: no full backup has started one, or the model has changed since.
    // Without this test the first log backup would claim to begin at LSN 0.
    if (log && db->chain_lsn == 0) {
      return Answer{
          Fail({Err(4214, "BACKUP LOG cannot be performed because there is no current database backup."),
                Terminating(statement)}),
          {}};
    }
    // A differential needs the GUID and LSN of a full backup that was not copy-only. A restored
    // full backup clears the base, so the restored database needs a new full backup first.
    if (diff && db->base_guid.empty()) {
      return Answer{
          Fail({Err(3035, "Cannot perform a differential backup for database \"" + db->name +
                              "\", because a current database backup does not exist. Perform a full "
                              "database backup by reissuing BACKUP DATABASE, omitting the WITH "
                              "DIFFERENTIAL option."),
                Terminating(statement)}),
          {}};
    }
    h.database = db->name;
    // The type codes used throughout: 1 is a full backup, 2 a log backup and 5 a differential.
    h.type = log ? 2 : diff ? 5 : 1;
    h.recovery_model = ModelOfHeader(db->recovery);
    h.family_guid = db->family_guid;
    h.fork_guid = db->fork_guid;
    h.fork_point = db->fork_point;
    h.backup_set_guid = NewGuid();
    h.copy_only = w.Has("COPY_ONLY");
    h.checksums = w.Has("CHECKSUM");
    h.compressed = w.Has("COMPRESSION");
    h.name = w.Value("NAME");
    h.start = now;
    h.finish = now;
    h.files = db->files;
    h.database_backup_lsn = db->last_full_lsn.empty() ? "0" : db->last_full_lsn;
    if (log) {
      // A log backup starts where the last one ended and runs to the present end of the log. With
      // the chain at 1000000 and the log at 1400000 it covers 1000000 to 1500000, and the next one
      // starts at 1500000 once this has committed.
      h.first_lsn = std::to_string(db->chain_lsn);
      db->lsn += 100000;
      h.last_lsn = std::to_string(db->lsn);
      h.checkpoint_lsn = db->base_lsn;
      h.log_from = db->log_from;
      for (const auto& m : db->marks) {
        // The range includes its first LSN and excludes its last. A record exactly at last_lsn
        // belongs to the next log backup, so neighbouring backups neither share nor lose one.
        if (CompareLSN(m.lsn, h.first_lsn) >= 0 && CompareLSN(m.lsn, h.last_lsn) < 0) h.marks.push_back(m);
      }
      for (const auto& m : db->commits) {
        if (CompareLSN(m.lsn, h.first_lsn) >= 0 && CompareLSN(m.lsn, h.last_lsn) < 0) h.commits.push_back(m);
      }
    } else {
      // A data backup starts at the current LSN, which also serves as its checkpoint. The LSN then
      // moves on, so that the range is not empty and the next backup gets other numbers.
      h.first_lsn = std::to_string(db->lsn);
      h.checkpoint_lsn = h.first_lsn;
      db->lsn += 100000;
      h.last_lsn = std::to_string(db->lsn);
      // Restore compares this GUID with the full backup it last restored, and answers 3136 when
      // they differ.
      if (diff) {
        h.differential_base_lsn = db->base_lsn;
        h.differential_base_guid = db->base_guid;
      }
    }
    int64_t bytes = c.s.opt.backup_payload_bytes;
    // The size is the payload plus 8192 bytes. Compression does not change the file written here;
    // it only reports a third of the size.
    h.size = bytes + 8192;
    h.compressed_size = h.compressed ? h.size / 3 : h.size;
    auto it = c.s.tweaks.find(Lower(name));
    if (it != c.s.tweaks.end() && !it->second.empty()) {
      // The entry is moved out under the lock but called after the block ends, so a tweak runs
      // without the mutex held.
      tweaks.push_back(std::move(it->second.front()));
      it->second.erase(it->second.begin());
    }
    pause = c.s.backup_pause;
    drop = c.s.drop_after_backup;
    c.s.drop_after_backup = false;
  }
  // Tweaks come before the file is written, so the file, the history and the commit all see the
  // changed header. A tweaked last_lsn therefore also moves the log chain when the backup commits.
  for (auto& t : tweaks) t(h);
  // Cleared so that a failure which sets no errno is not reported with the code of some earlier
  // call. It then falls to the default, access denied.
  errno = 0;
  if (!WriteBackupFile(local, h, c.s.opt.backup_payload_bytes)) {
    return Answer{Fail({DeviceError(path, OSErrorOf(errno)), Terminating(statement)}), {}};
  }
  Answer a;
  a.drop = drop;
  Progress(w, a.reply, pause);
  Processed(a.reply, statement, h.database, h.files, log);
  // A cancelled backup never finishes its media family: what was written is no backup.
  a.abort = [local] {
    // The file is cut to zero length and left in place. The error code overload keeps a failure,
    // such as a file that is already gone, from throwing.
    std::error_code ec;
    std::filesystem::resize_file(local, 0, ec);
  };
  // The commit holds a bare pointer to the state, so the state has to outlive the Answer. The
  // header, path and user are copied, because the call they come from is over by then.
  Server::State* st = &c.s;
  std::string user = c.call.user;
  a.commit = [st, h, path, log, user] {
    std::lock_guard lk(st->mu);
    if (Database* db = st->Find(h.database)) {
      // A log backup that is not copy-only moves the chain to its end and drops the marks and
      // commits it has saved. A copy-only one leaves them all, so the next regular log backup
      // covers the same records again.
      if (log && !h.copy_only) {
        db->chain_lsn = std::stoull(h.last_lsn);
        db->log_from = h.start;
        std::erase_if(db->marks, [&](const Mark& m) { return CompareLSN(m.lsn, h.last_lsn) < 0; });
        std::erase_if(db->commits, [&](const Mark& m) { return CompareLSN(m.lsn, h.last_lsn) < 0; });
      } else if (h.type == 1 && !h.copy_only) {
        // A full backup becomes the base for later differentials. Copy-only backups and
        // differentials do not get here, so they cannot displace that base.
        db->base_guid = h.backup_set_guid;
        db->base_lsn = h.checkpoint_lsn;
        db->last_full_lsn = h.checkpoint_lsn;
        // Only a missing chain is started. With a chain already running, a full backup leaves it
        // alone, and the log backups before and after it still join up.
        if (db->chain_lsn == 0 && Upper(db->recovery) != "SIMPLE") {
          db->chain_lsn = std::stoull(h.first_lsn);
          db->log_from = h.start;
        }
      }
    }
    // The history records the backup whatever its type, copy-only included, and even if its
    // database has been dropped in the meantime.
    st->history.push_back({st->next_history++, path, h, user});
  };
  return a;
}

// Reads a backup file named by its SQL Server path; a failed reply otherwise.
std::optional<BackupHeader> Open(Ctx c, const std::string& path, const std::string& statement, Reply& fail) {
  // The four tests keep apart what would otherwise be one failure: no such path (code 3), no such
  // file (code 2), a file that cannot be opened (from errno), and a file that is not a backup
  // (3241). The fail reply is filled in exactly when nothing is returned.
  std::string local = c.server.LocalPath(path);
  if (local.empty()) {
    fail = Fail({DeviceError(path, 3), Terminating(statement)});
    return std::nullopt;
  }
  std::error_code ec;
  if (!std::filesystem::exists(local, ec)) {
    fail = Fail({DeviceError(path, 2), Terminating(statement)});
    return std::nullopt;
  }
  // Opened and closed again just to learn the errno. ReadBackupFile gives no header on failure, so
  // it could not tell a refused open from a damaged format.
  FILE* f = fopen(local.c_str(), "rb");
  if (!f) {
    fail = Fail({DeviceError(path, OSErrorOf(errno)), Terminating(statement)});
    return std::nullopt;
  }
  fclose(f);
  auto h = ReadBackupFile(local);
  if (!h) {
    fail = Fail({Err(3241, "The media family on device '" + path +
                               "' is incorrectly formed. SQL Server cannot process this media family."),
                 Terminating(statement)});
  }
  return h;
}

// An empty field of the header becomes an empty Value, so a result shows an absent LSN or GUID as
// missing and not as "".
Value Opt(const std::string& s) { return s.empty() ? Value{} : Value{s}; }
Value Bit(bool b) { return std::string(b ? "1" : "0"); }

std::string TypeDescription(int type) {
  switch (type) {
    case 1:
      return "Database";
    case 2:
      return "Transaction Log";
    case 5:
      return "Database Differential";
    case 4:
      return "File or filegroup";
    default:
      return "Partial";
  }
}

Reply HeaderOnly(Ctx c, const BackupHeader& h) {
  ResultSet rs;
  // Adds a column and its value together, so the two cannot get out of step. The first call
  // creates the single row, and the order of the calls is the order of the columns.
  auto col = [&](const char* n, Type t, Value v) {
    rs.columns.push_back({n, t});
    if (rs.rows.empty()) rs.rows.emplace_back();
    rs.rows[0].push_back(std::move(v));
  };
  // Parts that the version text does not supply keep these defaults: "15.0" gives major 15 and
  // minor 0 and leaves build at 4135.
  int major = 16, minor = 0, build = 4135;
  sscanf(c.s.opt.version.c_str(), "%d.%d.%d", &major, &minor, &build);
  col("BackupName", Type::kNVarChar, Opt(h.name));
  col("BackupDescription", Type::kNVarChar, {});
  col("BackupType", Type::kSmallInt, std::to_string(h.type));
  col("ExpirationDate", Type::kDateTime, {});
  col("Compressed", Type::kBit, Bit(h.compressed));
  col("Position", Type::kSmallInt, "1");
  col("DeviceType", Type::kTinyInt, "2");
  col("UserName", Type::kNVarChar, "sa");
  col("ServerName", Type::kNVarChar, c.s.opt.server_name);
  col("DatabaseName", Type::kNVarChar, h.database);
  col("DatabaseVersion", Type::kInt, "957");
  col("DatabaseCreationDate", Type::kDateTime, Opt(h.start));
  col("BackupSize", Type::kNumeric, std::to_string(h.size));
  col("FirstLSN", Type::kNumeric, Opt(h.first_lsn));
  col("LastLSN", Type::kNumeric, Opt(h.last_lsn));
  col("CheckpointLSN", Type::kNumeric, Opt(h.checkpoint_lsn));
  col("DatabaseBackupLSN", Type::kNumeric, Opt(h.database_backup_lsn));
  col("BackupStartDate", Type::kDateTime, Opt(h.start));
  col("BackupFinishDate", Type::kDateTime, Opt(h.finish));
  col("SortOrder", Type::kSmallInt, "52");
  col("CodePage", Type::kSmallInt, "0");
  col("UnicodeLocaleId", Type::kInt, "1033");
  col("UnicodeComparisonStyle", Type::kInt, "196609");
  col("CompatibilityLevel", Type::kTinyInt, "160");
  col("SoftwareVendorId", Type::kInt, "4608");
  col("SoftwareVersionMajor", Type::kInt, std::to_string(major));
  col("SoftwareVersionMinor", Type::kInt, std::to_string(minor));
  col("SoftwareVersionBuild", Type::kInt, std::to_string(build));
  col("MachineName", Type::kNVarChar, c.s.opt.server_name);
  col("Flags", Type::kInt, "512");
  col("BindingID", Type::kGuid, Opt(h.family_guid));
  // A header without a fork GUID is on the family's first path, so the family GUID stands in its
  // place, by the same rule that Restore uses.
  col("RecoveryForkID", Type::kGuid, Opt(h.fork_guid.empty() ? h.family_guid : h.fork_guid));
  col("Collation", Type::kNVarChar, "SQL_Latin1_General_CP1_CI_AS");
  col("FamilyGUID", Type::kGuid, Opt(h.family_guid));
  col("HasBulkLoggedData", Type::kBit, Bit(h.bulk_logged));
  col("IsSnapshot", Type::kBit, Bit(false));
  col("IsReadOnly", Type::kBit, Bit(false));
  col("IsSingleUser", Type::kBit, Bit(false));
  col("HasBackupChecksums", Type::kBit, Bit(h.checksums));
  col("IsDamaged", Type::kBit, Bit(h.damaged));
  col("BeginsLogChain", Type::kBit, Bit(false));
  col("HasIncompleteMetaData", Type::kBit, Bit(false));
  col("IsForceOffline", Type::kBit, Bit(false));
  col("IsCopyOnly", Type::kBit, Bit(h.copy_only));
  col("FirstRecoveryForkID", Type::kGuid, Opt(h.family_guid));
  col("ForkPointLSN", Type::kNumeric, Opt(h.fork_point));
  col("RecoveryModel", Type::kNVarChar, Opt(h.recovery_model));
  col("DifferentialBaseLSN", Type::kNumeric, Opt(h.differential_base_lsn));
  col("DifferentialBaseGUID", Type::kGuid, Opt(h.differential_base_guid));
  col("BackupTypeDescription", Type::kNVarChar, TypeDescription(h.type));
  col("BackupSetGUID", Type::kGuid, Opt(h.backup_set_guid));
  col("CompressedBackupSize", Type::kBigInt, std::to_string(h.compressed_size));
  col("Containment", Type::kTinyInt, "0");
  return Reply::Rows(std::move(rs));
}

// Gives one row for each file. The values are matched to the columns by position alone, so a new
// column needs its value at the same place in the row below.
Reply FileListOnly(const BackupHeader& h) {
  ResultSet rs;
  rs.columns = {{"LogicalName", Type::kNVarChar},
                {"PhysicalName", Type::kNVarChar},
                {"Type", Type::kNVarChar},
                {"FileGroupName", Type::kNVarChar},
                {"Size", Type::kNumeric},
                {"MaxSize", Type::kNumeric},
                {"FileId", Type::kBigInt},
                {"CreateLSN", Type::kNumeric},
                {"DropLSN", Type::kNumeric},
                {"UniqueId", Type::kGuid},
                {"ReadOnlyLSN", Type::kNumeric},
                {"ReadWriteLSN", Type::kNumeric},
                {"BackupSizeInBytes", Type::kBigInt},
                {"SourceBlockSize", Type::kInt},
                {"FileGroupId", Type::kInt},
                {"LogGroupGUID", Type::kGuid},
                {"DifferentialBaseLSN", Type::kNumeric},
                {"DifferentialBaseGUID", Type::kGuid},
                {"IsReadOnly", Type::kBit},
                {"IsPresent", Type::kBit}};
  for (const auto& f : h.files) {
    // The type decides what the filegroup columns hold: data files are in PRIMARY with id 1, and
    // other files have no group name and id 0.
    bool data = f.type == "D";
    rs.rows.push_back({f.logical,
                       f.physical,
                       f.type,
                       data ? Value{"PRIMARY"} : Value{},
                       std::to_string(f.size),
                       "35184372080640",
                       std::to_string(f.file_id),
                       "0",
                       "0",
                       NewGuid(),
                       "0",
                       "0",
                       std::to_string(f.size),
                       "512",
                       data ? "1" : "0",
                       {},
                       Opt(h.differential_base_lsn),
                       Opt(h.differential_base_guid),
                       "0",
                       "1"});
  }
  return Reply::Rows(std::move(rs));
}

// Serves the three statements that read a backup without restoring it. The order of checks is
// options, permission, file, content, and the first failure answers.
std::optional<Answer> RestoreInfo(Ctx c, const std::string& what, const std::string& path,
                                  const std::string& with) {
  std::string kind = Upper(what);
  // CheckOptions and the closing 3013 message use this name, so a failed VERIFYONLY ends with
  // "VERIFY DATABASE is terminating abnormally."
  std::string statement = kind == "VERIFYONLY" ? "VERIFY DATABASE" : "RESTORE " + kind;
  if (auto bad = CheckOptions(kind == "VERIFYONLY" ? kVerify : kRestoreInfo, statement, with))
    return Answer{*bad, {}};
  // Listing a backup needs the right to create databases, while VERIFYONLY is exempt from it.
  if (!c.s.opt.may_create_databases && kind != "VERIFYONLY") {
    return Answer{Fail({Err(262, "CREATE DATABASE permission denied in database 'master'.", 14, 1),
                        Terminating(statement)}),
                  {}};
  }
  Reply fail;
  auto h = Open(c, path, statement, fail);
  if (!h) return Answer{fail, {}};
  // Both listings return before the checksum and damage tests, so the header of a damaged backup
  // can still be read, with IsDamaged set to 1. Those tests are the work of VERIFYONLY.
  if (kind == "HEADERONLY") return Answer{HeaderOnly(c, *h), {}};
  if (kind == "FILELISTONLY") return Answer{FileListOnly(*h), {}};
  WithOptions w = ParseWith(with);
  if (w.Has("CHECKSUM") && !h->checksums) {
    return Answer{Fail({Err(3187,
                            "RESTORE WITH CHECKSUM cannot be specified because the backup set does not "
                            "contain checksum information."),
                        Terminating(statement)}),
                  {}};
  }
  if (h->damaged) {
    return Answer{Fail({Err(3189, "Damage to the backup set was detected."), Terminating(statement)}), {}};
  }
  return Answer{Reply{}.Add(Info(3262, "The backup set on file 1 is valid.")), {}};
}

// Finds the database that owns a physical path, leaving out the one being restored, since it may
// overwrite its own files. It takes no lock itself, so the caller must hold s.mu. An empty result
// means that the path is free.
std::string WhoUses(Server::State& s, const std::string& physical, const std::string& except) {
  for (const auto& [key, db] : s.dbs) {
    if (key == Lower(except)) continue;
    for (const auto& f : db.files) {
      if (Lower(f.physical) == Lower(physical)) return db.name;
    }
  }
  return "";
}

// Times as "YYYY-MM-DD HH:MM:SS.fff" or with a "T": compared as texts after the "T" is a blank.
std::string TimeKey(std::string t) {
  for (auto& ch : t) {
    if (ch == 'T') ch = ' ';
  }
  // A text of 19 characters has no fraction and gets ".000", so that "2024-03-01T14:05:09" equals
  // "2024-03-01 14:05:09.000". Otherwise the shorter text would sort before the longer one for the
  // same instant.
  if (t.size() == 19) t += ".000";
  return t;
}

// RESTORE DATABASE … WITH STOPAT (and a stop LSN) before the backup's end, and a stop LSN
// before the point the database is already rolled forward to.
Answer TooEarly(const std::string& statement) {
  return Answer{Fail({Err(4338,
                          "The STOPAT clause specifies a point too early to allow this backup set to be "
                          "restored. Choose a different stop point or use RESTORE DATABASE WITH RECOVERY to "
                          "recover at the current point."),
                      Terminating(statement)}),
                {}};
}

// Plans a restore and returns its messages; the database changes only in the commit. A full backup
// may create or replace a database, while a log or differential backup continues one that is still
// RESTORING. The LSN reached is handed from one backup to the next in restored_lsn, which is what
// ties the sequence together.
std::optional<Answer> Restore(Ctx c, const std::string& kind, const std::string& name,
                              const std::string& path, const std::string& with) {
  bool log = Upper(kind) == "LOG";
  std::string statement = "RESTORE " + Upper(kind);
  if (auto bad = CheckOptions(log ? kRestoreLog : kRestoreDb, statement, with)) return Answer{*bad, {}};
  if (!c.s.opt.may_create_databases) {
    return Answer{Fail({Err(262, "CREATE DATABASE permission denied in database 'master'.", 14, 1),
                        Terminating(statement)}),
                  {}};
  }
  Reply fail;
  auto found = Open(c, path, statement, fail);
  if (!found) return Answer{fail, {}};
  BackupHeader h = *found;
  WithOptions w = ParseWith(with);
  // Checksum and damage are tested before the target database is looked at, so a bad backup is
  // reported the same way whether or not the database exists.
  if (w.Has("CHECKSUM") && !h.checksums) {
    return Answer{Fail({Err(3187,
                            "RESTORE WITH CHECKSUM cannot be specified because the backup set does not "
                            "contain checksum information."),
                        Terminating(statement)}),
                  {}};
  }
  if (h.damaged) {
    return Answer{Fail({Err(3183, "RESTORE detected an error on page (1:1) in database \"" + name +
                                      "\" as read from the backup set."),
                        Terminating(statement)}),
                  {}};
  }
  // MOVE names logical files of the backup (RESTORE FILELISTONLY lists them).
  for (const auto& [logical, to] : w.moves) {
    bool known = std::any_of(h.files.begin(), h.files.end(),
                             [&](const FileEntry& f) { return Lower(f.logical) == logical; });
    if (!known) {
      // The keys of the moves map are lower case, but the error should show the name as the
      // statement wrote it. The WITH text is therefore searched again for the clause whose name
      // matches; the quotes are put back because Unliteral expects them.
      std::string written = logical;
      static const RE2 kMoved(R"((?i)MOVE\s+N?'((?:[^']|'')*)'\s+TO)");
      re2::StringPiece in(with);
      std::string got;
      while (RE2::FindAndConsume(&in, kMoved, &got)) {
        if (Lower(Unliteral("'" + got + "'")) == logical) written = Unliteral("'" + got + "'");
      }
      return Answer{Fail({Err(3234, "Logical file '" + written + "' is not part of database '" + name +
                                        "'. Use RESTORE FILELISTONLY to list the logical file names."),
                          Terminating(statement)}),
                    {}};
    }
  }
  bool recovery = !w.Has("NORECOVERY");
  bool has_stop = w.Has("STOPAT") || w.Has("STOPATMARK") || w.Has("STOPBEFOREMARK");
  std::vector<Message> notes;
  std::string final_state = recovery ? "ONLINE" : "RESTORING";
  // Without a stop point the whole backup is applied, so the database ends at the backup's last
  // LSN. A stop point inside the backup replaces this further down.
  std::string restored_to = h.last_lsn;
  std::string rolled_to = h.finish;  // the local time the database is rolled forward to
  std::string rolled_from;           // where the restore sequence stands before this backup
  std::string from_lsn;
  std::vector<FileEntry> placed;
  {
    std::lock_guard lk(c.s.mu);
    Database* db = c.s.Find(name);
    if (!log && h.type == 1) {
      // An online database is overwritten only with REPLACE. One that is already RESTORING needs
      // no such option, so a restore sequence can be started over.
      if (db && db->state == "ONLINE" && !w.Has("REPLACE")) {
        return Answer{
            Fail({Err(3159, "The tail of the log for the database \"" + name +
                                "\" has not been backed up. Use BACKUP LOG WITH NORECOVERY to backup the "
                                "log if it contains work you do not want to lose. Use the WITH REPLACE or "
                                "WITH STOPAT clause of the RESTORE statement to just overwrite the "
                                "contents of the log."),
                  Terminating(statement)}),
            {}};
      }
      std::vector<Message> clash;
      // Each file is copied, as its path may change. MOVE decides first, then the path of the same
      // logical file in the existing database, and last the path recorded in the backup.
      for (auto f : h.files) {
        auto mv = w.moves.find(Lower(f.logical));
        if (mv != w.moves.end()) {
          f.physical = mv->second;
        } else if (db) {
          for (const auto& e : db->files) {
            if (Lower(e.logical) == Lower(f.logical)) f.physical = e.physical;
          }
        }
        std::string user = WhoUses(c.s, f.physical, name);
        if (!user.empty()) {
          // Clashes are gathered for all the files before failing, two messages for each, so one
          // attempt shows every path that needs a MOVE. The summary 3119 then follows once.
          clash.push_back(Err(1834, "The file '" + f.physical +
                                        "' cannot be overwritten.  It is being used by database '" + user +
                                        "'."));
          clash.push_back(Err(3156, "File '" + f.logical + "' cannot be restored to '" + f.physical +
                                        "'. Use WITH MOVE to identify a valid location for the file."));
        }
        placed.push_back(f);
      }
      if (!clash.empty()) {
        clash.push_back(Err(3119,
                            "Problems were identified while planning for the RESTORE statement. Previous "
                            "messages provide details."));
        clash.push_back(Terminating(statement));
        return Answer{Fail(clash), {}};
      }
    } else {
      // Log and differential backups can follow only a restore that has not been recovered. Once
      // the database is ONLINE it is on a new recovery path, and nothing more can be rolled
      // forward.
      if (!db || db->state != "RESTORING") {
        return Answer{Fail({Err(3117,
                                "The log or differential backup cannot be restored because no files are "
                                "ready to rollforward."),
                            Terminating(statement)}),
                      {}};
      }
      // The differential must be based on the very full backup restored here. restored_base is
      // that backup's set GUID, which the commit stored.
      if (h.type == 5 && Upper(db->restored_base) != Upper(h.differential_base_guid)) {
        return Answer{Fail({Err(3136,
                                "This differential backup cannot be restored because the database has not "
                                "been restored to the correct earlier state."),
                            Err(3119,
                                "Problems were identified while planning for the RESTORE statement. Previous "
                                "messages provide details."),
                            Terminating(statement)}),
                      {}};
      }
      if (h.type == 2) {
        std::string fork = h.fork_guid.empty() ? h.family_guid : h.fork_guid;
        // A log backup of another recovery path follows only a database rolled forward exactly to
        // the point where that path began.
        bool other_path = !db->fork_guid.empty() && Upper(fork) != Upper(db->fork_guid);
        // Suppose a database was recovered at LSN 1450000 and then took log backups. They carry a
        // new fork GUID with 1450000 as fork point, so they apply to a database on the old path
        // only if it stands at exactly 1450000. A log of another path without a fork point is
        // refused.
        if (other_path && !(h.fork_point.empty() ? false : CompareLSN(h.fork_point, db->restored_lsn) == 0)) {
          return Answer{
              Fail({Err(4330,
                        "This backup set cannot be applied because it is on a recovery path that is "
                        "inconsistent with the database. The recovery path is the sequence of data "
                        "and log backups that have brought the database to a particular recovery "
                        "point. Find a compatible backup to restore, or restore the rest of the "
                        "database to match a recovery point within this backup set, which will "
                        "restore the database to a different point in time."),
                    Terminating(statement)}),
              {}};
        }
        // This test and the next one require first_lsn <= restored_lsn < last_lsn. At 1500000 a
        // log that begins at 1600000 would leave a gap and gives 4305; one that begins at 1400000
        // overlaps, which is allowed.
        if (CompareLSN(h.first_lsn, db->restored_lsn) > 0) {
          return Answer{
              Fail({Err(4305, "The log in this backup set begins at LSN " + h.first_lsn +
                                  ", which is too recent to apply to the database. An earlier log backup "
                                  "that includes LSN " +
                                  db->restored_lsn + " can be restored."),
                    Terminating(statement)}),
              {}};
        }
        // A log that ends at or before the current point has nothing to add and gives 4326.
        // Restoring the same log twice ends up here.
        if (CompareLSN(h.last_lsn, db->restored_lsn) <= 0) {
          return Answer{
              Fail({Err(4326, "The log in this backup set terminates at LSN " + h.last_lsn +
                                  ", which is too early to apply to the database. A more recent log "
                                  "backup that includes LSN " +
                                  db->restored_lsn + " can be restored."),
                    Terminating(statement)}),
              {}};
        }
      }
      // A log or differential writes into the files the database already has. The time and LSN are
      // copied while the lock is held, because the stop-point logic below works without it.
      placed = db->files;
      rolled_from = db->restored_time;
      from_lsn = db->restored_lsn;
    }
  }
  if (has_stop) {
    bool reached = false;
    if (!log) {
      // A data backup is always restored whole: the stop point only checks that it is not too
      // recent for it, and the database waits for its log backups.
      std::string mark = w.Value(w.Has("STOPBEFOREMARK") ? "STOPBEFOREMARK" : "STOPATMARK");
      // The mark is known to start with "lsn:" here, which CheckOptions ensures for RESTORE
      // DATABASE, so cutting four characters leaves the number. A stop before the end of the data
      // backup is an error, because its pages cannot be rolled back to an earlier point.
      if (w.Has("STOPAT") ? TimeKey(w.Value("STOPAT")) < TimeKey(h.finish)
                          : CompareLSN(mark.substr(4), h.last_lsn) < 0)
        return TooEarly(statement);
      reached = false;
    } else if (w.Has("STOPAT")) {
      // Only log records written before the time are applied (RESTORE's STOPAT): recovery stops at
      // the first record later than it, a commit or the end of the backup, whose own time is that of
      // the BACKUP LOG. A time after the backup's end leaves the database restoring.
      std::string at = TimeKey(w.Value("STOPAT"));
      // Log already applied cannot be undone, so a time before the point reached by the previous
      // backup gives 4335.
      if (!rolled_from.empty() && at < TimeKey(rolled_from)) {
        return Answer{Fail({Err(4335,
                                "The specified STOPAT time is too early. All or part of the database is "
                                "already rolled forward beyond that point."),
                            Terminating(statement)}),
                      {}};
      }
      // With no commit before the stop time the database stays where it was, so the walk starts
      // from the current LSN and not from the backup's end.
      restored_to = from_lsn.empty() ? h.first_lsn : from_lsn;
      for (const auto& m : h.commits) {
        if (!from_lsn.empty() && CompareLSN(m.lsn, from_lsn) < 0) continue;  // already in the data
        // Say commits lie at LSN 1300000 at 14:00 and 1500000 at 14:10. STOPAT 14:05 takes the
        // first, meets the second as later, and ends at 1300000 with the point reached. A commit
        // at exactly the stop time is still applied. The walk relies on the commits being in time
        // order, as Write and MarkTransaction append them.
        if (TimeKey(m.time) > at) {
          reached = true;
          break;
        }
        restored_to = m.lsn;
      }
      // The end of the backup acts as one last record. If all commits are early enough but the
      // backup finished after the stop time, the log is known to reach past that time and the
      // database can be recovered.
      if (!reached && TimeKey(h.finish) > at) reached = true;
      if (!reached) restored_to = h.last_lsn;
      if (reached) rolled_to = w.Value("STOPAT");
    } else {
      // STOPATMARK includes the record (or marked transaction) and STOPBEFOREMARK stops just before
      // it; a mark name stops at its first occurrence in the log that is rolled forward.
      bool before = w.Has("STOPBEFOREMARK");
      std::string mark = w.Value(before ? "STOPBEFOREMARK" : "STOPATMARK");
      // Stopping before a record means the LSN one below it: for 1500000 the database ends at
      // 1499999. Stopping at the record keeps its own LSN.
      auto upTo = [&](const std::string& lsn) { return before ? std::to_string(std::stoull(lsn) - 1) : lsn; };
      if (Lower(mark.substr(0, 4)) == "lsn:") {
        // The log record X is the recovery point: it lies in this backup when FirstLSN <= X <
        // LastLSN (LastLSN is the next record's, the first of the following log backup).
        std::string lsn = mark.substr(4);
        // A stop LSN below the current point would mean undoing log that is already applied. One
        // equal to it is accepted.
        if (!from_lsn.empty() && CompareLSN(lsn, from_lsn) < 0) return TooEarly(statement);
        reached = CompareLSN(lsn, h.first_lsn) >= 0 && CompareLSN(lsn, h.last_lsn) < 0;
        if (reached) restored_to = upTo(lsn);
      } else {
        for (const auto& m : h.marks) {
          if (!from_lsn.empty() && CompareLSN(m.lsn, from_lsn) < 0) continue;  // already in the data
          // Mark names must match exactly, case included. The loop ends at the first match, and a
          // name that is not in this log leaves the point unreached, so the next log backup can be
          // tried.
          if (m.name == mark) {
            reached = true;
            restored_to = upTo(m.lsn);
            break;
          }
        }
      }
    }
    if (!reached) {
      // This overrides RECOVERY: a database that has not reached its stop point stays open for the
      // next log. Repeating the same STOPAT WITH RECOVERY on log after log is therefore possible,
      // and the database comes online with the one that contains the point.
      final_state = "RESTORING";
      notes.push_back(
          Info(4331,
               "This log file contains records logged before the designated point-in-time. The "
               "database is being left in the restoring state so you can apply another log file."));
    } else {
      final_state = recovery ? "ONLINE" : "RESTORING";
    }
  }
  // From here on the restore can no longer be refused. The reply is built now, and the state
  // changes when the commit is run.
  Answer a;
  Progress(w, a.reply, std::chrono::milliseconds(0));
  Processed(a.reply, statement, name, placed, log);
  for (auto& n : notes) a.reply.Add(n);
  Server::State* st = &c.s;
  std::string now = c.server.LocalNow();
  // All captures are copies except the state pointer, and the database is looked up again by name,
  // since the pointer found during planning is not valid outside its lock.
  a.commit = [st, h, name, placed, final_state, restored_to, rolled_to, now] {
    std::lock_guard lk(st->mu);
    Database* db = st->Find(name);
    if (h.type == 1) {
      Database fresh;
      // Starting from the existing entry keeps what the backup does not determine, such as the
      // current LSN and the mark history. The name also keeps its existing spelling.
      if (db) fresh = *db;
      fresh.name = db ? db->name : name;
      fresh.files = placed;
      fresh.recovery = h.recovery_model == "BULK-LOGGED" ? "BULK_LOGGED" : h.recovery_model;
      fresh.family_guid = h.family_guid;
      fresh.fork_guid = h.fork_guid.empty() ? h.family_guid : h.fork_guid;
      fresh.fork_point = h.fork_point;
      fresh.restored_base = h.backup_set_guid;
      // The new creation date hides older marks: MarksReply returns only those no earlier than it,
      // although mark_history still holds them.
      fresh.create_date = now;
      // With no chain and no base, the restored database takes neither a log nor a differential
      // backup. Recovery below starts the chain again; a differential needs a new full backup.
      fresh.chain_lsn = 0;
      fresh.base_guid.clear();
      fresh.marks.clear();
      fresh.commits.clear();
      // The assignment may have created the entry, so the pointer is fetched again before the
      // shared steps below use it.
      st->dbs[Lower(name)] = fresh;
      db = st->Find(name);
    }
    // For a log or differential the database may have been dropped between planning and commit.
    // There is then nothing to update.
    if (!db) return;
    db->state = final_state;
    db->restored_lsn = restored_to;
    db->restored_time = rolled_to;
    // The LSN does not go back. A database at 2000000 that is restored to 1450000 goes on from
    // 2000000, so new records do not reuse numbers of the path that was left.
    db->lsn = std::max<uint64_t>(db->lsn, std::stoull(restored_to));
    // Applying a log moves the database onto that log's recovery path, so the next log of the same
    // path passes the fork test without needing a fork point.
    if (h.type == 2) {
      db->fork_guid = h.fork_guid.empty() ? h.family_guid : h.fork_guid;
      db->fork_point = h.fork_point;
    }
    // Recovery ends the restore sequence: what follows is a new recovery path, and the log chain
    // goes on from the restored backups.
    if (final_state == "ONLINE") {
      // The new fork GUID with the recovery point as its fork point is what lets the 4330 test
      // tell later log backups from those of the old path. The chain starts at the same LSN, so
      // the next BACKUP LOG begins exactly where the restore ended.
      db->fork_guid = NewGuid();
      db->fork_point = restored_to;
      if (Upper(db->recovery) != "SIMPLE") db->chain_lsn = std::stoull(restored_to);
      db->log_from = now;
    }
  };
  return a;
}

// Handles RESTORE DATABASE ... WITH RECOVERY without a backup file: it brings a RESTORING database
// online at the point it has already reached. No pages are applied, hence the zeros in the
// message.
Answer Recover(Ctx c, const std::string& name) {
  std::lock_guard lk(c.s.mu);
  Database* db = c.s.Find(name);
  if (!db || db->state != "RESTORING") {
    return Answer{Fail({Err(3117,
                            "The log or differential backup cannot be restored because no files are ready to "
                            "rollforward."),
                        Terminating("RESTORE DATABASE")}),
                  {}};
  }
  Server::State* st = &c.s;
  Answer a;
  a.reply.Add(Info(3014, "RESTORE DATABASE successfully processed 0 pages in 0.010 seconds (0.000 MB/sec)."));
  // The commit takes the mutex itself, so it is meant to run after this function has returned and
  // released its own lock.
  a.commit = [st, name] {
    std::lock_guard lk2(st->mu);
    if (Database* d = st->Find(name)) {
      d->state = "ONLINE";
      d->fork_guid = NewGuid();
      d->fork_point = d->restored_lsn;
      // The test for an empty text is needed because std::stoull throws when there are no digits.
      if (Upper(d->recovery) != "SIMPLE" && !d->restored_lsn.empty())
        d->chain_lsn = std::stoull(d->restored_lsn);
    }
  };
  return a;
}

// Some of these pieces join without a blank, as in "bs.compressed_backup_size" and "FROM". Builtin
// therefore compares this query after Squeeze has removed the white space from both sides, and the
// layout of the caller's text does not matter.
const char* kHistoryQuery =
    "SELECT TOP 1 bs.database_name, bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, "
    "bs.database_backup_lsn,"
    "bs.differential_base_lsn, bs.differential_base_guid, bs.backup_set_uuid, bs.family_guid, "
    "bs.recovery_model, "
    "bs.is_copy_only,"
    "bs.has_backup_checksums, bs.has_bulk_logged_data, bs.is_damaged, bs.backup_start_date, "
    "bs.backup_finish_date, "
    "bs.backup_size, bs.compressed_backup_size"
    "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id"
    "WHERE mf.physical_device_name = @p1 ORDER BY bs.backup_set_id DESC";

// MarksReply carries out these conditions by hand: the LSN range includes @p2 and excludes @p3,
// and marks older than the creation date are left out. A change here has to be made there as well.
const char* kMarksQuery =
    "SELECT h.mark_name, CAST(h.lsn AS nvarchar(32)), h.mark_time FROM msdb.dbo.logmarkhistory h"
    "JOIN sys.databases d ON d.name = h.database_name"
    "WHERE h.database_name = @p1 AND h.lsn >= CAST(@p2 AS numeric(25,0)) AND h.lsn < CAST(@p3 AS "
    "numeric(25,0)) "
    "AND h.mark_time >= d.create_date"
    "ORDER BY h.lsn";

// The newest log backup of a database whose log begins at an LSN (another tool's, as a break in
// the archived chain names it).
const char* kLogFromQuery =
    "SELECT TOP 1 bs.user_name, mf.physical_device_name, bs.backup_finish_date, bs.last_lsn "
    "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id "
    "WHERE bs.database_name = @p1 AND bs.type = 'L' AND bs.first_lsn = CAST(@p2 AS numeric(25,0)) "
    "ORDER BY bs.backup_set_id DESC";

// Whether the login may read msdb's backup history (HAS_PERMS_BY_NAME of both tables).
const char* kMsdbRightsQuery =
    "SELECT CAST(HAS_PERMS_BY_NAME(N'msdb.dbo.backupset', N'OBJECT', N'SELECT') & "
    "HAS_PERMS_BY_NAME(N'msdb.dbo.backupmediafamily', N'OBJECT', N'SELECT') AS nvarchar(4))";

// A parameter that was not sent and one that is NULL both read as "", so the reply functions need
// no test of their own.
std::string ParamText(const Call& call, size_t i) {
  return i < call.params.size() && call.params[i].value ? *call.params[i].value : "";
}

// An instant in the server's wall-clock time by its zone's rules. CURRENT_TIMEZONE_ID() came with
// SQL Server 2022 (version 16); older servers do not know the function.
const char* kZoneQuery =
    "SELECT CONVERT(nvarchar(33), CAST(CAST(@p1 AS datetimeoffset(3)) AT TIME ZONE CURRENT_TIMEZONE_ID() AS "
    "datetime2(3)), 126)";

Reply ZoneReply(Ctx c) {
  // 16 stays in place if the version text does not begin with a number, so the function then
  // counts as known.
  int major = 16;
  sscanf(c.s.opt.version.c_str(), "%d", &major);
  if (major < 16)
    return Fail({Err(195, "'CURRENT_TIMEZONE_ID' is not a recognized built-in function name.", 15, 10)});
  std::chrono::system_clock::time_point t;
  // The format requires an offset in the text, as in "2024-03-01T14:05:09.250+01:00", and that
  // offset fixes the instant. The number of fraction digits is free.
  if (!cctz::parse("%Y-%m-%dT%H:%M:%E*S%Ez", ParamText(c.call, 0), cctz::utc_time_zone(), &t))
    return Fail({Err(241, "Conversion failed when converting date and/or time from character string.")});
  // "YYYY-MM-DD HH:MM:SS.fff" → style 126, which leaves out trailing zeros of the fraction.
  std::string local = c.server.LocalTime(t);
  // Index 10 is the blank after the ten characters of the date.
  local[10] = 'T';
  // "14:05:09.250" becomes "14:05:09.25", and "14:05:09.000" loses its point too and becomes
  // "14:05:09". The test for a point protects whole seconds: without it "14:05:00" would lose the
  // zeros of its seconds.
  if (local.find('.') != std::string::npos) {
    while (local.back() == '0') local.pop_back();
    if (local.back() == '.') local.pop_back();
  }
  return Reply::Scalar(local);
}

// Answers the history query for one device. If no backup was written to it, the result has its
// columns and no row.
Reply HistoryReply(Ctx c) {
  std::string device = ParamText(c.call, 0);
  ResultSet rs;
  rs.columns = {{"database_name", Type::kNVarChar},
                {"type", Type::kNVarChar},
                {"first_lsn", Type::kNumeric},
                {"last_lsn", Type::kNumeric},
                {"checkpoint_lsn", Type::kNumeric},
                {"database_backup_lsn", Type::kNumeric},
                {"differential_base_lsn", Type::kNumeric},
                {"differential_base_guid", Type::kGuid},
                {"backup_set_uuid", Type::kGuid},
                {"family_guid", Type::kGuid},
                {"recovery_model", Type::kNVarChar},
                {"is_copy_only", Type::kBit},
                {"has_backup_checksums", Type::kBit},
                {"has_bulk_logged_data", Type::kBit},
                {"is_damaged", Type::kBit},
                {"backup_start_date", Type::kDateTime},
                {"backup_finish_date", Type::kDateTime},
                {"backup_size", Type::kNumeric},
                {"compressed_backup_size", Type::kNumeric}};
  std::lock_guard lk(c.s.mu);
  // Walking from the newest entry and stopping at the first match gives the TOP 1 ... ORDER BY
  // backup_set_id DESC of the query. The device must be spelled exactly as in the BACKUP
  // statement.
  for (auto it = c.s.history.rbegin(); it != c.s.history.rend(); ++it) {
    if (it->device != device) continue;
    const auto& h = it->header;
    std::string letter = h.type == 1 ? "D" : h.type == 5 ? "I" : h.type == 2 ? "L" : "F";
    std::string model = h.recovery_model == "BULK-LOGGED" ? "BULK_LOGGED" : h.recovery_model;
    rs.rows.push_back({h.database, letter, Opt(h.first_lsn), Opt(h.last_lsn), Opt(h.checkpoint_lsn),
                       Opt(h.database_backup_lsn), Opt(h.differential_base_lsn),
                       Opt(h.differential_base_guid), Opt(h.backup_set_guid), Opt(h.family_guid), model,
                       Bit(h.copy_only), Bit(h.checksums), Bit(h.bulk_logged), Bit(h.damaged), Opt(h.start),
                       Opt(h.finish), std::to_string(h.size), std::to_string(h.compressed_size)});
    break;
  }
  return Reply::Rows(std::move(rs));
}

Reply LogFromReply(Ctx c) {
  std::string db = ParamText(c.call, 0), first = ParamText(c.call, 1);
  ResultSet rs;
  rs.columns = {{"user_name", Type::kNVarChar},
                {"physical_device_name", Type::kNVarChar},
                {"backup_finish_date", Type::kDateTime},
                {"last_lsn", Type::kNumeric}};
  std::lock_guard lk(c.s.mu);
  for (auto it = c.s.history.rbegin(); it != c.s.history.rend(); ++it) {
    const auto& h = it->header;
    // Compares the LSN as a number, so leading zeros in the parameter do not matter, and the
    // database name without regard to case. The first hit from the end is the newest.
    if (h.type != 2 || Lower(h.database) != Lower(db) || CompareLSN(h.first_lsn, first) != 0) continue;
    rs.rows.push_back({it->user, it->device, Opt(h.finish), Opt(h.last_lsn)});
    break;
  }
  return Reply::Rows(std::move(rs));
}

Reply MarksReply(Ctx c) {
  std::string db = ParamText(c.call, 0), from = ParamText(c.call, 1), to = ParamText(c.call, 2);
  ResultSet rs;
  rs.columns = {{"mark_name", Type::kNVarChar}, {"", Type::kNVarChar}, {"mark_time", Type::kDateTime}};
  std::lock_guard lk(c.s.mu);
  // The name must also match in its exact spelling, not just lead to an entry.
  if (Database* d = c.s.Find(db); d && d->name == db) {
    // Reads the history list and not the pending marks, because a log backup has usually removed
    // those by the time this is asked. Marks are appended with rising LSNs, which gives the ORDER
    // BY without sorting.
    for (const auto& m : d->mark_history) {
      if (CompareLSN(m.lsn, from) >= 0 && CompareLSN(m.lsn, to) < 0 &&
          TimeKey(m.time) >= TimeKey(d->create_date)) {
        rs.rows.push_back({m.name, m.lsn, m.time});
      }
    }
  }
  return Reply::Rows(std::move(rs));
}

}  // namespace

// Recognises a statement by its text and passes it to the function that answers it; nullopt means
// that the text is none of those known here. Statements that change a database only check it now
// and put the change into the Answer's commit.
std::optional<Answer> Builtin(Server& server, Server::State& s, const Call& call) {
  Ctx c{server, s, call};
  // Later patterns are written with single blanks and rely on this step to bring the statement
  // into that form.
  std::string text = Collapse(call.text);
  // Session settings and transactions the client library or the engine send.
  static const RE2 kSet(R"((?i)SET\s+[A-Z_]+(\s+[A-Z_]+)*(\s+(ON|OFF|-?\d+))?)");
  static const RE2 kTran(
      R"((?i)(BEGIN\s+TRAN(SACTION)?|ROLLBACK(\s+TRAN(SACTION)?)?|COMMIT(\s+TRAN(SACTION)?)?)\s*;?)");
  // An empty Answer is a success without rows or messages. Transactions are accepted and change
  // nothing.
  if (RE2::FullMatch(text, kSet) || RE2::FullMatch(text, kTran)) return Answer{};

  // Building blocks for the patterns below. Each is exactly one capture group, and the inner
  // groups do not capture, so the number of outputs passed to FullMatch stays easy to count.
  // Doubled brackets and quotes are allowed and are undone by Unbracket and Unliteral.
  static const std::string kName = R"((\[(?:[^\]]|\]\])+\]))";
  static const std::string kLit = R"((N'(?:[^']|'')*'))";
  static const RE2 kBackup("(?i)BACKUP (DATABASE|LOG) " + kName + " TO DISK = " + kLit + " WITH (.*)");
  static const RE2 kInfo("(?i)RESTORE (HEADERONLY|FILELISTONLY|VERIFYONLY) FROM DISK = " + kLit +
                         "(?: WITH (.*))?");
  static const RE2 kRestore("(?i)RESTORE (DATABASE|LOG) " + kName + " FROM DISK = " + kLit + " WITH (.*)");
  static const RE2 kRecover("(?i)RESTORE DATABASE " + kName + " WITH RECOVERY");
  static const RE2 kSingle("(?i)ALTER DATABASE " + kName +
                           " SET (SINGLE_USER WITH ROLLBACK IMMEDIATE|MULTI_USER)");
  static const RE2 kDrop("(?i)DROP DATABASE " + kName);
  std::string a, b, d, e;
  // WITH is a required part of the BACKUP pattern and of the RESTORE pattern with a file, but
  // optional for the three informational forms, where a missing clause leaves the options text
  // empty.
  if (RE2::FullMatch(text, kBackup, &a, &b, &d, &e)) return Backup(c, a, Unbracket(b), Unliteral(d), e);
  if (RE2::FullMatch(text, kInfo, &a, &b, &e)) return RestoreInfo(c, a, Unliteral(b), e);
  if (RE2::FullMatch(text, kRestore, &a, &b, &d, &e)) return Restore(c, a, Unbracket(b), Unliteral(d), e);
  if (RE2::FullMatch(text, kRecover, &b)) return Recover(c, Unbracket(b));
  if (text == kZoneQuery) return Answer{ZoneReply(c), {}};
  // These three are compared without white space, while the zone and rights queries must match the
  // collapsed text exactly.
  bool history = Squeeze(text) == Squeeze(kHistoryQuery), marks = Squeeze(text) == Squeeze(kMarksQuery),
       from = Squeeze(text) == Squeeze(kLogFromQuery);
  // One test guards all three msdb queries before any of them reads the state. The rights query
  // further down is outside it, because a login without the right must still be able to ask.
  if ((history || marks || from) && !s.opt.may_read_msdb) {
    std::string table = marks ? "logmarkhistory" : "backupset";
    return Answer{Fail({Err(229,
                            "The SELECT permission was denied on the object '" + table +
                                "', database 'msdb', schema 'dbo'.",
                            14, 5)}),
                  {}};
  }
  if (history) return Answer{HistoryReply(c), {}};
  if (marks) return Answer{MarksReply(c), {}};
  if (from) return Answer{LogFromReply(c), {}};
  if (text == kMsdbRightsQuery) return Answer{Reply::Scalar(s.opt.may_read_msdb ? "1" : "0"), {}};
  // Both queries look up one name and differ in the column they return. An unknown name gives a
  // result without rows and no error.
  if (text == "SELECT state_desc FROM sys.databases WHERE name = @p1" ||
      text == "SELECT name FROM sys.databases WHERE name = @p1") {
    bool state = text.find("state_desc") != std::string::npos;
    std::lock_guard lk(s.mu);
    ResultSet rs;
    rs.columns = {{state ? "state_desc" : "name", Type::kNVarChar}};
    if (Database* db = s.Find(ParamText(call, 0))) rs.rows.push_back({state ? db->state : db->name});
    return Answer{Reply::Rows(std::move(rs)), {}};
  }
  if (text == "SELECT physical_name FROM sys.master_files WHERE database_id <> ISNULL(DB_ID(@p1), 0)") {
    std::lock_guard lk(s.mu);
    ResultSet rs;
    rs.columns = {{"physical_name", Type::kNVarChar}};
    std::string except = Lower(ParamText(call, 0));
    // Lists the files of the other databases, which is how a caller learns which paths are taken.
    // A NULL or unknown name excludes nothing, matching the ISNULL(..., 0) in the query.
    for (const auto& [key, db] : s.dbs) {
      if (key == except) continue;
      for (const auto& f : db.files) rs.rows.push_back({f.physical});
    }
    return Answer{Reply::Rows(std::move(rs)), {}};
  }
  // The pattern has the name first and the setting second, hence the order b, a.
  if (RE2::FullMatch(text, kSingle, &b, &a)) {
    std::string name = Unbracket(b);
    bool single = Upper(a) != "MULTI_USER";
    std::lock_guard lk(s.mu);
    Database* db = s.Find(name);
    if (!db) {
      return Answer{Fail({Err(5011,
                              "User does not have permission to alter database '" + name +
                                  "', the database does not exist, or the database is not in a state that "
                                  "allows access checks.",
                              14, 5),
                          Err(5069, "ALTER DATABASE statement failed.")}),
                    {}};
    }
    // A RESTORING database is refused with its own error before the general 5069, so the client
    // can tell this case from a missing database.
    if (db->state == "RESTORING") {
      return Answer{
          Fail({Err(5052, "ALTER DATABASE is not permitted while a database is in the Restoring state."),
                Err(5069, "ALTER DATABASE statement failed.")}),
          {}};
    }
    Server::State* st = &s;
    // The planning lock is released when this returns, and the commit locks again and looks the
    // database up once more. If it was dropped in between, nothing happens.
    return Answer{Reply{}, [st, name, single] {
                    std::lock_guard lk2(st->mu);
                    if (Database* x = st->Find(name)) x->single_user = single;
                  }};
  }
  if (RE2::FullMatch(text, kDrop, &b)) {
    std::string name = Unbracket(b);
    std::lock_guard lk(s.mu);
    if (!s.Find(name)) {
      return Answer{Fail({Err(3701,
                              "Cannot drop the database '" + name +
                                  "', because it does not exist or you do not have permission.",
                              11, 1)}),
                    {}};
    }
    Server::State* st = &s;
    // The entry goes when the commit runs, and erasing a key that is already gone has no effect.
    // The backup history is kept, so a dropped database's backups can still be found there.
    return Answer{Reply{}, [st, name] {
                    std::lock_guard lk2(st->mu);
                    st->dbs.erase(Lower(name));
                  }};
  }
  return std::nullopt;
}

}  // namespace brevane::mssqlstandin
