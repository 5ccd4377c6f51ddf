#!/usr/bin/env bash
# wine-audio-tests.sh <wine64> <program.exe> [arguments...]
# Runs a Windows test program under Wine with real sound: a PulseAudio server of its own in a
# temporary folder (no system sound daemon, no sound card), whose null sinks' monitors are Wine's
# capture endpoints, and a Wine prefix of its own there whose audio driver is PulseAudio.
#   sink "feed":   mono, 48 kHz; its monitor is the default capture endpoint;
#   sink "stereo": stereo, 44.1 kHz, "Korvel Stereo Feed".
# The program asks for sounds on its output (tests/support/audio/sound_feed.h):
# "KORVEL-PLAY <sink> <rate> <channels> <file>", a raw s16le file in KORVEL_SOUND_DIR; this script
# plays it with pacat and answers "KORVEL-PLAYING <file>" on the program's input, or
# "KORVEL-PLAY-FAILED <reason>". Every other line is passed on. The run ends when the program's
# process does, even if something it started still holds its output open; a program silent for
# KORVEL_QUIET_LIMIT seconds (120) is reported with its threads' stacks and fails. Every process
# started here is killed by its id on the way out, whatever the outcome; the program's exit status
# is this script's.
set -euo pipefail

wine="$1"
shift
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"

folder="$(mktemp -d "${TMPDIR:-/tmp}/korvel-wine-audio.XXXXXX")"
mkdir -p "$folder/runtime" "$folder/sounds" "$folder/tmp"
chmod 700 "$folder/runtime"
# The wineserver keeps its socket folder, which outlives it, in TMPDIR: inside the run's folder,
# so that it goes with it.
export TMPDIR="$folder/tmp"
export HOME="$folder" XDG_RUNTIME_DIR="$folder/runtime" PULSE_SERVER="unix:$folder/pulse.sock"
export WINEPREFIX="$folder/wineprefix" WINEDEBUG=-all
pids=()
wineserver_pid=""
stop_all() {
    local pid
    # Ends the prefix's own Wine processes (services.exe and the like), which the wineserver
    # started and which outlive a signal to it; then everything started here, by its id.
    # -k ends the server too, once its processes are gone.
    if [ -n "$wineserver_pid" ] && "$wineserver" -k 2>/dev/null; then
        wait "$wineserver_pid" 2>/dev/null || true
    fi
    # KILL, not TERM: nothing here needs a graceful end, and the waits below must return.
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$folder"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

cat >"$folder/korvel.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$folder/pulse.sock
load-module module-null-sink sink_name=feed format=s16le rate=48000 channels=1
load-module module-null-sink sink_name=stereo format=s16le rate=44100 channels=2 sink_properties='device.description="Korvel Stereo Feed"'
set-default-sink feed
set-default-source feed.monitor
EOF
pulseaudio -n -F "$folder/korvel.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=file:"$folder/pulseaudio.log" &
pids+=("$!")

mkdir -p "$WINEPREFIX"
# A wineserver of this prefix's own, kept until the end, so that it too has a known id.
"$wineserver" --foreground --persistent &
wineserver_pid="$!"
pids+=("$wineserver_pid")

# wineboot builds the prefix (several seconds) once the server listens: started together, both
# can find no server and start one each, and the second, unknown here, would outlive the run.
for _ in $(seq 100); do
    compgen -G "$TMPDIR/wine-*/server-*/socket" >/dev/null && break
    sleep 0.1
done
if ! compgen -G "$TMPDIR/wine-*/server-*/socket" >/dev/null; then
    echo "wine-audio-tests: the wineserver did not start" >&2
    exit 1
fi
"$wine" wineboot --init >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >/dev/null 2>&1
for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
    echo "wine-audio-tests: PulseAudio did not start:" >&2
    cat "$folder/pulseaudio.log" >&2
    exit 1
fi

export KORVEL_SOUND_DIR="Z:$folder/sounds"
# The last line is the coprocess's own, once Wine has returned: the end of the program's process,
# which the end of its output is not when a process it started inherited that output.
coproc program {
    status=0
    "$wine" "$@" || status=$?
    echo "KORVEL-EXITED $status"
    exit "$status"
}
pids+=("$program_PID")
program_pid="$program_PID"
exec {to_program}>&"${program[1]}" {from_program}<&"${program[0]}"

play() {
    local sink="$1" rate="$2" channels="$3" file="$4"
    if [[ ! "$sink" =~ ^(feed|stereo)$ || ! "$rate" =~ ^[0-9]+$ || ! "$channels" =~ ^[12]$ ]]; then
        echo "KORVEL-PLAY-FAILED no sink $sink at $rate Hz with $channels channels" >&"$to_program"
        return
    fi
    if [[ ! "$file" =~ ^[A-Za-z0-9_-]+\.raw$ ]] || [ ! -f "$folder/sounds/$file" ]; then
        echo "KORVEL-PLAY-FAILED no sound file $file" >&"$to_program"
        return
    fi
    pacat --playback -d "$sink" --format=s16le --rate="$rate" --channels="$channels" \
        "$folder/sounds/$file" 2>>"$folder/pacat.log" &
    pids+=("$!")
    echo "KORVEL-PLAYING $file" >&"$to_program"
}

# A hung program's threads, for the report: where each one waits.
report_quiet() {
    local process
    echo "wine-audio-tests: the program printed nothing for $quiet_limit s; its threads:" >&2
    for process in $(pgrep -P "$program_pid"); do
        if command -v gdb >/dev/null; then
            gdb -p "$process" -batch -ex "thread apply all bt" >&2 2>&1 || true
        else
            grep -H . /proc/"$process"/task/*/wchan >&2 || true
        fi
    done
}

quiet_limit="${KORVEL_QUIET_LIMIT:-120}"
while true; do
    read_status=0
    IFS= read -r -t "$quiet_limit" line <&"$from_program" || read_status=$?
    if ((read_status > 128)); then
        report_quiet
        exit 1
    fi
    ((read_status == 0)) || break # the coprocess ended without its last line
    line="${line%$'\r'}"
    if [[ "$line" == *"KORVEL-EXITED "* ]]; then
        # Output that ended without a line break precedes the marker.
        [ -z "${line%KORVEL-EXITED *}" ] || printf '%s\n' "${line%KORVEL-EXITED *}"
        break
    elif [[ "$line" == "KORVEL-PLAY "* ]]; then
        read -r _ sink rate channels file <<<"$line"
        play "$sink" "$rate" "$channels" "$file"
    else
        printf '%s\n' "$line"
    fi
done
exec {to_program}>&-
status=0
wait "$program_pid" || status=$?
if [ -s "$folder/pacat.log" ]; then
    echo "wine-audio-tests: pacat reported:" >&2
    cat "$folder/pacat.log" >&2
fi
exit "$status"
