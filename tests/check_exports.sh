#!/bin/sh
# Every name of exports.txt is a defined dynamic symbol of the library, and
# the seven host functions are left undefined for the host program.
lib=$1
list=$2
fail=0
defined=$(nm -D --defined-only "$lib" | awk '{print $3}')
undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}')
for name in $(grep -v '^#' "$list"); do
  echo "$defined" | grep -qx "$name" || { echo "not exported: $name"; fail=1; }
done
for name in allocPack sendPack getXcvrs getStats getState setState setMtu; do
  echo "$undefined" | grep -qx "$name" || { echo "host function not left undefined: $name"; fail=1; }
done
# Nothing internal leaks: every defined C++ symbol would show up mangled.
leaked=$(echo "$defined" | grep '^_Z' | head -5)
[ -z "$leaked" ] || { echo "internal symbols exported: $leaked"; fail=1; }
exit $fail
