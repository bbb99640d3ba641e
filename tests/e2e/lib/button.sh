# shellcheck shell=bash
# The program's big button, for tests/e2e/lib.sh: found in a capture of its window by its bright
# area, waited for until it is drawn, and clicked.

# vx_button_box WIN: "X Y W H" of the big button in window coordinates, found in a capture of the
# window: it is the one large bright area on the dark background (text strokes vanish on erosion).
vx_button_box() {
  local shot="$VX_DIR/button-probe.png"
  # A capture has a cap of its own: on a heavily loaded machine a wait for the button ran past the
  # test's whole cap, and the captures were the one step in it without one. The caller tries again.
  timeout 15 import -window "$1" "$shot" 2>/dev/null || return 1
  vx_button_box_in "$shot"
}

# vx_button_box_in IMAGE: the same, in a capture of the window.
vx_button_box_in() {
  local box
  box=$(timeout 15 convert "$1" -colorspace Gray -threshold 25% -morphology Erode Square:4 -format '%@' info: 2>/dev/null) || return 1
  [[ $box =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || return 1
  local w=$((BASH_REMATCH[1] + 8)) h=$((BASH_REMATCH[2] + 8)) x=$((BASH_REMATCH[3] - 4)) y=$((BASH_REMATCH[4] - 4))
  [ "$w" -ge 100 ] && [ "$h" -ge 30 ] || return 1
  printf '%s %s %s %s\n' "$x" "$y" "$w" "$h"
}
_vx_button_found() { vx_button_box "$1" >/dev/null; }

vx_wait_button() {
  vx_wait_until "$VX_WAIT" "the button to be drawn" _vx_button_found "$1"
  vx_button_box "$1"
}

# vx_click_button WIN: activates the window and clicks the middle of its button, then moves the
# pointer away so that the button shows its normal (not hovered) colours.
vx_click_button() {
  local win=$1 x y w h
  read -r x y w h < <(vx_wait_button "$win")
  timeout "$VX_WAIT" xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  vx_note "clicking the button at ($((x + w / 2)),$((y + h / 2))) of window $win"
  xdotool mousemove --window "$win" $((x + w / 2)) $((y + h / 2)) click 1
  xdotool mousemove 0 0
}
