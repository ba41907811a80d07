#!/bin/sh
# End-to-end tests on real interfaces in network namespaces (root only).
# QUARX_BUILD names the build directory (default: build).
cd "$(dirname "$0")" || exit 1
exec /usr/bin/python3 -m unittest -v test_cli test_routing test_bridge test_host_cli test_host_traffic test_dpdk test_cp test_cp_bgp test_cp_scale test_stalled_controller test_offloads_off "$@"
