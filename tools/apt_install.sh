#!/usr/bin/env bash
# Sourced by the set-up scripts: `apt_install PACKAGE...` installs Debian
# packages as root. Another apt or dpkg at work (an unattended upgrade on a
# fresh machine, a second build) holds the package lock for a while: wait for
# it, up to ten minutes, instead of failing on it.
apt_install() {
    export DEBIAN_FRONTEND=noninteractive
    local lock=(-o DPkg::Lock::Timeout=600)
    local tries=0
    # The package lists have a lock of their own, which the timeout above
    # does not cover on every apt: try the update again while it is held.
    until apt-get "${lock[@]}" update -qq; do
        tries=$((tries + 1))
        if [ "$tries" -ge 60 ]; then
            echo "apt-get update kept failing; is another package manager stuck?" >&2
            return 1
        fi
        sleep 10
    done
    apt-get "${lock[@]}" install -y -qq "$@"
}
