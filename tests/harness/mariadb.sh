#!/usr/bin/env bash
# Private MariaDB servers for the integration tests, on loopback ports and in a folder of their own.
#
# Usage:
#   export BRV_HARNESS_DIR=$(mktemp -d)          # optional; default ${TMPDIR:-/tmp}/brevane-harness
#   bash tests/harness/mariadb.sh start           # installs and starts the servers
#   . "$BRV_HARNESS_DIR/env.sh"                    # exports the BRV_MARIADB_* variables the tests read
#   ctest ...
#   bash tests/harness/mariadb.sh stop            # shuts the servers down and removes their folder
# In a script: start, source env.sh, then `trap 'bash tests/harness/mariadb.sh stop' EXIT`.
# The folder may be shared with other harness scripts: everything of this one lives in its
# "mariadb" sub-folder, and env.sh gets (and on stop loses) a block of its own, marked by
# "# >>> mariadb harness" and "# <<< mariadb harness"; the rest of the folder is left alone.
#
# Four servers are started, binary logging in ROW format and a server id of their own; the first
# three with TLS (a CA and a server certificate for localhost and 127.0.0.1 made here with
# openssl), the fourth without:
#   primary   BRV_MARIADB_PORT / BRV_MARIADB_SOCKET       the server that is backed up
#   second    BRV_MARIADB2_PORT / BRV_MARIADB2_SOCKET     a restore target on another server
#   lower     BRV_MARIADB_LC_PORT / BRV_MARIADB_LC_SOCKET lower_case_table_names=1 (drill sandbox)
#   notls     BRV_MARIADB_NOTLS_PORT / BRV_MARIADB_NOTLS_SOCKET / BRV_MARIADB_NOTLS_DATADIR
#             TLS switched off (--skip-ssl); also the server of the whole-server (physical) backup
#             tests, which take turns on it (testutil::HarnessTurn "physical")
# On every server: BRV_MARIADB_ROOT_USER (all privileges, with grant option) and
# BRV_MARIADB_BACKUP_USER (the privileges a backup account needs), both from any host, with
# random passwords; the backup password holds a blank, "#", a single quote and a backslash so
# that every consumer has to quote it properly. OS root also logs in as root over the socket.
# Further variables: BRV_MARIADB_HOST (127.0.0.1), BRV_MARIADB_CA_FILE (the CA that signed the
# servers' certificates), BRV_MARIADB_WRONG_CA_FILE (an unrelated CA), BRV_MARIADB_VERSION,
# BRV_MARIADB_DATADIR / BRV_MARIADB2_DATADIR / BRV_MARIADB_LC_DATADIR, BRV_MARIADB_BINLOG
# (the primary's binary-log base name) and BRV_HARNESS_DIR.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

shared="${BRV_HARNESS_DIR:-${TMPDIR:-/tmp}/brevane-harness}"
dir="$shared/mariadb"
envfile="$shared/env.sh"
begin_mark="# >>> mariadb harness"
end_mark="# <<< mariadb harness"
MARIADBD="${MARIADBD:-/usr/sbin/mariadbd}"
WAIT_SECONDS="${BRV_HARNESS_WAIT:-90}"

log() { echo "mariadb harness: $*" >&2; }
die() { log "$*"; exit 1; }


make_certs() {
  local c="$dir/certs"
  mkdir -p "$c"
  chmod 700 "$c"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Brevane test CA" \
    -keyout "$c/ca-key.pem" -out "$c/ca.pem" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Unrelated test CA" \
    -keyout "$c/wrong-ca-key.pem" -out "$c/wrong-ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$c/server-key.pem" -out "$c/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$c/server.ext"
  openssl x509 -req -in "$c/server.csr" -CA "$c/ca.pem" -CAkey "$c/ca-key.pem" -CAcreateserial \
    -days 3650 -extfile "$c/server.ext" -out "$c/server.pem" 2>/dev/null
  chmod 600 "$c"/*-key.pem
}

# install NAME: a fresh data directory for one server.
install_server() {
  local name="$1" extra="$2"
  local base="$dir/$name"
  mkdir -p "$base/data" "$base/binlog" "$base/tmp"
  # shellcheck disable=SC2086
  mariadb-install-db --no-defaults --user=root --datadir="$base/data" --tmpdir="$base/tmp" $extra \
    --skip-test-db >"$base/install.log" 2>&1 || { cat "$base/install.log" >&2; return 1; }
}

# launch NAME SERVER_ID EXTRA: starts mariadbd on a free port; retries with another port when
# the chosen one was taken in the meantime.
launch_server() {
  local name="$1" server_id="$2" extra="$3"
  local base="$dir/$name" c="$dir/certs" port attempt
  for attempt in 1 2 3; do
    port="$(free_port)"
    # The servers are shared by eight tests at once, on as few as two processors. A client that has
    # not answered the greeting within connect_timeout is dropped by the server, and the client sees
    # that as "Connection reset by peer" in its TLS handshake; the default of 10 s is too short for
    # a client starved of its processor that long, so the servers wait a minute as they would for a
    # distant client.
    # shellcheck disable=SC2086
    "$MARIADBD" --no-defaults --user=root --datadir="$base/data" \
      --port="$port" --bind-address=127.0.0.1 --socket="$base/mysqld.sock" \
      --pid-file="$base/mysqld.pid" --log-error="$base/error.log" --tmpdir="$base/tmp" \
      --log-bin="$base/binlog/mysql-bin" --binlog-format=ROW --server-id="$server_id" \
      --ssl-ca="$c/ca.pem" --ssl-cert="$c/server.pem" --ssl-key="$c/server-key.pem" \
      --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-log-file-size=48M \
      --max-allowed-packet=64M --max-connections=300 --connect-timeout=60 $extra \
      >"$base/stdout.log" 2>&1 &
    echo "$!" >"$base/launch.pid"
    echo "$port" >"$base/port"
    if wait_server "$name"; then return 0; fi
    kill "$(cat "$base/launch.pid")" 2>/dev/null || true
    wait "$(cat "$base/launch.pid")" 2>/dev/null || true
    log "$name did not come up on port $port (attempt $attempt)"
    tail -n 20 "$base/error.log" >&2 || true
  done
  return 1
}

wait_server() {
  local name="$1" base="$dir/$1" i
  for ((i = 0; i < WAIT_SECONDS * 4; i++)); do
    if ! kill -0 "$(cat "$base/launch.pid")" 2>/dev/null; then return 1; fi
    if mariadb-admin --no-defaults --socket="$base/mysqld.sock" -uroot --connect-timeout=2 \
      ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.25
  done
  return 1
}

sql_root() {
  local name="$1"
  shift
  mariadb --no-defaults --socket="$dir/$name/mysqld.sock" -uroot "$@"
}

create_users() {
  local name="$1"
  local rp bp
  rp="$(sql_quote "$root_password")"
  bp="$(sql_quote "$backup_password")"
  sql_root "$name" <<EOF
CREATE USER '$root_user'@'%' IDENTIFIED BY '$rp';
GRANT ALL PRIVILEGES ON *.* TO '$root_user'@'%' WITH GRANT OPTION;
CREATE USER '$backup_user'@'%' IDENTIFIED BY '$bp';
GRANT SELECT, SHOW VIEW, TRIGGER, EVENT, PROCESS, RELOAD, LOCK TABLES, BINLOG MONITOR,
  REPLICATION SLAVE, SLAVE MONITOR, EXECUTE ON *.* TO '$backup_user'@'%';
FLUSH PRIVILEGES;
EOF
}

# A text as the body of a single-quoted SQL literal (backslashes and quotes escaped).
sql_quote() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\'/\\\'}"
  printf '%s' "$s"
}

# The env.sh block of this harness, replacing an earlier one.
write_env() {
  local version block
  version="$(sql_root primary -N -e 'SELECT VERSION()')"
  block="$(
    echo "$begin_mark (written by tests/harness/mariadb.sh)"
    printf 'export BRV_HARNESS_DIR=%q\n' "$shared"
    printf 'export BRV_MARIADB_HOST=%q\n' "127.0.0.1"
    printf 'export BRV_MARIADB_VERSION=%q\n' "$version"
    printf 'export BRV_MARIADB_ROOT_USER=%q\n' "$root_user"
    printf 'export BRV_MARIADB_ROOT_PASSWORD=%q\n' "$root_password"
    printf 'export BRV_MARIADB_BACKUP_USER=%q\n' "$backup_user"
    printf 'export BRV_MARIADB_BACKUP_PASSWORD=%q\n' "$backup_password"
    printf 'export BRV_MARIADB_CA_FILE=%q\n' "$dir/certs/ca.pem"
    printf 'export BRV_MARIADB_WRONG_CA_FILE=%q\n' "$dir/certs/wrong-ca.pem"
    printf 'export BRV_MARIADB_PORT=%q\n' "$(cat "$dir/primary/port")"
    printf 'export BRV_MARIADB_SOCKET=%q\n' "$dir/primary/mysqld.sock"
    printf 'export BRV_MARIADB_DATADIR=%q\n' "$dir/primary/data"
    printf 'export BRV_MARIADB_BINLOG=%q\n' "$dir/primary/binlog/mysql-bin"
    printf 'export BRV_MARIADB2_PORT=%q\n' "$(cat "$dir/second/port")"
    printf 'export BRV_MARIADB2_SOCKET=%q\n' "$dir/second/mysqld.sock"
    printf 'export BRV_MARIADB2_DATADIR=%q\n' "$dir/second/data"
    printf 'export BRV_MARIADB_LC_PORT=%q\n' "$(cat "$dir/lower/port")"
    printf 'export BRV_MARIADB_LC_SOCKET=%q\n' "$dir/lower/mysqld.sock"
    printf 'export BRV_MARIADB_LC_DATADIR=%q\n' "$dir/lower/data"
    printf 'export BRV_MARIADB_NOTLS_PORT=%q\n' "$(cat "$dir/notls/port")"
    printf 'export BRV_MARIADB_NOTLS_SOCKET=%q\n' "$dir/notls/mysqld.sock"
    printf 'export BRV_MARIADB_NOTLS_DATADIR=%q\n' "$dir/notls/data"
    echo "$end_mark"
  )"
  put_env_block "$block"
}


stop_server() {
  local name="$1" base="$dir/$1" pid="" i
  [[ -f "$base/launch.pid" ]] && pid="$(cat "$base/launch.pid")"
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    mariadb-admin --no-defaults --socket="$base/mysqld.sock" -uroot --connect-timeout=5 \
      shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 120; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.25
    done
    if kill -0 "$pid" 2>/dev/null; then
      log "$name did not stop in time; killing it"
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
}

cmd_start() {
  command -v mariadb-install-db >/dev/null || die "mariadb-install-db not found (apt-get install mariadb-server)"
  [[ -x "$MARIADBD" ]] || die "$MARIADBD not found"
  if [[ -e "$dir" ]]; then
    die "$dir already holds a harness (run stop first)"
  fi
  mkdir -p "$shared" "$dir"
  chmod 700 "$dir"
  root_user="brv_root"
  backup_user="brv_backup"
  root_password="root-$(openssl rand -hex 12)"
  backup_password="bk #$(openssl rand -hex 8)'\\x"

  make_certs
  local pids=() n
  install_server primary "" & pids+=($!)
  install_server second "" & pids+=($!)
  install_server lower "--lower-case-table-names=1" & pids+=($!)
  install_server notls "" & pids+=($!)
  for n in "${pids[@]}"; do wait "$n" || { cmd_stop; die "installing a data directory failed"; }; done

  # The servers start side by side; each launch waits (bounded) until its server answers.
  pids=()
  launch_server primary 1 "" & pids+=($!)
  launch_server second 2 "" & pids+=($!)
  launch_server lower 3 "--lower-case-table-names=1" & pids+=($!)
  launch_server notls 4 "--skip-ssl" & pids+=($!)
  for n in "${pids[@]}"; do wait "$n" || { cmd_stop; die "a server did not start"; }; done
  for n in primary second lower notls; do
    create_users "$n" || { cmd_stop; die "creating the users on $n failed"; }
  done
  write_env
  log "started; source $envfile"
}

cmd_stop() {
  remove_env_block
  [[ -d "$dir" ]] || return 0
  local n
  for n in primary second lower notls; do
    if [[ -d "$dir/$n" ]]; then stop_server "$n"; fi
  done
  rm -rf "$dir"
  rmdir "$shared" 2>/dev/null || true
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  *)
    echo "usage: $0 start|stop   (folder: \$BRV_HARNESS_DIR/mariadb, default \${TMPDIR:-/tmp}/brevane-harness)" >&2
    exit 2
    ;;
esac
