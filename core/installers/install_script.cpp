#include "core/installers/install_page_html.hpp"

namespace veldrune {

// Everything runs from main at the very end, so a download cut short through the pipe runs
// nothing. Each archive is checked against the SHA-256 that the serving computer's signed list
// gives before anything in it is unpacked.
static constexpr std::string_view kInstallScript = R"sh(#!/bin/sh
# Installs Veldrune for this user from the computer that served this script.
set -u

HOST='__HOST__'
SHA256_MACOS='__SHA256_MACOS__'
SHA256_LINUX_X64='__SHA256_LINUX_X64__'
SHA256_LINUX_ARM64='__SHA256_LINUX_ARM64__'
work=''

fail() {
  echo "Veldrune was not installed: $1" >&2
  exit 1
}

cleanup() {
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

download() {
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL -o "$2" "$1" || fail "could not download $1"
  elif command -v wget >/dev/null 2>&1; then
    wget -q -O "$2" "$1" || fail "could not download $1"
  else
    fail "neither curl nor wget is installed"
  fi
}

sha256_of() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d ' ' -f 1
  elif command -v shasum >/dev/null 2>&1; then
    shasum -a 256 "$1" | cut -d ' ' -f 1
  else
    fail "no SHA-256 tool (sha256sum or shasum) is installed"
  fi
}

# download_checked NAME SHA256 OUTPUT
download_checked() {
  [ -n "$2" ] || fail "$HOST does not offer $1"
  download "http://$HOST/files/$1" "$3"
  actual=$(sha256_of "$3" | tr 'A-F' 'a-f')
  expected=$(printf '%s' "$2" | tr 'A-F' 'a-f')
  [ "$actual" = "$expected" ] || fail "$1 does not match its SHA-256"
}

# quit_copy ENGINE FOLDER: asks a running copy to quit, then ends what is left of it.
quit_copy() {
  if [ -x "$1" ]; then "$1" send quit >/dev/null 2>&1 || true; fi
  user=$(id -u)
  tries=0
  while [ "$tries" -lt 10 ] && pgrep -u "$user" -f "$2/" >/dev/null 2>&1; do
    sleep 0.5
    tries=$((tries + 1))
  done
  pkill -KILL -u "$user" -f "$2/" >/dev/null 2>&1 || true
}

install_macos() {
  download_checked veldrune-macos.tar.gz "$SHA256_MACOS" "$work/veldrune.tar.gz"
  tar -xzf "$work/veldrune.tar.gz" -C "$work" || fail "the download could not be unpacked"
  [ -d "$work/Veldrune.app" ] || fail "the download holds no Veldrune.app"
  app="${VELDRUNE_APP:-$HOME/Applications/Veldrune.app}"
  osascript -e 'tell application "Veldrune" to quit' >/dev/null 2>&1 || true
  quit_copy "$app/Contents/MacOS/veldrune-agent" "$app"
  mkdir -p "$(dirname "$app")" || fail "could not make $(dirname "$app")"
  rm -rf "$app" || fail "could not replace $app"
  mv "$work/Veldrune.app" "$app" || fail "could not move Veldrune to $app"
  xattr -dr com.apple.quarantine "$app" >/dev/null 2>&1 || true
  open "$app" || true
}

install_linux() {
  case "$(uname -m)" in
    x86_64 | amd64) arch=x64; sha="$SHA256_LINUX_X64" ;;
    aarch64 | arm64) arch=arm64; sha="$SHA256_LINUX_ARM64" ;;
    *) fail "this processor ($(uname -m)) is not supported" ;;
  esac
  download_checked "veldrune-linux-$arch.tar.gz" "$sha" "$work/veldrune.tar.gz"
  mkdir "$work/files" || fail "could not make a temporary folder"
  tar -xzf "$work/veldrune.tar.gz" -C "$work/files" || fail "the download could not be unpacked"
  [ -f "$work/files/install.sh" ] || fail "the download holds no install.sh"
  copy="$HOME/.local/lib/veldrune"
  quit_copy "$copy/veldrune-agent" "$copy"
  (cd "$work/files" && sh ./install.sh) || fail "its install.sh failed"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$copy/Veldrune" ]; then
    nohup "$copy/Veldrune" >/dev/null 2>&1 &
  else
    echo "Open Veldrune from your app list."
  fi
}

main() {
  echo "Installing Veldrune…"
  work=$(mktemp -d 2>/dev/null) || fail "could not make a temporary folder"
  trap cleanup EXIT
  case "$(uname -s)" in
    Darwin) install_macos ;;
    Linux) install_linux ;;
    *) fail "this system is not supported here; download the Windows installer from http://$HOST/" ;;
  esac
  echo "Done."
}

main "$@"
)sh";

std::string_view install_script_template() { return kInstallScript; }

}  // namespace veldrune
