#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it: the files
# and their modes against deploy/debian/contents.txt, the two conffiles, a dependency
# for every shared library the binary needs, the shipped configuration without a token,
# and lintian without an error. Prints the listing and lintian's report.
#   scripts/check-package.sh <build dir>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/halcyra_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one halcyra_<version>_amd64.deb"
deb="${debs[0]}"
echo "== $(basename "$deb")"

# Modes, owners and paths; sizes and dates change with every build.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/contents"
cat "$work/contents"
diff -u "$root/deploy/debian/contents.txt" "$work/contents" || fail "contents differ from deploy/debian/contents.txt"

mkdir "$work/control" "$work/data"
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/data"
printf '/etc/halcyra/config.yaml\n/etc/halcyra/halcyra.env\n' | diff -u - "$work/control/conffiles" ||
  fail "conffiles"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script does not parse"
done

# Every library the binary needs comes from a package the control file depends on.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "== Depends: $depends"
while read -r lib; do
  path="$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found {print $NF; found = 1}')"
  [ -n "$path" ] || fail "cannot find $lib"
  pkg="$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path")"
  pkg="${pkg%%:*}"
  [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] || fail "$lib comes from $pkg, which Depends lacks"
done < <(objdump -p "$work/data/usr/bin/halcyra" | awk '$1 == "NEEDED" {print $2}')

# The token file holds an empty token; the configuration keeps the dashboard on
# loopback and holds no token at all.
[ "$(grep -v '^#' "$work/data/etc/halcyra/halcyra.env")" = "KOSMARA_ACCOUNT_TOKEN=" ] ||
  fail "halcyra.env must hold only an empty KOSMARA_ACCOUNT_TOKEN= line"
grep -qx 'dashboard_addr: 127.0.0.1:3000' "$work/data/etc/halcyra/config.yaml" ||
  fail "config.yaml must keep the dashboard on 127.0.0.1:3000"
! grep -q '^[[:space:]]*account_token' "$work/data/etc/halcyra/config.yaml" ||
  fail "config.yaml must not set account_token"

echo "== lintian"
lintian --fail-on error "$deb" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports an error"
echo "check-package: ok"
