#!/usr/bin/env bash
# Sourced by the benchmarks: decodes a few minutes of real music (the Vorbis
# soundtrack of a Debian game-data package) to 16-bit WAV under bench/music/,
# once, and lists the WAV files in MUSIC_WAVS.
MUSIC_PACKAGE=drascula-music
MUSIC_SOURCE=/usr/share/scummvm/drascula/audio
MUSIC_TRACKS=${MUSIC_TRACKS:-"track1 track2 track3"}
MUSIC_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/music"

need_package() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing package $1: sudo apt-get install -y $1" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1" >/dev/null
}

need_package "$MUSIC_PACKAGE"
need_package vorbis-tools
need_package flac
mkdir -p "$MUSIC_DIR"
MUSIC_WAVS=()
for t in $MUSIC_TRACKS; do
    wav="$MUSIC_DIR/$t.wav"
    [ -s "$wav" ] || oggdec -Q -b 16 -o "$wav" "$MUSIC_SOURCE/$t.ogg"
    MUSIC_WAVS+=("$wav")
done
