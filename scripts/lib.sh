# Shared by the scripts: installing what a fresh Debian machine lacks, and
# building.  Sourced, not run.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# ensure_packages PKG...: installs the Debian packages that are missing.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "need root to install ${missing[*]}" >&2
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ${apt_no_recommends:+--no-install-recommends} \
      "${missing[@]}" >/dev/null
}

# ensure_quiet_packages PKG...: installs the packages without their
# recommendations and without starting any service: a service's postinst
# (openssh-server's sshd, prometheus's server) would start it in the
# machine's own network namespace, and the checks start those binaries
# themselves inside lab namespaces.  A policy-rc.d that refuses every start
# is in place during the install (one that is there already is kept as it
# is).
ensure_quiet_packages() {
  local policy=/usr/sbin/policy-rc.d placed=0 status=0
  if [ "$(id -u)" -eq 0 ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && placed=1
  fi
  apt_no_recommends=1 ensure_packages "$@" || status=$?
  [ "$placed" -eq 0 ] || rm -f "$policy"
  return "$status"
}

# The fleet check's packages (ansible-core recommends Debian's whole
# collection of modules, some 250 MB; the playbook uses ansible.builtin
# alone), and the monitoring check's.
ensure_fleet_packages() { ensure_quiet_packages "${fleet_packages[@]}"; }
ensure_monitor_packages() { ensure_quiet_packages "${monitor_packages[@]}"; }
ensure_agent_packages() { ensure_quiet_packages "${agent_packages[@]}"; }

# kovrin-exporter builds with prometheus-cpp's core (the text format),
# yaml-cpp (its configuration), libmicrohttpd and GnuTLS (its HTTP and TLS)
# and libxcrypt (bcrypt passwords); kovrin-agent and kovrin-queue with the
# NATS C client.  The prefix-to-AS table reads gzip and bzip2 files (zlib,
# libbz2) and MRT dumps through bgpdump, which its unit tests run.
build_packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev python3-jsonschema prometheus-cpp-dev
                libyaml-cpp-dev libmicrohttpd-dev libgnutls28-dev libcrypt-dev libnats-dev libncurses-dev
                zlib1g-dev libbz2-dev bgpdump)
# The emulated-path lab: namespaces, tc, offload switches, nft rules, its own C tools,
# setpriv for the unprivileged run, pytest for its tests and checks, tmux for the
# live view's terminal, pip, setuptools and wheel for the check that kvlab
# installs from its pyproject.toml with its `kvlab` command.
lab_packages=(python3 python3-pytest iproute2 ethtool nftables gcc util-linux procps traceroute tmux
              python3-pip python3-setuptools python3-wheel)
# The Debian package and its test: cpack's dependency list (dpkg-shlibdeps,
# file), lintian, the manual pages' render check (groff), setcap/getcap, openssl
# for the CA that the agent's example configuration is checked with.
package_packages=(dpkg-dev file lintian groff-base libcap2-bin openssl)
# kovrin-plot's pictures and kovrin-merge's summary picture; bgpdump for the
# check of kovrin-merge --as-table on an MRT dump.
plot_packages=(python3-matplotlib bgpdump)
# The user's guide under docs/, built with mkdocs --strict by the docs_site
# test, and mypy for the type checks of the Python tools (plot/, merge/,
# lab/src; mypy.ini).
docs_packages=(mkdocs python3-mypy)
# The fleet check (lab/tests/test_fleet.py): ansible-playbook and ssh on the
# controller, sshd and sudo (the play's become as an ordinary login) on the
# vantage hosts (ensure_fleet_packages installs them).
fleet_packages=(ansible-core openssh-client openssh-server sudo)
# The monitoring check (lab/tests/test_exporter.py): the Prometheus server
# and promtool, wrk for the load, openssl for the exporter's test
# certificate (ensure_monitor_packages installs them).
monitor_packages=(prometheus wrk openssl)
# The agents' check (lab/tests/test_agents.py): the NATS server with
# JetStream, openssl for the test's CA, Python's yaml for
# deploy/nats/kovrin-nats-config (ensure_agent_packages installs them).
agent_packages=(nats-server openssl python3-yaml)

# configure_and_build DIR [CMAKE ARGS...] -- [TARGETS...]
configure_and_build() {
  local dir=$1; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift
  targets=("$@")
  cmake -S "$repo" -B "$dir" "${args[@]}" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  if [ ${#targets[@]} -eq 0 ]; then
    cmake --build "$dir" -j "$jobs"
  else
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  fi
}
