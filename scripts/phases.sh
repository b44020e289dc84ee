# Sourced by the build scripts: `phase NAME COMMAND...` runs one step and prints how long it
# took; `phase_summary` lists the steps' times. Steps of nested scripts are listed too when
# PHASE_LOG names a file they can all append to.
PHASE_LOG=${PHASE_LOG:-$(mktemp)}
export PHASE_LOG

phase() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  local took=$((SECONDS - start))
  printf '%s\t%d\n' "$name" "$took" >>"$PHASE_LOG"
  printf '== %s: %dm %02ds\n' "$name" $((took / 60)) $((took % 60))
}

phase_summary() {
  echo "== phase times"
  local name took
  while IFS=$'\t' read -r name took; do
    printf '   %-20s %2dm %02ds\n' "$name" $((took / 60)) $((took % 60))
  done <"$PHASE_LOG"
}
