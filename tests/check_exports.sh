#!/bin/sh
# The library's dynamic symbols are exactly the C names that quarx.h
# declares with QX_API (listed in exports.txt), the seven host functions
# stay undefined for the host program, and nothing else is left undefined
# or leaks out (a C++ name would show up mangled).
#
#   check_exports.sh LIB HEADER LIST   check
#   check_exports.sh --gen HEADER      print the list quarx.h declares
set -u

# Names declared with QX_API: "extern QX_API type name[...];" for globals,
# "QX_API type name(" for functions (the rest of a long declaration may
# continue on the next lines).
names_of() {
  sed -n -e 's/^extern QX_API .*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)\(\[[^]]*\]\)*;.*/\1/p' \
         -e 's/^QX_API [^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$1"
}

if [ "${1:-}" = "--gen" ]; then
  echo "# every function and global the library exports by name (tests/check_exports.sh --gen include/quarx.h)"
  names_of "$2"
  exit 0
fi

lib=$1
header=$2
list=$3
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

names_of "$header" | sort >"$tmp/header"
grep -v '^#' "$list" | sort >"$tmp/list"
if ! cmp -s "$tmp/header" "$tmp/list"; then
  echo "exports.txt does not match quarx.h (regenerate: tests/check_exports.sh --gen include/quarx.h > tests/exports.txt):"
  diff "$tmp/list" "$tmp/header"
  fail=1
fi

# A sanitizer build adds its own symbols (__asan_*, __odr_asan.*, ...), and
# its runtime supplies the C library's names without versions.
sanitizer='^__(odr_)?(asan|ubsan|tsan|lsan|msan|sanitizer)'
nm -D --undefined-only "$lib" | grep -Eq ' __(asan|tsan)_init$' && sanitized=1 || sanitized=0
nm -D --defined-only "$lib" | awk '{print $3}' | grep -Ev "$sanitizer" | sort >"$tmp/defined"
nm -D --undefined-only "$lib" | awk '$1 == "U" {print $2}' | grep -Ev "$sanitizer" | sort >"$tmp/undefined"

missing=$(comm -23 "$tmp/list" "$tmp/defined")
[ -z "$missing" ] || { echo "not exported:"; echo "$missing"; fail=1; }

extra=$(comm -13 "$tmp/list" "$tmp/defined")
[ -z "$extra" ] || { echo "exported but not in quarx.h:"; echo "$extra" | head -20; fail=1; }

for name in allocPack sendPack getXcvrs getStats getState setState setMtu; do
  grep -qx "$name" "$tmp/undefined" || { echo "host function not left undefined: $name"; fail=1; }
done

# Everything else the library needs comes from versioned system libraries;
# an unversioned undefined name is a definition some file forgot.
if [ $sanitized -eq 0 ]; then
  unresolved=$(grep -v '@' "$tmp/undefined" |
    grep -vx -e allocPack -e sendPack -e getXcvrs -e getStats -e getState -e setState -e setMtu)
  [ -z "$unresolved" ] || { echo "undefined in the library:"; echo "$unresolved" | head -20; fail=1; }
fi

[ $fail -eq 0 ] && echo "exports: $(wc -l <"$tmp/list") names, host functions undefined, nothing else"
exit $fail
