#!/usr/bin/env bash
# A real OpenID Connect provider (oidc-provider from npm, tests/oidc) on a loopback port for the
# single sign-on tests.
#
# Usage (as for mariadb.sh):
#   bash tests/harness/oidc.sh start; . "$BRV_HARNESS_DIR/env.sh"; ...; bash tests/harness/oidc.sh stop
# Needs node and `npm ci --prefix tests/oidc` (scripts/test.sh runs it).
# env.sh gets a block of its own between "# >>> oidc harness" and "# <<< oidc harness":
#   BRV_OIDC_ISSUER         http://127.0.0.1:<port>
#   BRV_OIDC_CLIENT_ID      the confidential client "brevane" (HTTP Basic, PKCE required)
#   BRV_OIDC_CLIENT_SECRET  its random secret
# The accounts the provider knows are listed in tests/oidc/provider.mjs.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

here="$(cd "$(dirname "$0")/../.." && pwd)"
shared="${BRV_HARNESS_DIR:-${TMPDIR:-/tmp}/brevane-harness}"
dir="$shared/oidc"
envfile="$shared/env.sh"
begin_mark="# >>> oidc harness"
end_mark="# <<< oidc harness"
WAIT_SECONDS="${BRV_HARNESS_WAIT:-90}"

log() { echo "oidc harness: $*" >&2; }
die() { log "$*"; exit 1; }



write_env() {
  local block
  block="$(
    echo "$begin_mark (written by tests/harness/oidc.sh)"
    printf 'export BRV_HARNESS_DIR=%q\n' "$shared"
    printf 'export BRV_OIDC_ISSUER=%q\n' "http://127.0.0.1:$port"
    printf 'export BRV_OIDC_CLIENT_ID=%q\n' "brevane"
    printf 'export BRV_OIDC_CLIENT_SECRET=%q\n' "$secret"
    echo "$end_mark"
  )"
  put_env_block "$block"
}

cmd_start() {
  command -v node >/dev/null || die "node not found (apt-get install nodejs)"
  [[ -d "$here/tests/oidc/node_modules/oidc-provider" ]] || die "oidc-provider is not installed (npm ci --prefix tests/oidc)"
  [[ -e "$dir" ]] && die "$dir already holds a harness (run stop first)"
  mkdir -p "$shared" "$dir"
  chmod 700 "$dir"
  secret="sec-$(openssl rand -hex 16)"
  local i
  for i in 1 2 3 4 5; do
    port="$(free_port)"
    (cd "$here/tests/oidc" && OIDC_CLIENT_SECRET="$secret" exec node provider.mjs "$port" >"$dir/provider.log" 2>&1 </dev/null) &
    echo $! >"$dir/pid"
    local t=0
    while (( t < WAIT_SECONDS * 10 )); do
      if curl -fsS "http://127.0.0.1:$port/.well-known/openid-configuration" >/dev/null 2>&1; then
        echo "$port" >"$dir/port"
        write_env
        log "started on port $port; source $envfile"
        return 0
      fi
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
      sleep 0.1
      t=$((t + 1))
    done
    kill "$(cat "$dir/pid")" 2>/dev/null || true
  done
  cat "$dir/provider.log" >&2 || true
  rm -rf "$dir"
  die "the provider did not start"
}

cmd_stop() {
  remove_env_block
  [[ -d "$dir" ]] || return 0
  local pid
  pid="$(cat "$dir/pid" 2>/dev/null || true)"
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    local t=0
    while kill -0 "$pid" 2>/dev/null && (( t < 50 )); do sleep 0.1; t=$((t + 1)); done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  log "stopped"
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
