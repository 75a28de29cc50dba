#!/usr/bin/env bash
# `make install` into a DESTDIR, as a packager runs it.
#   files   with PREFIX=/usr and PREFIX=/usr/local: every file in its place
#           and nothing else, the units naming the installed program, the
#           installed programs running and the example configuration loading.
#   verify  `systemd-analyze verify` on the installed units (status 77,
#           skipped, where systemd-analyze is missing).
#   without-grpc
#           the installed daemon without its gRPC publisher library.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR files|verify|without-grpc
set -euo pipefail
SRC=$1 BUILD=$2 CASE=$3
dir="$(mktemp -d /tmp/ogb-install-test.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
# Run from `make test`, the outer make's jobserver is not ours.
unset MAKEFLAGS MFLAGS MAKELEVEL

fail() { echo "FAIL: $*"; exit 1; }

install_to() {  # install_to ROOT PREFIX
  make --no-print-directory -C "$SRC" install BUILD_DIR="$BUILD" DESTDIR="$1" PREFIX="$2" \
    >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; fail "make install failed"; }
}

# The run path of an ELF file ("" when it has none).
runpath_of() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }

case "$CASE" in
files)
  # The build's own programs: no empty entry in a run path (the loader would
  # search the working folder there).
  for f in "$BUILD/bin/onguard-bridge" "$BUILD/bin/onguard-sim" \
           "$BUILD/lib/onguard-bridge/onguard-bridge-grpc.so" \
           "$BUILD/lib/onguard-bridge/onguard-bridge-etcd.so"; do
    case ":$(runpath_of "$f"):" in
      *::*) [ -z "$(runpath_of "$f")" ] || fail "empty entry in the run path of $f: '$(runpath_of "$f")'" ;;
    esac
  done
  for prefix in /usr /usr/local; do
    root="$dir/root$(echo "$prefix" | tr / _)"
    install_to "$root" "$prefix"
    expected="/etc/onguard-bridge/example/site1-devices.tsv
/etc/onguard-bridge/example/site1-events.tsv
/etc/onguard-bridge/example/site1.json
$prefix/bin/onguard-bridge
$prefix/bin/onguard-sim
$prefix/lib/onguard-bridge/onguard-bridge-etcd.so
$prefix/lib/onguard-bridge/onguard-bridge-grpc.so
$prefix/lib/systemd/system/onguard-bridge.service
$prefix/lib/systemd/system/onguard-bridge@.service
$prefix/lib/sysusers.d/onguard-bridge.conf
$prefix/share/doc/onguard-bridge/README.md
$prefix/share/doc/onguard-bridge/docs/configuration.md
$prefix/share/doc/onguard-bridge/docs/operations.md
$prefix/share/doc/onguard-bridge/docs/security.md"
    actual="$(cd "$root" && find . -type f -o -type l | sed 's|^\.||' | sort)"
    [ "$actual" = "$(echo "$expected" | sort)" ] \
      || fail "installed files for $prefix differ:$(diff <(echo "$expected" | sort) <(echo "$actual"))"
    [ -x "$root$prefix/bin/onguard-bridge" ] && [ -x "$root$prefix/bin/onguard-sim" ] \
      || fail "programs not executable"
    units="$root$prefix/lib/systemd/system"
    grep -qx "ExecStart=$prefix/bin/onguard-bridge -cmd daemon -conf file:/etc/onguard-bridge/bridge.json" \
      "$units/onguard-bridge.service" || fail "ExecStart of onguard-bridge.service for $prefix"
    grep -qx "ExecStart=$prefix/bin/onguard-bridge -cmd daemon -confdir /etc/onguard-bridge/%i" \
      "$units/onguard-bridge@.service" || fail "ExecStart of onguard-bridge@.service for $prefix"
    for u in "$units"/*; do
      grep -q '@OGB_' "$u" && fail "$u keeps a placeholder"
      for key in Type=notify WatchdogSec= LoadCredential=password-key: StateDirectory= \
                 ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes User=onguard-bridge; do
        grep -q "^$key" "$u" || fail "$u has no $key"
      done
    done
    cmp -s "$root$prefix/share/doc/onguard-bridge/README.md" "$SRC/README.md" || fail "README"
    for d in configuration operations security; do
      cmp -s "$root$prefix/share/doc/onguard-bridge/docs/$d.md" "$SRC/docs/$d.md" || fail "docs/$d.md"
    done
    # The installed program loads the example configuration (a command that
    # names nothing then does nothing and ends with 0); the simulator runs.
    "$root$prefix/bin/onguard-bridge" -cmd none \
      -conf "file:$root/etc/onguard-bridge/example/site1.json" 2>"$dir/load.log" \
      || { cat "$dir/load.log"; fail "the example configuration does not load"; }
    "$root$prefix/bin/onguard-sim" --help >/dev/null || fail "onguard-sim --help"
    # The installed program finds the gRPC publisher beside its bin/, never
    # in the build folder; its own libraries all resolve.
    for p in onguard-bridge onguard-sim; do
      runpath="$(runpath_of "$root$prefix/bin/$p")"
      [ "$runpath" = '$ORIGIN/../lib/onguard-bridge' ] || fail "run path of the installed $p: '$runpath'"
    done
    for lib in onguard-bridge-grpc.so onguard-bridge-etcd.so; do
      ldd -r "$root$prefix/lib/onguard-bridge/$lib" >"$dir/ldd.log" 2>&1 &&
        ! grep -Eq 'not found|undefined symbol' "$dir/ldd.log" \
        || { cat "$dir/ldd.log"; fail "$lib does not resolve"; }
    done
    echo "PREFIX=$prefix: $(echo "$actual" | wc -l) files in place"
  done
  ;;
without-grpc)
  # An installation without the gRPC publisher library still runs; a
  # configuration that publishes over gRPC names the missing library at each
  # connect attempt and the daemon keeps retrying.
  root="$dir/root"
  install_to "$root" /usr
  rm "$root/usr/lib/onguard-bridge/onguard-bridge-grpc.so"
  "$BUILD/bin/onguard-sim" --write-config "$dir/site.json" --publish grpc >"$dir/sim.out" 2>&1 &
  sim=$!
  trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$dir"' EXIT
  for _ in $(seq 100); do grep -q '^ready' "$dir/sim.out" && break; sleep 0.1; done
  grep -q '^ready' "$dir/sim.out" || { cat "$dir/sim.out"; fail "the simulator did not start"; }
  helper="$(sed -n 's/^zenthra-helper //p' "$dir/sim.out")"
  status=0
  ONGUARD_BRIDGE_KEY_FILE="$dir/site-password-key" ONGUARD_BRIDGE_HELPER_ADDRESS="$helper" \
    timeout 14 "$root/usr/bin/onguard-bridge" -cmd daemon -conf "file:$dir/site.json" \
    >"$dir/daemon.log" 2>&1 || status=$?
  [ "$status" = 124 ] || { cat "$dir/daemon.log"; fail "the daemon ended with status $status"; }
  line="cannot load the gRPC publisher: onguard-bridge-grpc.so is in none of the program's library folders"
  n="$(grep -cF "$line" "$dir/daemon.log" || true)"
  [ "$n" -ge 2 ] || { cat "$dir/daemon.log"; fail "the missing library was not named at each attempt"; }
  echo "without the gRPC publisher: $n connect attempts named it; the daemon ran on"
  ;;
verify)
  command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing: skipped"; exit 77; }
  root="$dir/root"
  install_to "$root" /usr
  units="$root/usr/lib/systemd/system"
  # An instance of the template, as `systemctl start onguard-bridge@sites`
  # makes it.
  ln -s onguard-bridge@.service "$units/onguard-bridge@sites.service"
  # Verified inside the staging root (where ExecStart's program is), which
  # then needs the system's own units the ours depend on (sysinit.target,
  # network-online.target, ...).
  [ -d /usr/lib/systemd/system ] || { echo "no system units to verify against: skipped"; exit 77; }
  cp -rn /usr/lib/systemd/system/. "$units/"
  out="$(systemd-analyze verify --man=no --root="$root" \
    "$units/onguard-bridge.service" "$units/onguard-bridge@sites.service" 2>&1)" \
    || { echo "$out"; fail "systemd-analyze verify"; }
  # Warnings also end with status 0: any line naming our units is a fault.
  if echo "$out" | grep -q 'onguard-bridge'; then echo "$out"; fail "systemd-analyze warns"; fi
  echo "units verified${out:+ (other output: $out)}"
  ;;
*)
  echo "unknown case $CASE"
  exit 2
  ;;
esac
