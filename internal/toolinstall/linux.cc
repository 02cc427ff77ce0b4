// The Linux branch: bash scripts over apt or dnf, with the vendors' repositories a tool needs.
// A script never holds a value from the network in its text: such values (addresses, versions,
// checksums) are checked against strict patterns and reach bash as positional parameters.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/execx/execx.h"
#include "internal/toolinstall/fetch.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {

namespace fs = std::filesystem;

namespace {

// Installs one component on Linux by building a bash script and running it. InstallLinux first
// gets what must come from a download site, such as mydumper's package address or the rclone
// program. LinuxScript turns the component and platform into shell lines plus arguments, EchoLines
// renders them for the log, and RunScript puts ScriptPrelude's helper functions in front and runs
// the whole, as a systemd unit when this process is a service. Lines and arguments must agree:
// "$1" in a line is the first entry of the script's args. The counter here is shared by all runs
// and keeps unit names apart.
std::atomic<int64_t> unit_seq{0};

// Passes a script's output on and keeps its last non-empty line, which says why a failed script
// stopped (its commands write their refusals last).
class LastLine final : public base::Writer {
 public:
  explicit LastLine(base::Writer& out) : out_(out) {}
  // Passes the bytes on unchanged and, beside that, gathers the current line. \r ends a line as \n
  // does, so the last state of a progress display counts as a line. Bytes past 1024 of a line are
  // left out of the kept copy only.
  base::Status Write(std::span<const std::byte> data) override {
    std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    for (char c : s) {
      if (c == '\n' || c == '\r') {
        Take();
      } else if (current_.size() < 1024) {
        current_ += c;
      }
    }
    return out_.Write(data);
  }
  // Takes in an unfinished last line first, then answers. Blank lines do not replace last_: after
  // "E: no such package" and an empty line it still returns the former. Call it when the command
  // has ended, since it cuts off the current line.
  std::string Get() {
    Take();
    return last_;
  }

 private:
  void Take() {
    std::string t = TrimText(current_);
    if (!t.empty()) last_ = t;
    current_.clear();
  }
  base::Writer& out_;
  std::string current_, last_;
};

// A value as bash reads it back literally: in single quotes.
std::string ShellQuote(const std::string& v) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes: it closes the string, adds an escaped quote
  // and opens it again, so it's becomes 'it'\''s'.
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// systemd sets INVOCATION_ID for the processes of its units. An empty value counts as unset.
bool InService() {
  const char* v = std::getenv("INVOCATION_ID");
  return v != nullptr && *v != 0;
}

struct XtraPackage {
  const char* repo;
  const char* package;
};
// Any series other than 2.4 and 8.0 gets the 8.4 names, so a new series needs a line here.
XtraPackage XtraFor(const std::string& series) {
  if (series == "2.4") return {"pxb-24", "percona-xtrabackup-24"};
  if (series == "8.0") return {"pxb-80", "percona-xtrabackup-80"};
  return {"pxb-84-lts", "percona-xtrabackup-84"};
}

}  // namespace

// The text put in front of each script. It takes the work folder and the stall limit from $1 and
// $2 and shifts them away, so that the script's own arguments begin at $1; RunScript must pass
// them in this order. A failing command ends the script, and a pipe fails when any part of it
// does, which is why reads that may fail carry an || of their own. --no-remove makes apt refuse an
// install that would take other packages away.
const std::string& ScriptPrelude() {
  // limited_curl works in a subshell, so its file size limit and ignored signal end with it. With
  // the signal ignored, a write past the limit fails and curl exits with 23; fetch turns that into
  // 63, curl's own code for a file too large, if the file has reached its full size. For 16384 KiB
  // that is 16 MB. When check_key is given an OUT file, it checks the exported key once more, so a
  // failed or wrong export does not become a key that apt trusts.
  static const std::string text = R"PRELUDE(set -eo pipefail
export DEBIAN_FRONTEND=noninteractive
work=$1
stall=$2
shift 2
have() { command -v "$1" >/dev/null 2>&1; }
apt_install() { apt-get install -y --no-install-recommends --no-remove "$@"; }
need_curl() {
  if ! have curl; then
    if have apt-get; then apt_install curl ca-certificates; else dnf install -y curl ca-certificates; fi
  fi
}
# limited_curl MAX_KIB CURL-ARGUMENTS: curl with the limits of every download here: at most MAX_KIB
# KiB written (also when no length is announced: past the file size limit curl's writes fail, exit
# status 23), nothing for $stall seconds ends it (28), and from an https address a redirect may lead
# to https only.
limited_curl() {
  local max=$1 a
  local -a redir=(--proto-redir =http,https)
  shift
  for a in "$@"; do case $a in https://*) redir=(--proto-redir =https) ;; esac; done
  (
    trap '' XFSZ
    ulimit -f "$max"
    exec curl --connect-timeout 60 --speed-limit 1 --speed-time "$stall" --max-filesize $((max * 1024)) "${redir[@]}" "$@"
  )
}
# fetch URL FILE MAX_KIB: one file, with those limits and a message naming it when it fails; the
# address it came from is shown when a redirect led elsewhere.
fetch() {
  local url=$1 out=$2 max=$3 final rc=0
  final=$(limited_curl "$max" -fsSL -w '%{url_effective}' -o "$out" "$url") || rc=$?
  if [ "$rc" = 23 ] && [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -ge $((max * 1024)) ]; then rc=63; fi
  if [ "$rc" != 0 ]; then
    rm -f "$out"
    case $rc in
      63) echo "download of ${url##*/} stopped: it is larger than $((max / 1024)) MB, more than it can plausibly be — nothing was installed" >&2 ;;
      28) echo "download of ${url##*/} stalled: no data for $stall s — nothing was installed" >&2 ;;
      *) echo "download of ${url##*/} failed (curl exit status $rc) — nothing was installed" >&2 ;;
    esac
    return 1
  fi
  if [ "$final" != "$url" ]; then echo "(${url##*/} came from $final)"; fi
}
# unverified FILE: says in the log that FILE was taken without a checksum, as an admin allowed.
unverified() {
  echo "SHA-256 $(sha256sum "$1" | cut -d' ' -f1) of ${1##*/} (the vendor publishes no checksum for this file; an admin allowed the download unverified)"
}
check_sha256() {
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "SHA-256 mismatch for ${1##*/}: expected $2, got $got — nothing was installed" >&2
    rm -f "$1"
    return 1
  fi
  echo "SHA-256 OK ($got)"
}
# check_key FILE FINGERPRINT SOURCE [OUT]: FILE must hold exactly one public key, whose primary
# fingerprint is FINGERPRINT, and nothing but that key's own packets. OUT gets that key alone, as
# gpg exports it from a keyring of its own: apt trusts every key of a signed-by file, so a second
# key riding along would be trusted for the repository too.
check_key() {
  local home="$work/gnupg" fpr pubs bad
  if ! have gpg; then
    if have apt-get; then apt_install gnupg; else dnf install -y gnupg2; fi
  fi
  rm -rf "$home"
  mkdir -m 0700 "$home"
  bad=$(GNUPGHOME="$home" gpg --batch --list-packets "$1" 2>/dev/null | grep '^:' |
    grep -v -E '^:(public key|public sub key|user ID|attribute|signature) packet:' | head -n 1) || true
  pubs=$(GNUPGHOME="$home" gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1=="pub" {n++} END {print n+0}') || pubs=0
  fpr=$(GNUPGHOME="$home" gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1=="fpr" && !n {print $10; n=1}') || fpr=
  if [ "$pubs" -gt 1 ]; then
    echo "the signing key file from $3 holds $pubs keys, not only the one with the fingerprint $2: it is not used and nothing was installed" >&2
    return 1
  fi
  if [ "$fpr" != "$2" ]; then
    echo "the signing key from $3 has the fingerprint ${fpr:-(none)}, not $2: it is not used and nothing was installed" >&2
    return 1
  fi
  if [ -n "$bad" ]; then
    bad=${bad#:}
    echo "the signing key file from $3 holds more than that key (a ${bad%%:*}): it is not used and nothing was installed" >&2
    return 1
  fi
  if [ -n "$4" ]; then
    GNUPGHOME="$home" gpg --batch --quiet --import "$1" 2>/dev/null
    GNUPGHOME="$home" gpg --batch --armor --export-options export-minimal --export "$2" >"$4"
    pubs=$(GNUPGHOME="$home" gpg --batch --with-colons --show-keys "$4" 2>/dev/null | awk -F: '$1=="pub" {n++} END {print n+0}') || pubs=0
    fpr=$(GNUPGHOME="$home" gpg --batch --with-colons --show-keys "$4" 2>/dev/null | awk -F: '$1=="fpr" && !n {print $10; n=1}') || fpr=
    if [ "$pubs" != 1 ] || [ "$fpr" != "$2" ]; then
      echo "the signing key from $3 could not be exported alone: it is not used and nothing was installed" >&2
      rm -f "$4"
      return 1
    fi
  fi
  echo "signing key $fpr checked"
}
pgdg_dead_note() {
  local codename=$1 host=${2#*://} archive=${3#*://} f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
    [ -f "$f" ] || continue
    if grep -v '^[[:space:]]*#' "$f" | grep -F "://$host" >/dev/null && grep -qF "$codename-pgdg" "$f"; then
      echo "note: $f points to $host, which has no $codename-pgdg any more: apt-get update fails until that file is removed (or points to $archive)" >&2
    fi
  done
}
pgdg_repo() {
  local m=$1 main=$2 archive=$3 web=$4 fpr=$5
  local codename distro arch base status chosen= newest= where= tried= dead= n
  codename=$(. /etc/os-release && echo "${UBUNTU_CODENAME:-$VERSION_CODENAME}")
  distro=$(. /etc/os-release && echo "${PRETTY_NAME:-$ID}")
  arch=$(dpkg --print-architecture)
  if [ -z "$codename" ]; then
    echo "the codename of this release is not in /etc/os-release" >&2
    return 1
  fi
  need_curl
  for base in "$main" "$archive"; do
    rm -f "$work/Packages.gz"
    status=$(limited_curl 65536 -sSL -o "$work/Packages.gz" -w '%{http_code}' "$base/pub/repos/apt/dists/$codename-pgdg/main/binary-$arch/Packages.gz" || true)
    tried="$tried ${base#*://}: HTTP $status;"
    if [ "$status" != 200 ]; then
      if [ "$base" = "$main" ] && [ "$status" = 404 ]; then dead=1; fi
      continue
    fi
    # Unpacked to a file first: a reader that stops at its first match would end gzip early,
    # which pipefail counts as a failure.
    gzip -dc "$work/Packages.gz" >"$work/Packages"
    if grep -qx "Package: postgresql-client-$m" "$work/Packages"; then
      chosen=$base
      break
    fi
    n=$(sed -n 's/^Package: postgresql-client-\([0-9][0-9]*\)$/\1/p' "$work/Packages" | sort -n | tail -n 1)
    if [ -n "$n" ]; then newest=$n; where=${base#*://}; fi
  done
  if [ -z "$chosen" ]; then
    if [ -n "$newest" ]; then
      echo "PostgreSQL $m is not packaged for $distro: $where stops at PostgreSQL $newest for $codename." >&2
      echo "pg_dump must be at least the server's version: run Brevane (or an agent) on a newer release (Ubuntu 22.04 or later, Debian 12 or later), or upgrade this one." >&2
    else
      echo "the PostgreSQL project's repositories have no packages for $distro ($codename-pgdg/$arch:$tried)" >&2
    fi
    if [ -n "$dead" ]; then pgdg_dead_note "$codename" "$main" "$archive"; fi
    return 1
  fi
  echo "adding the PostgreSQL project's repository: $chosen/pub/repos/apt $codename-pgdg"
  if [ "$chosen" = "$archive" ]; then echo "($codename is no longer supported there: this archive gets no new versions)"; fi
  local keyfile="/usr/share/postgresql-common/pgdg/${main#*://}.asc" list=/etc/apt/sources.list.d/pgdg.list
  # A key file already in place (the distribution's postgresql-common ships it) is kept; a missing
  # or empty one is fetched and replaced by the project's key alone.
  if [ -s "$keyfile" ]; then
    echo "(keeping the signing key in $keyfile)"
  else
    fetch "$web/media/keys/ACCC4CF8.asc" "$work/pgdg-download.asc" 1024
    check_key "$work/pgdg-download.asc" "$fpr" "${web#*://}" "$work/pgdg.asc"
    install -D -m 0644 "$work/pgdg.asc" "$keyfile"
  fi
  local kept=
  if [ -e "$list" ]; then
    cp -p "$list" "$work/pgdg.list.kept"
    kept=1
    echo "(replacing $list, which had: $(grep -v '^[[:space:]]*#' "$list" | tr '\n' ' '))"
  fi
  echo "deb [signed-by=$keyfile] $chosen/pub/repos/apt $codename-pgdg main" >"$list"
  if apt-get update -o Dir::Etc::sourcelist="$list" -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 &&
    apt-cache show "postgresql-client-$m" >/dev/null 2>&1; then
    if [ -n "$dead" ]; then pgdg_dead_note "$codename" "$main" "$archive"; fi
    return 0
  fi
  if [ -n "$kept" ]; then cp -p "$work/pgdg.list.kept" "$list"; else rm -f "$list"; fi
  echo "apt could not use that repository: $list is back as it was" >&2
  return 1
}
)PRELUDE";
  return text;
}

// Gives the script as the log shows it, with arguments in place of their references; bash is given
// the lines themselves. Only a reference that fills its double quotes is replaced: "$1" is, while
// "$1/pub" stays.
std::vector<std::string> EchoLines(const Script& s) {
  std::vector<std::string> out;
  for (const auto& line : s.lines) {
    std::string l = TrimText(line);
    for (size_t i = s.args.size(); i >= 1; --i) {
      std::string ref = "\"$" + std::to_string(i) + "\"";
      for (size_t p = l.find(ref); p != std::string::npos; p = l.find(ref, p + 1)) {
        std::string q = ShellQuote(s.args[i - 1]);
        l.replace(p, ref.size(), q);
        // The search goes on behind the inserted value, so a value that holds its own reference is
        // not replaced again and again. A quoted value of five characters put in at 10 moves p to
        // 14, its closing quote, and the next search begins at 15.
        p += q.size() - 1;
      }
    }
    out.push_back(l);
  }
  return out;
}

// Builds the lines and arguments for one component and runs nothing. An empty mydumper_url means
// that no package was found, an empty mydumper_sha256 that no checksum is known. A refusal is
// returned as an error where no script could help; where the tool or its repository may already be
// within the host's reach, it is a line of the script, met only if that is not so.
base::Result<Script> LinuxScript(const Platform& p, const Sites& sites, const Component& c,
                                 const std::string& mydumper_url, const std::string& mydumper_sha256,
                                 bool allow_unverified) {
  const bool deb = p.family == "debian";
  Script s;
  auto line = [&](std::string l) { s.lines.push_back(std::move(l)); };
  // Package names differ between distributions and their releases, so a second name is tried when
  // the first fails; the line fails when both do.
  if (c.kind == "mysql-client") {
    line(deb ? "apt_install mysql-client || apt_install default-mysql-client"
             : "dnf install -y mysql || dnf install -y mariadb");
  } else if (c.kind == "mariadb-client") {
    line(deb ? "apt_install mariadb-client" : "dnf install -y mariadb");
  } else if (c.kind == "mariadb-backup") {
    line(deb ? "apt_install mariadb-backup"
             : "dnf install -y mariadb-backup || dnf install -y MariaDB-backup");
  } else if (c.kind == "mydumper") {
    bool usable = !mydumper_url.empty() && (!mydumper_sha256.empty() || allow_unverified);
    if (!deb) {
      if (mydumper_url.empty())
        return base::Fail(base::ErrorKind::kNotFound,
                          "no mydumper package for this distribution was found on {}",
                          SiteHost(sites.github) + "/mydumper/mydumper/releases");
      if (!usable)
        return base::Fail(
            UncheckedRefused("the mydumper package " + mydumper_url.substr(mydumper_url.rfind('/') + 1)));
      // $2 exists only with a checksum, and the line that uses it is added in the same branch, so
      // no line refers to an argument that is not there.
      s.args = {mydumper_url};
      line("need_curl");
      line("fetch \"$1\" \"$work/mydumper.rpm\" 262144");
      if (!mydumper_sha256.empty()) {
        s.args.push_back(mydumper_sha256);
        line("check_sha256 \"$work/mydumper.rpm\" \"$2\"");
      } else {
        line("unverified \"$work/mydumper.rpm\"");
      }
      line("dnf install -y \"$work/mydumper.rpm\"");
    } else if (usable) {
      s.args = {mydumper_url};
      std::string check;
      if (!mydumper_sha256.empty()) {
        s.args.push_back(mydumper_sha256);
        check = " && check_sha256 \"$work/mydumper.deb\" \"$2\"";
      } else {
        check = " && unverified \"$work/mydumper.deb\"";
      }
      // The distribution's package is tried first and the download only if that fails. The &&
      // chain lets apt see the file only after its checksum step went well. The slash in the path
      // makes apt take it as a file and not as a package name.
      line("apt_install mydumper || { need_curl && fetch \"$1\" \"$work/mydumper.deb\" 262144" + check +
           " && apt_install \"$work/mydumper.deb\"; }");
    } else if (!mydumper_url.empty()) {
      line(
          "apt_install mydumper || { echo \"mydumper is not in the repositories of this distribution and its "
          "release "
          "on GitHub publishes no checksum: it is not installed unchecked\" >&2; exit 1; }");
    } else {
      line(
          "apt_install mydumper || { echo \"mydumper is not in the repositories of this distribution and no "
          "package "
          "was found on GitHub\" >&2; exit 1; }");
    }
  } else if (c.kind == "xtrabackup") {
    XtraPackage x = XtraFor(c.version);
    // Percona publishes no checksum for its release package: it is fetched only when allowed.
    std::string refuse =
        "echo \"Percona publishes no checksum or signature for its percona-release package: it is not "
        "installed unchecked (an admin may allow an unverified download of this component)\" >&2";
    if (deb) {
      s.args = {sites.percona + "/apt/percona-release_latest.generic_all.deb"};
      line("if ! have percona-release; then");
      if (allow_unverified) {
        line("  need_curl");
        line("  fetch \"$1\" \"$work/percona-release.deb\" 16384");
        line("  unverified \"$work/percona-release.deb\"");
        line("  apt_install \"$work/percona-release.deb\" gnupg2 lsb-release");
        line("  rm -f \"$work/percona-release.deb\"");
      } else {
        line("  " + refuse);
        line("  exit 1");
      }
      line("fi");
      line(fmt::format("percona-release enable {} release", x.repo));
      // apt learns of the newly enabled repository's packages only through an update; without it
      // the install below might not find them.
      line("apt-get update -y");
      line(fmt::format("apt_install {}", x.package));
    } else {
      s.args = {sites.percona + "/yum/percona-release-latest.noarch.rpm"};
      if (allow_unverified)
        line(
            "have percona-release || { need_curl && fetch \"$1\" \"$work/percona-release.rpm\" 16384 && "
            "unverified \"$work/percona-release.rpm\" && dnf install -y \"$work/percona-release.rpm\"; }");
      else
        line("have percona-release || { " + refuse + "; exit 1; }");
      line(fmt::format("percona-release enable {} release", x.repo));
      line(fmt::format("dnf install -y {}", x.package));
    }
  } else if (c.kind == "postgresql-client") {
    // The major is a number the component list made; it is checked all the same.
    if (c.version.empty() || c.version.size() > 3 ||
        c.version.find_first_not_of("0123456789") != std::string::npos)
      return base::Fail(base::ErrorKind::kInvalid, "invalid PostgreSQL major");
    // Checked to be one to three digits, the major can be put into the script's text; the
    // addresses still go as arguments.
    const std::string& m = c.version;
    if (deb) {
      s.args = {sites.pgdg_apt, sites.pgdg_archive, sites.pgdg_web, sites.pgdg_key_fingerprint};
      // A repository is added only when apt does not know the package yet, so a host that already
      // has a source for it keeps its setup.
      line(fmt::format("if ! apt-cache show postgresql-client-{} >/dev/null 2>&1; then", m));
      // pgdg_repo reads the major, then the main site, the archive, the key's site and the
      // fingerprint, in the order of s.args. It looks in the package index of the main site first,
      // then of the archive, and writes the list file only when one has this major. If apt cannot
      // use it, the old list file is put back.
      line(fmt::format("  pgdg_repo {} \"$1\" \"$2\" \"$3\" \"$4\"", m));
      line("fi");
      line(fmt::format("apt_install postgresql-client-{}", m));
    } else {
      s.args = {sites.pgdg_yum};
      line(fmt::format("if ! dnf -q list --available postgresql{} >/dev/null 2>&1; then", m));
      if (allow_unverified) {
        line("  echo \"adding the PostgreSQL project's repository (PGDG)\"");
        line("  need_curl");
        line(
            "  fetch \"$1/pub/repos/yum/reporpms/EL-$(rpm -E %rhel)-$(uname "
            "-m)/pgdg-redhat-repo-latest.noarch.rpm\" \"$work/pgdg-redhat-repo.rpm\" 16384");
        line("  unverified \"$work/pgdg-redhat-repo.rpm\"");
        line("  dnf install -y \"$work/pgdg-redhat-repo.rpm\"");
        // On releases with a PostgreSQL module, that module hides the project's packages from dnf
        // until it is disabled. Where there is none the command may fail, which is ignored.
        line("  dnf -qy module disable postgresql >/dev/null 2>&1 || true");
      } else {
        line(
            "  echo \"the PostgreSQL project's repository package for dnf is not checked by a published "
            "checksum: it "
            "is not installed unchecked (an admin may allow an unverified download of this component)\" >&2");
        line("  exit 1");
      }
      line("fi");
      line(fmt::format("dnf install -y postgresql{}", m));
    }
  } else {
    // rclone must not come here: InstallLinux handles it before it asks for a script.
    return base::Fail(base::ErrorKind::kInvalid, "nothing to install for {}", c.kind);
  }
  return s;
}

base::Status RunScript(const base::ContextPtr& ctx, base::Writer& out, const std::string& work,
                       const Script& s, std::chrono::seconds stall) {
  BRV_TRY(ctx->Err());
  // bash takes the first argument after the text as $0, so the fixed name fills that place, the
  // work folder is $1 and the stall limit $2, as the prelude expects.
  std::vector<std::string> bash = {"bash",
                                   "-c",
                                   ScriptPrelude() +
                                       [&] {
                                         std::string body;
                                         for (const auto& l : s.lines) body += l + "\n";
                                         return body;
                                       }(),
                                   "brevane-tools",
                                   work,
                                   std::to_string(stall.count())};
  bash.insert(bash.end(), s.args.begin(), s.args.end());
  std::string program;
  std::vector<std::string> args;
  std::string unit;
  // In a service the script runs as a unit of its own, so the restrictions set on this service do
  // not hold for it. --wait and --pipe make systemd-run stand in for the script: it passes the
  // output on and ends with its exit status. A unit does not inherit this environment, hence the
  // --setenv options.
  if (InService()) {
    // The counter tells apart two units of the same second; the time does so for two runs of the
    // program, whose counters both begin at 1.
    unit = fmt::format("brevane-tools-{}-{}", static_cast<int64_t>(::time(nullptr)), ++unit_seq);
    program = "systemd-run";
    args = {"--quiet",
            "--wait",
            "--pipe",
            "--collect",
            "--unit=" + unit,
            "--description=Brevane: installing backup tools",
            "--setenv=DEBIAN_FRONTEND=noninteractive",
            "--setenv=LC_ALL=C",
            "--"};
    args.insert(args.end(), bash.begin(), bash.end());
  } else {
    program = bash[0];
    args.assign(bash.begin() + 1, bash.end());
  }
  // The child runs under a context of its own, so that a unit is stopped through systemd before
  // its systemd-run is killed.
  auto run_ctx = base::WithCancel(base::Background());
  execx::Cmd cmd(run_ctx, program, args);
  auto env = execx::Environ();
  env.push_back("DEBIAN_FRONTEND=noninteractive");
  env.push_back("LC_ALL=C");
  cmd.SetEnv(env);
  LastLine tap(out);
  cmd.SetStdout(&tap);
  cmd.SetStderr(&tap);
  cmd.SetWaitDelay(std::chrono::seconds(10));
  BRV_TRY(cmd.Start());
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, stop = false;
  // The callback only sets a flag: stopping a unit may take up to a minute, which is the watcher's
  // work. It refers to locals of this function, so it is removed before they go.
  auto cb = ctx->OnDone([&] {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  });
  std::thread watcher([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return finished || stop; });
    // If the script ended by itself there is nothing to stop, even if the context ended at the
    // same moment.
    if (finished) return;
    lk.unlock();
    if (!unit.empty()) {
      // The unit belongs to systemd, so killing systemd-run alone would leave the script running.
      // ctx has ended by now, so the stop command gets a context of its own with 60 seconds.
      execx::Cmd stop_cmd(base::WithTimeout(base::Background(), std::chrono::seconds(60)), "systemctl",
                          {"stop", unit + ".service"});
      (void)stop_cmd.Run();
    }
    run_ctx->Cancel();
  });
  base::Status st = cmd.Wait();
  {
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  }
  ctx->RemoveOnDone(cb);
  watcher.join();
  if (st) return {};
  // The context's error goes before the command's: a script that was stopped fails too, and would
  // otherwise read as a failed command.
  if (ctx->Done()) return base::Fail(ctx->Err().error());
  // The reason in the failure's own words, not only in the log.
  std::string why = tap.Get();
  if (why.empty())
    return base::Fail(base::ErrorKind::kToolFailed, "the command failed ({}): see the log above",
                      st.error().own_text());
  return base::Fail(base::ErrorKind::kToolFailed, "the command failed ({}): {}", st.error().own_text(), why);
}

base::Result<std::pair<std::string, std::string>> MydumperPackage(const base::ContextPtr& ctx,
                                                                  const Platform& p, const Sites& sites) {
  std::string text = BRV_TRY(GetText(ctx, sites.github_api + "/repos/mydumper/mydumper/releases/latest"));
  nlohmann::json j;
  try {
    j = base::ParseJSON<nlohmann::json>(text);
  } catch (const std::exception&) {
    return base::Fail(base::ErrorKind::kCorrupt, "the latest mydumper release is not valid JSON");
  }
  // Package files are picked by how their names end: ".el9.x86_64.rpm" for release 9.4 on amd64,
  // ".bookworm_amd64.deb" for Debian bookworm on amd64. The dot in front keeps a longer word from
  // matching.
  std::string ending;
  if (p.family == "rhel") {
    std::string arch = p.arch == "amd64" ? "x86_64" : p.arch == "arm64" ? "aarch64" : "";
    std::string major = p.release.substr(0, p.release.find('.'));
    if (arch.empty() || major.empty())
      return base::Fail(base::ErrorKind::kInvalid, "unknown release or architecture");
    ending = ".el" + major + "." + arch + ".rpm";
  } else if (p.family == "debian") {
    std::string arch = p.arch == "amd64" || p.arch == "arm64" ? p.arch : "";
    if (arch.empty() || p.codename.empty())
      return base::Fail(base::ErrorKind::kInvalid, "unknown distribution codename or architecture");
    ending = "." + p.codename + "_" + arch + ".deb";
  } else {
    return base::Fail(base::ErrorKind::kInvalid, "unsupported distribution");
  }
  if (j.is_object() && j.contains("assets") && j["assets"].is_array())
    for (const auto& a : j["assets"]) {
      if (!a.is_object()) continue;
      std::string name = a.value("name", std::string());
      if (name.rfind("mydumper", 0) != 0 || !name.ends_with(ending)) continue;
      std::string url = a.value("browser_download_url", std::string());
      // Only a plain address on the project's own site is taken.
      if (!SafeURL(url) || url.rfind(sites.github + "/", 0) != 0)
        return base::Fail(base::ErrorKind::kInvalid,
                          "the mydumper release names an unusable download address");
      // A missing digest or one of another kind leaves sum empty, which later needs the permission
      // for unverified downloads; a malformed SHA-256 is an error and is not treated as missing.
      std::string sum;
      std::string digest = a.value("digest", std::string());
      if (digest.rfind("sha256:", 0) == 0) {
        sum = digest.substr(7);
        if (!SafeSHA256(sum))
          return base::Fail(base::ErrorKind::kInvalid, "the mydumper release gives an invalid SHA-256 for {}",
                            name);
      }
      return std::pair{url, sum};
    }
  return base::Fail(base::ErrorKind::kNotFound, "no {} package in the latest release", ending);
}

base::Status InstallLinux(const InstallEnv& env, const Component& c) {
  base::Writer& out = *env.out;
  if (c.kind == "rclone") {
    std::error_code ec;
    std::string tmpl = (fs::path(env.work) / ".brevane-rclone-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data()) == nullptr) return base::Fail(base::OsError("mkdtemp", tmpl, errno));
    std::string dir = buf.data();
    // The guard removes the folder on each way out, also when a step fails. At the end it acts
    // after RunScript has returned, so the file is there while it is installed.
    struct Remove {
      std::string p;
      ~Remove() {
        std::error_code e;
        fs::remove_all(p, e);
      }
    } rm{dir};
    std::string version = BRV_TRY(InstallRclone(env, dir));
    Script s;
    s.lines = {"install -m 0755 \"$1\" /usr/local/bin/rclone",
               "echo \"rclone $2 installed in /usr/local/bin\""};
    s.args = {(fs::path(dir) / "rclone").string(), version};
    BRV_TRY(Say(out, "$ install -m 0755 rclone /usr/local/bin/rclone\n"));
    return RunScript(env.ctx, out, env.work, s, env.stall);
  }
  std::string url, sum;
  if (c.kind == "mydumper") {
    // A failed lookup is not the end: the distribution may have the package, so the reason is
    // logged and the script is built without an address. Only the end of the context is returned
    // at once.
    auto pkg = MydumperPackage(env.ctx, *env.platform, *env.sites);
    if (!pkg) {
      if (env.ctx->Done()) return base::Fail(env.ctx->Err().error());
      BRV_TRY(Say(out, fmt::format("(mydumper on GitHub: {})\n", pkg.error().Message())));
    } else {
      std::tie(url, sum) = *pkg;
    }
  }
  Script s = BRV_TRY(LinuxScript(*env.platform, *env.sites, c, url, sum, env.allow_unverified));
  for (const auto& l : EchoLines(s)) BRV_TRY(Say(out, "$ " + l + "\n"));
  return RunScript(env.ctx, out, env.work, s, env.stall);
}

}  // namespace brevane::toolinstall
