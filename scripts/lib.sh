# Sourced by the scripts in this directory (bash), never run by itself:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# Moves to the project root (kept in $root) and gives the scripts one way to
# name the supported interpreters and their environments, to read
# pyproject.toml and to run noisy tools quietly with a log.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
script=$(basename "$0")

# The supported minor versions, oldest first, as requires-python in
# pyproject.toml admits them (find-python reads it); the oldest is the default.
supported_list=$(sh "$root/scripts/find-python" --supported) || exit 2
mapfile -t supported_versions <<<"$supported_list"
default_version=${supported_versions[0]}
# The choices of a --python option as a usage line shows them, joined by |.
python_choices=$(IFS='|'; echo "${supported_versions[*]}")

# Stops with a usage error unless $1 is a supported minor version.
require_supported() {
  case " ${supported_versions[*]} " in
    *" $1 "*) ;;
    *)
      local choices="${supported_versions[*]}"
      echo "$script: unsupported Python '$1' (${choices// / or })" >&2
      exit 2
      ;;
  esac
}

# Takes a leading --python X (or --python=X) off the arguments: sets $version
# ($default_version without one) and leaves the rest in the array $rest.
# $1 is the usage line.
take_python_option() {
  local usage=$1
  shift
  version=$default_version
  case "${1:-}" in
    --python) [ $# -ge 2 ] || { echo "usage: $usage" >&2; exit 2; }; version=$2; shift 2 ;;
    --python=*) version=${1#--python=}; shift ;;
  esac
  require_supported "$version"
  rest=("$@")
}

# The path of a working CPython of minor version $1 (see find-python).
find_python() {
  sh "$root/scripts/find-python" "$1"
}

# The environment scripts/setup makes for version $1 and build variant $2
# (empty, sanitize or coverage); the default version's names carry no suffix.
venv_for() {
  local suffix=
  [ "$1" = "$default_version" ] || suffix=-$1
  echo ".venv${2:+-$2}$suffix"
}

# Exports VELMORA_OTHER_PYTHON, the oldest supported interpreter other than
# $1 (tests/conftest.py's OTHER_VERSION), for the tests that load the build
# under it; empty (those tests skip) if there is none.
export_other_python() {
  local candidate other=
  for candidate in "${supported_versions[@]}"; do
    [ "$candidate" = "$1" ] || { other=$candidate; break; }
  done
  VELMORA_OTHER_PYTHON=
  if [ -z "$other" ]; then
    echo "$script: no other version is supported; the tests that load this build under it will skip" >&2
  elif ! VELMORA_OTHER_PYTHON=$(find_python "$other" 2>/dev/null); then
    VELMORA_OTHER_PYTHON=
    echo "$script: no CPython $other found; the tests that load this build under it will skip" >&2
  fi
  export VELMORA_OTHER_PYTHON
}

# Prints the list at a dotted key of pyproject.toml, one item a line, read by
# interpreter $1 (3.11 or later, for tomllib): pyproject_list PYTHON build-system.requires
pyproject_list() {
  "$1" - "$2" <<'EOF'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    value = tomllib.load(f)
for key in sys.argv[1].split("."):
    value = value[key]
print("\n".join(value))
EOF
}

# Starts (empties) the log that `quietly` writes to.
start_log() {
  log=$1
  mkdir -p "$(dirname "$log")"
  : >"$log"
}

# Runs a command with its output in the log; on failure shows the log and stops.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "$script: '$*' failed (log: $log)" >&2
    exit 1
  fi
}

# Runs the pip of interpreter $1 quietly with the other arguments.
pip_quietly() {
  quietly "$1" -m pip --disable-pip-version-check "${@:2}"
}

# Installs the requirements of one of the project's extras into the
# environment of interpreter $1, quietly: installing ".[extra]" would build
# the project a second time.
install_extra() {
  local requirements
  mapfile -t requirements < <(pyproject_list "$1" "project.optional-dependencies.$2")
  pip_quietly "$1" install "${requirements[@]}"
}
