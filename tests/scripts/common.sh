# What the script tests share: `work`, a scratch folder removed at exit, and `fail`, which
# records a failure and goes on, so one run names every case that fails.
# usage: source common.sh NAME "$@" (NAME names the folder; one argument is expected).
name=$1
shift
if (($# != 1)); then
  echo "usage: $0 ${usage:-PATH}" >&2
  exit 2
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-$name-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
