#!/usr/bin/env bash
# Installs the Brevane agent from the release folder this script lies in (brevane-VERSION-linux)
# as the systemd service brevane-agent, and changes its settings when run again:
#
#   sudo ./install.sh --agent --server URL --key KEY [--pin SHA256 | --ca FILE] [--allow LIST]
#                     [--allow-physical [--datadir DIR]] [--allow-mssql-dir DIR] [--no-start]
#
# What it writes:
#   /opt/brevane-agent/brevane                 the program (the folder is the service user's, so that
#                                              the agent can swap in its own updates)
#   /var/lib/brevane-agent/agent.env           the settings and the key (mode 0600, the service user's)
#   /var/lib/brevane-agent                     the agent's state folder (mode 0700)
#   /etc/systemd/system/brevane-agent.service  the service
# The service runs as the user the flags need: the owner of the MySQL data directory with
# --allow-physical (the agent must read it), the owner of SQL Server's backup folder with
# --allow-mssql-dir, else the system user brevane-agent, made when missing. Run again, it sets the
# flags given this time; the server, key and certificate check already set are kept unless given.
# BREVANE_INSTALL_ROOT puts every file under another root (the tests use it).
set -euo pipefail

die() {
  echo "install.sh: $*" >&2
  exit 2
}

usage() {
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

root="${BREVANE_INSTALL_ROOT:-}"
root="${root%/}"
here="$(cd "$(dirname "$0")" && pwd)"

agent=0 server="" key="" pin="" ca="" allow="" physical=0 datadir="" mssql_dir="" start=1
while (($#)); do
  case "$1" in
    --agent) agent=1 ;;
    --server | --key | --pin | --ca | --allow | --datadir | --allow-mssql-dir)
      (($# >= 2)) || die "$1 needs a value"
      case "$1" in
        --server) server="$2" ;;
        --key) key="$2" ;;
        --pin) pin="$2" ;;
        --ca) ca="$2" ;;
        --allow) allow="$2" ;;
        --datadir) datadir="$2" ;;
        --allow-mssql-dir) mssql_dir="$2" ;;
      esac
      shift
      ;;
    --allow-physical) physical=1 ;;
    --no-start) start=0 ;;
    -h | --help) usage ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift
done
((agent == 1)) || die "only the agent is installed by this script: give --agent (see --help)"
if [[ -z "$root" && "$(id -u)" != "0" ]]; then die "run it as root (sudo ./install.sh …)"; fi
[[ -f "$here/brevane" ]] || die "the program brevane is missing beside this script ($here)"

prog_dir="$root/opt/brevane-agent"
state_dir="$root/var/lib/brevane-agent"
env_file="$state_dir/agent.env"
unit="$root/etc/systemd/system/brevane-agent.service"

# A value as the env file reads it: the agent's loader takes one pair of matching quotes away and
# nothing else, so a value holding a line feed, or both kinds of quote, cannot be written.
env_value() {
  local name="$1" v="$2"
  [[ "$v" != *$'\n'* && "$v" != *$'\r'* ]] || die "$name must be one line"
  if [[ "$v" != *\"* ]]; then
    printf '"%s"' "$v"
  elif [[ "$v" != *\'* ]]; then
    printf "'%s'" "$v"
  else
    die "$name cannot hold both kinds of quote"
  fi
}

# What an earlier run stored, for the settings not given this time.
stored() {
  [[ -f "$env_file" ]] || return 0
  local line
  line="$(grep -E "^$1=" "$env_file" | tail -n 1)" || return 0
  line="${line#*=}"
  if [[ "$line" == \"*\" || "$line" == \'*\' ]]; then line="${line:1:${#line}-2}"; fi
  printf '%s' "$line"
}
if [[ -z "$server" ]]; then server="$(stored BREVANE_AGENT_SERVER)"; fi
if [[ -z "$key" ]]; then key="$(stored BREVANE_AGENT_KEY)"; fi
if [[ -z "$pin" && -z "$ca" ]]; then
  pin="$(stored BREVANE_AGENT_PIN)"
  ca="$(stored BREVANE_AGENT_CA)"
fi
[[ -n "$server" ]] || die "give --server (the Brevane address the Agents page shows)"
[[ -n "$key" ]] || die "give --key (the agent key the Agents page showed once)"
[[ "$server" == https://* || "$server" == http://127.* || "$server" == "http://[::1]"* ]] ||
  die "the server address must start with https:// (plain http only to this host's own loopback address)"
[[ -z "$pin" || -z "$ca" ]] || die "give either --pin or --ca, not both"
if [[ -n "$ca" && ! -f "$root$ca" ]]; then die "the certificate file $ca does not exist"; fi

# The settings, every value checked before anything is written.
lines=("# Brevane agent settings, written by install.sh: run it again to change them.")
add() {
  local v
  v="$(env_value "$2" "$3")" || exit 2
  lines+=("$1=$v")
}
add BREVANE_AGENT_SERVER --server "$server"
add BREVANE_AGENT_KEY --key "$key"
if [[ -n "$pin" ]]; then add BREVANE_AGENT_PIN --pin "$pin"; fi
if [[ -n "$ca" ]]; then add BREVANE_AGENT_CA --ca "$ca"; fi
if [[ -n "$allow" ]]; then add BREVANE_AGENT_ALLOW --allow "$allow"; fi
if ((physical == 1)); then lines+=("BREVANE_AGENT_ALLOW_PHYSICAL=true"); fi
if [[ -n "$datadir" ]]; then add BREVANE_AGENT_DATADIR --datadir "$datadir"; fi
if [[ -n "$mssql_dir" ]]; then add BREVANE_AGENT_MSSQL_DIR --allow-mssql-dir "$mssql_dir"; fi
lines+=("BREVANE_AGENT_STATE_DIR=/var/lib/brevane-agent")

# The user the service runs as.
owner_of() {
  [[ -e "$root$1" ]] || die "$1 does not exist"
  stat -c %U "$root$1"
}
user=""
if ((physical == 1)); then
  user="$(owner_of "${datadir:-/var/lib/mysql}")"
fi
if [[ -n "$mssql_dir" ]]; then
  folder_user="$(owner_of "$mssql_dir")"
  if [[ -n "$user" && "$user" != "$folder_user" ]]; then
    die "--allow-physical needs the agent to run as $user (the data directory's owner) and --allow-mssql-dir as $folder_user (the folder's owner): run one agent for each"
  fi
  user="$folder_user"
fi
if [[ -z "$user" || "$user" == "root" ]]; then
  user="brevane-agent"
  if ! getent passwd brevane-agent >/dev/null; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin brevane-agent
  fi
fi

install -d -m 0755 "$prog_dir"
install -m 0755 "$here/brevane" "$prog_dir/brevane.new"
mv -f "$prog_dir/brevane.new" "$prog_dir/brevane"
install -d -m 0700 "$state_dir"

# Written beside the old file and moved over it, so that a failed run keeps the old one.
tmp="$env_file.new"
(
  umask 077
  printf '%s\n' "${lines[@]}" >"$tmp"
)
chmod 0600 "$tmp"
mv -f "$tmp" "$env_file"
chown "$user:" "$prog_dir" "$prog_dir/brevane" "$state_dir" "$env_file"

install -d -m 0755 "$(dirname "$unit")"
cat >"$unit.new" <<UNIT
[Unit]
Description=Brevane agent
Wants=network-online.target
After=network-online.target

[Service]
Type=simple
User=$user
ExecStart=/opt/brevane-agent/brevane agent -config /var/lib/brevane-agent/agent.env
StateDirectory=brevane-agent
StateDirectoryMode=0700
Restart=always
RestartSec=5
NoNewPrivileges=yes

[Install]
WantedBy=multi-user.target
UNIT
mv -f "$unit.new" "$unit"

echo "Installed the Brevane agent as the service brevane-agent, running as $user."
if ((start == 0)); then
  echo "Start it with: systemctl daemon-reload && systemctl enable --now brevane-agent"
  exit 0
fi
systemctl daemon-reload
systemctl enable brevane-agent >/dev/null
systemctl restart brevane-agent
echo "Started. Its log: journalctl -u brevane-agent"
