# Shared by the harness scripts (sourced, never run: scripts/test.sh starts only the scripts
# directly in tests/harness/). Each harness sets envfile, begin_mark and end_mark first.

# A loopback TCP port that is free at the moment of asking.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Takes this harness's block out of env.sh (the file goes when nothing else is left in it).
remove_env_block() {
  [[ -f "$envfile" ]] || return 0
  awk -v b="$begin_mark" -v e="$end_mark" '
    index($0, b) == 1 { skip = 1; next }
    skip && index($0, e) == 1 { skip = 0; next }
    !skip { print }
  ' "$envfile" >"$envfile.tmp.$$"
  if [[ -s "$envfile.tmp.$$" ]]; then
    chmod 600 "$envfile.tmp.$$"
    mv "$envfile.tmp.$$" "$envfile"
  else
    rm -f "$envfile.tmp.$$" "$envfile"
  fi
}

# put_env_block BLOCK: BLOCK (from begin_mark to end_mark) replaces this harness's earlier block in
# env.sh; the file is written whole and renamed into place, readable by its owner only.
put_env_block() {
  remove_env_block
  {
    [[ -f "$envfile" ]] && cat "$envfile"
    printf '%s\n' "$1"
  } >"$envfile.tmp.$$"
  chmod 600 "$envfile.tmp.$$"
  mv "$envfile.tmp.$$" "$envfile"
}
