#!/bin/sh
# Each man page renders without a single groff warning, both as groff sees
# it (every warning on) and as man(1) shows it, and has a NAME and at least
# one section after it.
# usage: check_manpages.sh PAGE...
status=0
for page in "$@"; do
  name=$(basename "$page")
  if ! out=$(groff -man -t -ww -z -Tutf8 "$page" 2>&1) || [ -n "$out" ]; then
    echo "$name: groff warns:"; echo "$out"; status=1
  fi
  err=$(MANWIDTH=80 man --warnings=all -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$err" ]; then
    echo "$name: man warns:"; echo "$err"; status=1
  fi
  text=$(MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | col -b)
  if ! printf '%s\n' "$text" | grep -q '^NAME' ||
     [ "$(printf '%s\n' "$text" | grep -c '^[A-Z][A-Z ]*$')" -lt 3 ]; then
    echo "$name: no NAME, or no section after it"; status=1
  fi
done
exit $status
