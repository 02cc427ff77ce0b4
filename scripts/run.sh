#!/usr/bin/env bash
# Installs what the build needs, builds, and starts the server (`brevane serve`) on the embedded
# SQLite catalogue in the data folder of the program's root. Arguments go to brevane instead
# (for example: bash scripts/run.sh serve -listen 127.0.0.1:8080, or bash scripts/run.sh version).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --build-only
bash scripts/build.sh default --target brevane
bin=./build/cmd/brevane/brevane
if [[ $# -eq 0 ]]; then
  set -- serve
fi
if [[ "$1" == "serve" || "$1" == -* ]]; then
  cat >&2 <<MSG
Starting Brevane. Open http://localhost:6369 in a browser (another address: -listen HOST:PORT or
BREVANE_LISTEN; HTTPS with a self-signed certificate: -tls-auto).
While no account exists, the one-time setup token for the first admin is printed below and kept
in the file setup-token of the data directory; print it again with: $bin setup-token
Stop with Ctrl-C.
MSG
fi
exec "$bin" "$@"
