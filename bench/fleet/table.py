#!/usr/bin/env python3
"""Reads bench_fleet's JSON lines on stdin and prints them as the table of bench/fleet/README.md."""
import json
import sys


def hours(v):
    return v if v == "never" else "%.1f h" % v


rows = [json.loads(line) for line in sys.stdin if line.strip()]
print("| PCs | line | mirror | payload | rules | rollout | 50 % run it | 95 % | 100 % | served by the line "
      "| by the mirror | peak downloads | downloads given up |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for r in rows:
    mirror = "%g Mbit/s" % r["mirrorMbit"] if r["mirrorMbit"] else "none"
    rollout = r["rollout"] or "all at once"
    print("| {:,} | {:g} Mbit/s | {} | {:g} MB | {} | {} | {} | {} | {} | {:,.0f} GB | {:,.0f} GB | {:,} | {:,} |".format(
        r["pcs"], r["linkMbit"], mirror, r["payloadMB"], r["rules"], rollout, hours(r["hoursTo50"]),
        hours(r["hoursTo95"]), hours(r["hoursTo100"]), r["originGB"], r["mirrorGB"], r["peakDownloads"],
        r["downloadsGivenUp"]))
print()
days = ", ".join("%d for %s PCs" % (d, n) for n, d in sorted({("{:,}".format(r["pcs"]), r["days"]) for r in rows}))
print("Limits per run: %g s in total, %g s without a byte (launcher/src/net/download_limits.h). Days "
      "simulated: %s. Times run from publication (07:00, day one) to the start that runs the new "
      "version; \"never\": not within the days simulated." % (rows[0]["totalLimitS"], rows[0]["stallLimitS"], days))
