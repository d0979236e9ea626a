#!/usr/bin/env bash
# Packs the program of this build as scripts/package packs the release one, unpacks the package
# into a throwaway root and checks what an installation gets. Exit 77: a tool is missing.
# usage: package_test.sh BINARY WORKDIR
set -euo pipefail
binary=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

for tool in dpkg-deb dpkg-shlibdeps systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (scripts/install-deps installs it)"
    exit 77
  fi
done
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
deb=$(DEB_COMPRESSION=none bash "$here/../../packaging/build-deb" "$binary" "$work")
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

# Modes and owners as the archive holds them, which is what dpkg installs.
listing=$(dpkg-deb -c "$deb")
for entry in "-rwxr-xr-x root/root ./usr/bin/bridge_client" \
  "-rw-r--r-- root/root ./lib/systemd/system/bridge-client.service" \
  "-rw-r--r-- root/root ./lib/systemd/system/bridge-client@.service" \
  "-rw------- root/root ./etc/default/bridge-client"; do
  read -r mode owner path <<<"$entry"
  awk -v m="$mode" -v o="$owner" -v p="$path" '$1 == m && $2 == o && $NF == p { found = 1 }
    END { exit !found }' <<<"$listing" || fail "$path is not $mode $owner in:"$'\n'"$listing"
done
[ "$(cat "$work/control/conffiles")" = /etc/default/bridge-client ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"

"$root/usr/bin/bridge_client" --help 2>"$work/help.txt" || fail "--help exited $?"
# --version names the package's commit.
version=$("$root/usr/bin/bridge_client" --version 2>/dev/null) || fail "--version exited $?"
revision=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
grep -q "_${revision}_" <<<"$version" || fail "--version printed $version, not revision $revision"
grep -q "+g$revision" <<<"$deb" || [ "$revision" = unknown ] || fail "package $deb is not of $revision"
grep -q "Usage:" "$work/help.txt" || fail "--help printed: $(cat "$work/help.txt")"

# A copy of the unit whose program is the unpacked one, as systemd-analyze wants it to exist.
mkdir "$work/unit"
unit=$work/unit/bridge-client.service
sed "s|/usr/bin/bridge_client|$root/usr/bin/bridge_client|" \
  "$root/lib/systemd/system/bridge-client.service" >"$unit"

# Runs the unit's command $1 (ExecCondition, ExecStart) followed by the words after $2 with the
# environment that systemd gives it: Environment= overridden by the settings file $2. Shell words
# stand in for systemd's, which they match for these values.
run_unit_command() {
  local name=$1 settings=$2
  shift 2
  local extra=("$@")
  (
    set -a
    eval "$(sed -n 's/^Environment=//p' "$unit")"
    # shellcheck source=/dev/null
    . "$settings"
    set +a
    eval "set -- $(sed -n "s/^$name=//p" "$unit" | sed 's/\$\$/$/g')"
    "$@" "${extra[@]}"
  )
}

shipped=$root/etc/default/bridge-client
configured=$work/configured
cp "$shipped" "$configured"
cat >>"$configured" <<'EOF'
BRIDGE_TOKEN=t0ken
BRIDGE_NAME=package-test
BRIDGE_ORGANIZATION_ID=42
BRIDGE_OPTIONS="--tls=false --use-unix-socket"
EOF

# Exit 1 skips the start without failing the unit; anything else would start it or fail it.
status=0
run_unit_command ExecCondition "$shipped" 2>/dev/null || status=$?
[ "$status" = 1 ] || fail "the unit's condition gave $status with the shipped settings"
run_unit_command ExecCondition "$configured" || fail "the unit's condition refused a token"

# The token goes in the environment: a command line is readable by every local user.
if grep -q '^ExecStart=.*BRIDGE_TOKEN' "$unit"; then fail "the unit puts the token on the command line"; fi

# With the help command the program reports what its options gave and exits 0; a misspelt
# option would stop it with 2.
run_unit_command ExecStart "$shipped" help >/dev/null 2>&1 ||
  fail "the shipped settings give options the program refuses"
output=$(run_unit_command ExecStart "$configured" help 2>&1) ||
  fail "the configured settings give options the program refuses: $output"
for expected in BridgeName:package-test OrganizationId:42 TandrelBridgeEndpoint:bridge.tandrel.com:443 \
  UseTLS:false UseUnixSocket:true; do
  grep -q "$expected" <<<"$output" || fail "no $expected in: $(grep Config: <<<"$output")"
done

# systemd-analyze needs no running systemd, but a sandbox may still keep it from loading units:
# a trivial unit tells that apart from a fault of ours.
mkdir "$work/probe"
printf '[Service]\nExecStart=/bin/true\n' >"$work/probe/probe.service"
if ! probe=$(systemd-analyze verify "$work/probe/probe.service" 2>&1); then
  echo "SKIP: systemd-analyze verify cannot load units here: $probe"
  exit 77
fi
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
if grep -q bridge-client <<<"$verify"; then
  fail "systemd-analyze verify: $verify"
fi
# The template unit of several bridges on one machine, as its instance "a".
sed "s|/usr/bin/bridge_client|$root/usr/bin/bridge_client|" \
  "$root/lib/systemd/system/bridge-client@.service" >"$work/unit/bridge-client@.service"
verify=$(systemd-analyze verify "$work/unit/bridge-client@a.service" 2>&1) ||
  fail "systemd-analyze verify of the template: $verify"
if grep -q bridge-client <<<"$verify"; then
  fail "systemd-analyze verify of the template: $verify"
fi
skip='^#\|^Description=\|^EnvironmentFile=\|^ExecCondition='
diff <(grep -v "$skip" "$unit") <(grep -v "$skip" "$work/unit/bridge-client@.service") >/dev/null ||
  fail "the template unit differs from bridge-client.service beyond its instance name"
# The hardening stays: systemd's exposure score of the unit at most 2.0 of 10 ("OK").
systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security.txt" 2>&1 ||
  fail "$(tail -n 1 "$work/security.txt")"

rm -rf "$work"
echo "package: $(basename "$deb") checked"
