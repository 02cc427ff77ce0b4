#!/bin/sh
# Compiler launcher: runs ccache with every argument that names a file in the build folder (the
# working folder) given relative to it. CMake names the precompiled header and its output by
# absolute path, and clang takes them as -Xclang arguments, which CCACHE_BASEDIR does not rewrite;
# a clone in another folder would otherwise never find what one elsewhere compiled.
#
#   ccache-launch.sh CCACHE COMPILER ARGS...
#
# clang's precompiled headers are the exception. clang records a header's inputs by absolute path
# and refuses the header where they are missing, so one that ccache made in another folder breaks
# every file compiled with it once that folder is gone ("could not find file ... referenced by AST
# file"). Those are compiled here without ccache, and beside each goes a checksum of what it was
# made from (its command and the contents of its inputs, without the tree's path): ccache hashes
# that instead of the header itself (CCACHE_PCH_EXTSUM), so the files compiled with it are still
# found again in the cache from any folder.
prefix="$PWD/"
pch_out=
pch_dep=
next=
emit_pch=0
uses_pch=0
n=$#
while [ "$n" -gt 0 ]; do
  arg=$1
  shift
  case $arg in
    "$prefix"*) arg=${arg#"$prefix"} ;;
  esac
  case $next in
    o) pch_out=$arg ;;
    MF) pch_dep=$arg ;;
  esac
  next=
  case $arg in
    -o) next=o ;;
    -MF) next=MF ;;
    -emit-pch) emit_pch=1 ;;
    -include-pch) uses_pch=1 ;;
  esac
  set -- "$@" "$arg"
  n=$((n - 1))
done

if [ "$emit_pch" = 1 ] && [ -n "$pch_out" ] && [ -n "$pch_dep" ]; then
  shift # ccache
  rm -f "$pch_out.sum"
  "$@" || exit $?
  tree=${CCACHE_BASEDIR:-$prefix}
  tree=${tree%/}
  # The inputs as the dependency file names them: the first line starts with the output's name.
  inputs=$(sed -e '1s/^[^:]*://' -e 's/\\$//' "$pch_dep")
  # shellcheck disable=SC2086
  {
    printf '%s\n' "$@" | sed "s|$tree|<tree>|g"
    sha256sum $inputs | sed "s|$tree|<tree>|g"
  } | sha256sum >"$pch_out.sum.tmp" || exit 1
  mv "$pch_out.sum.tmp" "$pch_out.sum"
  exit 0
fi
if [ "$uses_pch" = 1 ]; then
  CCACHE_PCH_EXTSUM=1
  export CCACHE_PCH_EXTSUM
fi
exec "$@"
