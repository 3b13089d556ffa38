#!/usr/bin/env bash
# Checks the Windows installer that scripts/windows.sh left in BUILD_DIR, as a
# person would use it, under Wine on an X server:
#
#   packaging/windows/check_installer.sh BUILD_DIR
#
# 1. installs it silently (/S) and compares Program Files\Orvanta with the
#    program's folder of the build; the Start-menu shortcut and the
#    Add/Remove Programs entry exist;
# 2. starts the installed orvanta.exe in an empty working folder, waits for
#    the window "OrvantaV1.0", clicks "打开图片文件夹", types the folder of
#    Chinese-named pictures (JPEG, PNG and each other format the build has)
#    into the chooser, clicks "生成PDF文件" and waits
#    for output.pdf in the working folder, which qpdf checks: a page per
#    picture; a screenshot of the finished window goes to
#    BUILD_DIR/windows-window.png;
# 3. uninstalls silently and waits until nothing of it is left.
#
# Needs DISPLAY (an X server without a window manager, such as Xvfb), and
# the Wine prefix and server that scripts/windows.sh used (BUILD_DIR/wine).
# Every wait has a timeout and each failure says what it waited for.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
: "${DISPLAY:?check_installer.sh needs an X server (DISPLAY)}"
export WINEPREFIX=$build/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
say() { echo "windows check: $*"; }
fail() {
  echo "windows check: FAILED: $*" >&2
  exit 1
}

shopt -s nullglob
installers=("$build"/Orvanta-*-win64-installer.exe)
[ "${#installers[@]}" -eq 1 ] || fail "expected one Orvanta-*-win64-installer.exe in $build, found ${#installers[@]}"
installer=${installers[0]}
name=$(basename "$installer" -win64-installer.exe)
program=$build/package/$name
[ -f "$program/orvanta.exe" ] || fail "no program folder $program (run scripts/windows.sh $build first)"

drive_c=$WINEPREFIX/drive_c
installed=$drive_c/Program\ Files/Orvanta
shortcut=$drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Orvanta\ 图片转PDF.lnk
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta'
scratch=$drive_c/orvanta-check
orvanta_pid=""
cleanup() {
  [ -z "$orvanta_pid" ] || kill "$orvanta_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# waits up to $1 seconds for the command that follows to succeed
wait_for() {
  local seconds=$1 end
  shift
  end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# --- 1. Installed silently -----------------------------------------------------
# A leftover of an interrupted check goes first.
if [ -e "$installed/uninstall.exe" ]; then
  wine "$installed/uninstall.exe" /S </dev/null >/dev/null 2>&1 || true
  wait_for 60 test ! -e "$installed" || fail "a previous installation in $installed did not uninstall"
fi
# Wine returns 0 even where the installer cannot run: the files tell.
timeout 120 wine "$installer" /S </dev/null >/dev/null 2>&1 || fail "the installer did not end within 120 s"
wait_for 30 test -f "$installed/uninstall.exe" || fail "no $installed/uninstall.exe after the silent install"
diff -r -x uninstall.exe "$program" "$installed" || fail "the files in $installed differ from $program"
[ -f "$shortcut" ] || fail "no Start-menu shortcut $shortcut"
wine reg query "$uninstall_key" /v UninstallString </dev/null 2>/dev/null | grep -q 'uninstall.exe' ||
  fail "no Add/Remove Programs entry $uninstall_key"
say "installed silently into $installed; files as built; shortcut and Add/Remove entry present"

# --- 2. The window, the chooser and a run ----------------------------------------
# Chinese names, nested. The folder's own name is typed into
# the chooser: ASCII, as xdotool types it into Wine reliably.
mkdir -p "$scratch/work" "$scratch/pictures/子文件夹"
convert -size 64x48 gradient:red-blue "$scratch/pictures/照片1.jpg"
convert -size 48x64 gradient:green-yellow "$scratch/pictures/照片2.png"
convert -size 40x30 plasma:fractal -seed 1 "$scratch/pictures/子文件夹/风景 3.jpg"
convert -size 30x40 xc:orange "$scratch/pictures/子文件夹/图4.png"
pictures=4
# Every other format the build has, named as such files often are (.jpg or
# .png, whatever their content): the program goes by the content.
formats=$(sed -n 's/^\(WEBP\|GIF\|TIFF\|HEIF\)_FOUND:INTERNAL=1$/\1/p' "$build/CMakeCache.txt" | tr "\n" " ")
for format in $formats; do
  case $format in
    WEBP) convert -size 36x28 gradient:white-purple "webp:$scratch/pictures/网页5.png" ;;
    GIF) convert -size 28x36 gradient:black-white "gif:$scratch/pictures/子文件夹/动图6.png" ;;
    TIFF) convert -size 44x33 gradient:blue-cyan "tiff:$scratch/pictures/扫描7.jpg" ;;
    HEIF) convert -size 64x48 gradient:orange-navy "heic:$scratch/pictures/手机8.jpg" ;;
  esac
  pictures=$((pictures + 1))
done
say "pictures: JPEG PNG $formats"
chooser_path='C:\orvanta-check\pictures'

title='^OrvantaV1\.0$'
window=""
# A new Wine session now and then never maps its first window: a second start.
for attempt in 1 2; do
  (cd "$scratch/work" && exec wine "$installed/orvanta.exe" </dev/null >"$scratch/orvanta.log" 2>&1) &
  orvanta_pid=$!
  if wait_for 60 xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; then
    window=$(xdotool search --onlyvisible --name "$title" | head -n 1)
    break
  fi
  say "attempt $attempt: no window $title within 60 s"
  kill "$orvanta_pid" 2>/dev/null || true
  wait "$orvanta_pid" 2>/dev/null || true
  orvanta_pid=""
done
[ -n "$window" ] || fail "the installed orvanta.exe opened no window titled OrvantaV1.0"
say "window OrvantaV1.0 open (X window $window)"
[ -z "$(ls -A "$scratch/work")" ] || fail "the working folder is not empty before the run: $(ls -A "$scratch/work")"

# The buttons' places in the window's client area (gui/main_window.cpp); an
# X window larger than the client area holds Wine's own frame around it.
eval "$(xdotool getwindowgeometry --shell "$window")"
frame_x=$(((WIDTH - 600) / 2))
frame_y=$((HEIGHT - 380 - frame_x))
click() {  # X Y in the client area
  xdotool mousemove --window "$window" $(($1 + frame_x)) $(($2 + frame_y)) click 1
}

click 140 355  # 打开图片文件夹
chooser=""
find_chooser() {
  chooser=$(xdotool search --onlyvisible --name '^(Select Folder|打开图片文件夹)$' 2>/dev/null | head -n 1)
  [ -n "$chooser" ]
}
wait_for 30 find_chooser || fail "the click on 打开图片文件夹 opened no folder chooser"
say "the chooser is open (X window $chooser)"
sleep 0.5
xdotool windowfocus --sync "$chooser"
xdotool type --delay 30 "$chooser_path"
xdotool key Return
chooser_gone() { ! xdotool search --onlyvisible --name '^(Select Folder|打开图片文件夹)$' >/dev/null 2>&1; }
wait_for 30 chooser_gone || fail "the chooser did not close after typing $chooser_path and Return"

click 460 355  # 生成PDF文件
output=$scratch/work/output.pdf
pages_ok() { [ -f "$output" ] && [ "$(qpdf --show-npages "$output" 2>/dev/null)" = "$pictures" ]; }
wait_for 60 pages_ok || fail "no output.pdf with $pictures pages in the working folder after 60 s ($(ls -A "$scratch/work"))"
qpdf --check "$output" >/dev/null || fail "qpdf finds output.pdf damaged"
[ "$(ls -A "$scratch/work")" = output.pdf ] || fail "the working folder holds more than output.pdf: $(ls -A "$scratch/work")"
say "output.pdf written in the working folder: $pictures pages, one per picture"
sleep 1  # the log's closing lines drawn
import -window "$window" "$build/windows-window.png" || fail "no screenshot of the window"
say "screenshot: $build/windows-window.png"
kill "$orvanta_pid" 2>/dev/null || true
wait "$orvanta_pid" 2>/dev/null || true
orvanta_pid=""

# --- 3. Uninstalled silently -------------------------------------------------------
# The uninstaller copies itself to %TEMP%, starts that copy and returns at
# once: the folder going is the sign that it ran.
wine "$installed/uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller did not start"
wait_for 60 test ! -e "$installed" || fail "$installed still there 60 s after the silent uninstall: $(ls -A "$installed")"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there after the uninstall"
if wine reg query "$uninstall_key" </dev/null >/dev/null 2>&1; then
  fail "the Add/Remove Programs entry is still there after the uninstall"
fi
say "uninstalled silently: nothing left"
