# Sourced by the scripts in this directory (bash), never run by itself:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# Moves to the project root (kept in $root) and gives the scripts one way to
# name the supported interpreters, the place they run in (the host or the
# Debian root) and their environments, to read pyproject.toml, to install
# its dependency groups, to run noisy tools quietly with a log and to end a
# test run with one line.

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

# Takes the leading options --python X (or --python=X) and --debian off the
# arguments: sets $version ($default_version without one) and $use_debian
# (yes or no), and leaves the rest in the array $rest.  $1 is the usage line.
take_python_option() {
  local usage=$1
  shift
  version=$default_version
  use_debian=no
  while [ $# -gt 0 ]; do
    case $1 in
      --python) [ $# -ge 2 ] || { echo "usage: $usage" >&2; exit 2; }; version=$2; shift 2 ;;
      --python=*) version=${1#--python=}; shift ;;
      --debian) use_debian=yes; shift ;;
      *) break ;;
    esac
  done
  require_supported "$version"
  rest=("$@")
}

# The supported versions that the Debian root holds: those from Debian
# unstable's oldest CPython on (it no longer ships 3.12).
debian_oldest_minor=13
debian_versions=()
for _version in "${supported_versions[@]}"; do
  [ "${_version#3.}" -lt "$debian_oldest_minor" ] || debian_versions+=("$_version")
done
unset _version

# Whether $1 is one of the words that follow it.
is_one_of() {
  local word=$1
  shift
  case " $* " in *" $word "*) return 0 ;; esac
  return 1
}

# Runs this script again inside the Debian root (scripts/debian-root), with
# the arguments given, when $use_debian is yes or when the host has no
# CPython $version and the root has; otherwise, and inside the root, returns.
run_in_debian_root_if_asked() {
  inside_debian_root && return 0
  if [ "$use_debian" = no ]; then
    # Without a root version either, find-python's message follows.
    if find_python "$version" >/dev/null 2>&1 || ! is_one_of "$version" "${debian_versions[@]}"; then
      return 0
    fi
    echo "$script: no CPython $version on this host: running in the Debian root" >&2
  elif ! is_one_of "$version" "${debian_versions[@]}"; then
    local held="${debian_versions[*]}"
    echo "$script: the Debian root has no CPython $version (it holds ${held// / and })" >&2
    exit 2
  fi
  bash "$root/scripts/debian-root" make
  exec bash "$root/scripts/debian-root" run bash "scripts/$script" "$@"
}

# The path of a working CPython of minor version $1 (see find-python).
find_python() {
  sh "$root/scripts/find-python" "$1"
}

# Whether this process runs inside the Debian root (scripts/debian-root run
# marks its commands so).
inside_debian_root() {
  [ -n "${VELMORA_IN_DEBIAN_ROOT:-}" ]
}

# The environment scripts/setup makes for version $1 and build variant $2
# (empty, sanitize or coverage); the default version's names carry no suffix.
# Those made inside the Debian root carry "debian" and always the version:
# the project directory is the same there, and its 3.13 is not the host's.
venv_for() {
  if inside_debian_root; then
    echo ".venv-debian${2:+-$2}-$1"
    return
  fi
  local suffix=
  [ "$1" = "$default_version" ] || suffix=-$1
  echo ".venv${2:+-$2}$suffix"
}

# Where a run is made, as the closing lines name it.
place() {
  if inside_debian_root; then echo "in the Debian root"; else echo "on the host"; fi
}

# The exact version of interpreter $1 (3.14.10).
exact_version() {
  "$1" -c 'import platform; print(platform.python_version())'
}

# Exports VELMORA_OTHER_PYTHONS, every other supported interpreter of this
# place (the host, or the Debian root) but $1, as X.Y=PATH entries joined by
# ":", for the tests that load this build under each of them (tests/support/processes.py,
# other_python); the versions missing here skip there.
export_other_pythons() {
  local candidate path entries=() missing=()
  for candidate in "${supported_versions[@]}"; do
    [ "$candidate" != "$1" ] || continue
    if path=$(find_python "$candidate" 2>/dev/null); then
      entries+=("$candidate=$path")
    else
      missing+=("$candidate")
    fi
  done
  VELMORA_OTHER_PYTHONS=$(IFS=:; echo "${entries[*]}")
  export VELMORA_OTHER_PYTHONS
  if [ "${#missing[@]}" -gt 0 ]; then
    local versions="${missing[*]}"
    echo "$script: no CPython ${versions// / or } $(place): the tests that load this build under it skip there" >&2
  fi
}

# Builds a launcher of CPython $1 (X.Y) linked to its shared libpython
# (tests/support/linked_launcher.c), never installed, into build/launchers/$2/,
# and exports its path as VELMORA_LINKED_PYTHON: a Py_Version preloaded ahead
# of libpython reaches the modules only in such a process, and some
# distributions link their interpreters statically.  Without the
# interpreter's python-config or libpython the variable stays empty and the
# tests that need it skip.
export_linked_launcher() {
  local base config launcher=build/launchers/$2/python$1-linked
  VELMORA_LINKED_PYTHON=
  export VELMORA_LINKED_PYTHON
  base=$(find_python "$1") || return 0
  config=$base-config
  if [ ! -x "$config" ]; then
    echo "$script: no $config: the Py_Version tests skip unless the interpreter itself uses a shared libpython" >&2
    return 0
  fi
  local includes ldflags libdir
  includes=$("$config" --includes)
  ldflags=$("$config" --ldflags --embed)
  libdir=$("$base" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')
  mkdir -p "$(dirname "$launcher")"
  # shellcheck disable=SC2086  # the flags are lists of words
  if ! cc -O1 -Wall -Wextra -Werror $includes -o "$launcher" tests/support/linked_launcher.c \
      $ldflags -Wl,-rpath,"$libdir" 2>"$launcher.log" ||
     ! ldd "$launcher" | grep -q "libpython$1"; then
    cat "$launcher.log" >&2
    echo "$script: no launcher linked to libpython$1 could be built: the Py_Version tests may skip" >&2
    return 0
  fi
  VELMORA_LINKED_PYTHON=$root/$launcher
}

# Prints the last line of a test run: passed or FAILED (pytest's status $1),
# the exact version of interpreter $2 and where it ran, and, from pytest's
# output in file $3, its counts and the seed of the random order; $4, if
# given, is said after "FAILED" instead of the status.
closing_line() {
  local exact counts seed
  exact=$(exact_version "$2")
  counts=$(grep -E '(passed|failed|errors?|skipped|deselected|no tests ran).* in [0-9.]+s' "$3" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//') || true
  seed=$(grep -oE 'Using --randomly-seed=[0-9]+' "$3" | head -n 1 | cut -d= -f2) || true
  local outcome=passed
  if [ -n "${4:-}" ]; then
    outcome="FAILED ($4)"
  elif [ "$1" -ne 0 ]; then
    outcome="FAILED (pytest exit status $1)"
  fi
  echo "$script: $outcome on CPython $exact $(place): ${counts:-no pytest summary}; random seed ${seed:-none}" >&2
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

# The oldest pip that installs a dependency group (`pip install --group`);
# the interpreters' own venvs may bring an older one.
group_pip=25.1

# Installs dependency group $2 of pyproject.toml (the project's own tools,
# which its metadata does not name) into the environment of interpreter $1,
# quietly, first raising its pip to one that knows groups.
install_group() {
  pip_quietly "$1" install "pip>=$group_pip"
  pip_quietly "$1" install --group "$root/pyproject.toml:$2"
}
