# Shared by the boot tests: messages, bounded waits, and the cached minimal
# Debian 12 roots (debootstrap) that both tests start from.
# Sourced, not run.

# The roots are kept between runs beside the build's download cache; a root
# is rebuilt when its recipe (the stamp's text) changes.
boot_cache=${TARNWICK_DOWNLOAD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick}/boot
boot_mirror=${TARNWICK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
boot_suite=bookworm
# The architecture of the roots: the machine's own, or arm64 (made and run
# under qemu-user) for the arm64 package and image.
boot_arch=${TARNWICK_BOOT_ARCH:-$(dpkg --print-architecture)}

say() { echo "${test_name:-boot}: $*"; }
fail() {
  echo "FAIL: ${test_name:-boot}: $*" >&2
  exit 1
}
# A machine that cannot run the tool gets a skip with the reason, never a
# silent pass.
skip() {
  echo "SKIP: ${test_name:-boot}: $*"
  exit 0
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds;
# fails after SECONDS.
wait_for() {
  local limit=$1 deadline
  shift
  deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# expect WHAT ACTUAL WANTED: fails unless ACTUAL equals WANTED.
expect() {
  [[ $2 == "$3" ]] || fail "$1: got \"$2\", want \"$3\""
  say "ok: $1: $2"
}

# boot_root NAME: the path of the cached root NAME, of boot_arch, made if
# missing:
#   minbase  debootstrap's minbase variant of Debian 12;
#   systemd  minbase with systemd as init, to boot with systemd-nspawn.
boot_root() {
  local name=$1 dir="$boot_cache/$1" recipe arch_args=() arch_word=""
  if [[ $boot_arch != $(dpkg --print-architecture) ]]; then
    dir="$boot_cache/$1-$boot_arch"
    arch_args=(--arch="$boot_arch")
    arch_word=" --arch=$boot_arch"
  fi
  case $name in
    minbase) recipe="debootstrap$arch_word --variant=minbase $boot_suite" ;;
    systemd) recipe="minbase$arch_word + systemd systemd-sysv dbus" ;;
    *) fail "no root $name" ;;
  esac
  if [[ -f $dir/.tarnwick-root && $(<"$dir/.tarnwick-root") == "$recipe" ]]; then
    echo "$dir"
    return
  fi
  mkdir -p "$boot_cache"
  rm -rf "$dir.tmp" "$dir"
  case $name in
    minbase)
      say "making the $name root with debootstrap (kept in $boot_cache)" >&2
      debootstrap "${arch_args[@]}" --variant=minbase "$boot_suite" "$dir.tmp" "$boot_mirror" \
        >"$boot_cache/$name.log" 2>&1 || {
        tail -n 20 "$boot_cache/$name.log" >&2
        fail "debootstrap failed"
      }
      ;;
    systemd)
      local base
      base=$(boot_root minbase) || exit 1
      say "making the $name root (kept in $boot_cache)" >&2
      cp -a "$base" "$dir.tmp"
      rm -f "$dir.tmp/.tarnwick-root"
      chroot "$dir.tmp" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends systemd systemd-sysv dbus \
        >"$boot_cache/$name.log" 2>&1 || {
        tail -n 20 "$boot_cache/$name.log" >&2
        fail "installing systemd into the root failed"
      }
      chroot "$dir.tmp" apt-get clean
      # A booted copy gets a machine ID of its own.
      : >"$dir.tmp/etc/machine-id"
      ;;
  esac
  echo "$recipe" >"$dir.tmp/.tarnwick-root"
  mv "$dir.tmp" "$dir"
  echo "$dir"
}

# A test stopped by timeout or Ctrl-C still runs its EXIT trap, so that no
# booted root, container or namespace is left behind.
trap 'exit 143' TERM
trap 'exit 130' INT
