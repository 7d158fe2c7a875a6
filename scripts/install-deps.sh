#!/usr/bin/env bash
# Installs the Debian packages Vendrel needs to build, run or be tested, when
# any are missing. Usage: install-deps.sh [run|test]
set -euo pipefail

mode="${1:-test}"
packages=(
  build-essential cmake ninja-build pkg-config git
  ccache  # a second build folder (the tests build the run command in one) compiles nothing twice
  qt6-base-dev qcoro-qt6-dev nlohmann-json3-dev libsecret-1-dev libarchive-dev
  libgtest-dev libgmock-dev
  libxcb1-dev  # the tray looks for an X11 tray host itself
  fonts-material-design-icons-iconfont  # embedded into the program at build time
  fonts-dejavu-core  # DejaVu Sans Mono: the consoles' and editors' face of one width
)
case "$mode" in
  run) packages+=(fonts-noto-core fonts-noto-cjk gnome-keyring xdg-utils
                  qt6-translations-l10n) ;;  # the toolkit's own texts in the window's language
  test) packages+=(dbus dbus-daemon gnome-keyring python3 python3-venv libbenchmark-dev xvfb xauth
                   fonts-noto-core fonts-noto-cjk qt6-translations-l10n
                   at-spi2-core gir1.2-atspi-2.0 python3-gi  # the run script test drives the window over AT-SPI
                   strace) ;;  # the idle benchmarks count system calls with it
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
