#!/usr/bin/env bash
# Packs a build tree with cpack (nothing is built) and checks the Debian package it gives:
#   check-package.sh BUILD_DIR VERSION [OUT_DIR]
# OUT_DIR (default BUILD_DIR/package) is left holding the one .deb.
# What the package depends on is worked out here from the binary itself, not from the
# packaging's own lists: the libraries it links, the X11 libraries JUCE opens by name and
# the FFmpeg libraries the app opens by name, each mapped to its Debian package.
set -euo pipefail

build=$1
version=$2
cpack=${CPACK:-cpack}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for tool in "$cpack" dpkg-deb desktop-file-validate lintian readelf; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done

out=${3:-$build/package}
rm -f "$out"/*.deb
"$cpack" --config "$build/CPackConfig.cmake" -B "$out" > "$out.log" 2>&1 || { cat "$out.log"; exit 1; }
# cpack's staging tree holds a copy of the package.
rm -rf "$out/_CPack_Packages"
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb in $out: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

# Files
for path in usr/bin/Halvarin \
            usr/share/applications/halvarin.desktop \
            usr/share/icons/hicolor/scalable/apps/halvarin.svg \
            lib/systemd/system/halvarin-monitor@.service \
            usr/share/halvarin/halvarin-alerts.yml \
            usr/share/halvarin/prometheus.yml \
            usr/share/doc/halvarin/README.md \
            usr/share/doc/halvarin/copyright \
            usr/share/doc/halvarin/changelog.gz \
            usr/share/doc/halvarin/examples/news.sources \
            usr/share/man/man1/Halvarin.1.gz \
            etc/logrotate.d/halvarin; do
    [ -f "$root/$path" ] || fail "/$path is not in the package"
done

binary=$root/usr/bin/Halvarin
if readelf -S "$binary" | grep -qE '\.symtab|\.debug_'; then
    fail "/usr/bin/Halvarin is not stripped"
fi

# Control fields
field() { dpkg-deb -f "$deb" "$1"; }
# The package names of a relation field, versions and alternatives' separators dropped.
names() { field "$1" | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | grep -v '^$' || true; }
[ "$(field Package)" = halvarin ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Section)" = sound ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
changelog_version=$(zcat "$root/usr/share/doc/halvarin/changelog.gz" | sed -nE '1s/^halvarin \(([^)]*)\).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "changelog's latest entry is '$changelog_version', not $version"

needed=$(readelf -d "$binary" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
named=$(strings -n 8 "$binary" | grep -E '^lib[A-Za-z0-9_]+\.so\.[0-9]+$' | sort -u)
opened_x11=$(grep -E '^libX' <<< "$named" || true)
opened_ffmpeg=$(grep -E '^lib(avformat|avcodec|avutil|swresample)\.' <<< "$named" || true)

# The Debian package that holds each library, found through the loader's cache; one dpkg
# query for all, under the merged /usr name and the /lib one.
ldcache=$(ldconfig -p)
declare -A real_path
for lib in $needed $opened_x11 $opened_ffmpeg; do
    path=$(awk -v lib="$lib" '$1 == lib && /x86-64/ { print $NF; exit }' <<< "$ldcache")
    [ -z "$path" ] || real_path[$lib]=$(readlink -f "$path")
done
owners=$(dpkg-query -S "${real_path[@]}" "${real_path[@]#/usr}" 2>/dev/null || true)
package_of() {
    local real=${real_path[$1]:-}
    [ -n "$real" ] || return 0
    awk -F': ' -v a="$real" -v b="${real#/usr}" '$2 == a || $2 == b { sub(/:.*/, "", $1); print $1; exit }' <<< "$owners"
}
expect_in() {   # FIELD PACKAGE WHY
    names "$1" | grep -qxF "$2" || fail "$1 lacks $2 ($3)"
}

for lib in $needed; do
    package=$(package_of "$lib")
    [ -n "$package" ] || { fail "no installed package holds $lib"; continue; }
    expect_in Depends "$package" "linked $lib"
done

for lib in $opened_x11; do
    package=$(package_of "$lib")
    [ -n "$package" ] || { fail "no installed package holds $lib, which the window opens"; continue; }
    expect_in Depends "$package" "opened $lib"
done
ffmpeg_found=0
for lib in $opened_ffmpeg; do
    package=$(package_of "$lib")
    [ -n "$package" ] || continue   # a version this machine does not have
    ffmpeg_found=$((ffmpeg_found + 1))
    expect_in Recommends "$package" "opened $lib"
done
[ $ffmpeg_found -ge 4 ] || fail "found $ffmpeg_found of FFmpeg's four libraries installed; the check needs them"
expect_in Suggests yt-dlp "resolves video pages"

# Every file under /etc is a conffile, so an administrator's edits survive upgrades.
while read -r path; do
    grep -qxF "/${path#./}" "$work/control/conffiles" 2>/dev/null || fail "/${path#./} is not a conffile"
done < <(cd "$root" && find ./etc -type f)

# Desktop entry: valid, and what it names is in the package.
entry=$root/usr/share/applications/halvarin.desktop
validation=$(desktop-file-validate "$entry" 2>&1) || true
[ -z "$validation" ] || fail "desktop-file-validate: $validation"
exec_name=$(sed -nE 's/^Exec=([^ ]+).*/\1/p' "$entry")
[ -x "$root/usr/bin/$exec_name" ] || fail "the desktop entry runs '$exec_name', not in /usr/bin"
icon=$(sed -nE 's/^Icon=(.*)/\1/p' "$entry")
compgen -G "$root/usr/share/icons/hicolor/*/apps/$icon.*" > /dev/null || fail "no icon '$icon' in the package"

# Unit: the documentation it names is in the package, and systemd accepts it. The root holds
# the package beside this machine's own units and kill, so only the unit is judged.
unit=$root/lib/systemd/system/halvarin-monitor@.service
for doc in $(sed -nE 's/^Documentation=//p' "$unit"); do
    case $doc in
        file://*) [ -f "$root${doc#file://}" ] || fail "the unit's Documentation $doc is not in the package" ;;
        man:*) [[ $doc =~ ^man:(.+)\(([0-9])\)$ ]] \
                   && [ -f "$root/usr/share/man/man${BASH_REMATCH[2]}/${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.gz" ] \
                   || fail "the unit's Documentation $doc is not in the package" ;;
        *) fail "the unit's Documentation $doc is neither file: nor man:" ;;
    esac
done
if command -v systemd-analyze > /dev/null && [ -d /lib/systemd/system ]; then
    cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
    mkdir -p "$root/bin" && cp /bin/kill "$root/bin/kill"
    # Unknown keys are only warned about: any message fails the check. Man pages are looked
    # up on this machine, not in the root: the loop above checks them.
    if ! verification=$(systemd-analyze --root="$root" verify --man=no halvarin-monitor@check.service 2>&1) \
       || [ -n "$verification" ]; then
        fail "systemd-analyze verify: $verification"
    fi
else
    echo "SKIP: systemd-analyze or /lib/systemd/system missing, the unit is not verified"
fi

# lintian on the package as built, not on the root the unit was verified in.
lint=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian reports errors"
grep -vE '^running with root privileges' <<< "$lint" || true

[ $failures -eq 0 ] || { echo "$failures check(s) failed for $deb" >&2; exit 1; }
echo "package OK: $deb"
