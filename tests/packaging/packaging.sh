#!/usr/bin/env bash
# Installation and the Debian package, checked from outside on a built tree:
#   packaging.sh install SOURCE_DIR BUILD_DIR VERSION
#       `cmake --install` into a temporary prefix: exactly the expected files, each of them usable
#       (the program runs, the icons have their sizes, the desktop entry and the metainfo validate,
#       the example deployment file is one the program accepts).
#   packaging.sh package SOURCE_DIR BUILD_DIR VERSION
#       cpack on the same tree into a temporary directory: the control fields, the dependencies of
#       every library the program links, the file list with owners and modes, and the unpacked files
#       checked as above.
# Runs inside tests/support/isolated-run: the program only ever sees a throw-away home and settings.
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"

[ $# -eq 4 ] || vx_fail "usage: $0 install|package SOURCE_DIR BUILD_DIR VERSION"
mode=$1 source_dir=$2 build_dir=$3 version=$4
vx_require_isolated_settings

APP_ID=io.vexmora.VexmoraVPN
ICON_SIZES=(48 64 128 256)
# Every file an installation holds, relative to its prefix.
EXPECTED_FILES=(
  bin/vexmora-vpn
  share/applications/vexmora-vpn.desktop
  "share/metainfo/$APP_ID.metainfo.xml"
  share/doc/vexmora-vpn/deployment.conf.example
)
for size in "${ICON_SIZES[@]}"; do
  EXPECTED_FILES+=("share/icons/hicolor/${size}x${size}/apps/vexmora-vpn.png")
done
# What the program needs at run time besides the libraries it links: ss-local, gsettings and the
# proxy schema. The Qt libraries are named here too, whichever way the package comes by them.
REQUIRED_DEPENDS=(shadowsocks-libev libglib2.0-bin gsettings-desktop-schemas
  libqt5core5a libqt5gui5 libqt5widgets5 libqt5network5)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexmora-packaging.XXXXXX")
app_pid=''
cleanup() {
  if [ -n "$app_pid" ]; then
    kill -KILL "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# check_file_list PREFIX: the regular files under PREFIX are exactly EXPECTED_FILES, nothing else
# (no symbolic links, no build or test leftovers).
check_file_list() {
  local prefix=$1 expected actual
  expected=$(printf '%s\n' "${EXPECTED_FILES[@]}" | sort)
  actual=$(cd "$prefix" && find . -mindepth 1 ! -type d -printf '%P\n' | sort)
  [ "$actual" = "$expected" ] || vx_fail "files under $prefix differ from the expected list:
$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true)"
  local bad
  bad=$(cd "$prefix" && find . -mindepth 1 ! -type d ! -type f -printf '%P\n')
  [ -z "$bad" ] || vx_fail "not regular files under $prefix: $bad"
}

# check_modes PREFIX: the program 0755, every data file 0644.
check_modes() {
  local prefix=$1 path mode want
  for path in "${EXPECTED_FILES[@]}"; do
    want=644
    [ "$path" != bin/vexmora-vpn ] || want=755
    mode=$(stat -c %a "$prefix/$path")
    [ "$mode" = "$want" ] || vx_fail "$path has mode $mode, expected $want"
  done
}

# check_icons PREFIX: each hicolor icon is a PNG of the size its directory names; the 64 x 64 one is
# the window's own icon.
check_icons() {
  local prefix=$1 size icon shape
  for size in "${ICON_SIZES[@]}"; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/vexmora-vpn.png"
    shape=$(identify -format '%m %wx%h' "$icon" 2>&1) || vx_fail "identify cannot read $icon: $shape"
    [ "$shape" = "PNG ${size}x${size}" ] || vx_fail "$icon is '$shape', expected 'PNG ${size}x${size}'"
  done
  cmp -s "$prefix/share/icons/hicolor/64x64/apps/vexmora-vpn.png" "$source_dir/assets/icon/icon.png" \
    || vx_fail "the 64x64 hicolor icon is not assets/icon/icon.png: run scripts/make-app-icons"
}

# desktop_key FILE KEY: the value of KEY in the [Desktop Entry] group.
desktop_key() {
  awk -v key="$2" -F= '/^\[/ { group = $0 } group == "[Desktop Entry]" && $1 == key { sub(/^[^=]*=/, ""); print; exit }' "$1"
}

# check_desktop_entry PREFIX: validates without a single message, and names what the prefix holds.
check_desktop_entry() {
  local prefix=$1 entry="$1/share/applications/vexmora-vpn.desktop" output status=0 key want value
  output=$(desktop-file-validate "$entry" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ -n "$output" ]; then
    vx_fail "desktop-file-validate $entry (status $status):
$output"
  fi
  for key in Type=Application Name="Vexmora VPN" Exec="vexmora-vpn %u" Icon=vexmora-vpn \
    MimeType="x-scheme-handler/ss;"; do
    want=${key#*=}
    value=$(desktop_key "$entry" "${key%%=*}")
    [ "$value" = "$want" ] || vx_fail "${key%%=*} is '$value' in $entry, expected '$want'"
  done
  [[ ";$(desktop_key "$entry" Categories);" == *";Network;"* ]] || vx_fail "Categories in $entry lack Network"
  for key in Comment Keywords; do
    [ -n "$(desktop_key "$entry" "$key")" ] || vx_fail "no $key in $entry"
  done
}

# check_metainfo PREFIX: validates with no error, warning or info (pedantic notes allowed), and its
# id, launchable, binary and newest release agree with the file name, the desktop entry, the program
# and the project's version.
check_metainfo() {
  local prefix=$1 metainfo="$1/share/metainfo/$APP_ID.metainfo.xml" output status=0 facts
  output=$(appstreamcli validate --no-net "$metainfo" 2>&1) || status=$?
  [ "$status" -eq 0 ] || vx_fail "appstreamcli validate $metainfo (status $status):
$output"
  ! grep -q -E '^[EWI]: ' <<<"$output" || vx_fail "appstreamcli reports on $metainfo:
$output"
  facts=$(python3 - "$metainfo" <<'PY'
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print("type=" + root.get("type", ""))
print("id=" + (root.findtext("id") or ""))
for node in root.findall("launchable"):
    print("launchable=%s:%s" % (node.get("type"), node.text))
for node in root.findall("provides/binary"):
    print("binary=" + (node.text or ""))
releases = root.findall("releases/release")
print("release=" + (releases[0].get("version", "") if releases else ""))
PY
  ) || vx_fail "cannot read $metainfo as XML"
  local fact
  for fact in type=desktop-application "id=$APP_ID" launchable=desktop-id:vexmora-vpn.desktop \
    binary=vexmora-vpn "release=$version"; do
    grep -q -x -F "$fact" <<<"$facts" || vx_fail "$metainfo lacks $fact; it has:
$facts"
  done
}

# check_program_runs PROGRAM: the program starts, reads its settings and refuses a bad host with
# exit status 1 and the reason on standard error (a broken or mislinked binary fails here).
check_program_runs() {
  local program=$1 err="$scratch/refused.err" status=0
  env VEXMORA_VPN_HOST='vpn_host!' VEXMORA_VPN_PASSWORD=secret "$program" >/dev/null 2>"$err" </dev/null || status=$?
  [ "$status" -eq 1 ] || vx_fail "$program with a bad host: exit status $status, expected 1; stderr:
$(cat "$err")"
  grep -q 'is not an IPv4 or IPv6 address or a host name' "$err" || vx_fail "$program with a bad host did not name the reason:
$(cat "$err")"
}

# check_example_accepted PROGRAM EXAMPLE: with the example as the user's deployment.conf (and no
# settings in the environment) the program gets past its settings and up to its window, then ends
# cleanly on SIGTERM.
check_example_accepted() {
  local program=$1 example=$2 out="$scratch/example.out" err="$scratch/example.err" status=0
  grep -q -x 'host=192\.0\.2\.1' "$example" || vx_fail "$example does not use the documentation host 192.0.2.1"
  mkdir -p "$XDG_CONFIG_HOME/vexmora-vpn"
  install -m 600 "$example" "$XDG_CONFIG_HOME/vexmora-vpn/deployment.conf"
  env -u VEXMORA_VPN_HOST -u VEXMORA_VPN_PASSWORD "$program" >"$out" 2>"$err" </dev/null &
  app_pid=$!
  local deadline=$((SECONDS + VX_WAIT))
  until grep -q 'Signal handlers registered' "$out"; do
    vx_alive "$app_pid" || break
    [ "$SECONDS" -lt "$deadline" ] || vx_fail "the program did not come up with the example settings; stderr:
$(cat "$err")"
    sleep 0.1
  done
  vx_alive "$app_pid" || {
    wait "$app_pid" || status=$?
    app_pid=''
    vx_fail "the program ended (status $status) with the example deployment file; stderr:
$(cat "$err")"
  }
  kill -TERM "$app_pid"
  wait "$app_pid" || status=$?
  app_pid=''
  [ "$status" -eq 0 ] || vx_fail "the program ended with status $status on SIGTERM; stderr:
$(cat "$err")"
  rm -f "$XDG_CONFIG_HOME/vexmora-vpn/deployment.conf"
}

# check_tree PREFIX: everything an installation must hold, whichever way it was made.
check_tree() {
  local prefix=$1
  check_file_list "$prefix"
  check_modes "$prefix"
  check_icons "$prefix"
  check_desktop_entry "$prefix"
  check_metainfo "$prefix"
  check_program_runs "$prefix/bin/vexmora-vpn"
  cmp -s "$prefix/share/doc/vexmora-vpn/deployment.conf.example" "$source_dir/data/deployment.conf.example" \
    || vx_fail "the installed deployment.conf.example is not data/deployment.conf.example"
}

# depends_names DEPENDS: the package names of a Depends field, alternatives included, one a line.
depends_names() { tr ',|' '\n' <<<"$1" | sed -E 's/\(.*\)//; s/:[a-z0-9]+//; s/[[:space:]]//g' | grep -v '^$'; }

# owners_of_linked PROGRAM: the packages that hold the libraries PROGRAM names as NEEDED.
owners_of_linked() {
  local program=$1 multiarch soname owners found
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  local sonames=()
  mapfile -t sonames < <(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')
  # One search of dpkg's database for all of them: one per library took minutes on a busy machine.
  found=$(dpkg -S "${sonames[@]/#/*/}" 2>/dev/null || true)
  for soname in "${sonames[@]}"; do
    owners=$(awk -F': ' -v path="/lib/$multiarch/$soname" \
      'substr($2, length($2) - length(path) + 1) == path { print $1 }' <<<"$found" | tr ',' '\n' | sed -E 's/:.*//; s/ //g' | sort -u)
    [ -n "$owners" ] || vx_fail "no installed package holds $soname, which $program links"
    printf '%s\n' "$owners"
  done
}

case $mode in
install)
  prefix="$scratch/prefix"
  vx_step "cmake --install $build_dir --prefix $prefix"
  cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1 \
    || vx_fail "cmake --install failed:
$(cat "$scratch/install.log")"
  check_tree "$prefix"
  vx_step "The example deployment file is one the program accepts"
  check_example_accepted "$prefix/bin/vexmora-vpn" "$prefix/share/doc/vexmora-vpn/deployment.conf.example"
  ;;
package)
  arch=$(dpkg --print-architecture)
  out="$scratch/out"
  vx_step "cpack --config $build_dir/CPackConfig.cmake -B $out"
  [ -f "$build_dir/CPackConfig.cmake" ] || vx_fail "no CPackConfig.cmake in $build_dir"
  (cd "$scratch" && cpack --config "$build_dir/CPackConfig.cmake" -B "$out") >"$scratch/cpack.log" 2>&1 \
    || vx_fail "cpack failed:
$(cat "$scratch/cpack.log")"
  deb="$out/vexmora-vpn_${version}_${arch}.deb"
  [ -f "$deb" ] || vx_fail "cpack did not write $deb; it wrote: $(ls "$out")"
  ! grep -q -i 'warning' "$scratch/cpack.log" || vx_fail "cpack warned:
$(cat "$scratch/cpack.log")"

  vx_step "Control fields"
  for field in Package=vexmora-vpn "Version=$version" "Architecture=$arch" Section=net; do
    value=$(dpkg-deb -f "$deb" "${field%%=*}")
    [ "$value" = "${field#*=}" ] || vx_fail "${field%%=*} is '$value', expected '${field#*=}'"
  done
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  [[ $maintainer =~ ^[^\<]+\ \<[^@\>[:space:]]+@[^@\>[:space:]]+\>$ ]] || vx_fail "Maintainer '$maintainer' is not 'Name <address>'"
  description=$(dpkg-deb -f "$deb" Description)
  if [ -z "$(head -n 1 <<<"$description")" ] || [ "$(wc -l <<<"$description")" -lt 2 ]; then
    vx_fail "Description needs a summary line and a long description, got: $description"
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  names=$(depends_names "$depends")

  vx_step "Unpacking"
  root="$scratch/root"
  dpkg-deb -x "$deb" "$root"
  linked=$(owners_of_linked "$root/usr/bin/vexmora-vpn")
  [ -n "$linked" ] || vx_fail "found no package behind the libraries the program links"
  mapfile -t linked_packages <<<"$linked"
  for package in "${REQUIRED_DEPENDS[@]}" "${linked_packages[@]}"; do
    grep -q -x -F "$package" <<<"$names" || vx_fail "Depends lacks $package: $depends"
  done

  vx_step "File list"
  listing=$(dpkg-deb -c "$deb")
  # Expected: the files and each directory above them, as ./usr/... with owner and mode.
  expected=$(for path in "${EXPECTED_FILES[@]}"; do
    file_mode=-rw-r--r--
    [ "$path" != bin/vexmora-vpn ] || file_mode=-rwxr-xr-x
    printf '%s %s\n' "$file_mode" "./usr/$path"
    dir=$(dirname "usr/$path")
    while [ "$dir" != . ]; do
      printf 'drwxr-xr-x %s\n' "./$dir/"
      dir=$(dirname "$dir")
    done
  done | sort -u -k2)
  actual=$(awk '{ print $1, $6 }' <<<"$listing" | sort -u -k2)
  [ "$actual" = "$expected" ] || vx_fail "the package's entries (mode, path) differ from the expected ones:
$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true)"
  owners=$(awk '{ print $2 }' <<<"$listing" | sort -u)
  [ "$owners" = root/root ] || vx_fail "entries not owned by root/root: $owners"

  check_tree "$root/usr"
  ;;
*)
  vx_fail "unknown mode '$mode': install or package"
  ;;
esac
vx_step "All checks passed"
