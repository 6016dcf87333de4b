#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Drives the built program in a real X server as a user would: load the
# example files, answer the question, pick 192 kbps, start converting, answer
# "Done.", then checks every MP3 with FFmpeg. Usage: e2e.sh BUILD_DIR
set -uo pipefail

build=$1
program="$build/sonvale"
artifacts="$build/e2e"
mkdir -p "$artifacts"
work=$(mktemp -d)
cleanup() {
    [ -n "${app:-}" ] && kill "$app" 2>/dev/null
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

for tool in Xvfb xdotool ffprobe import; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

# A display of our own.
for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    xdpyinfo >/dev/null 2>&1 && break
    kill "$xvfb" 2>/dev/null; xvfb=""
done
[ -n "${xvfb:-}" ] || { echo "SKIP: no X server could be started"; exit 77; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" TEMP="$work/temp"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$TEMP"
unset QT_QPA_PLATFORM

"$program" >"$artifacts/program.log" 2>&1 &
app=$!
window=$(xdotool search --sync --onlyvisible --name '^Sonvale$' | head -1)
[ -n "$window" ] || fail "the window did not appear"
sleep 1

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.5; }
dialogs() { xdotool search --onlyvisible --name '^Sonvale$' | grep -vx "$window" | head -1; }
wait_dialog() {
    for _ in $(seq 600); do
        d=$(dialogs); [ -n "$d" ] && { echo "$d"; return 0; }
        sleep 0.1
    done
    return 1
}

# "Load Sample/Example Files", then No to opening the folder.
click 400 230
wait_dialog >/dev/null || fail "the question about the sample folder did not appear"
xdotool key Escape; sleep 0.5
[ -z "$(dialogs)" ] || fail "the question did not close"

# 192 kbps: open the list, go three places up from 128 kbps, take it.
click 268 279
xdotool key Up Up Up Return; sleep 0.5

import -window "$window" "$artifacts/window.png"

# "Start Converting", then wait for "Done." and answer it.
click 268 450
wait_dialog >/dev/null || fail "no message after converting"
import -window root "$artifacts/done.png"
xdotool key Return; sleep 0.5

samples="$build/Samples"
count=0
for source in "$samples"/*.wav; do
    name=$(basename "$source" .wav)
    mp3="$HOME/$name.mp3"
    [ -s "$mp3" ] || fail "no MP3 for $name"
    facts=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels,bit_rate \
            -show_entries format=duration -of default=noprint_wrappers=1 "$mp3")
    grep -qx 'sample_rate=48000' <<<"$facts" || fail "$name: $facts"
    grep -qx 'channels=2' <<<"$facts" || fail "$name: $facts"
    grep -qx 'bit_rate=192000' <<<"$facts" || fail "$name: $facts"
    got=$(sed -n 's/^duration=//p' <<<"$facts")
    want=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$source")
    awk -v a="$got" -v b="$want" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= 0.1) }' \
        || fail "$name lasts $got s, its source $want s"
    count=$((count + 1))
done
[ "$count" -eq 3 ] || fail "expected 3 sample files, found $count"

# The run's private folder, with the tools in it, went when the run ended.
[ -z "$(ls -A "$TEMP")" ] || fail "the work folder still holds: $(ls -A "$TEMP")"
! ls -A "$HOME" | grep -q 'sonvale-partial' || fail "a partial result was left in $HOME"

settings="$XDG_CONFIG_HOME/Quillmark.conf"
grep -qx '\[Sonvale\]' "$settings" || fail "no [Sonvale] section"
grep -qx "Text1=$HOME/" "$settings" || fail "Text1 is not the home folder: $(cat "$settings")"
grep -q '^Snapshot=' "$settings" || fail "no sample list recorded"
! grep -q '^kbps=' "$settings" || fail "the bit rate choice was stored"

echo "PASS: 3 samples converted to 48 kHz stereo 192 kb/s MP3s; screenshots in $artifacts"
