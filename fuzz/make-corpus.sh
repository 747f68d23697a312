#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the seed corpus of small real files into fuzz/corpus/ with sox and
# ffmpeg: WAV files of the shapes the converter meets (8-bit mono at each
# declared rate, 16-bit stereo, a fact chunk, a LIST chunk, an extensible
# format chunk, u-law, an empty one) and AIFF files as the recorder and other
# writers make them. Each is a few hundredths of a second, so the whole
# corpus stays a few KB. Run it again after changing it and commit the result.
set -eu
cd "$(dirname "$0")"
out=corpus
# What the fuzzers found (fuzz-*) stays: no writer here makes it again.
mkdir -p "$out"
find "$out" -type f ! -name 'fuzz-*' -delete

tone() { # tone SECONDS OUT FORMAT-OPTIONS...: a short 440 Hz tone made by sox
  secs=$1 dst=$2
  shift 2
  sox -n "$@" "$dst" synth "$secs" sine 440 ${TRIM:-}
}
tone 0.02 "$out/sox-u8-mono-11025.wav" -r 11025 -c 1 -b 8 -e unsigned
tone 0.02 "$out/sox-u8-mono-22050.wav" -r 22050 -c 1 -b 8 -e unsigned
tone 0.01 "$out/sox-u8-mono-8000.wav" -r 8000 -c 1 -b 8 -e unsigned
tone 0.005 "$out/sox-s16-stereo-44100.wav" -r 44100 -c 2 -b 16
tone 0.02 "$out/sox-ulaw-8000.wav" -r 8000 -c 1 -e u-law
TRIM="trim 0 0s" tone 0.01 "$out/sox-empty.wav" -r 11025 -c 1 -b 8 -e unsigned
# Fewer samples than a vector holds: the copy's conversion meets its end
# before a vector boundary.
TRIM="trim 0 5s" tone 0.01 "$out/sox-u8-five-samples.wav" -r 11025 -c 1 -b 8 -e unsigned
tone 0.02 "$out/sox-s8-mono-11025.aiff" -r 11025 -c 1 -b 8
tone 0.005 "$out/sox-s16-stereo-22050.aiff" -r 22050 -c 2 -b 16

ffmpeg_wav() { # RATE SECONDS OUT [options...]
  rate=$1 secs=$2 dst=$3
  shift 3
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=$secs" \
    "$@" "$dst"
}
# ffmpeg writes a LIST/INFO chunk before the data unless told not to.
ffmpeg_wav 11025 0.02 "$out/ffmpeg-u8-list-11025.wav" -ac 1 -c:a pcm_u8
ffmpeg_wav 11025 0.02 "$out/ffmpeg-u8-bare-11025.wav" -ac 1 -c:a pcm_u8 -fflags +bitexact \
  -map_metadata -1
ffmpeg_wav 48000 0.003 "$out/ffmpeg-s16-extensible-48000.wav" -ac 3 -c:a pcm_s16le
ffmpeg_wav 22050 0.01 "$out/ffmpeg-s16-22050.aiff" -ac 1 -c:a pcm_s16be
ffmpeg_wav 11025 0.02 "$out/ffmpeg-s8-11025.aiff" -ac 1 -c:a pcm_s8

# What convert decodes: other containers and codecs, a WAV streamed with open
# size fields (0xFFFFFFFF, as ffmpeg writes to a pipe, and 0), and files that
# hold no sound, named by their first bytes.
ffmpeg_wav 8000 0.02 "$out/ffmpeg-s16-8000.flac" -ac 1 -fflags +bitexact
ffmpeg_wav 8000 0.05 "$out/ffmpeg-vorbis-8000.ogg" -ac 1 -c:a libvorbis -fflags +bitexact
ffmpeg_wav 8000 0.05 "$out/ffmpeg-8000.mp3" -ac 1 -c:a libmp3lame -fflags +bitexact
ffmpeg_wav 11025 0.01 "$out/ffmpeg-s16-11025.au" -ac 1 -fflags +bitexact
ffmpeg_wav 11025 0.01 "$out/ffmpeg-s16-11025.caf" -ac 1 -fflags +bitexact
ffmpeg_wav 11025 0.01 "$out/ffmpeg-s16-rf64-11025.wav" -ac 1 -c:a pcm_s16le -rf64 always \
  -fflags +bitexact
# What only libavformat and libavcodec read, and raw GSM, known by its name.
ffmpeg_wav 8000 0.05 "$out/ffmpeg-aac-8000.m4a" -ac 1 -c:a aac -fflags +bitexact
ffmpeg_wav 8000 0.02 "$out/ffmpeg-alac-8000.m4a" -ac 1 -c:a alac -fflags +bitexact
ffmpeg_wav 8000 0.05 "$out/ffmpeg-wmav2-8000.wma" -ac 1 -c:a wmav2 -fflags +bitexact
ffmpeg_wav 32000 0.05 "$out/ffmpeg-32000.ac3" -ac 1 -c:a ac3 -fflags +bitexact
ffmpeg_wav 16000 0.05 "$out/ffmpeg-16000.mp2" -ac 1 -c:a mp2 -fflags +bitexact
ffmpeg_wav 8000 0.05 "$out/ffmpeg-opus-8000.webm" -ac 1 -c:a libopus -fflags +bitexact
tone 0.04 "$out/sox-8000.gsm" -r 8000 -c 1
ffmpeg_wav 11025 0.02 - -ac 1 -c:a pcm_u8 -fflags +bitexact -f wav |
  cat >"$out/ffmpeg-u8-stream-11025.wav"
# The same stream with 0 in both size fields, as a writer that never went back leaves it.
python3 - "$out/ffmpeg-u8-stream-11025.wav" "$out/u8-stream-zero-sizes.wav" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
b[4:8] = bytes(4)
data = b.find(b"data")
b[data + 4:data + 8] = bytes(4)
open(sys.argv[2], "wb").write(b)
PY
printf 'hello, these are notes\n' >"$out/text.txt"
printf '\211PNG\r\n\032\n\0\0\0\rIHDR' >"$out/image.png"

ls -l "$out"
du -sh "$out"
