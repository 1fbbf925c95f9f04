#!/usr/bin/env bash
# Installs the Debian packages that building and running Quillfern need; with --tests, also those
# its tests and benchmarks use (a browser, file managers, X tools, the peers it is measured
# against, Node.js). Run as root to install; as anyone else it only checks, and says what is
# missing. Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  # core libraries
  libfmt-dev nlohmann-json3-dev libasio-dev libglib2.0-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libx11-dev libx11-xcb-dev libxcb-xfixes0-dev libxtst-dev libxfixes-dev libxcb-xinput-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # the gallery's file and link icons are emoji
  fonts-noto-color-emoji
  # pictures, PDFs, archives
  libvips-dev libpng-dev libwebp-dev libexif-dev libheif-dev libqpdf-dev libpoppler-cpp-dev libzip-dev zlib1g-dev libbz2-dev
  libtesseract-dev tesseract-ocr-eng libicu-dev
  # network and encoding
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libqrencode-dev libbrotli-dev
  # video and audio
  ffmpeg
)
test_packages=(
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth xdotool xclip x11-utils dbus dbus-x11
  # reading the pairing QR code back; network namespaces for discovery
  zbar-tools librsvg2-bin iproute2
  # the file manager, window manager and compositor the wheel is tried with
  pcmanfm openbox thunar nautilus picom
  # the text editor the paste stack pastes into
  mousepad
  libglib2.0-bin
  chromium qpdf poppler-utils libvips-tools imagemagick zip unzip
  # benchmarks and their peers
  jpegoptim bc python3 ghostscript jdupes rmlint fdupes jq tesseract-ocr
  wrk socat curl
  # the compositor the wheel is timed under
  picom
)

case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser tests need Node.js and npm; a machine that has them from elsewhere keeps its own.
if [ "${1:-}" = --tests ]; then
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}; run \`$0${1:+ $1}\` as root to install them." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
