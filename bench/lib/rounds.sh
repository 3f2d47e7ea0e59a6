# Shared by the whole-process benchmark scripts (sourced; they run from the project root).
# The machine is shared, so a figure is the best of several rounds: better KEY VALUE LOWER
# keeps in result[KEY] the lower (LOWER=1) or higher (LOWER=0) of VALUE and what it holds.
# value KEY reads "KEY number" lines of a load program's output; peak_rss_mib reads the peak
# resident size of the process $pid.
declare -A result
better() {
  local old=${result[$1]:-}
  if [[ -z $old ]] || awk -v n="$2" -v o="$old" -v l="$3" 'BEGIN { exit !(l ? n < o : n > o) }'; then
    result[$1]=$2
  fi
}
value() { awk -v k="$1" '$1 == k { print $2 }'; }
peak_rss_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
