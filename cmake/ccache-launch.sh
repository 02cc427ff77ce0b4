#!/bin/sh
# Compiler launcher: runs ccache with every argument that names a file in the build folder (the
# working folder) given relative to it. CMake names the precompiled header and its output by
# absolute path, and clang takes them as -Xclang arguments, which CCACHE_BASEDIR does not rewrite;
# a clone in another folder would otherwise never find what one elsewhere compiled.
prefix="$PWD/"
n=$#
while [ "$n" -gt 0 ]; do
  arg=$1
  shift
  case $arg in
    "$prefix"*) arg=${arg#"$prefix"} ;;
  esac
  set -- "$@" "$arg"
  n=$((n - 1))
done
exec "$@"
