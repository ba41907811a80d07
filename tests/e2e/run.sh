#!/bin/sh
# End-to-end tests on real interfaces in network namespaces (root only).
# QUARX_BUILD names the build directory (default: build).
#
#   tests/e2e/run.sh                          every module (test_*.py)
#   tests/e2e/run.sh test_bridge              one module
#   tests/e2e/run.sh test_bridge.Bridged.test_two_stations_with_installed_macs
#                                             one test (several names: several)
cd "$(dirname "$0")" || exit 1
if [ $# -eq 0 ]; then
  set -- $(ls test_*.py | sed 's/\.py$//')
fi
exec /usr/bin/python3 -m unittest -v "$@"
