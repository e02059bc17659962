#!/usr/bin/env bash
# Installs what Halvarin needs to build, run and test, from Debian's packages.
# Idempotent: when everything is there it only checks and returns.
set -euo pipefail

packages=(
    # toolchain
    cmake ninja-build g++ pkg-config ccache clang-14 libclang-rt-14-dev
    # framework and measurement
    juce-modules-source libebur128-dev libasound2-dev libcurl4-openssl-dev
    libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev zlib1g-dev fonts-dejavu-core
    # stream decoding: headers for the build, libraries loaded at run time, the resolver
    libavformat-dev libavcodec-dev libavutil-dev libswresample-dev yt-dlp
    # DASH manifests: the XML parser
    libpugixml-dev
    # the headless monitor's readiness and watchdog under systemd
    libsystemd-dev
    # the endpoint's web configuration: YAML, TLS and bcrypt
    libyaml-cpp-dev libssl-dev libcrypt-dev
    # tests and benchmarks
    libgtest-dev libbenchmark-dev ffmpeg python3 xvfb xdotool x11-utils imagemagick alsa-utils
    # headless monitor tests: the HTTP client library and the Prometheus tools they check with
    libcpp-httplib-dev prometheus
    # the Debian package: dpkg-shlibdeps (which runs file) for its dependencies, and the tools
    # that check it, systemd-analyze among them
    dpkg-dev file lintian desktop-file-utils systemd
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
