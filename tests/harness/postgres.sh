#!/usr/bin/env bash
# Private PostgreSQL 15 clusters for the integration tests, on loopback ports.
#
# Usage (as for mariadb.sh):
#   bash tests/harness/postgres.sh start; . "$BRV_HARNESS_DIR/env.sh"; ...; bash tests/harness/postgres.sh stop
# PostgreSQL refuses to run as root, so the clusters run as the "postgres" user in a folder that
# user owns (made under /tmp; its path is kept in the "postgres" sub-folder of the harness folder).
# env.sh gets a block of its own between "# >>> postgres harness" and "# <<< postgres harness".
#
# Two clusters; every connection needs a password (scram-sha-256), also over the socket:
#   primary  BRV_PG_PORT / BRV_PG_SOCKET_DIR    TLS on (certificates for localhost and 127.0.0.1)
#   second   BRV_PG2_PORT / BRV_PG2_SOCKET_DIR  no TLS: restore target and drill sandbox
# On both: BRV_PG_ROOT_USER (superuser) and BRV_PG_BACKUP_USER (no superuser, member of
# pg_read_all_data, CREATEDB, REPLICATION), with random passwords; the backup password holds a blank, a colon,
# a single quote and a backslash. BRV_PG_HOST (127.0.0.1), BRV_PG_CA_FILE, BRV_PG_WRONG_CA_FILE,
# BRV_PG_BIN (the server programs' folder), BRV_PG_VERSION.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

shared="${BRV_HARNESS_DIR:-${TMPDIR:-/tmp}/brevane-harness}"
dir="$shared/postgres"
envfile="$shared/env.sh"
begin_mark="# >>> postgres harness"
end_mark="# <<< postgres harness"
PGBIN="${BRV_PG_BIN:-/usr/lib/postgresql/15/bin}"
PGUSER_OS="${BRV_PG_OS_USER:-postgres}"
WAIT_SECONDS="${BRV_HARNESS_WAIT:-90}"

log() { echo "postgres harness: $*" >&2; }
die() { log "$*"; exit 1; }

as_pg() {
  if [[ "$(id -u)" == "0" ]]; then runuser -u "$PGUSER_OS" -- "$@"; else "$@"; fi
}


make_certs() {
  local c="$root/certs"
  mkdir -p "$c"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Brevane PG test CA" \
    -keyout "$c/ca-key.pem" -out "$c/ca.pem" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Unrelated PG test CA" \
    -keyout "$c/wrong-ca-key.pem" -out "$c/wrong-ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$c/server-key.pem" -out "$c/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$c/server.ext"
  openssl x509 -req -in "$c/server.csr" -CA "$c/ca.pem" -CAkey "$c/ca-key.pem" -CAcreateserial \
    -days 3650 -extfile "$c/server.ext" -out "$c/server.pem" 2>/dev/null
  chmod 600 "$c"/*-key.pem
  chmod 644 "$c/ca.pem" "$c/wrong-ca.pem" "$c/server.pem"
}

# init NAME TLS: a fresh cluster with the superuser and password authentication everywhere.
init_cluster() {
  local name="$1" tls="$2" base="$root/$1"
  mkdir -p "$base/sock"
  printf '%s\n' "$root_password" >"$base/pwfile"
  chown -R "$PGUSER_OS" "$base" 2>/dev/null || true
  chmod 600 "$base/pwfile"
  as_pg "$PGBIN/initdb" -D "$base/data" -U "$root_user" --pwfile="$base/pwfile" -E UTF8 \
    --locale=C.UTF-8 --auth-local=scram-sha-256 --auth-host=scram-sha-256 >"$base/initdb.log" 2>&1 ||
    { cat "$base/initdb.log" >&2; return 1; }
  rm -f "$base/pwfile"
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "unix_socket_directories = '$base/sock'"
    echo "max_connections = 100"
    echo "shared_buffers = 64MB"
    echo "fsync = off"
    echo "cluster_name = 'brv_$name'"
    # Base backups and WAL streaming: physical replication over loopback (initdb's pg_hba.conf
    # already admits replication connections from 127.0.0.1 and the socket).
    echo "wal_level = replica"
    echo "max_wal_senders = 16"
    echo "max_replication_slots = 16"
    if [[ "$tls" == "1" ]]; then
      echo "ssl = on"
      echo "ssl_cert_file = '$root/certs/server.pem'"
      echo "ssl_key_file = '$root/certs/server-key.pem'"
    fi
  } >>"$base/data/postgresql.conf"
}

launch_cluster() {
  local name="$1" base="$root/$1" port attempt
  for attempt in 1 2 3; do
    port="$(free_port)"
    echo "$port" >"$base/port"
    if as_pg "$PGBIN/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t "$WAIT_SECONDS" \
      -o "-p $port" start >/dev/null 2>&1; then
      return 0
    fi
    log "$name did not come up on port $port (attempt $attempt)"
    tail -n 20 "$base/server.log" >&2 || true
  done
  return 1
}

psql_root() {
  local name="$1"
  shift
  PGPASSWORD="$root_password" psql -X -q -v ON_ERROR_STOP=1 -h "$root/$name/sock" \
    -p "$(cat "$root/$name/port")" -U "$root_user" -d postgres "$@"
}

create_users() {
  local name="$1" bp
  bp="${backup_password//\'/\'\'}"
  psql_root "$name" <<SQL
CREATE ROLE $backup_user LOGIN CREATEDB REPLICATION PASSWORD '$bp';
GRANT pg_read_all_data TO $backup_user;
SQL
}

write_env() {
  local version block
  version="$(psql_root primary -At -c 'SHOW server_version')"
  block="$(
    echo "$begin_mark (written by tests/harness/postgres.sh)"
    printf 'export BRV_HARNESS_DIR=%q\n' "$shared"
    printf 'export BRV_PG_HOST=%q\n' "127.0.0.1"
    printf 'export BRV_PG_BIN=%q\n' "$PGBIN"
    printf 'export BRV_PG_VERSION=%q\n' "$version"
    printf 'export BRV_PG_ROOT_USER=%q\n' "$root_user"
    printf 'export BRV_PG_ROOT_PASSWORD=%q\n' "$root_password"
    printf 'export BRV_PG_BACKUP_USER=%q\n' "$backup_user"
    printf 'export BRV_PG_BACKUP_PASSWORD=%q\n' "$backup_password"
    printf 'export BRV_PG_CA_FILE=%q\n' "$root/certs/ca.pem"
    printf 'export BRV_PG_WRONG_CA_FILE=%q\n' "$root/certs/wrong-ca.pem"
    printf 'export BRV_PG_PORT=%q\n' "$(cat "$root/primary/port")"
    printf 'export BRV_PG_SOCKET_DIR=%q\n' "$root/primary/sock"
    printf 'export BRV_PG2_PORT=%q\n' "$(cat "$root/second/port")"
    printf 'export BRV_PG2_SOCKET_DIR=%q\n' "$root/second/sock"
    echo "$end_mark"
  )"
  put_env_block "$block"
}


cmd_start() {
  [[ -x "$PGBIN/initdb" ]] || die "$PGBIN/initdb not found (apt-get install postgresql)"
  command -v psql >/dev/null || die "psql not found (apt-get install postgresql-client)"
  [[ -e "$dir" ]] && die "$dir already holds a harness (run stop first)"
  mkdir -p "$shared" "$dir"
  chmod 700 "$dir"
  root="$(mktemp -d /tmp/brv-pg.XXXXXX)"
  echo "$root" >"$dir/root"
  root_user="brv_pg_root"
  backup_user="brv_pg_backup"
  root_password="root-$(openssl rand -hex 12)"
  backup_password="bk :$(openssl rand -hex 8)'\\x"
  make_certs
  [[ "$(id -u)" == "0" ]] && chown -R "$PGUSER_OS" "$root"
  chmod 711 "$root"
  init_cluster primary 1 || { cmd_stop; die "initdb of primary failed"; }
  init_cluster second 0 || { cmd_stop; die "initdb of second failed"; }
  launch_cluster primary || { cmd_stop; die "primary did not start"; }
  launch_cluster second || { cmd_stop; die "second did not start"; }
  for n in primary second; do
    create_users "$n" || { cmd_stop; die "creating the users on $n failed"; }
  done
  write_env
  log "started; source $envfile"
}

cmd_stop() {
  remove_env_block
  [[ -d "$dir" ]] || return 0
  local r n
  r="$(cat "$dir/root" 2>/dev/null || true)"
  if [[ -n "$r" && -d "$r" ]]; then
    for n in primary second; do
      if [[ -f "$r/$n/data/postmaster.pid" ]]; then
        as_pg "$PGBIN/pg_ctl" -D "$r/$n/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
      fi
    done
    rm -rf "$r"
  fi
  rm -rf "$dir"
  rmdir "$shared" 2>/dev/null || true
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  *)
    echo "usage: $0 start|stop   (folder: \$BRV_HARNESS_DIR/postgres)" >&2
    exit 2
    ;;
esac
