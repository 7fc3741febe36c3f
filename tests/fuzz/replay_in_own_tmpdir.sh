#!/bin/sh
# Runs a replay (the command and its arguments) with a temporary folder of its own and
# fails when the replay leaves anything there: what a target makes goes with its process.
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$@" || exit $?
left=$(ls -A "$tmp")
[ -z "$left" ] || { printf 'left behind in TMPDIR: %s\n' "$left" >&2; exit 1; }
