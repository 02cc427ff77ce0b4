// The catalogue schema, one migration per release step. Columns added later always go to the end
// of their table (ALTER TABLE ... ADD COLUMN), so the column order of a migrated file and of a new
// file are the same.

#include <array>

#include "internal/store/migrate.h"

namespace brevane::store {

namespace {

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'viewer',
  totp_secret TEXT NOT NULL DEFAULT '',
  totp_enabled INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_login_at INTEGER
);

CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  csrf TEXT NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);

CREATE TABLE api_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  prefix TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER,
  expires_at INTEGER
);

CREATE TABLE servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  host TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 3306,
  socket TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT '',
  tls_mode TEXT NOT NULL DEFAULT '',
  ca_cert TEXT NOT NULL DEFAULT '',
  flavor TEXT NOT NULL DEFAULT 'auto',
  version TEXT NOT NULL DEFAULT '',
  datadir TEXT NOT NULL DEFAULT '',
  service_name TEXT NOT NULL DEFAULT '',
  os_user TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE storages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  type TEXT NOT NULL,
  config TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_test_at INTEGER,
  last_test_ok INTEGER,
  last_test_msg TEXT NOT NULL DEFAULT ''
);

CREATE TABLE jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uuid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE RESTRICT,
  method TEXT NOT NULL,
  db_mode TEXT NOT NULL DEFAULT 'all',
  databases TEXT NOT NULL DEFAULT '[]',
  exclude_tables TEXT NOT NULL DEFAULT '[]',
  schedule TEXT NOT NULL DEFAULT '',
  incr_schedule TEXT NOT NULL DEFAULT '',
  compression TEXT NOT NULL DEFAULT 'zstd',
  compression_level INTEGER NOT NULL DEFAULT 0,
  encrypt INTEGER NOT NULL DEFAULT 0,
  passphrase TEXT NOT NULL DEFAULT '',
  threads INTEGER NOT NULL DEFAULT 4,
  options TEXT NOT NULL DEFAULT '{}',
  retention TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  notify_success INTEGER NOT NULL DEFAULT 0,
  notify_failure INTEGER NOT NULL DEFAULT 1,
  timeout_minutes INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE job_targets (
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  storage_id INTEGER NOT NULL REFERENCES storages(id) ON DELETE RESTRICT,
  retention TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (job_id, storage_id)
);

CREATE TABLE runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uuid TEXT NOT NULL UNIQUE,
  job_id INTEGER REFERENCES jobs(id) ON DELETE SET NULL,
  job_name TEXT NOT NULL DEFAULT '',
  job_uuid TEXT NOT NULL DEFAULT '',
  job_slug TEXT NOT NULL DEFAULT '',
  server_id INTEGER REFERENCES servers(id) ON DELETE SET NULL,
  server_name TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'full',
  parent_id INTEGER,
  base_id INTEGER,
  parent_uuid TEXT NOT NULL DEFAULT '',
  base_uuid TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  "trigger" TEXT NOT NULL DEFAULT '',
  triggered_by TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  raw_bytes INTEGER NOT NULL DEFAULT 0,
  files TEXT NOT NULL DEFAULT '[]',
  databases TEXT NOT NULL DEFAULT '[]',
  meta TEXT NOT NULL DEFAULT '{}',
  error TEXT NOT NULL DEFAULT '',
  compression TEXT NOT NULL DEFAULT '',
  encrypted INTEGER NOT NULL DEFAULT 0,
  passphrase TEXT NOT NULL DEFAULT '',
  dir_name TEXT NOT NULL DEFAULT '',
  verify_status TEXT NOT NULL DEFAULT '',
  verified_at INTEGER,
  verify_msg TEXT NOT NULL DEFAULT ''
);
CREATE INDEX runs_job ON runs(job_id, started_at);
CREATE INDEX runs_started ON runs(started_at);

CREATE TABLE run_locations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  storage_id INTEGER REFERENCES storages(id) ON DELETE CASCADE,
  storage_name TEXT NOT NULL DEFAULT '',
  storage_type TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX run_locations_run ON run_locations(run_id);

CREATE TABLE restores (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER REFERENCES runs(id) ON DELETE SET NULL,
  run_uuid TEXT NOT NULL DEFAULT '',
  job_name TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  target_server_id INTEGER REFERENCES servers(id) ON DELETE SET NULL,
  target_server_name TEXT NOT NULL DEFAULT '',
  options TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  error TEXT NOT NULL DEFAULT '',
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  username TEXT NOT NULL DEFAULT ''
);

CREATE TABLE notify_channels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  config TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  on_success INTEGER NOT NULL DEFAULT 1,
  on_failure INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  user_id INTEGER,
  username TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT ''
);
CREATE INDEX audit_ts ON audit_log(ts);
)sql";

constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE servers ADD COLUMN restore_username TEXT NOT NULL DEFAULT '';
ALTER TABLE servers ADD COLUMN restore_password TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE binlog_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER REFERENCES jobs(id) ON DELETE SET NULL,
  job_uuid TEXT NOT NULL DEFAULT '',
  job_name TEXT NOT NULL DEFAULT '',
  server_id INTEGER REFERENCES servers(id) ON DELETE SET NULL,
  server_name TEXT NOT NULL DEFAULT '',
  file_name TEXT NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  first_ts INTEGER NOT NULL DEFAULT 0,
  last_ts INTEGER NOT NULL DEFAULT 0,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  stored_bytes INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT '',
  raw_sha256 TEXT NOT NULL DEFAULT '',
  compression TEXT NOT NULL DEFAULT '',
  encrypted INTEGER NOT NULL DEFAULT 0,
  passphrase TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX binlog_files_job ON binlog_files(job_uuid, id);

CREATE TABLE binlog_locations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  binlog_id INTEGER NOT NULL REFERENCES binlog_files(id) ON DELETE CASCADE,
  storage_id INTEGER REFERENCES storages(id) ON DELETE CASCADE,
  storage_name TEXT NOT NULL DEFAULT '',
  storage_type TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
CREATE INDEX binlog_locations_file ON binlog_locations(binlog_id);
)sql";

constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE agents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  key_hash TEXT NOT NULL UNIQUE,
  key_prefix TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  last_ip TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT ''
);
ALTER TABLE servers ADD COLUMN agent_id INTEGER REFERENCES agents(id) ON DELETE RESTRICT;
)sql";

constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE wg_peers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  public_key TEXT NOT NULL UNIQUE,
  preshared_key TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL UNIQUE,
  networks TEXT NOT NULL DEFAULT '[]',
  endpoint TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
ALTER TABLE servers ADD COLUMN wg_peer_id INTEGER REFERENCES wg_peers(id) ON DELETE RESTRICT;
)sql";

constexpr std::string_view kMigration6 = R"sql(
CREATE TABLE drills (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  target_server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE RESTRICT,
  schedule TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  databases TEXT NOT NULL DEFAULT '[]',
  assertions TEXT NOT NULL DEFAULT '[]',
  options TEXT NOT NULL DEFAULT '{}',
  notify_success INTEGER NOT NULL DEFAULT 0,
  notify_failure INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX drills_job ON drills(job_id);

CREATE TABLE drill_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  drill_id INTEGER REFERENCES drills(id) ON DELETE SET NULL,
  drill_name TEXT NOT NULL DEFAULT '',
  job_id INTEGER REFERENCES jobs(id) ON DELETE SET NULL,
  job_name TEXT NOT NULL DEFAULT '',
  run_id INTEGER REFERENCES runs(id) ON DELETE SET NULL,
  run_dir TEXT NOT NULL DEFAULT '',
  target_server_id INTEGER REFERENCES servers(id) ON DELETE SET NULL,
  target_server_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  "trigger" TEXT NOT NULL DEFAULT '',
  triggered_by TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  restore_ms INTEGER NOT NULL DEFAULT 0,
  check_ms INTEGER NOT NULL DEFAULT 0,
  databases TEXT NOT NULL DEFAULT '[]',
  checks TEXT NOT NULL DEFAULT '[]',
  summary TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  leftover TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX drill_runs_drill ON drill_runs(drill_id, id);
CREATE INDEX drill_runs_run ON drill_runs(run_id, id);

ALTER TABLE runs ADD COLUMN table_stats TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN drill_status TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN drilled_at INTEGER;
ALTER TABLE runs ADD COLUMN drill_msg TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE servers ADD COLUMN engine TEXT NOT NULL DEFAULT 'mysql';
)sql";

constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE binlog_files ADD COLUMN meta TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kMigration9 = R"sql(
ALTER TABLE api_tokens ADD COLUMN access TEXT NOT NULL DEFAULT 'full';
)sql";

constexpr std::string_view kMigration10 = R"sql(
ALTER TABLE users ADD COLUMN sso_subject TEXT NOT NULL DEFAULT '';
CREATE INDEX users_sso ON users(sso_subject) WHERE sso_subject <> '';
)sql";

constexpr std::string_view kMigration11 = R"sql(
ALTER TABLE servers ADD COLUMN backup_dir TEXT NOT NULL DEFAULT '';
ALTER TABLE servers ADD COLUMN backup_dir_local TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kMigration12 = R"sql(
ALTER TABLE agents ADD COLUMN auto_update TEXT NOT NULL DEFAULT '';
ALTER TABLE agents ADD COLUMN update_result TEXT NOT NULL DEFAULT '';
)sql";

// Rollups of the runs, kept by triggers in the same transaction as every statement that adds,
// changes or removes a run or a stored copy, whichever connection or program writes it: the
// dashboard's counters and chart and the run list's counts read these instead of every run.
// run_buckets counts runs by the quarter hour they started in (its start in Unix seconds, floored
// also before 1970), so that whole local days of any zone whose offset is a multiple of 15 minutes
// are sums of buckets; run_totals counts all runs, and stored_bytes sums the "ok" copies of the
// runs of each status. A run's stored bytes are taken off before its row goes (the copies that a
// cascade then removes no longer find their run and change nothing).
constexpr std::string_view kMigration13 = R"sql(
CREATE TABLE run_buckets (
  bucket INTEGER NOT NULL,
  status TEXT NOT NULL,
  type TEXT NOT NULL,
  method TEXT NOT NULL,
  runs INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (bucket, status, type, method)
) WITHOUT ROWID;

CREATE TABLE run_totals (
  status TEXT NOT NULL,
  type TEXT NOT NULL,
  method TEXT NOT NULL,
  runs INTEGER NOT NULL DEFAULT 0,
  stored_bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (status, type, method)
) WITHOUT ROWID;

INSERT INTO run_buckets(bucket, status, type, method, runs, bytes)
  SELECT started_at - ((started_at % 900) + 900) % 900 AS b, status, type, method, COUNT(*), SUM(size_bytes)
  FROM runs GROUP BY b, status, type, method;

INSERT INTO run_totals(status, type, method, runs, stored_bytes)
  SELECT r.status, r.type, r.method, COUNT(*), COALESCE(SUM(k.ok), 0)
  FROM runs r LEFT JOIN (SELECT run_id, SUM(size_bytes) AS ok FROM run_locations WHERE status = 'ok' GROUP BY run_id) k
    ON k.run_id = r.id
  GROUP BY r.status, r.type, r.method;

CREATE TRIGGER runs_rollup_insert AFTER INSERT ON runs BEGIN
  INSERT INTO run_buckets(bucket, status, type, method, runs, bytes)
    VALUES (new.started_at - ((new.started_at % 900) + 900) % 900, new.status, new.type, new.method, 1, new.size_bytes)
    ON CONFLICT(bucket, status, type, method) DO UPDATE SET runs = runs + 1, bytes = bytes + excluded.bytes;
  INSERT INTO run_totals(status, type, method, runs, stored_bytes)
    VALUES (new.status, new.type, new.method, 1,
            (SELECT COALESCE(SUM(size_bytes), 0) FROM run_locations WHERE run_id = new.id AND status = 'ok'))
    ON CONFLICT(status, type, method) DO UPDATE SET runs = runs + 1, stored_bytes = stored_bytes + excluded.stored_bytes;
END;

CREATE TRIGGER runs_rollup_delete BEFORE DELETE ON runs BEGIN
  UPDATE run_buckets SET runs = runs - 1, bytes = bytes - old.size_bytes
    WHERE bucket = old.started_at - ((old.started_at % 900) + 900) % 900 AND status = old.status
      AND type = old.type AND method = old.method;
  DELETE FROM run_buckets WHERE bucket = old.started_at - ((old.started_at % 900) + 900) % 900
    AND status = old.status AND type = old.type AND method = old.method AND runs = 0;
  UPDATE run_totals SET runs = runs - 1,
      stored_bytes = stored_bytes -
        (SELECT COALESCE(SUM(size_bytes), 0) FROM run_locations WHERE run_id = old.id AND status = 'ok')
    WHERE status = old.status AND type = old.type AND method = old.method;
  DELETE FROM run_totals WHERE status = old.status AND type = old.type AND method = old.method AND runs = 0;
END;

CREATE TRIGGER runs_rollup_update AFTER UPDATE OF status, type, method, started_at, size_bytes ON runs
  WHEN old.status IS NOT new.status OR old.type IS NOT new.type OR old.method IS NOT new.method
    OR old.started_at IS NOT new.started_at OR old.size_bytes IS NOT new.size_bytes BEGIN
  UPDATE run_buckets SET runs = runs - 1, bytes = bytes - old.size_bytes
    WHERE bucket = old.started_at - ((old.started_at % 900) + 900) % 900 AND status = old.status
      AND type = old.type AND method = old.method;
  DELETE FROM run_buckets WHERE bucket = old.started_at - ((old.started_at % 900) + 900) % 900
    AND status = old.status AND type = old.type AND method = old.method AND runs = 0;
  INSERT INTO run_buckets(bucket, status, type, method, runs, bytes)
    VALUES (new.started_at - ((new.started_at % 900) + 900) % 900, new.status, new.type, new.method, 1, new.size_bytes)
    ON CONFLICT(bucket, status, type, method) DO UPDATE SET runs = runs + 1, bytes = bytes + excluded.bytes;
  UPDATE run_totals SET runs = runs - 1,
      stored_bytes = stored_bytes -
        (SELECT COALESCE(SUM(size_bytes), 0) FROM run_locations WHERE run_id = old.id AND status = 'ok')
    WHERE status = old.status AND type = old.type AND method = old.method;
  DELETE FROM run_totals WHERE status = old.status AND type = old.type AND method = old.method AND runs = 0;
  INSERT INTO run_totals(status, type, method, runs, stored_bytes)
    VALUES (new.status, new.type, new.method, 1,
            (SELECT COALESCE(SUM(size_bytes), 0) FROM run_locations WHERE run_id = new.id AND status = 'ok'))
    ON CONFLICT(status, type, method) DO UPDATE SET runs = runs + 1, stored_bytes = stored_bytes + excluded.stored_bytes;
END;

CREATE TRIGGER run_locations_rollup_insert AFTER INSERT ON run_locations WHEN new.status = 'ok' BEGIN
  UPDATE run_totals SET stored_bytes = stored_bytes + new.size_bytes
    WHERE (status, type, method) = (SELECT status, type, method FROM runs WHERE id = new.run_id);
END;

CREATE TRIGGER run_locations_rollup_delete AFTER DELETE ON run_locations WHEN old.status = 'ok' BEGIN
  UPDATE run_totals SET stored_bytes = stored_bytes - old.size_bytes
    WHERE (status, type, method) = (SELECT status, type, method FROM runs WHERE id = old.run_id);
END;

CREATE TRIGGER run_locations_rollup_update AFTER UPDATE OF status, size_bytes, run_id ON run_locations
  WHEN old.status = 'ok' OR new.status = 'ok' BEGIN
  UPDATE run_totals SET stored_bytes = stored_bytes - old.size_bytes
    WHERE old.status = 'ok' AND (status, type, method) = (SELECT status, type, method FROM runs WHERE id = old.run_id);
  UPDATE run_totals SET stored_bytes = stored_bytes + new.size_bytes
    WHERE new.status = 'ok' AND (status, type, method) = (SELECT status, type, method FROM runs WHERE id = new.run_id);
END;
)sql";

// A run's dependents (the runs whose parent it is) without reading every run: only incremental
// and differential runs have a parent, so the index holds only them.
constexpr std::string_view kMigration14 = R"sql(
CREATE INDEX IF NOT EXISTS runs_parent ON runs(parent_id) WHERE parent_id IS NOT NULL;
)sql";

// Counters kept by the catalogue itself, so that the metrics read a few rows instead of every stored
// copy: per storage the good runs' copies that are "ok" (their number and bytes; every storage has
// its row; the runs per status are sums of run_totals). Triggers keep them through every statement
// that adds, changes or removes runs, copies or storages, whichever part of the program runs it. A
// run's copies are taken out of the counters just before the run's row goes (its cascade then
// finds no run).
constexpr std::string_view kMigration15 = R"sql(
CREATE TABLE storage_copy_counts (
  storage_id INTEGER PRIMARY KEY,
  copies INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0
);
INSERT INTO storage_copy_counts(storage_id, copies, bytes)
  SELECT l.storage_id, COUNT(*), COALESCE(SUM(l.size_bytes), 0) FROM run_locations l JOIN runs r ON r.id = l.run_id
  WHERE l.status = 'ok' AND l.storage_id IS NOT NULL AND r.status IN ('success','partial') GROUP BY l.storage_id;
INSERT OR IGNORE INTO storage_copy_counts(storage_id) SELECT id FROM storages;

CREATE TRIGGER storages_count_insert AFTER INSERT ON storages BEGIN
  INSERT OR IGNORE INTO storage_copy_counts(storage_id) VALUES (NEW.id);
END;

CREATE TRIGGER runs_count_delete BEFORE DELETE ON runs BEGIN
  UPDATE storage_copy_counts SET copies = copies - d.n, bytes = bytes - d.b
    FROM (SELECT storage_id, COUNT(*) AS n, COALESCE(SUM(size_bytes), 0) AS b FROM run_locations
          WHERE run_id = OLD.id AND status = 'ok' AND storage_id IS NOT NULL GROUP BY storage_id) AS d
    WHERE OLD.status IN ('success','partial') AND storage_copy_counts.storage_id = d.storage_id;
END;
CREATE TRIGGER runs_count_status AFTER UPDATE OF status ON runs WHEN OLD.status IS NOT NEW.status BEGIN
  UPDATE storage_copy_counts
    SET copies = copies + d.n * (CASE WHEN NEW.status IN ('success','partial') THEN 1 ELSE -1 END),
        bytes = bytes + d.b * (CASE WHEN NEW.status IN ('success','partial') THEN 1 ELSE -1 END)
    FROM (SELECT storage_id, COUNT(*) AS n, COALESCE(SUM(size_bytes), 0) AS b FROM run_locations
          WHERE run_id = NEW.id AND status = 'ok' AND storage_id IS NOT NULL GROUP BY storage_id) AS d
    WHERE (OLD.status IN ('success','partial')) <> (NEW.status IN ('success','partial'))
      AND storage_copy_counts.storage_id = d.storage_id;
END;

CREATE TRIGGER run_locations_count_insert AFTER INSERT ON run_locations
  WHEN NEW.status = 'ok' AND NEW.storage_id IS NOT NULL
   AND EXISTS (SELECT 1 FROM runs WHERE id = NEW.run_id AND status IN ('success','partial')) BEGIN
  INSERT OR IGNORE INTO storage_copy_counts(storage_id) VALUES (NEW.storage_id);
  UPDATE storage_copy_counts SET copies = copies + 1, bytes = bytes + NEW.size_bytes
    WHERE storage_id = NEW.storage_id;
END;
CREATE TRIGGER run_locations_count_delete AFTER DELETE ON run_locations
  WHEN OLD.status = 'ok' AND OLD.storage_id IS NOT NULL
   AND EXISTS (SELECT 1 FROM runs WHERE id = OLD.run_id AND status IN ('success','partial')) BEGIN
  UPDATE storage_copy_counts SET copies = copies - 1, bytes = bytes - OLD.size_bytes
    WHERE storage_id = OLD.storage_id;
END;
CREATE TRIGGER run_locations_count_update AFTER UPDATE OF run_id, storage_id, status, size_bytes ON run_locations
BEGIN
  UPDATE storage_copy_counts SET copies = copies - 1, bytes = bytes - OLD.size_bytes
    WHERE storage_id = OLD.storage_id AND OLD.status = 'ok'
      AND EXISTS (SELECT 1 FROM runs WHERE id = OLD.run_id AND status IN ('success','partial'));
  INSERT OR IGNORE INTO storage_copy_counts(storage_id)
    SELECT NEW.storage_id WHERE NEW.status = 'ok' AND NEW.storage_id IS NOT NULL
      AND EXISTS (SELECT 1 FROM runs WHERE id = NEW.run_id AND status IN ('success','partial'));
  UPDATE storage_copy_counts SET copies = copies + 1, bytes = bytes + NEW.size_bytes
    WHERE storage_id = NEW.storage_id AND NEW.status = 'ok'
      AND EXISTS (SELECT 1 FROM runs WHERE id = NEW.run_id AND status IN ('success','partial'));
END;
CREATE TRIGGER storages_count_delete AFTER DELETE ON storages BEGIN
  DELETE FROM storage_copy_counts WHERE storage_id = OLD.id;
END;
)sql";

// The run list's storage filter without reading every copy on the storage: per storage and quarter
// hour of the runs' starts (as in run_buckets), the number of runs with at least one copy on it,
// whatever the copies' state, so that the count and the place of a deep page come from a few rows
// as for the other filters. Triggers count a run in when its first copy on a storage appears and
// out when its last one there goes; a run's row takes its storages out just before it goes (the
// copies that its cascade then removes find no run and change nothing), and a changed start moves
// the run to its new quarter hour on each of its storages.
constexpr std::string_view kMigration16 = R"sql(
CREATE TABLE storage_run_buckets (
  storage_id INTEGER NOT NULL,
  bucket INTEGER NOT NULL,
  runs INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (storage_id, bucket)
) WITHOUT ROWID;

INSERT INTO storage_run_buckets(storage_id, bucket, runs)
  SELECT s.storage_id, r.started_at - ((r.started_at % 900) + 900) % 900 AS b, COUNT(*)
  FROM (SELECT DISTINCT storage_id, run_id FROM run_locations WHERE storage_id IS NOT NULL) s
  JOIN runs r ON r.id = s.run_id
  GROUP BY s.storage_id, b;

CREATE TRIGGER run_locations_storage_insert AFTER INSERT ON run_locations
  WHEN NEW.storage_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM run_locations
    WHERE run_id = NEW.run_id AND storage_id = NEW.storage_id AND id <> NEW.id) BEGIN
  INSERT INTO storage_run_buckets(storage_id, bucket, runs)
    SELECT NEW.storage_id, started_at - ((started_at % 900) + 900) % 900, 1 FROM runs WHERE id = NEW.run_id
    ON CONFLICT(storage_id, bucket) DO UPDATE SET runs = runs + 1;
END;

CREATE TRIGGER run_locations_storage_delete AFTER DELETE ON run_locations
  WHEN OLD.storage_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM run_locations
    WHERE run_id = OLD.run_id AND storage_id = OLD.storage_id) BEGIN
  UPDATE storage_run_buckets SET runs = runs - 1 WHERE storage_id = OLD.storage_id
    AND bucket = (SELECT started_at - ((started_at % 900) + 900) % 900 FROM runs WHERE id = OLD.run_id);
  DELETE FROM storage_run_buckets WHERE storage_id = OLD.storage_id AND runs <= 0
    AND bucket = (SELECT started_at - ((started_at % 900) + 900) % 900 FROM runs WHERE id = OLD.run_id);
END;

CREATE TRIGGER run_locations_storage_update AFTER UPDATE OF run_id, storage_id ON run_locations
  WHEN OLD.run_id IS NOT NEW.run_id OR OLD.storage_id IS NOT NEW.storage_id BEGIN
  UPDATE storage_run_buckets SET runs = runs - 1 WHERE storage_id = OLD.storage_id
    AND bucket = (SELECT started_at - ((started_at % 900) + 900) % 900 FROM runs WHERE id = OLD.run_id)
    AND NOT EXISTS (SELECT 1 FROM run_locations WHERE run_id = OLD.run_id AND storage_id = OLD.storage_id);
  DELETE FROM storage_run_buckets WHERE storage_id = OLD.storage_id AND runs <= 0
    AND bucket = (SELECT started_at - ((started_at % 900) + 900) % 900 FROM runs WHERE id = OLD.run_id);
  INSERT INTO storage_run_buckets(storage_id, bucket, runs)
    SELECT NEW.storage_id, started_at - ((started_at % 900) + 900) % 900, 1 FROM runs
    WHERE id = NEW.run_id AND NEW.storage_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM run_locations
      WHERE run_id = NEW.run_id AND storage_id = NEW.storage_id AND id <> NEW.id)
    ON CONFLICT(storage_id, bucket) DO UPDATE SET runs = runs + 1;
END;

CREATE TRIGGER runs_storage_delete BEFORE DELETE ON runs BEGIN
  UPDATE storage_run_buckets SET runs = runs - 1
    WHERE bucket = OLD.started_at - ((OLD.started_at % 900) + 900) % 900
      AND storage_id IN (SELECT storage_id FROM run_locations WHERE run_id = OLD.id);
  DELETE FROM storage_run_buckets WHERE bucket = OLD.started_at - ((OLD.started_at % 900) + 900) % 900
    AND runs <= 0 AND storage_id IN (SELECT storage_id FROM run_locations WHERE run_id = OLD.id);
END;

CREATE TRIGGER runs_storage_started AFTER UPDATE OF started_at ON runs
  WHEN OLD.started_at IS NOT NEW.started_at BEGIN
  UPDATE storage_run_buckets SET runs = runs - 1
    WHERE bucket = OLD.started_at - ((OLD.started_at % 900) + 900) % 900
      AND storage_id IN (SELECT storage_id FROM run_locations WHERE run_id = NEW.id);
  DELETE FROM storage_run_buckets WHERE bucket = OLD.started_at - ((OLD.started_at % 900) + 900) % 900
    AND runs <= 0 AND storage_id IN (SELECT storage_id FROM run_locations WHERE run_id = NEW.id);
  INSERT INTO storage_run_buckets(storage_id, bucket, runs)
    SELECT DISTINCT storage_id, NEW.started_at - ((NEW.started_at % 900) + 900) % 900, 1 FROM run_locations
    WHERE run_id = NEW.id AND storage_id IS NOT NULL
    ON CONFLICT(storage_id, bucket) DO UPDATE SET runs = runs + 1;
END;
)sql";

// The run list's storage filter together with a status, a type, a method or the live switch, without
// reading every copy on the storage: per storage, quarter hour and the runs' status, type and
// method, the number of runs with at least one copy on it (whatever the copies' state), kept beside
// storage_run_buckets, whose coarser rows stay the cheaper read of a storage alone. The triggers are
// those of storage_run_buckets with the run's status, type and method in the key: a run counts in
// with its first copy on a storage and out with its last one, is taken out of its storages just
// before its row goes, and moves on each of its storages when its start, status, type or method
// changes.
constexpr std::string_view kMigration17 = R"sql(
CREATE TABLE storage_kind_buckets (
  storage_id INTEGER NOT NULL,
  bucket INTEGER NOT NULL,
  status TEXT NOT NULL,
  type TEXT NOT NULL,
  method TEXT NOT NULL,
  runs INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (storage_id, bucket, status, type, method)
) WITHOUT ROWID;

INSERT INTO storage_kind_buckets(storage_id, bucket, status, type, method, runs)
  SELECT s.storage_id, r.started_at - ((r.started_at % 900) + 900) % 900 AS b, r.status, r.type, r.method,
         COUNT(*)
  FROM (SELECT DISTINCT storage_id, run_id FROM run_locations WHERE storage_id IS NOT NULL) s
  JOIN runs r ON r.id = s.run_id
  GROUP BY s.storage_id, b, r.status, r.type, r.method;

CREATE TRIGGER run_locations_kind_insert AFTER INSERT ON run_locations
  WHEN NEW.storage_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM run_locations
    WHERE run_id = NEW.run_id AND storage_id = NEW.storage_id AND id <> NEW.id) BEGIN
  INSERT INTO storage_kind_buckets(storage_id, bucket, status, type, method, runs)
    SELECT NEW.storage_id, started_at - ((started_at % 900) + 900) % 900, status, type, method, 1
    FROM runs WHERE id = NEW.run_id
    ON CONFLICT(storage_id, bucket, status, type, method) DO UPDATE SET runs = runs + 1;
END;

CREATE TRIGGER run_locations_kind_delete AFTER DELETE ON run_locations
  WHEN OLD.storage_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM run_locations
    WHERE run_id = OLD.run_id AND storage_id = OLD.storage_id) BEGIN
  UPDATE storage_kind_buckets SET runs = runs - 1 WHERE storage_id = OLD.storage_id
    AND (bucket, status, type, method) =
      (SELECT started_at - ((started_at % 900) + 900) % 900, status, type, method FROM runs WHERE id = OLD.run_id);
  DELETE FROM storage_kind_buckets WHERE storage_id = OLD.storage_id AND runs <= 0
    AND (bucket, status, type, method) =
      (SELECT started_at - ((started_at % 900) + 900) % 900, status, type, method FROM runs WHERE id = OLD.run_id);
END;

CREATE TRIGGER run_locations_kind_update AFTER UPDATE OF run_id, storage_id ON run_locations
  WHEN OLD.run_id IS NOT NEW.run_id OR OLD.storage_id IS NOT NEW.storage_id BEGIN
  UPDATE storage_kind_buckets SET runs = runs - 1 WHERE storage_id = OLD.storage_id
    AND (bucket, status, type, method) =
      (SELECT started_at - ((started_at % 900) + 900) % 900, status, type, method FROM runs WHERE id = OLD.run_id)
    AND NOT EXISTS (SELECT 1 FROM run_locations WHERE run_id = OLD.run_id AND storage_id = OLD.storage_id);
  DELETE FROM storage_kind_buckets WHERE storage_id = OLD.storage_id AND runs <= 0
    AND (bucket, status, type, method) =
      (SELECT started_at - ((started_at % 900) + 900) % 900, status, type, method FROM runs WHERE id = OLD.run_id);
  INSERT INTO storage_kind_buckets(storage_id, bucket, status, type, method, runs)
    SELECT NEW.storage_id, started_at - ((started_at % 900) + 900) % 900, status, type, method, 1 FROM runs
    WHERE id = NEW.run_id AND NEW.storage_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM run_locations
      WHERE run_id = NEW.run_id AND storage_id = NEW.storage_id AND id <> NEW.id)
    ON CONFLICT(storage_id, bucket, status, type, method) DO UPDATE SET runs = runs + 1;
END;

CREATE TRIGGER runs_kind_delete BEFORE DELETE ON runs BEGIN
  UPDATE storage_kind_buckets SET runs = runs - 1
    WHERE bucket = OLD.started_at - ((OLD.started_at % 900) + 900) % 900
      AND status = OLD.status AND type = OLD.type AND method = OLD.method
      AND storage_id IN (SELECT storage_id FROM run_locations WHERE run_id = OLD.id);
  DELETE FROM storage_kind_buckets WHERE bucket = OLD.started_at - ((OLD.started_at % 900) + 900) % 900
    AND status = OLD.status AND type = OLD.type AND method = OLD.method
    AND runs <= 0 AND storage_id IN (SELECT storage_id FROM run_locations WHERE run_id = OLD.id);
END;

CREATE TRIGGER runs_kind_update AFTER UPDATE OF started_at, status, type, method ON runs
  WHEN OLD.started_at IS NOT NEW.started_at OR OLD.status IS NOT NEW.status OR OLD.type IS NOT NEW.type
    OR OLD.method IS NOT NEW.method BEGIN
  UPDATE storage_kind_buckets SET runs = runs - 1
    WHERE bucket = OLD.started_at - ((OLD.started_at % 900) + 900) % 900
      AND status = OLD.status AND type = OLD.type AND method = OLD.method
      AND storage_id IN (SELECT storage_id FROM run_locations WHERE run_id = NEW.id);
  DELETE FROM storage_kind_buckets WHERE bucket = OLD.started_at - ((OLD.started_at % 900) + 900) % 900
    AND status = OLD.status AND type = OLD.type AND method = OLD.method
    AND runs <= 0 AND storage_id IN (SELECT storage_id FROM run_locations WHERE run_id = NEW.id);
  INSERT INTO storage_kind_buckets(storage_id, bucket, status, type, method, runs)
    SELECT DISTINCT storage_id, NEW.started_at - ((NEW.started_at % 900) + 900) % 900, NEW.status, NEW.type,
           NEW.method, 1 FROM run_locations
    WHERE run_id = NEW.id AND storage_id IS NOT NULL
    ON CONFLICT(storage_id, bucket, status, type, method) DO UPDATE SET runs = runs + 1;
END;
)sql";

// The audit page's search: a trigram index of the searched columns (user, action, target, details)
// that narrows a search to the entries holding its characters, in any case, instead of reading
// every entry. It indexes the rows of audit_log in place (external content, so the text is not
// stored twice) and only which entries hold each trigram (detail=none: the search asks for single
// trigrams, never for their positions), is kept by triggers in the same transaction as every write,
// whoever makes it, and is built here from the entries already there. Beside it the count of the
// entries, kept by triggers too, so that the unfiltered page does not count every entry.
constexpr std::string_view kMigration18 = R"sql(
CREATE VIRTUAL TABLE audit_search USING fts5(username, action, target, details,
  content='audit_log', content_rowid='id', tokenize='trigram', detail=none);
INSERT INTO audit_search(audit_search) VALUES('rebuild');

CREATE TRIGGER audit_log_search_insert AFTER INSERT ON audit_log BEGIN
  INSERT INTO audit_search(rowid, username, action, target, details)
    VALUES (NEW.id, NEW.username, NEW.action, NEW.target, NEW.details);
END;

CREATE TRIGGER audit_log_search_delete AFTER DELETE ON audit_log BEGIN
  INSERT INTO audit_search(audit_search, rowid, username, action, target, details)
    VALUES ('delete', OLD.id, OLD.username, OLD.action, OLD.target, OLD.details);
END;

CREATE TRIGGER audit_log_search_update AFTER UPDATE ON audit_log BEGIN
  INSERT INTO audit_search(audit_search, rowid, username, action, target, details)
    VALUES ('delete', OLD.id, OLD.username, OLD.action, OLD.target, OLD.details);
  INSERT INTO audit_search(rowid, username, action, target, details)
    VALUES (NEW.id, NEW.username, NEW.action, NEW.target, NEW.details);
END;

CREATE TABLE audit_count (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  entries INTEGER NOT NULL DEFAULT 0
);
INSERT INTO audit_count(id, entries) SELECT 1, COUNT(*) FROM audit_log;

CREATE TRIGGER audit_log_count_insert AFTER INSERT ON audit_log BEGIN
  UPDATE audit_count SET entries = entries + 1 WHERE id = 1;
END;

CREATE TRIGGER audit_log_count_delete AFTER DELETE ON audit_log BEGIN
  UPDATE audit_count SET entries = entries - 1 WHERE id = 1;
END;
)sql";

// The restore list counts every restore for each page (the dashboard asks for one on every
// visit): an index on a small column lets the count read it instead of every restore's row.
constexpr std::string_view kMigration19 = R"sql(
CREATE INDEX restores_run ON restores(run_id);
)sql";

// The run list's search (the backups page's search box): a trigram index of the searched columns
// of every run (job and server name as the run keeps them, its uuid and its folder's name), as
// the audit search's (trigram_search.h): it holds only which runs hold each trigram, indexes the
// rows of runs in place, keeps no sizes of the columns (columnsize=0: nothing ranks the runs) and
// is kept by triggers in the same transaction as every write. A run's other columns change often
// (status, copies, verification): only a change of a searched column (or of the id) touches the
// index. Built here from the runs already there.
constexpr std::string_view kMigration20 = R"sql(
CREATE VIRTUAL TABLE run_search USING fts5(job_name, server_name, uuid, dir_name,
  content='runs', content_rowid='id', tokenize='trigram', detail=none, columnsize=0);
INSERT INTO run_search(run_search) VALUES('rebuild');

CREATE TRIGGER runs_search_insert AFTER INSERT ON runs BEGIN
  INSERT INTO run_search(rowid, job_name, server_name, uuid, dir_name)
    VALUES (NEW.id, NEW.job_name, NEW.server_name, NEW.uuid, NEW.dir_name);
END;

CREATE TRIGGER runs_search_delete AFTER DELETE ON runs BEGIN
  INSERT INTO run_search(run_search, rowid, job_name, server_name, uuid, dir_name)
    VALUES ('delete', OLD.id, OLD.job_name, OLD.server_name, OLD.uuid, OLD.dir_name);
END;

CREATE TRIGGER runs_search_update AFTER UPDATE OF id, job_name, server_name, uuid, dir_name ON runs
  WHEN OLD.id IS NOT NEW.id OR OLD.job_name IS NOT NEW.job_name OR OLD.server_name IS NOT NEW.server_name
    OR OLD.uuid IS NOT NEW.uuid OR OLD.dir_name IS NOT NEW.dir_name BEGIN
  INSERT INTO run_search(run_search, rowid, job_name, server_name, uuid, dir_name)
    VALUES ('delete', OLD.id, OLD.job_name, OLD.server_name, OLD.uuid, OLD.dir_name);
  INSERT INTO run_search(rowid, job_name, server_name, uuid, dir_name)
    VALUES (NEW.id, NEW.job_name, NEW.server_name, NEW.uuid, NEW.dir_name);
END;
)sql";

// The run list's search at fleet size. A search of a job's or a server's name (what the search box
// is mostly given) took its candidates from the trigrams of all four columns, and a name's
// trigrams are common in the uuids and folder names of millions of runs; each candidate was then
// read to decide it. The names have few values (a few pairs of job and server name per job), so
// they are searched where each value is kept once:
//   - run_names keeps how many runs each job holds under each pair of job and server names, as the
//     runs keep them (a run of a deleted job counts under job 0): a search decides the pairs, their
//     count is the sum of theirs and their runs are walked through the job's index. Kept by
//     triggers in the same transaction as every write of a run;
//   - the trigram index keeps only the uuid and the folder's name (a smaller index than before),
//     for the runs that hold the search there.
constexpr std::string_view kMigration21 = R"sql(
DROP TRIGGER runs_search_insert;
DROP TRIGGER runs_search_delete;
DROP TRIGGER runs_search_update;
DROP TABLE run_search;
CREATE VIRTUAL TABLE run_search USING fts5(uuid, dir_name,
  content='runs', content_rowid='id', tokenize='trigram', detail=none, columnsize=0);
INSERT INTO run_search(run_search) VALUES('rebuild');

CREATE TRIGGER runs_search_insert AFTER INSERT ON runs BEGIN
  INSERT INTO run_search(rowid, uuid, dir_name) VALUES (NEW.id, NEW.uuid, NEW.dir_name);
END;

CREATE TRIGGER runs_search_delete AFTER DELETE ON runs BEGIN
  INSERT INTO run_search(run_search, rowid, uuid, dir_name) VALUES ('delete', OLD.id, OLD.uuid, OLD.dir_name);
END;

CREATE TRIGGER runs_search_update AFTER UPDATE OF id, uuid, dir_name ON runs
  WHEN OLD.id IS NOT NEW.id OR OLD.uuid IS NOT NEW.uuid OR OLD.dir_name IS NOT NEW.dir_name BEGIN
  INSERT INTO run_search(run_search, rowid, uuid, dir_name) VALUES ('delete', OLD.id, OLD.uuid, OLD.dir_name);
  INSERT INTO run_search(rowid, uuid, dir_name) VALUES (NEW.id, NEW.uuid, NEW.dir_name);
END;

CREATE TABLE run_names (
  job INTEGER NOT NULL,
  job_name TEXT NOT NULL,
  server_name TEXT NOT NULL,
  runs INTEGER NOT NULL,
  PRIMARY KEY (job, job_name, server_name)
) WITHOUT ROWID;
INSERT INTO run_names(job, job_name, server_name, runs)
  SELECT IFNULL(job_id, 0), job_name, server_name, COUNT(*) FROM runs GROUP BY 1, 2, 3;

CREATE TRIGGER runs_names_insert AFTER INSERT ON runs BEGIN
  INSERT INTO run_names(job, job_name, server_name, runs)
    VALUES (IFNULL(NEW.job_id, 0), NEW.job_name, NEW.server_name, 1)
    ON CONFLICT(job, job_name, server_name) DO UPDATE SET runs = runs + 1;
END;

CREATE TRIGGER runs_names_delete AFTER DELETE ON runs BEGIN
  UPDATE run_names SET runs = runs - 1
    WHERE job = IFNULL(OLD.job_id, 0) AND job_name = OLD.job_name AND server_name = OLD.server_name;
  DELETE FROM run_names
    WHERE job = IFNULL(OLD.job_id, 0) AND job_name = OLD.job_name AND server_name = OLD.server_name AND runs <= 0;
END;

CREATE TRIGGER runs_names_update AFTER UPDATE OF job_id, job_name, server_name ON runs
  WHEN OLD.job_id IS NOT NEW.job_id OR OLD.job_name IS NOT NEW.job_name OR OLD.server_name IS NOT NEW.server_name
BEGIN
  UPDATE run_names SET runs = runs - 1
    WHERE job = IFNULL(OLD.job_id, 0) AND job_name = OLD.job_name AND server_name = OLD.server_name;
  DELETE FROM run_names
    WHERE job = IFNULL(OLD.job_id, 0) AND job_name = OLD.job_name AND server_name = OLD.server_name AND runs <= 0;
  INSERT INTO run_names(job, job_name, server_name, runs)
    VALUES (IFNULL(NEW.job_id, 0), NEW.job_name, NEW.server_name, 1)
    ON CONFLICT(job, job_name, server_name) DO UPDATE SET runs = runs + 1;
END;
)sql";

// The newest runs of every job, kept by the catalogue itself so that the job list, the dashboard,
// the monitor's sweep and the metrics read one row per job instead of seeking through the runs of
// each (at fleet size 10,000 seeks into 10 million runs per kind, on every change of the content):
// per job the ids of its newest run that is not queued, of its newest finished run, of its newest
// good run of the job's method (of any kind and of each kind) and of its newest verified run, each
// chosen as the batched queries of newest.cc chose them (newest start, the higher id between
// equal times). A job's row is made anew from its runs (a few seeks) whenever a statement adds,
// removes or moves one of its runs or changes what those choices look at (status, type, method,
// start, verification), and when the job's method changes, whoever writes (a cascade or another
// program included): inserting the job's id into job_newest_refresh does it, and a job that no
// longer exists loses its row. The choices seek the indexes runs_job, runs_good and runs_verified.
// The newest good run of any type is the newest of the newest per type: each a seek of runs_good,
// with four ranges for types that are none of the three (written by another program), where a
// walk of runs_job would pass every run of another method or not good (a job whose method changed,
// a history thinned by retention) on each write of one of its runs.
// jobs_version counts the statements that changed a row of what a job reads as (the job, its
// targets, the names of servers and storages): the store keeps the job list for one count.
constexpr std::string_view kMigration22 = R"sql(
CREATE TABLE job_newest (
  job_id INTEGER PRIMARY KEY,
  started_id INTEGER,
  finished_id INTEGER,
  good_id INTEGER,
  good_full_id INTEGER,
  good_incremental_id INTEGER,
  good_differential_id INTEGER,
  verified_id INTEGER
);

CREATE VIEW job_newest_refresh(job_id) AS SELECT job_id FROM job_newest WHERE 0;

CREATE TRIGGER job_newest_refresh_row INSTEAD OF INSERT ON job_newest_refresh BEGIN
  DELETE FROM job_newest WHERE job_id = NEW.job_id;
  INSERT INTO job_newest(job_id, started_id, finished_id, good_id, good_full_id, good_incremental_id,
                         good_differential_id, verified_id)
  SELECT j.id,
    (SELECT f.id FROM runs f WHERE f.job_id = j.id AND f.status NOT IN ('queued')
      ORDER BY f.started_at DESC, f.id DESC LIMIT 1),
    (SELECT f.id FROM runs f WHERE f.job_id = j.id AND f.status NOT IN ('queued','running')
      ORDER BY f.started_at DESC, f.id DESC LIMIT 1),
    (SELECT g.id FROM runs g WHERE g.id IN (
      (SELECT x.id FROM runs x WHERE x.job_id = j.id AND x.method = j.method AND x.type = 'full'
        AND x.status IN ('success','partial') ORDER BY x.started_at DESC, x.id DESC LIMIT 1),
      (SELECT x.id FROM runs x WHERE x.job_id = j.id AND x.method = j.method AND x.type = 'incremental'
        AND x.status IN ('success','partial') ORDER BY x.started_at DESC, x.id DESC LIMIT 1),
      (SELECT x.id FROM runs x WHERE x.job_id = j.id AND x.method = j.method AND x.type = 'differential'
        AND x.status IN ('success','partial') ORDER BY x.started_at DESC, x.id DESC LIMIT 1),
      (SELECT x.id FROM runs x WHERE x.job_id = j.id AND x.method = j.method AND x.type < 'differential'
        AND x.status IN ('success','partial') ORDER BY x.started_at DESC, x.id DESC LIMIT 1),
      (SELECT x.id FROM runs x WHERE x.job_id = j.id AND x.method = j.method AND x.type > 'differential' AND x.type < 'full'
        AND x.status IN ('success','partial') ORDER BY x.started_at DESC, x.id DESC LIMIT 1),
      (SELECT x.id FROM runs x WHERE x.job_id = j.id AND x.method = j.method AND x.type > 'full' AND x.type < 'incremental'
        AND x.status IN ('success','partial') ORDER BY x.started_at DESC, x.id DESC LIMIT 1),
      (SELECT x.id FROM runs x WHERE x.job_id = j.id AND x.method = j.method AND x.type > 'incremental'
        AND x.status IN ('success','partial') ORDER BY x.started_at DESC, x.id DESC LIMIT 1))
      ORDER BY g.started_at DESC, g.id DESC LIMIT 1),
    (SELECT g.id FROM runs g WHERE g.job_id = j.id AND g.method = j.method AND g.type = 'full'
      AND g.status IN ('success','partial') ORDER BY g.started_at DESC, g.id DESC LIMIT 1),
    (SELECT g.id FROM runs g WHERE g.job_id = j.id AND g.method = j.method AND g.type = 'incremental'
      AND g.status IN ('success','partial') ORDER BY g.started_at DESC, g.id DESC LIMIT 1),
    (SELECT g.id FROM runs g WHERE g.job_id = j.id AND g.method = j.method AND g.type = 'differential'
      AND g.status IN ('success','partial') ORDER BY g.started_at DESC, g.id DESC LIMIT 1),
    (SELECT v.id FROM runs v WHERE v.job_id = j.id AND v.verified_at IS NOT NULL
      AND v.verify_status IN ('ok','failed') ORDER BY v.verified_at DESC, v.id DESC LIMIT 1)
  FROM jobs j WHERE j.id = NEW.job_id;
END;

INSERT INTO job_newest_refresh(job_id) SELECT id FROM jobs;

CREATE TRIGGER job_newest_run_insert AFTER INSERT ON runs WHEN NEW.job_id IS NOT NULL BEGIN
  INSERT INTO job_newest_refresh(job_id) VALUES (NEW.job_id);
END;

CREATE TRIGGER job_newest_run_delete AFTER DELETE ON runs WHEN OLD.job_id IS NOT NULL BEGIN
  INSERT INTO job_newest_refresh(job_id) VALUES (OLD.job_id);
END;

CREATE TRIGGER job_newest_run_update
  AFTER UPDATE OF id, job_id, status, type, method, started_at, verified_at, verify_status ON runs
  WHEN OLD.id IS NOT NEW.id OR OLD.job_id IS NOT NEW.job_id OR OLD.status IS NOT NEW.status
    OR OLD.type IS NOT NEW.type OR OLD.method IS NOT NEW.method OR OLD.started_at IS NOT NEW.started_at
    OR OLD.verified_at IS NOT NEW.verified_at OR OLD.verify_status IS NOT NEW.verify_status BEGIN
  INSERT INTO job_newest_refresh(job_id) SELECT OLD.job_id WHERE OLD.job_id IS NOT NULL;
  INSERT INTO job_newest_refresh(job_id) SELECT NEW.job_id
    WHERE NEW.job_id IS NOT NULL AND NEW.job_id IS NOT OLD.job_id;
END;

CREATE TRIGGER job_newest_job_insert AFTER INSERT ON jobs BEGIN
  INSERT INTO job_newest_refresh(job_id) VALUES (NEW.id);
END;

CREATE TRIGGER job_newest_job_delete AFTER DELETE ON jobs BEGIN
  INSERT INTO job_newest_refresh(job_id) VALUES (OLD.id);
END;

CREATE TRIGGER job_newest_job_update AFTER UPDATE OF id, method ON jobs
  WHEN OLD.id IS NOT NEW.id OR OLD.method IS NOT NEW.method BEGIN
  INSERT INTO job_newest_refresh(job_id) VALUES (OLD.id);
  INSERT INTO job_newest_refresh(job_id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id;
END;

CREATE TABLE jobs_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL
);
INSERT INTO jobs_version(id, version) VALUES (1, 1);
CREATE TRIGGER jobs_version_jobs_insert AFTER INSERT ON jobs BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_jobs_update AFTER UPDATE ON jobs BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_jobs_delete AFTER DELETE ON jobs BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_job_targets_insert AFTER INSERT ON job_targets BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_job_targets_update AFTER UPDATE ON job_targets BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_job_targets_delete AFTER DELETE ON job_targets BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_servers_insert AFTER INSERT ON servers BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_servers_update AFTER UPDATE OF id, name ON servers BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_servers_delete AFTER DELETE ON servers BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_storages_insert AFTER INSERT ON storages BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_storages_update AFTER UPDATE OF id, name, type ON storages BEGIN
  UPDATE jobs_version SET version = version + 1;
END;

CREATE TRIGGER jobs_version_storages_delete AFTER DELETE ON storages BEGIN
  UPDATE jobs_version SET version = version + 1;
END;
)sql";

// Every change of what the run search reads (the names the run keeps, its uuid and folder) and of
// where a run stands in the list (its start and id), in the order written: a run's columns as
// they were, counted -1, and as they are, counted +1. A search's count and its deep pages' marks
// are kept from one read to the next and brought forward by the changes logged since, instead of
// being read again from every run after each write. A pair of names that appears in run_names or
// leaves it (a job's first run, a renamed server, the table made anew) is logged with sign 0:
// what was kept before it is made afresh, as is what was kept before the oldest of the newest
// 20,000 changes, the only ones kept.
constexpr std::string_view kMigration23 = R"sql(
CREATE TABLE run_search_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  sign INTEGER NOT NULL,
  run_id INTEGER NOT NULL,
  started_at INTEGER,
  uuid TEXT,
  dir_name TEXT,
  job_name TEXT,
  server_name TEXT
);

CREATE TRIGGER run_search_log_insert AFTER INSERT ON runs BEGIN
  INSERT INTO run_search_log(sign, run_id, started_at, uuid, dir_name, job_name, server_name)
  VALUES (1, NEW.id, NEW.started_at, NEW.uuid, NEW.dir_name, NEW.job_name, NEW.server_name);
END;

CREATE TRIGGER run_search_log_delete AFTER DELETE ON runs BEGIN
  INSERT INTO run_search_log(sign, run_id, started_at, uuid, dir_name, job_name, server_name)
  VALUES (-1, OLD.id, OLD.started_at, OLD.uuid, OLD.dir_name, OLD.job_name, OLD.server_name);
END;

CREATE TRIGGER run_search_log_update AFTER UPDATE OF id, started_at, uuid, dir_name, job_name, server_name
ON runs WHEN OLD.id IS NOT NEW.id OR OLD.started_at IS NOT NEW.started_at OR OLD.uuid IS NOT NEW.uuid
  OR OLD.dir_name IS NOT NEW.dir_name OR OLD.job_name IS NOT NEW.job_name
  OR OLD.server_name IS NOT NEW.server_name BEGIN
  INSERT INTO run_search_log(sign, run_id, started_at, uuid, dir_name, job_name, server_name)
  VALUES (-1, OLD.id, OLD.started_at, OLD.uuid, OLD.dir_name, OLD.job_name, OLD.server_name);
  INSERT INTO run_search_log(sign, run_id, started_at, uuid, dir_name, job_name, server_name)
  VALUES (1, NEW.id, NEW.started_at, NEW.uuid, NEW.dir_name, NEW.job_name, NEW.server_name);
END;

CREATE TRIGGER run_search_log_names_insert AFTER INSERT ON run_names BEGIN
  INSERT INTO run_search_log(sign, run_id) VALUES (0, 0);
END;

CREATE TRIGGER run_search_log_names_delete AFTER DELETE ON run_names BEGIN
  INSERT INTO run_search_log(sign, run_id) VALUES (0, 0);
END;

CREATE TRIGGER run_search_log_trim AFTER INSERT ON run_search_log BEGIN
  DELETE FROM run_search_log WHERE seq <= NEW.seq - 20000;
END;
)sql";

constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    kMigration1,  kMigration2,  kMigration3,  kMigration4,  kMigration5,  kMigration6,
    kMigration7,  kMigration8,  kMigration9,  kMigration10, kMigration11, kMigration12,
    kMigration13, kMigration14, kMigration15, kMigration16, kMigration17, kMigration18,
    kMigration19, kMigration20, kMigration21, kMigration22, kMigration23,
};

}  // namespace

std::span<const std::string_view> Migrations() { return kMigrations; }

}  // namespace brevane::store
