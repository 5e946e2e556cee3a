#!/usr/bin/env bash
# deps_test.sh DEPS_SH
# scripts/deps.sh with one package missing, as root, as a user with sudo and as a user
# without it: it runs apt-get, runs it through sudo, or says which command to run as root
# (never "sudo: command not found"). id, sudo and apt-get are stand-ins that only record
# how they were called; nothing is installed.
set -euo pipefail

usage=DEPS_SH source "$(dirname "${BASH_SOURCE[0]}")/common.sh" deps "$@"
deps=$(realpath "$1")

mkdir -p "$work/checkout/scripts"
cp "$deps" "$work/checkout/scripts/deps.sh"
echo tolvane-planted-missing >"$work/checkout/scripts/packages-planted.txt"

# case UID WITH_SUDO WANT_STATUS WANT_CALLS WANT_STDERR
case_() {
  local uid=$1 with_sudo=$2 want_status=$3 want_calls=$4 want_err=$5
  local bin="$work/bin-$uid-$with_sudo" status=0 calls err
  mkdir -p "$bin"
  for tool in dirname dpkg-query cat; do ln -sf "$(command -v "$tool")" "$bin/$tool"; done
  printf '#!/bin/bash\necho %s\n' "$uid" >"$bin/id"
  printf '#!/bin/bash\necho "apt-get $*" >>"%s/calls"\n' "$bin" >"$bin/apt-get"
  if [[ "$with_sudo" == yes ]]; then
    printf '#!/bin/bash\necho -n "sudo " >>"%s/calls"\n"$@"\n' "$bin" >"$bin/sudo"
  fi
  chmod +x "$bin"/*
  : >"$bin/calls"
  PATH="$bin" /bin/bash "$work/checkout/scripts/deps.sh" packages-planted.txt \
    >"$bin/stdout" 2>"$bin/stderr" || status=$?
  calls="$(cat "$bin/calls")"
  err="$(cat "$bin/stderr")"
  local what="uid $uid, sudo: $with_sudo"
  ((status == want_status)) || fail "$what: status $status, expected $want_status ($err)"
  [[ "$calls" == "$want_calls" ]] || fail "$what: calls '$calls', expected '$want_calls'"
  [[ "$err" == *"$want_err"* ]] || fail "$what: stderr '$err' lacks '$want_err'"
  [[ "$err" != *"not found"* ]] || fail "$what: stderr '$err'"
}

install="apt-get install -y -qq --no-install-recommends tolvane-planted-missing"
case_ 0 no 0 $'apt-get update -qq\n'"$install" ""
case_ 1000 yes 0 $'sudo apt-get update -qq\nsudo '"$install" ""
case_ 1000 no 1 "" "as root, run: apt-get update && apt-get install -y --no-install-recommends tolvane-planted-missing"

((failed == 0)) && echo "PASS: deps.sh as root, through sudo, and without sudo says what to run as root"
exit "$failed"
