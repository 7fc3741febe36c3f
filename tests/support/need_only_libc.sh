#!/bin/sh
# Succeeds only when every executable given loads no shared library but the C library's
# (libc, libm and the loader). A check that cannot be made fails: no readelf, no file
# named, a file that is missing or that readelf cannot read.
command -v readelf >/dev/null 2>&1 || { echo "readelf not found" >&2; exit 1; }
[ "$#" -gt 0 ] || { echo "no executable named" >&2; exit 1; }
for f in "$@"; do
  [ -f "$f" ] || { echo "$f: not a file" >&2; exit 1; }
  dynamic=$(readelf -d "$f") || { echo "$f: readelf cannot read it" >&2; exit 1; }
  others=$(printf '%s\n' "$dynamic" | grep NEEDED | grep -v -e 'libc\.so' -e 'libm\.so' -e 'ld-linux')
  if [ -n "$others" ]; then
    printf '%s needs more than the C library:\n%s\n' "$f" "$others" >&2
    exit 1
  fi
done
exit 0
