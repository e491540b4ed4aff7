# What the scripts of tools/ and bench/ share, sourced by each right after
# its `set -euo pipefail`: where the checkout is ($root), the job count
# ($jobs), the usage text taken from the script's own opening comment,
# running a command as root (directly or through sudo), and installing the
# Debian packages of package lists without leaving a new system service
# enabled or running.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# As messages name the script: tools/test.sh, bench/run.sh.
script=$(realpath --relative-to="$root" "$0")
# Parallel build and test jobs.
jobs=${KORVALUN_JOBS:-$(nproc)}
# What the scripts make (builds, the settings beside a built program) is
# writable by its owner only: the viewer takes no korvalun.ini that its
# group or others could change, nor one in a folder they could.
umask "$(printf '%04o' $(( $(umask) | 022 )))"

# The calling script's opening comment, after its #! line and up to the
# first line that is not a comment, without the comment marks.
usage() {
  awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
}

# A wrong argument: what is wrong and the usage, on stderr; exit code 2.
bad_usage() {
  { echo "$script: $*"; echo; usage; } >&2
  exit 2
}

die() {
  echo "$script: $*" >&2
  exit 1
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    die "needs root, or sudo, for: $*"
  fi
}

# Services enabled at boot, one "systemd LINK" or "sysv NAME" a line.
enabled_services() {
  local l n
  for l in /etc/systemd/system/*.wants/* /etc/systemd/system/*.requires/*; do
    [ -L "$l" ] && echo "systemd $l"
  done
  for l in /etc/rc[S0-6].d/S*; do
    [ -L "$l" ] && n=${l##*/} && echo "sysv ${n:3}"
  done
  return 0
}

# Whether a unit or init script is the init system's own (a machine
# without one gets systemd with the packages): its wiring, such as the
# console's login, is not a service a package brought.
init_systems_own() {
  local file
  if [ "$1" = sysv ]; then file=/etc/init.d/$2; else file=$(readlink "$2"); fi
  dpkg -S "$file" 2>/dev/null | grep -qE '^(systemd|systemd-sysv|sysvinit-core|initscripts)(:[a-z0-9]+)?: '
}

# Disables what enabled_services listed. Without systemctl, systemd does
# not run the machine, and its links are removed as systemctl would; a
# package's upgrade does not make them again, for either.
disable_service() {
  local kind=$1 what=$2
  if [ "$kind" = sysv ]; then
    as_root update-rc.d "$what" disable >/dev/null
  elif [ ! -L "$what" ]; then
    return 0 # gone with another one (systemctl follows Also=)
  elif command -v systemctl >/dev/null; then
    as_root systemctl disable --quiet "${what##*/}"
  else
    as_root rm -f "$what"
  fi
}

# Services running now (only where systemd runs the machine).
running_services() {
  [ -d /run/systemd/system ] || return 0
  systemctl list-units --type=service --state=running --plain --no-legend | awk '{ print $1 }'
}

# The packages named in the given lists (# starts a comment) that are not
# installed yet, with apt-get. Debian starts and enables the services a
# package brings (the test realm's packages bring a KDC and its admin
# server); the tests run their own. So while apt-get runs, a policy-rc.d
# that refuses every start is in place (unless the machine has its own),
# and afterwards what apt-get enabled or started that was not before is
# disabled and stopped again, but for the init system's own units.
install_packages() {
  local wanted p missing=()
  wanted=$(sed 's/#.*//' "$@" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$script: installing ${missing[*]}"
  (
    policy=/usr/sbin/policy-rc.d
    ours=0
    trap 'if [ $ours = 1 ]; then as_root rm -f "$policy"; fi' EXIT
    trap 'exit 130' INT TERM HUP
    if [ ! -e "$policy" ]; then
      ours=1
      printf '#!/bin/sh\n# While %s installs packages: no service starts.\nexit 101\n' "$script" |
        as_root tee "$policy" >/dev/null
      as_root chmod 755 "$policy"
    fi
    enabled=$(enabled_services | sort -u)
    running=$(running_services | sort -u)
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    left=()
    while read -r kind what; do
      [ -n "$what" ] || continue
      init_systems_own "$kind" "$what" && continue
      left+=("${what##*/}")
      disable_service "$kind" "$what" || echo "$script: could not disable ${what##*/}" >&2
    done < <(comm -13 <(echo "$enabled") <(enabled_services | sort -u))
    while read -r name; do
      [ -n "$name" ] || continue
      left+=("$name")
      as_root systemctl stop "$name" || echo "$script: could not stop $name" >&2
    done < <(comm -13 <(echo "$running") <(running_services | sort -u))
    [ ${#left[@]} -eq 0 ] ||
      echo "$script: left disabled and stopped, as before:" $(printf '%s\n' "${left[@]%.service}" | sort -u)
  )
}
