#!/usr/bin/env python3
"""Reads bench_fleet's JSON lines on stdin and prints them as the table of bench/fleet/README.md."""
import json
import sys


def hours(v):
    return v if v == "never" else "%.1f h" % v


rows = [json.loads(line) for line in sys.stdin if line.strip()]
print("| PCs | line | mirror | payload | fetched per PC | rules | rollout | 50 % run it | 95 % | 100 % "
      "| 50 % installed on disk | 95 % | 100 % | line busy | served by the line | by the mirror "
      "| peak downloads | downloads given up |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for r in rows:
    mirror = "%g Mbit/s" % r["mirrorMbit"] if r["mirrorMbit"] else "none"
    rollout = r["rollout"] or "all at once"
    fetched = "whole" if r["fetchMB"] >= r["payloadMB"] else "%g MB (file list)" % r["fetchMB"]
    print("| {:,} | {:g} Mbit/s | {} | {:g} MB | {} | {} | {} | {} | {} | {} | {} | {} | {} | {:.1f} h "
          "| {:,.0f} GB | {:,.0f} GB | {:,} | {:,} |".format(
              r["pcs"], r["linkMbit"], mirror, r["payloadMB"], fetched, r["rules"], rollout,
              hours(r["hoursTo50"]), hours(r["hoursTo95"]), hours(r["hoursTo100"]),
              hours(r["installedHoursTo50"]), hours(r["installedHoursTo95"]),
              hours(r["installedHoursTo100"]), r["linkBusyHours"], r["originGB"], r["mirrorGB"],
              r["peakDownloads"], r["downloadsGivenUp"]))
print()
days = ", ".join("%d for %s PCs" % (d, n) for n, d in sorted({("{:,}".format(r["pcs"]), r["days"]) for r in rows}))
print("Limits per run: %g s in total, %g s without a byte (launcher/src/net/download_limits.h). Days "
      "simulated: %s. Times run from publication (07:00, day one) to the start that runs the new "
      "version, or to the moment it lies installed on disk; \"never\": not within the days "
      "simulated. Line busy: hours the line (or the mirror's link) carried at least one "
      "download." % (rows[0]["totalLimitS"], rows[0]["stallLimitS"], days))
