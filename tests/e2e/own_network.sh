#!/usr/bin/env bash
# own_network.sh <command...>: runs the command in a network namespace of its own with only its
# loopback interface, up. The end-to-end tests serve on the fixed loopback ports their launchers
# are built for (47453, and 48410 for the policy test's mirror); each in a namespace of its own,
# they run side by side, and beside anything else on the machine that uses those ports. Needs the
# right to make a namespace (root, as scripts/test runs); X clients reach the display through its
# socket file, and Wine's clients their wineserver through its own.
exec unshare --net bash -c 'ip link set lo up && exec "$@"' own_network "$@"
