#!/usr/bin/env bash
# Builds a Linux release of Brevane, laid out as a release server serves it:
#
#   UPDATE_SIGNING_KEY=/path/to/brevane-release.key ./build.sh
#
# RELEASE_DIR (default: release/ in this tree) then holds, for the program's version V:
#   V/brevane-linux-amd64             the program
#   V/brevane-V-linux.tar.gz          the folder brevane-V-linux with the program and install.sh,
#                                     which the Agents page's install commands download
#   V/release.json, V/release.json.sig, latest.json, latest.json.sig
#                                     the manifests, signed with the key
# Copy the folder's contents to the release server as they are. The program is built to trust the
# signing key (and the keys of BREVANE_UPDATE_PUBLIC_KEYS, comma separated, during a key rotation),
# so that installations of it accept the next release signed with the same key. Without
# UPDATE_SIGNING_KEY it builds the program and the archive only, with no manifest.
# BREVANE_RELEASE_BIN packages a program built before instead of building one.
set -euo pipefail
cd "$(dirname "$0")"
src=$(pwd)
out="${RELEASE_DIR:-$src/release}"
key="${UPDATE_SIGNING_KEY:-}"

die() {
  echo "build.sh: $*" >&2
  exit 2
}

pub=""
if [[ -n "$key" ]]; then
  [[ -r "$key" ]] || die "cannot read the signing key $key"
  # The private key file is the base64 text of the 64-byte Ed25519 key: its seed, then its public key.
  raw_len=$(base64 -d <"$key" 2>/dev/null | wc -c) || raw_len=0
  [[ "$raw_len" == "64" ]] || die "$key is not a private signing key (make one with: brevane release keygen)"
  pub=$(base64 -d <"$key" | tail -c 32 | base64 -w 0)
fi

bin="${BREVANE_RELEASE_BIN:-}"
if [[ -z "$bin" ]]; then
  bash scripts/deps.sh --build-only
  keys="$pub"
  if [[ -n "${BREVANE_UPDATE_PUBLIC_KEYS:-}" ]]; then keys="${keys:+$keys,}$BREVANE_UPDATE_PUBLIC_KEYS"; fi
  defs=()
  if [[ -n "$keys" ]]; then defs+=("-DBREVANE_UPDATE_PUBLIC_KEYS=$keys"); fi
  cmake --preset default -B "$src/build-release" "${defs[@]}" >/dev/null
  cmake --build "$src/build-release" --target brevane
  bin="$src/build-release/cmd/brevane/brevane"
fi
[[ -x "$bin" ]] || die "$bin is not a program"
version=$("$bin" version | awk 'NR == 1 { print $2 }')
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || die "cannot read the version of $bin"

dir="$out/$version"
mkdir -p "$dir"
install -m 0755 "$bin" "$dir/brevane-linux-amd64"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
folder="brevane-$version-linux"
mkdir "$stage/$folder"
install -m 0755 "$bin" "$stage/$folder/brevane"
install -m 0755 "$src/scripts/install.sh" "$stage/$folder/install.sh"
tar -C "$stage" --owner=0 --group=0 -czf "$dir/$folder.tar.gz" "$folder"
echo "built $dir/brevane-linux-amd64 and $dir/$folder.tar.gz"

if [[ -z "$key" ]]; then
  echo "no UPDATE_SIGNING_KEY: no manifest was written (installations only accept signed releases)"
  exit 0
fi

sha=$(sha256sum "$dir/brevane-linux-amd64" | awk '{ print $1 }')
size=$(stat -c %s "$dir/brevane-linux-amd64")
today=$(date -u +%Y-%m-%d)
# A file URL is resolved against the manifest that names it.
manifest() {
  printf '{\n  "version": "%s",\n  "released_at": "%s",\n  "files": {\n    "linux/amd64": {\n      "url": "%s",\n      "sha256": "%s",\n      "size": %s\n    }\n  }\n}\n' \
    "$version" "$today" "$1" "$sha" "$size"
}
manifest "brevane-linux-amd64" >"$dir/release.json"
manifest "$version/brevane-linux-amd64" >"$out/latest.json"
"$bin" release sign -key "$key" -out "$dir/release.json.sig" "$dir/release.json" >/dev/null
"$bin" release sign -key "$key" -out "$out/latest.json.sig" "$out/latest.json" >/dev/null
if ! "$bin" release verify -sig "$out/latest.json.sig" "$out/latest.json" >/dev/null 2>&1; then
  echo "warning: $bin does not trust this signing key: installations of it will refuse the next release signed with it" >&2
fi
echo "signed $out/latest.json and $dir/release.json with the key $pub"
