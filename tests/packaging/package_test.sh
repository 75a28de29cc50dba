#!/usr/bin/env bash
# The Debian packages as a site gets them (`make test-package`):
#   1. a fresh minimal Debian 12 root (mmdebstrap, variant apt; made once and
#      kept as a tarball in CACHE_DIR);
#   2. `apt install` of onguard-bridge_*.deb there, its Depends resolved from
#      Debian's archive; nothing enabled or started, the service account made,
#      the example configuration in place as conffiles;
#   3. `onguard-bridge -h` runs inside the root;
#   4. a daemon inside the root, as the service account, bridges the events
#      of an onguard-sim on this host (the simulator taken from the
#      onguard-bridge-sim package) and stops in order on SIGTERM; then a
#      second site added to a directory after the first start passes check
#      run as root (which makes nothing) and bridges in directory mode as the
#      account;
#   5. onguard-bridge-sim installs with apt too, and `systemd-analyze verify`
#      accepts the installed units.
# Needs root (chroot, mounts) and Debian's archive.
# Usage: package_test.sh SOURCE_DIR DEB_DIR CACHE_DIR
set -euo pipefail
SRC=$1
DEBS="$(realpath "$2")"
CACHE="$(realpath -m "$3")"
MIRROR="${OGB_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
SECURITY="${OGB_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}"
start=$SECONDS

fail() {
  echo "FAIL: $*"
  for f in apt.log daemon.log sim.out check.out; do
    [ -s "$work/$f" ] && { echo "---- $f"; tail -n 40 "$work/$f"; }
  done
  exit 1
}
step() { echo "package-test: [$((SECONDS - start)) s] $*"; }

[ "$(id -u)" = 0 ] || { echo "package_test: needs root (chroot and mounts)"; exit 1; }
main_deb="$(ls "$DEBS"/onguard-bridge_*.deb)"
sim_deb="$(ls "$DEBS"/onguard-bridge-sim_*.deb)"

work="$(mktemp -d /tmp/ogb-package-test.XXXXXX)"
root="$work/root"
sim="" daemon=""
cleanup() {
  # Every step runs, whatever the one before it returned (a daemon that has
  # ended already cannot be killed).
  set +e
  [ -n "$daemon" ] && kill -KILL "$daemon" 2>/dev/null
  [ -n "$sim" ] && { kill -TERM "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; }
  for m in "$root/dev" "$root/proc"; do mountpoint -q "$m" && umount -l "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT

# 1. The base root. Only Debian's essential packages and apt: whatever the
# program needs must come in through its Depends.
base="$CACHE/bookworm-apt.tar"
# mmdebstrap tells the output format by the name's extension.
partial="$CACHE/bookworm-apt.partial.tar"
if [ ! -s "$base" ]; then
  step "making the minimal Debian 12 root (cached in $base)"
  mkdir -p "$CACHE"
  mmdebstrap --quiet --mode=root --variant=apt bookworm "$partial" \
    "deb $MIRROR bookworm main" "deb $MIRROR bookworm-updates main" \
    "deb $SECURITY bookworm-security main" >"$work/mmdebstrap.log" 2>&1 \
    || { cat "$work/mmdebstrap.log"; fail "mmdebstrap"; }
  mv "$partial" "$base"
fi
mkdir "$root"
tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

# 2. apt install, as an installer types it.
step "apt install ./$(basename "$main_deb")"
cp "$main_deb" "$sim_deb" "$root/tmp/"
in_root apt-get update -qq >"$work/apt.log" 2>&1 || fail "apt-get update"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "/tmp/$(basename "$main_deb")" >>"$work/apt.log" 2>&1 || fail "apt install of the package"
grep -E '^(Setting up|Unpacking) ' "$work/apt.log" | sed -n 's/^Setting up /  set up /p' | head -n 60
in_root dpkg-query -W -f='${Status}\n' onguard-bridge | grep -qx 'install ok installed' \
  || fail "onguard-bridge is not installed"
for f in /usr/bin/onguard-bridge /usr/lib/onguard-bridge/onguard-bridge-grpc.so \
         /usr/lib/onguard-bridge/onguard-bridge-etcd.so \
         /lib/systemd/system/onguard-bridge.service /lib/systemd/system/onguard-bridge@.service \
         /etc/onguard-bridge/example/site1.json /usr/share/doc/onguard-bridge/README.md \
         /usr/share/doc/onguard-bridge/docs/operations.md \
         /usr/share/man/man1/onguard-bridge.1.gz /usr/share/man/man5/onguard-bridge.json.5.gz; do
  [ -e "$root$f" ] || fail "$f is not installed"
done
[ ! -e "$root/usr/bin/onguard-sim" ] || fail "the simulator came with the main package"
conffiles="$(in_root dpkg-query -W -f='${Conffiles}' onguard-bridge)"
for f in site1.json site1-devices.tsv site1-events.tsv; do
  grep -q "/etc/onguard-bridge/example/$f" <<<"$conffiles" || fail "$f is not a conffile"
done
in_root getent passwd onguard-bridge >/dev/null || fail "the service account was not made"
# Installed disabled and not started.
if ls "$root"/etc/systemd/system/*.wants/onguard-bridge* >/dev/null 2>&1; then
  fail "a unit was enabled at install: $(ls "$root"/etc/systemd/system/*.wants/onguard-bridge*)"
fi
step "installed; Depends: $(in_root dpkg-query -W -f='${Depends}' onguard-bridge)"

# 3. The program runs: -h prints the usage and ends with 2.
status=0
in_root onguard-bridge -h >"$work/help.out" 2>&1 || status=$?
[ "$status" = 2 ] || { cat "$work/help.out"; fail "onguard-bridge -h ended with $status"; }
grep -q -- '-cmd' "$work/help.out" || { cat "$work/help.out"; fail "no usage from -h"; }

# 4. A daemon in the root bridges the events of a simulator on this host.
mkdir "$work/host"
dpkg-deb -x "$main_deb" "$work/host"
dpkg-deb -x "$sim_deb" "$work/host"
site="$work/site"
mkdir "$site"
"$work/host/usr/bin/onguard-sim" --write-config "$site/site.json" --feed "$work/feed" \
  --event-period-ms 200 \
  >"$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" && break; sleep 0.1; done
grep -q '^ready' "$work/sim.out" || fail "the simulator did not start"
helper="$(sed -n 's/^zenthra-helper //p' "$work/sim.out")"
# The site's files where an installer puts them; the state under the
# account's home, the acknowledge endpoint on a free port.
conf=/etc/onguard-bridge/site
mkdir -p "$root$conf"
cp "$site"/site* "$root$conf/"
sed -i -e "s|$site/|$conf/|g" \
  -e "s|\"StateUrl\": \"[^\"]*\"|\"StateUrl\": \"file:/var/lib/onguard-bridge/site\", \"AckAddress\": \"127.0.0.1:0\"|" \
  "$root$conf/site.json"
mkdir -p "$root/var/lib/onguard-bridge"
in_root chown onguard-bridge:onguard-bridge /var/lib/onguard-bridge
# The site's files readable by the service account's group only.
in_root chown -R root:onguard-bridge "$conf"
in_root chmod 0750 "$conf"
in_root sh -c "chmod 0640 $conf/*"
step "daemon in the root against the simulator on this host"
chroot --userspec=onguard-bridge:onguard-bridge "$root" env -i PATH=/usr/bin:/bin \
  ONGUARD_BRIDGE_KEY_FILE="$conf/site-password-key" ONGUARD_BRIDGE_HELPER_ADDRESS="$helper" \
  onguard-bridge -cmd daemon -conf "file:$conf/site.json" >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 600); do
  [ "$(wc -l <"$work/feed" 2>/dev/null || echo 0)" -ge 3 ] && break
  kill -0 "$daemon" 2>/dev/null || fail "the daemon ended"
  sleep 0.1
done
events="$(wc -l <"$work/feed")"
[ "$events" -ge 3 ] || fail "only $events events reached Zenthra in 60 s"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
[ "$status" = 0 ] || fail "the daemon's stop ended with $status"
owner="$(in_root stat -c %U /var/lib/onguard-bridge/site/CURRENT)"
[ "$owner" = onguard-bridge ] || fail "the state store belongs to $owner"
step "the daemon bridged $events events, stopped with 0; its store belongs to $owner"

# 4b. A site added to a directory after the template unit's first start.
# systemd's StateDirectory= made /var/lib/onguard-bridge/sites for the
# account then (the root has no systemd: made here as it makes it); the new
# site's state directory below it is not handed over by systemd, so the
# check, run as root, must leave it for the daemon to make.
sites=/etc/onguard-bridge/sites
mkdir -p "$root$sites"
cp "$root$conf"/site* "$root$sites/"
for f in "$root$sites"/site*; do b="$(basename "$f")"; mv "$f" "$root$sites/second${b#site}"; done
sed -i -e "s|$conf/site|$sites/second|g" \
  -e "s|file:/var/lib/onguard-bridge/site\"|file:/var/lib/onguard-bridge/sites/second\"|" \
  "$root$sites/second.json"
grep -q '"file:/var/lib/onguard-bridge/sites/second"' "$root$sites/second.json" \
  || fail "the second site's StateUrl was not set: $(cat "$root$sites/second.json")"
in_root chown -R root:onguard-bridge "$sites"
in_root chmod 0750 "$sites"
in_root sh -c "chmod 0640 $sites/*"
in_root install -d -o onguard-bridge -g onguard-bridge -m 0700 /var/lib/onguard-bridge/sites
step "check as root on a site added after the first start"
status=0
in_root env ONGUARD_BRIDGE_KEY_FILE="$sites/second-password-key" \
  ONGUARD_BRIDGE_HELPER_ADDRESS="$helper" \
  onguard-bridge -cmd check -confdir "$sites" >"$work/check.out" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/check.out"; fail "check of the second site ended with $status"; }
grep -q '^OK    state directory /var/lib/onguard-bridge/sites/second: it does not exist yet: onguard-bridge can make it' \
  "$work/check.out" || { cat "$work/check.out"; fail "check did not judge the state directory for the account"; }
[ ! -e "$root/var/lib/onguard-bridge/sites/second" ] \
  || fail "check made the state directory: $(in_root stat -c '%U:%G %a' /var/lib/onguard-bridge/sites/second)"
before="$(wc -l <"$work/feed")"
step "directory mode as the template unit runs it, as the service account"
chroot --userspec=onguard-bridge:onguard-bridge "$root" env -i PATH=/usr/bin:/bin \
  ONGUARD_BRIDGE_KEY_FILE="$sites/second-password-key" ONGUARD_BRIDGE_HELPER_ADDRESS="$helper" \
  onguard-bridge -cmd daemon -confdir "$sites" >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 600); do
  [ "$(wc -l <"$work/feed")" -ge $((before + 3)) ] && break
  kill -0 "$daemon" 2>/dev/null || fail "the directory-mode daemon ended"
  sleep 0.1
done
events=$(($(wc -l <"$work/feed") - before))
[ "$events" -ge 3 ] || fail "only $events events of the second site reached Zenthra in 60 s"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
[ "$status" = 0 ] || fail "the directory-mode daemon's stop ended with $status"
owner="$(in_root stat -c %U:%a /var/lib/onguard-bridge/sites/second)"
[ "$owner" = onguard-bridge:700 ] || fail "the second site's state directory is $owner"
step "the second site bridged $events events; its state directory is $owner"

# 5. The simulator's package, and the units.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "/tmp/$(basename "$sim_deb")" >>"$work/apt.log" 2>&1 || fail "apt install of the simulator"
in_root onguard-sim --help >/dev/null || fail "onguard-sim --help in the root"
units="$root/lib/systemd/system"
ln -s onguard-bridge@.service "$units/onguard-bridge@sites.service"
# The root has no systemd of its own: the targets our units name come from
# this host's (copied in, nothing of ours overwritten).
cp -rn /usr/lib/systemd/system/. "$units/" 2>/dev/null || cp -rn /lib/systemd/system/. "$units/"
out="$(systemd-analyze verify --man=no --root="$root" \
  "$units/onguard-bridge.service" "$units/onguard-bridge@sites.service" 2>&1)" \
  || { echo "$out"; fail "systemd-analyze verify"; }
if grep -q onguard-bridge <<<"$out"; then echo "$out"; fail "systemd-analyze warns"; fi
step "units verified; done"
