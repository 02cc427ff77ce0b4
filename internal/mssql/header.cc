/*
 * Carries facts about backups between SQL Server, this program and its stored metadata. A reader
 * runs one query, wraps each row in a RowValues that finds cells by lower-case column name, and
 * copies the converted cells into a Header, Mark or FileListEntry. The JSON functions turn a
 * Header into metadata and back, and HeadersOf and LogHeader answer nullopt instead of letting a
 * parse error out. LSNs stay decimal text throughout, because they can outgrow 64 bits; ParseLSN
 * brings typed input into that form and CompareLSN orders it. Server times are local, so the timed
 * readers take the server's offset and store UTC.
 */
#include "internal/mssql/header.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/json_number.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/store/json.h"

namespace brevane::mssql {

namespace {

// LSNs need up to 25 decimal digits: wider than 64 bits.
__extension__ typedef unsigned __int128 U128;

// Returns a view into the caller's text, which must outlive it. The casts matter: std::isspace is
// undefined for the negative values a plain char can hold.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Zero in any length, such as "000", becomes empty text; ParseLSN relies on that to recognise LSN
// 0.
std::string_view StripZeros(std::string_view s) {
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return s;
}

// Empty text is refused, so a caller needs no check of its own before converting.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refusing empty text makes ParseLSN reject a missing group, as in "25::1", before std::stoull
// could throw on it.
bool AllHex(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// std::to_string has no 128-bit form, so the digits are taken off lowest first and turned round at
// the end: 128 is collected as "821".
std::string Decimal(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Compares exact spellings: upper case and a hyphen. The readers therefore raise the case of the
// model, and HistoryHeader also replaces underscores, before they store it.
bool Header::PITR() const { return recovery_model == "FULL" || recovery_model == "BULK-LOGGED"; }

// Without leading zeros the longer number is the larger one, and at equal length text order is
// number order. "099" against "100" becomes "99" against "100", two digits against three, so the
// result is -1. Empty text equals "0". The digits themselves are not checked.
int CompareLSN(std::string_view a, std::string_view b) {
  a = StripZeros(TrimView(a));
  b = StripZeros(TrimView(b));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Tries the decimal form first, then the three hexadecimal groups; a colon keeps the second from
// being taken for the first. The result has no leading zeros, and zero is an error in both forms.
base::Result<std::string> ParseLSN(std::string_view text) {
  const std::string_view t = TrimView(text);
  // LSN 0 is no point in any log (SQL Server's columns hold it as "none"), so it is no target.
  auto zero = [&]() {
    return base::Fail(base::ErrorKind::kInvalid,
                      "LSN 0 is no point in the log: enter the LSN of a log record, like 37000000012800001");
  };
  // The 25 digits are the width of the numeric(25,0) that the msdb queries cast LSNs to. Leading
  // zeros count towards the limit; longer input falls through to the hexadecimal check and fails
  // there for want of colons.
  if (AllDigits(t) && t.size() <= 25) {
    if (StripZeros(t).empty()) return zero();
    return std::string(StripZeros(t));
  }
  std::string_view rest = t;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) rest.remove_prefix(2);
  // Exactly two colons are required: c2 stays npos when there is no first colon, and the third
  // search refuses a fourth group.
  const size_t c1 = rest.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : rest.find(':', c1 + 1);
  if (c2 != std::string_view::npos && rest.find(':', c2 + 1) == std::string_view::npos) {
    const std::string_view p1 = rest.substr(0, c1), p2 = rest.substr(c1 + 1, c2 - c1 - 1),
                           p3 = rest.substr(c2 + 1);
    // The widths limit the groups to 32, 32 and 16 bits, so std::stoull can neither throw nor
    // overflow. They also keep the second group within ten decimal digits and the third within
    // five, the room each has in the decimal form.
    if (AllHex(p1) && p1.size() <= 8 && AllHex(p2) && p2.size() <= 8 && AllHex(p3) && p3.size() <= 4) {
      const auto hex = [](std::string_view p) { return std::stoull(std::string(p), nullptr, 16); };
      // 00000025:00000080:0001 is 37, 128 and 1: 37 * 10^15 + 128 * 10^5 + 1 = 37000000012800001.
      // The cast has to come before the multiplication, since a first group above 18446 already
      // takes the product past 64 bits.
      const U128 v =
          static_cast<U128>(hex(p1)) * 1000000000000000ULL + static_cast<U128>(hex(p2)) * 100000ULL + hex(p3);
      if (v == 0) return zero();
      return Decimal(v);
    }
  }
  return base::Fail(base::ErrorKind::kInvalid,
                    "invalid LSN {}: enter it like 37000000012800001 or 00000025:00000080:0001",
                    base::Quote(t));
}

// Input of any other length than 16 bytes gives empty text. kOrder maps each output position to
// its input byte, so a value that starts with the bytes 33 22 11 00 prints as "00112233-…".
std::string GUIDText(std::span<const std::byte> b) {
  if (b.size() != 16) return {};
  // The first three groups are little-endian on the wire; the last two are in byte order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto v = static_cast<unsigned>(b[kOrder[i]]);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

// ---- JSON ----

namespace {

using Json = nlohmann::ordered_json;

std::string TimeText(TimePoint t) { return base::FormatRFC3339Nano(t, base::Zone::UTC()); }

// A missing, non-text or unparsable time reads as the zero TimePoint and not as an error, so one
// bad time does not cost the rest of the header.
TimePoint TimeOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  auto t = base::ParseRFC3339(it->get<std::string>());
  return t ? *t : TimePoint{};
}

// A missing or null key leaves out as it was, which for a fresh Header is its default. A value of
// the wrong type throws; HeadersOf and LogHeader catch that and answer nullopt.
template <class T>
void Get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

void to_json(Json& j, const Mark& m) {
  j = Json::object();
  j["name"] = m.name;
  j["lsn"] = m.lsn;
  j["time"] = TimeText(m.time);
}

void from_json(const Json& j, Mark& m) {
  Get(j, "name", m.name);
  Get(j, "lsn", m.lsn);
  m.time = TimeOf(j, "time");
}

// The database, type, first and last LSN and both times are written even when empty. The other
// fields are left out at their default, and from_json gives a fresh Header that same default, so
// nothing is lost by it.
void to_json(Json& j, const Header& h) {
  j = Json::object();
  j["database"] = h.database;
  j["type"] = h.type;
  j["first_lsn"] = h.first_lsn;
  j["last_lsn"] = h.last_lsn;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  text("checkpoint_lsn", h.checkpoint_lsn);
  text("database_backup_lsn", h.database_backup_lsn);
  text("differential_base_lsn", h.differential_base_lsn);
  text("differential_base_guid", h.differential_base_guid);
  text("backup_set_guid", h.backup_set_guid);
  text("family_guid", h.family_guid);
  text("recovery_fork_id", h.recovery_fork_id);
  text("recovery_model", h.recovery_model);
  flag("copy_only", h.copy_only);
  flag("checksums", h.checksums);
  flag("bulk_logged", h.bulk_logged);
  flag("damaged", h.damaged);
  j["start"] = TimeText(h.start);
  j["finish"] = TimeText(h.finish);
  if (h.size != 0) j["size"] = h.size;
  if (h.compressed_size != 0) j["compressed_size"] = h.compressed_size;
  if (!h.marks.empty()) j["marks"] = h.marks;
  // Tests whether the optional is set and not its value: a recorded false, or an offset of 0, must
  // stay distinct from "not recorded".
  if (h.marks_read) j["marks_read"] = *h.marks_read;
  if (h.utc_offset_minutes) j["utc_offset_minutes"] = *h.utc_offset_minutes;
}

void from_json(const Json& j, Header& h) {
  Get(j, "database", h.database);
  Get(j, "type", h.type);
  Get(j, "first_lsn", h.first_lsn);
  Get(j, "last_lsn", h.last_lsn);
  Get(j, "checkpoint_lsn", h.checkpoint_lsn);
  Get(j, "database_backup_lsn", h.database_backup_lsn);
  Get(j, "differential_base_lsn", h.differential_base_lsn);
  Get(j, "differential_base_guid", h.differential_base_guid);
  Get(j, "backup_set_guid", h.backup_set_guid);
  Get(j, "family_guid", h.family_guid);
  Get(j, "recovery_fork_id", h.recovery_fork_id);
  Get(j, "recovery_model", h.recovery_model);
  Get(j, "copy_only", h.copy_only);
  Get(j, "checksums", h.checksums);
  Get(j, "bulk_logged", h.bulk_logged);
  Get(j, "damaged", h.damaged);
  h.start = TimeOf(j, "start");
  h.finish = TimeOf(j, "finish");
  Get(j, "size", h.size);
  Get(j, "compressed_size", h.compressed_size);
  Get(j, "marks", h.marks);
  // Unlike the fields read through Get, a value of the wrong type does not throw here; the
  // optional just stays unset.
  if (auto it = j.find("marks_read"); it != j.end() && it->is_boolean()) h.marks_read = it->get<bool>();
  if (auto it = j.find("utc_offset_minutes"); it != j.end())
    if (auto n = base::IntegerOf<int>(*it)) h.utc_offset_minutes = *n;
}

// One entry that is not an object, or that fails to parse, discards the whole map, so a caller
// never works with part of the databases. An empty "mssql" object is readable and gives an empty
// map.
std::optional<std::map<std::string, Header>> HeadersOf(const store::RunMeta& meta) {
  auto it = meta.find("mssql");
  if (it == meta.end() || !it->second.is_object()) return std::nullopt;
  try {
    std::map<std::string, Header> out;
    for (const auto& [name, value] : it->second.items()) {
      if (!value.is_object()) return std::nullopt;
      out[name] = value.get<Header>();
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// The reverse of HeaderMeta: gathers the separate metadata keys into one object and parses that.
// Keys that from_json does not look up are ignored.
std::optional<Header> LogHeader(const store::RunMeta& meta) {
  try {
    Json j = Json::object();
    for (const auto& [k, v] : meta) j[k] = v;
    Header h = j.get<Header>();
    if (h.database.empty() || h.last_lsn.empty()) return std::nullopt;
    return h;
  } catch (...) {
    return std::nullopt;
  }
}

// Each field becomes a metadata key of its own at the top level, without the "mssql" entry that
// HeadersOf expects, so only LogHeader reads this form back.
store::RunMeta HeaderMeta(const Header& header) {
  store::RunMeta meta;
  Json j = header;
  for (const auto& [k, v] : j.items()) meta[k] = v;
  return meta;
}

// ---- Result rows ----

std::string ValueText(const Value& v, const Column& c) {
  // NULL and empty text both come out as "", so a caller that must tell them apart has to test the
  // value itself.
  switch (v.kind) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kText:
      return Trim(v.s);
    case Value::Kind::kBytes:
      // A GUID needs both the column type and 16 bytes; other bytes are taken as text, because the
      // value alone does not show which of the two it holds.
      if (c.type == "UNIQUEIDENTIFIER" && v.s.size() == 16) {
        return GUIDText(std::as_bytes(std::span<const char>(v.s.data(), v.s.size())));
      }
      return Trim(v.s);
    case Value::Kind::kInt:
      return std::to_string(v.i);
    case Value::Kind::kBool:
      return v.i ? "true" : "false";
    case Value::Kind::kFloat:
      return fmt::format("{}", v.f);
    case Value::Kind::kTime:
      // Prints the server's own clock without fractions or a shift to UTC; RowValues::Time is the
      // way to a usable point in time.
      return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", v.year, v.month, v.day, v.hour,
                         v.minute, v.second);
  }
  return "";
}

// Keeps pointers into rows, which must outlive this object and stay unchanged. The row index is
// not checked, so callers test for an empty result first. Cells beyond the shorter of the column
// list and the row are left out.
RowValues::RowValues(const Rows& rows, size_t row, std::chrono::minutes offset) : offset_(offset) {
  for (size_t c = 0; c < rows.columns.size() && c < rows.rows[row].size(); ++c) {
    std::string name = rows.columns[c].name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // emplace keeps the first of two columns with the same name. Both maps get the same keys,
    // which lets Text use the second lookup without a check.
    values_.emplace(name, &rows.rows[row][c]);
    columns_.emplace(name, &rows.columns[c]);
  }
}

// A column the server did not return reads like NULL, as empty text, so a result that lacks a
// column still fills the rest of a Header.
std::string RowValues::Text(std::string_view column) const {
  auto it = values_.find(column);
  if (it == values_.end()) return "";
  return ValueText(*it->second, *columns_.find(column)->second);
}

// A missing column, NULL, a time and text that is no whole number all give 0, so callers cannot
// tell these from a real 0.
int64_t RowValues::Int(std::string_view column) const {
  auto it = values_.find(column);
  if (it == values_.end()) return 0;
  const Value& v = *it->second;
  switch (v.kind) {
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      return v.i;
    case Value::Kind::kFloat:
      return static_cast<int64_t>(v.f);
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      const std::string_view t = TrimView(v.s);
      if (t.empty()) return 0;
      size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
      // std::stoll alone would read "12abc" as 12. Here all characters after an optional sign must
      // be digits; "12.5" and a lone "-" give 0.
      if (i == t.size() || !AllDigits(t.substr(i))) return 0;
      // Only a number beyond 64 bits can still throw at this point, and it too counts as 0.
      try {
        return std::stoll(std::string(t));
      } catch (...) {
        return 0;
      }
    }
    default:
      return 0;
  }
}

TimePoint RowValues::Time(std::string_view column) const {
  auto it = values_.find(column);
  if (it == values_.end() || it->second->kind != Value::Kind::kTime) return {};
  const Value& v = *it->second;
  // Year 1 is where SQL Server's date range begins, so it is taken as "no time" and not converted.
  if (v.year <= 1) return {};
  // The local clock reading is first converted as if it were UTC, then corrected by the offset:
  // 14:30 on a server at +120 minutes becomes 12:30 UTC.
  const auto cs = cctz::civil_second(v.year, v.month, v.day, v.hour, v.minute, v.second);
  const auto t = cctz::convert(cs, cctz::utc_time_zone()) + std::chrono::nanoseconds(v.nanosecond);
  return std::chrono::time_point_cast<TimePoint::duration>(t) - offset_;
}

// ---- Readers ----

namespace {

// The numeric codes of RESTORE HEADERONLY. ReadHeader turns any other code into an error, so the
// empty type does not leave it.
std::string TypeOfCode(int64_t code) {
  switch (code) {
    case 1:
      return "full";
    case 2:
      return "log";
    case 5:
      return "differential";
    default:
      return "";
  }
}

// The letters of msdb's history, matched in upper case only; HistoryHeader raises the case first.
std::string TypeOfLetter(std::string_view letter) {
  if (letter == "D") return "full";
  if (letter == "I") return "differential";
  if (letter == "L") return "log";
  return "";
}

}  // namespace

base::Result<Header> ReadHeader(const base::ContextPtr& ctx, Pool& pool, std::string_view path,
                                std::chrono::minutes offset) {
  const auto rows = BRV_TRY(Query(ctx, pool, "RESTORE HEADERONLY FROM DISK = " + Unicode(path)));
  if (rows.rows.empty()) return base::Fail(base::ErrorKind::kCorrupt, "the file holds no backup set");
  Header h;
  int64_t code = 0;
  // A file can hold several backup sets, one row each. Every row starts a fresh Header, so the
  // last row wins: of three sets in a file, the third is returned.
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    const RowValues v(rows, r, offset);
    h = Header{};
    h.database = v.Text("databasename");
    code = v.Int("backuptype");
    h.type = TypeOfCode(code);
    h.first_lsn = v.Text("firstlsn");
    h.last_lsn = v.Text("lastlsn");
    h.checkpoint_lsn = v.Text("checkpointlsn");
    h.database_backup_lsn = v.Text("databasebackuplsn");
    h.differential_base_lsn = v.Text("differentialbaselsn");
    h.differential_base_guid = v.Text("differentialbaseguid");
    h.backup_set_guid = v.Text("backupsetguid");
    h.family_guid = v.Text("familyguid");
    h.recovery_fork_id = v.Text("recoveryforkid");
    h.recovery_model = Upper(v.Text("recoverymodel"));
    h.copy_only = v.Int("iscopyonly") != 0;
    h.checksums = v.Int("hasbackupchecksums") != 0;
    h.bulk_logged = v.Int("hasbulkloggeddata") != 0;
    h.damaged = v.Int("isdamaged") != 0;
    h.start = v.Time("backupstartdate");
    h.finish = v.Time("backupfinishdate");
    h.size = v.Int("backupsize");
    h.compressed_size = v.Int("compressedbackupsize");
  }
  // Judges only the set that is returned, since code holds the last row's value. A missing or NULL
  // backup type reads as 0 and is refused too.
  if (code != 1 && code != 2 && code != 5) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "the file holds a kind of backup Brevane does not restore (file or filegroup backup)");
  }
  return h;
}

// Works without opening the backup file, as msdb keeps the same facts. The query selects no
// recovery fork, so recovery_fork_id stays empty in a Header from here. A path reused by several
// backups gives the one with the highest backup_set_id.
base::Result<Header> HistoryHeader(const base::ContextPtr& ctx, Pool& pool, std::string_view path,
                                   std::chrono::minutes offset) {
  const auto rows = BRV_TRY(Query(
      ctx, pool,
      "SELECT TOP 1 bs.database_name, bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, "
      "bs.database_backup_lsn,\n"
      "  bs.differential_base_lsn, bs.differential_base_guid, bs.backup_set_uuid, bs.family_guid, "
      "bs.recovery_model, "
      "bs.is_copy_only,\n"
      "  bs.has_backup_checksums, bs.has_bulk_logged_data, bs.is_damaged, bs.backup_start_date, "
      "bs.backup_finish_date, bs.backup_size, bs.compressed_backup_size\n"
      "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id\n"
      "WHERE mf.physical_device_name = @p1 ORDER BY bs.backup_set_id DESC",
      {std::string(path)}));
  if (rows.rows.empty()) return base::Fail(base::ErrorKind::kNotFound, "not in msdb's backup history");
  const RowValues v(rows, 0, offset);
  Header h;
  h.database = v.Text("database_name");
  h.type = TypeOfLetter(Upper(v.Text("type")));
  h.first_lsn = v.Text("first_lsn");
  h.last_lsn = v.Text("last_lsn");
  h.checkpoint_lsn = v.Text("checkpoint_lsn");
  h.database_backup_lsn = v.Text("database_backup_lsn");
  h.differential_base_lsn = v.Text("differential_base_lsn");
  h.differential_base_guid = v.Text("differential_base_guid");
  h.backup_set_guid = v.Text("backup_set_uuid");
  h.family_guid = v.Text("family_guid");
  h.recovery_model = Upper(v.Text("recovery_model"));
  // Brings "BULK_LOGGED" to "BULK-LOGGED", the only spelling PITR accepts.
  std::replace(h.recovery_model.begin(), h.recovery_model.end(), '_', '-');
  h.copy_only = v.Int("is_copy_only") != 0;
  h.checksums = v.Int("has_backup_checksums") != 0;
  h.bulk_logged = v.Int("has_bulk_logged_data") != 0;
  h.damaged = v.Int("is_damaged") != 0;
  h.start = v.Time("backup_start_date");
  h.finish = v.Time("backup_finish_date");
  h.size = v.Int("backup_size");
  h.compressed_size = v.Int("compressed_backup_size");
  return h;
}

base::Result<std::optional<LoggedElsewhere>> LogBackupFrom(const base::ContextPtr& ctx, Pool& pool,
                                                           std::string_view database, std::string_view first,
                                                           std::chrono::minutes offset) {
  // The LSN travels as text and is cast on the server, so it is compared as a number at its full
  // 25 digits. Text that is no number makes the query fail, and that error is returned.
  const auto rows = BRV_TRY(Query(
      ctx, pool,
      "SELECT TOP 1 bs.user_name, mf.physical_device_name, bs.backup_finish_date, bs.last_lsn\n"
      "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id\n"
      "WHERE bs.database_name = @p1 AND bs.type = 'L' AND bs.first_lsn = CAST(@p2 AS numeric(25,0))\n"
      "ORDER BY bs.backup_set_id DESC",
      {std::string(database), std::string(first)}));
  // No matching backup is a successful answer, kept apart from a failed query.
  if (rows.rows.empty()) return std::optional<LoggedElsewhere>{};
  const RowValues v(rows, 0, offset);
  return std::optional<LoggedElsewhere>(LoggedElsewhere{.user = v.Text("user_name"),
                                                        .device = v.Text("physical_device_name"),
                                                        .finish = v.Time("backup_finish_date"),
                                                        .last_lsn = v.Text("last_lsn")});
}

base::Result<Header> ReadHeaderOrHistory(const base::ContextPtr& ctx, Pool& pool, std::string_view path,
                                         std::chrono::minutes offset) {
  auto h = ReadHeader(ctx, pool, path, offset);
  if (h) return h;
  // After a cancellation the history query could not succeed either, and the caller should see the
  // cancellation instead of the error it caused in the first query. The same check follows the
  // second query.
  if (ctx->Done()) return base::Fail(ctx->Err().error());
  auto hist = HistoryHeader(ctx, pool, path, offset);
  if (hist) return hist;
  if (ctx->Done()) return base::Fail(ctx->Err().error());
  // The failure to read the file says more than a missing history entry, so that first error is
  // the one returned.
  return h;
}

base::Result<std::vector<Mark>> Marks(const base::ContextPtr& ctx, Pool& pool, std::string_view database,
                                      std::string_view from, std::string_view to,
                                      std::chrono::minutes offset) {
  // The range is half open, so with backups whose ranges meet at one LSN, a mark on that LSN
  // counts once. The join with sys.databases drops marks older than the database's creation date,
  // which belong to an earlier database of the same name.
  const auto rows = BRV_TRY(
      Query(ctx, pool,
            "SELECT h.mark_name, CAST(h.lsn AS nvarchar(32)), h.mark_time FROM msdb.dbo.logmarkhistory h\n"
            "JOIN sys.databases d ON d.name = h.database_name\n"
            "WHERE h.database_name = @p1 AND h.lsn >= CAST(@p2 AS numeric(25,0)) AND h.lsn < CAST(@p3 AS "
            "numeric(25,0)) "
            "AND h.mark_time >= d.create_date\n"
            "ORDER BY h.lsn",
            {std::string(database), std::string(from), std::string(to)}));
  std::vector<Mark> out;
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    const auto& row = rows.rows[r];
    // The cells are read by position, because the CAST gives the LSN column no name to look up.
    if (row.size() < 3) continue;
    Mark m;
    m.name = ValueText(row[0], rows.columns[0]);
    m.lsn = ValueText(row[1], rows.columns[1]);
    const RowValues v(rows, r, offset);
    // Only RowValues applies the offset, so the time is looked up under whatever name the server
    // gave the third column.
    m.time = v.Time(Lower(rows.columns[2].name));
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<FileListEntry>> FileList(const base::ContextPtr& ctx, Pool& pool,
                                                  std::string_view path) {
  const auto rows = BRV_TRY(Query(ctx, pool, "RESTORE FILELISTONLY FROM DISK = " + Unicode(path)));
  std::vector<FileListEntry> out;
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    // No time is read from this result, so the offset does not matter.
    const RowValues v(rows, r, std::chrono::minutes(0));
    out.push_back({.logical = v.Text("logicalname"),
                   .physical = v.Text("physicalname"),
                   .type = Upper(v.Text("type")),
                   .file_id = v.Int("fileid")});
  }
  return out;
}

}  // namespace brevane::mssql
