#!/usr/bin/env bash
# Turns the "RESULT key value" lines of the benchmarks into RESULTS.md and
# PNG plots (run by scripts/bench.sh; `scripts/bench.sh --report` reruns it).
#   bench/report.sh RAW OUT_DIR MODE
# Every key may have several values (three runs); the table shows the median
# and the spread (lowest-highest). A row whose figure is missing says so.
# The raw file's "RUN section commit start end load0 load1 [cores]" lines
# become the list of runs; OUT_DIR/about.md (written by hand after a run: the machine,
# what else ran, the causes of missed targets) is appended to the report.
set -euo pipefail
RAW=$1; OUT=$2; MODE=${3:-full}
SUMMARY="$OUT/summary.txt"

# key median min max count
sort -k2,2 -k3,3g "$RAW" | awk '
  function flush() {
    if (n == 0) return
    med = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "%s %g %g %g %d\n", key, med, v[1], v[n], n
  }
  $1 == "RESULT" {
    if ($2 != key) { flush(); key = $2; n = 0 }
    v[++n] = $3
  }
  END { flush() }' >"$SUMMARY"

# The median of one key, or NaN.
get() { awk -v k="$1" '$1 == k { print $2; f = 1 } END { if (!f) print "NaN" }' "$SUMMARY"; }
# The 32-bit programs ran natively only when the raw file says so: under
# user-mode emulation their times and processor shares are the emulator's
# (shown, not judged), and earlier raw files, which do not say, came from
# emulated runs.
M32_NATIVE=$([ "$(get m32.emulated)" = 0 ] && echo 1 || echo 0)

# Rows: label | our key | baseline key or "-" | check | target text
#   check: "ratio<=X" (ours/baseline), "value<=X", "value>=X", "dev<=X"
#   (|ours/baseline - 1|), "equal" (ours = baseline), "-" (reported only)
ROWS=$(cat <<'EOF'
Local index, 11,000 files (s) vs find + sqlite3 .import|index.10000.walk_s|index.10000.base_s|ratio<=3|<= 3x baseline
Local index, 55,000 files (s) vs find + sqlite3 .import|index.50000.walk_s|index.50000.base_s|ratio<=3|<= 3x baseline
Local index, 110,000 files (s) vs find + sqlite3 .import|index.100000.walk_s|index.100000.base_s|ratio<=3|<= 3x baseline
Local index, 1,100,000 files (s) vs find + sqlite3 .import|index.1000000.walk_s|index.1000000.base_s|ratio<=3|<= 3x baseline
Local index, 1,100 files (s) vs find + sqlite3 .import (smoke)|index.1000.walk_s|index.1000.base_s|ratio<=3|<= 3x baseline
Peak memory of the index process, 1,100,000 files (MiB)|index.1000000.peak_rss_mib|-|-|-
First remote merge, 10,000 files: listing requests vs one per folder and page|merge.10000.first_requests|merge.10000.first_expected|equal|= baseline
First remote merge, 10,000 files (s)|merge.10000.first_s|-|-|-
First remote merge, 100,000 files: listing requests vs one per folder and page|merge.100000.first_requests|merge.100000.first_expected|equal|= baseline
First remote merge, 100,000 files (s)|merge.100000.first_s|-|-|-
Whole-drive walk (start, then hourly), nothing changed, 100,000 files: requests vs one per folder and page|merge.100000.nochange_requests|merge.100000.nochange_expected|equal|= baseline
Whole-drive walk, nothing changed, 100,000 files (s)|merge.100000.nochange_s|-|-|-
Every folder once a coverage period, 100,000 files: listing requests per day|merge.100000.walk_per_day|-|-|-
Merge after one deep upload between walks, 100,000 files: requests vs its path|merge.100000.deep_requests|merge.100000.deep_expected|equal|= baseline
Whole-drive walk, nothing changed, 1,000 files: requests (smoke)|merge.1000.nochange_requests|merge.1000.nochange_expected|equal|= baseline
No-change cycle comparing every path, 10,000 files (s) vs one 3-table join|cycle.10000.s|cycle.10000.join_s|value<=2|< 2 s
No-change cycle comparing every path, 100,000 files (s) vs one 3-table join|cycle.100000.s|cycle.100000.join_s|value<=2|< 2 s
No-change cycle comparing every path, 1,000,000 files (s) vs one 3-table join|cycle.1000000.s|cycle.1000000.join_s|value<=15|< 15 s
No-change cycle comparing every path, 5,000 files (s) vs one 3-table join (smoke)|cycle.5000.s|cycle.5000.join_s|value<=2|< 2 s
Cycle comparing every path (start, full walk, overflow), 10,000 files (s) vs one 3-table join|cycle.10000.s|cycle.10000.join_s|ratio<=2|<= 2x baseline
Cycle comparing every path, 1,000,000 files (s) vs one 3-table join|cycle.1000000.s|cycle.1000000.join_s|ratio<=2|<= 2x baseline
Cycle after no change, 1,000,000 files (s) vs one 3-table join|cycle.1000000.nochange_s|cycle.1000000.join_s|-|-
Cycle after one edited NAS file, 10,000 files (s) vs one 3-table join|cycle.10000.changed_local_s|cycle.10000.join_s|-|-
Cycle after one edited NAS file, 1,000,000 files (s) vs one 3-table join|cycle.1000000.changed_local_s|cycle.1000000.join_s|-|-
Cycle after one new drive file, 10,000 files (s) vs one 3-table join|cycle.10000.new_remote_s|cycle.10000.join_s|-|-
Cycle after one new drive file, 1,000,000 files (s) vs one 3-table join|cycle.1000000.new_remote_s|cycle.1000000.join_s|-|-
Cycle after one edited NAS file, 5,000 files (s) vs one 3-table join (smoke)|cycle.5000.changed_local_s|cycle.5000.join_s|-|-
First full sync, small files up (s) vs 4 curl workers|small_up.s|small_up.curl_s|ratio<=2|<= 2x baseline
First full sync, small files up (s) vs 4 curl workers reading each new entry back|small_up.s|small_up.curl_readback_s|-|-
First full sync, small files up (s) vs 4 curl workers doing the engine's file work (read back, MD5, a time record per file)|small_up.s|small_up.curl_recorded_s|ratio<=2|<= 2x the limit
First full sync, small files down (s) vs 4 curl workers|small_down.s|small_down.curl_s|ratio<=2|<= 2x baseline
First full sync, small files down (s) vs 4 curl workers flushing each file|small_down.s|small_down.curl_flush_s|-|-
First full sync, small files down (s) vs 4 curl workers doing the engine's file work (staged, MD5, flushed, moved into place)|small_down.s|small_down.curl_placed_s|ratio<=2|<= 2x the limit
First full sync through the daemon at the service's latency, small files up (s) vs 4 curl workers at the same delay|rtt_up.s|rtt_up.curl_s|ratio<=1.5|<= 1.5x baseline
Requests per file of that sync up vs the curl workers' (link request and transfer)|rtt_up.requests_per_file|rtt_up.curl_requests_per_file|-|-
First full sync through the daemon at the service's latency, small files down (s) vs 4 curl workers at the same delay|rtt_down.s|rtt_down.curl_s|ratio<=1.5|<= 1.5x baseline
Requests per file of that sync down vs the curl workers' (link request and transfer)|rtt_down.requests_per_file|rtt_down.curl_requests_per_file|-|-
Idle day, 100,000 files in 1,000 folders: listing and change-check requests|idle_requests.100000.per_day|-|value<=10000|<= 10,000 a day
Idle day, 100,000 files: listing requests of the start walk|idle_requests.100000.walk_requests|-|-|-
Idle day, 100,000 files: requests in the busiest minute (40 ms a request)|idle_requests.100000.busiest_minute|-|-|-
Idle day, 1,000,000 files in 10,000 folders: listing and change-check requests|idle_requests.1000000.per_day|-|value<=45000|<= 45,000 a day
Idle day, 1,000,000 files: listing requests of the start walk|idle_requests.1000000.walk_requests|-|-|-
Idle day, 1,000,000 files: requests in the busiest minute (40 ms a request)|idle_requests.1000000.busiest_minute|-|-|-
Idle day, 10,000 files in 100 folders: listing and change-check requests|idle_requests.10000.per_day|-|-|-
Idle day, 10,000 files: requests in the busiest minute (40 ms a request)|idle_requests.10000.busiest_minute|-|-|-
32-bit: idle day, 100,000 files in 1,000 folders: listing and change-check requests|m32.idle_requests.100000.per_day|-|value<=10000|<= 10,000 a day
32-bit: idle day, 100,000 files: requests in the busiest minute (40 ms a request)|m32.idle_requests.100000.busiest_minute|-|-|-
Idle day, 2,000 files in 20 folders: listing and change-check requests (smoke)|idle_requests.2000.per_day|-|-|-
Idle day, 2,000 files: requests in the busiest minute, no delay (smoke)|idle_requests.2000.busiest_minute|-|-|-
100 MiB in ten files up (s) vs 4 curl workers|ten_up.s|ten_up.curl_s|ratio<=1.1765|>= 85% of curl's rate
100 MiB in ten files up (s) vs 4 curl workers hashing what they send (MD5) and reading each entry back|ten_up.s|ten_up.curl_verified_s|ratio<=1.1765|>= 85% of the limit
Verified download (s) vs curl piped into write + MD5|download.s|download.curl_md5_s|ratio<=1.4286|>= 70% of curl's rate
Verified download (s) vs curl -o file (no MD5)|download.s|download.curl_s|-|-
Upload (s) vs curl -T|upload.s|upload.curl_s|ratio<=1.4286|>= 70% of curl's rate
Peak memory of the transfer process after the large transfers (MiB)|transfer.peak_rss_mib|-|value<=60|< 60 MiB
Peak memory of the engine process, sync runs (MiB)|sync.peak_rss_mib|-|value<=60|< 60 MiB
Limiter 100 KiB/s, one download (KiB/s)|limiter.100.down1_kib_s|limiter.100.cap_kib_s|dev<=0.1|within 10%
Limiter 100 KiB/s, four downloads (KiB/s)|limiter.100.down4_kib_s|limiter.100.cap_kib_s|dev<=0.1|within 10%
Limiter 100 KiB/s, one upload (KiB/s)|limiter.100.up1_kib_s|limiter.100.cap_kib_s|dev<=0.1|within 10%
Limiter 100 KiB/s, four uploads (KiB/s)|limiter.100.up4_kib_s|limiter.100.cap_kib_s|dev<=0.1|within 10%
Limiter 1 MiB/s, one download (KiB/s)|limiter.1024.down1_kib_s|limiter.1024.cap_kib_s|dev<=0.1|within 10%
Limiter 1 MiB/s, four downloads (KiB/s)|limiter.1024.down4_kib_s|limiter.1024.cap_kib_s|dev<=0.1|within 10%
Limiter 1 MiB/s, one upload (KiB/s)|limiter.1024.up1_kib_s|limiter.1024.cap_kib_s|dev<=0.1|within 10%
Limiter 1 MiB/s, four uploads (KiB/s)|limiter.1024.up4_kib_s|limiter.1024.cap_kib_s|dev<=0.1|within 10%
Idle daemon, 100,000 files: CPU (% of one core)|daemon.100000.idle_cpu_pct|-|value<=1|< 1%
Idle daemon, 100,000 files: resident memory (MiB)|daemon.100000.idle_rss_mib|-|value<=40|< 40 MiB
Idle daemon, 1,000,000 files: CPU (% of one core)|daemon.1000000.idle_cpu_pct|-|-|-
Idle daemon, 1,000,000 files: resident memory (MiB)|daemon.1000000.idle_rss_mib|-|-|-
Daemon's first local index, 1,000,000 files (s)|daemon.1000000.index_s|-|-|-
Idle daemon, 2,000 files: CPU (% of one core) (smoke)|daemon.2000.idle_cpu_pct|-|-|-
Idle daemon, 2,000 files: resident memory (MiB) (smoke)|daemon.2000.idle_rss_mib|-|-|-
Local save to the drive (s), quiet period included|latency.save_to_drive_s|-|-|-
Local save to the drive after the quiet period (s)|latency.save_to_drive_after_quiet_s|-|-|-
Quiet period of the watcher (s)|latency.quiet_s|-|-|-
Drive change to the NAS (s), the updater's schedule included|latency.drive_to_nas_s|-|-|-
Drive change to the NAS: until the daemon's next change check (s)|latency.drive_to_nas_until_check_s|-|-|-
Drive change to the NAS after that check (s)|latency.drive_to_nas_after_check_s|-|-|-
Folder of 10,000 files renamed on the NAS: requests vs a fresh upload of the same files|moves.10000.nas.requests|moves.10000.upload.requests|value<=10|<= 10 requests
Folder of 10,000 files renamed on the NAS: content bytes vs the fresh upload|moves.10000.nas.content_bytes|moves.10000.upload.content_bytes|value<=0|no content bytes
Folder of 10,000 files renamed on the NAS: answer bytes (listings) vs the fresh upload|moves.10000.nas.answer_bytes|moves.10000.upload.answer_bytes|-|-
Folder of 10,000 files renamed on the NAS (s) vs the fresh upload, quiet period included|moves.10000.nas.s|moves.10000.upload.s|-|-
Folder of 10,000 files renamed on the NAS after the quiet period (s) vs the fresh upload|moves.10000.nas.after_quiet_s|moves.10000.upload.after_quiet_s|-|-
Folder of 10,000 files renamed on the drive: requests besides listings vs a fresh download of the same files|moves.10000.drive.carry_requests|moves.10000.download.carry_requests|value<=10|<= 10 requests
Folder of 10,000 files renamed on the drive: listing requests vs the fresh download|moves.10000.drive.list_requests|moves.10000.download.list_requests|-|-
Folder of 10,000 files renamed on the drive: content bytes vs the fresh download|moves.10000.drive.content_bytes|moves.10000.download.content_bytes|value<=0|no content bytes
Folder of 10,000 files renamed on the drive: answer bytes (listings) vs the fresh download|moves.10000.drive.answer_bytes|moves.10000.download.answer_bytes|-|-
Folder of 10,000 files renamed on the drive (s) vs the fresh download, change check every second|moves.10000.drive.s|moves.10000.download.s|-|-
Folder of 10,000 files renamed on the drive, after the change check (s) vs the fresh download|moves.10000.drive.after_check_s|moves.10000.download.after_check_s|-|-
Folder of 200 files renamed on the NAS: requests vs a fresh upload (smoke)|moves.200.nas.requests|moves.200.upload.requests|value<=10|<= 10 requests
Folder of 200 files renamed on the drive: requests besides listings vs a fresh download (smoke)|moves.200.drive.carry_requests|moves.200.download.carry_requests|value<=10|<= 10 requests
Move pass, 10,000 rows, nothing moved (s) vs one 3-table join|moves.match.10000.none_s|moves.match.10000.join_s|-|-
Move pass, 100,000 rows, nothing moved (s) vs one 3-table join|moves.match.100000.none_s|moves.match.100000.join_s|-|-
Move pass, 1,000,000 rows, nothing moved (s) vs one 3-table join|moves.match.1000000.none_s|moves.match.1000000.join_s|-|-
Move pass, 1,000,000 rows, 1,000 files moved on the NAS (s) vs one 3-table join|moves.match.1000000.nas_s|moves.match.1000000.join_s|-|-
Move pass, 1,000,000 rows, 1,000 files moved on the drive (s) vs one 3-table join|moves.match.1000000.drive_s|moves.match.1000000.join_s|-|-
Move pass, 1,000,000 rows, a folder renamed on the NAS (s) vs one 3-table join|moves.match.1000000.folder_s|moves.match.1000000.join_s|-|-
Move pass, nothing moved: its ratio to the join at 1,000,000 rows over that at 10,000|moves.match.10000_1000000.none_growth|-|value<=2|linear: within 2x
Move pass, 1,000 files moved on the NAS: ratio to the join at 1,000,000 rows over that at 10,000|moves.match.10000_1000000.nas_growth|-|value<=2|linear: within 2x
Move pass, 1,000 files moved on the drive: ratio to the join at 1,000,000 rows over that at 10,000|moves.match.10000_1000000.drive_growth|-|value<=2|linear: within 2x
Move pass, a folder renamed: ratio to the join at 1,000,000 rows over that at 10,000|moves.match.10000_1000000.folder_growth|-|value<=2|linear: within 2x
Move pass, nothing moved: ratio to the join at 10,000 rows over that at 1,000 (smoke)|moves.match.1000_10000.none_growth|-|value<=2|linear: within 2x
Local save to the drive after the quiet period, 10,000 files (s)|latency.10000.save_to_drive_after_quiet_s|-|value<=1|<= 1 s
Local save to the drive after the quiet period, 1,000,000 files (s)|latency.1000000.save_to_drive_after_quiet_s|-|value<=1|<= 1 s
Local save to the drive after its event fell due (whole seconds of the watcher left out), 10,000 files (s)|latency.10000.save_to_drive_after_due_s|-|-|-
Local save to the drive after its event fell due (whole seconds of the watcher left out), 1,000,000 files (s)|latency.1000000.save_to_drive_after_due_s|-|-|-
Drive change to the NAS after the check that saw it, 10,000 files (s)|latency.10000.drive_to_nas_after_check_s|-|value<=1|<= 1 s
Drive change to the NAS after the check that saw it, 1,000,000 files (s)|latency.1000000.drive_to_nas_after_check_s|-|value<=1|<= 1 s
32-bit: peak memory of the index process, 110,000 files (MiB)|m32.index.100000.peak_rss_mib|-|-|-
32-bit: peak memory of the index process, 1,100,000 files (MiB)|m32.index.1000000.peak_rss_mib|-|-|-
32-bit: peak memory, no-change cycles up to 100,000 files (MiB)|m32.cycle.100000.peak_rss_mib|-|-|-
32-bit: peak memory, no-change cycles up to 1,000,000 files (MiB)|m32.cycle.1000000.peak_rss_mib|-|-|-
32-bit: idle daemon, 1,000,000 files: resident memory (MiB)|m32.daemon.1000000.idle_rss_mib|-|value<=64|< 64 MiB
32-bit: idle daemon, 1,000,000 files: CPU (% of one core)|m32.daemon.1000000.idle_cpu_pct|-|value<=1|< 1%
32-bit: local index, 11,000 files (s) vs find + sqlite3 .import|m32.index.10000.walk_s|m32.index.10000.base_s|ratio<=3|<= 3x baseline
32-bit: local index, 110,000 files (s) vs find + sqlite3 .import|m32.index.100000.walk_s|m32.index.100000.base_s|ratio<=3|<= 3x baseline
32-bit: local index, 1,100,000 files (s) vs find + sqlite3 .import|m32.index.1000000.walk_s|m32.index.1000000.base_s|ratio<=3|<= 3x baseline
32-bit: no-change cycle, 10,000 files (s) vs one 3-table join|m32.cycle.10000.s|m32.cycle.10000.join_s|value<=2|< 2 s
32-bit: no-change cycle, 100,000 files (s) vs one 3-table join|m32.cycle.100000.s|m32.cycle.100000.join_s|value<=2|< 2 s
32-bit: no-change cycle, 1,000,000 files (s) vs one 3-table join|m32.cycle.1000000.s|m32.cycle.1000000.join_s|value<=15|< 15 s
EOF
)

{
  echo "# Benchmark results"
  echo
  echo "Made by \`scripts/bench.sh\` ($MODE run) on a machine of $(nproc --all) cores, $(uname -sr)."
  echo "Sections (commit of the build, start-end UTC, load average at start / end):"
  echo
  awk '$1 == "RUN" {
    printf "- %s: %s, %s-%s, load %s / %s%s\n", $2, $3, $4 " " $5, $6, $7, $8,
           (NF >= 9 ? ", cores " $9 : "")
  }' "$RAW"
  echo
  echo "Each figure is the median of its runs, with the spread (lowest-highest)"
  echo "and the number of runs in brackets; the baseline is measured in the same run."
  echo "Ratio = ours / baseline (times: lower is better)."
  echo
  echo "| Figure | Ours | Baseline | Ratio | Target | Met |"
  echo "|---|---|---|---|---|---|"
  echo "$ROWS" | awk -F'|' -v summary="$SUMMARY" -v mode="$MODE" -v m32native="$M32_NATIVE" '
    BEGIN {
      while ((getline line < summary) > 0) {
        split(line, f, " "); med[f[1]] = f[2]; lo[f[1]] = f[3]; hi[f[1]] = f[4]; cnt[f[1]] = f[5]
      }
    }
    function fmt(x) { return x >= 100 ? sprintf("%.0f", x) : (x >= 10 ? sprintf("%.1f", x) : sprintf("%.3g", x)) }
    {
      label = $1; ours = $2; base = $3; check = $4; target = $5
      if (label ~ /^32-bit/ && label ~ /\(s\)|CPU/ && !m32native) {
        check = "-"; target = "- (under emulation)"
      }
      if (!(ours in med)) {
        # smoke-only rows are left out of a full report and the other way round
        if ((mode == "smoke") != (label ~ /\(smoke\)/)) next
        printf "| %s | not measured | | | %s | - |\n", label, target
        next
      }
      if ((mode == "smoke") != (label ~ /\(smoke\)/) && label ~ /\(smoke\)/) next
      o = med[ours]
      os = fmt(o)
      if (cnt[ours] > 1) os = os " (" fmt(lo[ours]) "-" fmt(hi[ours]) ", " cnt[ours] ")"
      bs = ""; r = ""
      if (base != "-" && base in med && med[base] != 0) {
        b = med[base]; bs = fmt(b); ratio = o / b; r = sprintf("%.2f", ratio)
      }
      met = "-"
      split(check, c, /<=|>=/)
      lim = c[2] + 0
      if (check ~ /^ratio<=/ && r != "") met = ratio <= lim ? "yes" : "**no**"
      else if (check ~ /^value<=/) met = o <= lim ? "yes" : "**no**"
      else if (check ~ /^value>=/) met = o >= lim ? "yes" : "**no**"
      else if (check ~ /^dev<=/ && r != "") met = (ratio - 1 <= lim && 1 - ratio <= lim) ? "yes" : "**no**"
      else if (check == "equal" && bs != "") met = o == b ? "yes" : "**no**"
      printf "| %s | %s | %s | %s | %s | %s |\n", label, os, bs, r, target, met
    }'
  echo
  echo "Plots: \`time_vs_files.png\` (local index and its baseline, no-change"
  echo "cycle and its join, first remote merge), \`cycle_vs_files.png\` (every"
  echo "cycle figure of the sync benchmark: the no-change cycle, its join, the"
  echo "32-bit cycle and any other cycle row), \`requests_vs_files.png\` (an idle"
  echo "day's requests, listing and checks, the targets and the busiest minute)"
  echo "and \`memory_vs_files.png\` (peak or resident memory), all against the"
  echo "number of files on log-log axes but memory: a straight line of slope 1"
  echo "is linear growth."
  if [ -f "$OUT/about.md" ]; then
    echo
    cat "$OUT/about.md"
  fi
} >"$OUT/RESULTS.md.new"

# Plot data: files, then one column per series (NaN where not measured).
{
  echo "# files index base cycle join merge m32_index m32_cycle"
  for n in 1000 5000 10000 50000 100000 1000000; do
    files=$(get "index.$n.files")
    [ "$files" = NaN ] && files=$n
    m32i=NaN; m32c=NaN
    if [ "$M32_NATIVE" = 1 ]; then m32i=$(get m32.index.$n.walk_s); m32c=$(get m32.cycle.$n.s); fi
    echo "$n $files $(get index.$n.walk_s) $(get index.$n.base_s) $(get cycle.$n.s) $(get cycle.$n.join_s) $(get merge.$n.first_s) $m32i $m32c"
  done
} >"$OUT/time.dat"
{
  echo "# files index_rss daemon_rss m32_index_rss m32_cycle_rss m32_daemon_rss cycle_rss"
  for n in 1000 2000 5000 10000 50000 100000 1000000; do
    echo "$n $(get index.$n.peak_rss_mib) $(get daemon.$n.idle_rss_mib) $(get m32.index.$n.peak_rss_mib) $(get m32.cycle.$n.peak_rss_mib) $(get m32.daemon.$n.idle_rss_mib) $(get cycle.$n.peak_rss_mib)"
  done
} >"$OUT/memory.dat"

# Cycle times: one column per series, every key that names a cycle of N
# files and a time (cycle.N.s, cycle.N.join_s, and whatever other cycle
# figure the sync benchmark prints, such as cycle.N.changed_s), titled in
# the header line; the 32-bit cycle only where it ran natively.
awk -v m32native="$M32_NATIVE" '
  {
    key = $1
    if (key !~ /^(m32\.)?[a-z_]*cycle[a-z_]*\.[0-9]+\.([a-z_]+_)?s$/) next
    if (key ~ /^m32\./ && !m32native) next
    n = key; sub(/^(m32\.)?[a-z_]*cycle[a-z_]*\./, "", n); sub(/\..*/, "", n)
    series = key; sub("\\." n "\\.", ".N.", series)
    if (!(series in seen)) { seen[series] = 1; names[++ns] = series }
    if (!(n in rows)) { rows[n] = 1; files[++nf] = n + 0 }
    v[series, n] = $2
  }
  END {
    title["cycle.N.s"] = "no-change cycle comparing every path"
    title["cycle.N.join_s"] = "3-table join on PATH (its baseline)"
    title["m32.cycle.N.s"] = "32-bit no-change cycle comparing every path"
    title["m32.cycle.N.join_s"] = "32-bit 3-table join"
    title["cycle.N.nochange_s"] = "cycle after no change"
    title["cycle.N.changed_local_s"] = "cycle after one edited NAS file"
    title["cycle.N.new_remote_s"] = "cycle after one new drive file"
    title["m32.cycle.N.nochange_s"] = "32-bit cycle after no change"
    title["m32.cycle.N.changed_local_s"] = "32-bit cycle after one edited NAS file"
    title["m32.cycle.N.new_remote_s"] = "32-bit cycle after one new drive file"
    # the known series first, then the others by name
    k = 0
    split("cycle.N.s cycle.N.join_s m32.cycle.N.s m32.cycle.N.join_s", known, " ")
    for (i = 1; i <= 4; i++) { isKnown[known[i]] = 1; if (known[i] in seen) order[++k] = known[i] }
    for (i = 1; i <= ns; i++) if (!(names[i] in isKnown)) order[++k] = names[i]
    for (i = 1; i < nf; i++) for (j = i + 1; j <= nf; j++)
      if (files[j] < files[i]) { t = files[i]; files[i] = files[j]; files[j] = t }
    line = "files"
    for (i = 1; i <= k; i++)
      line = line " \"" (order[i] in title ? title[order[i]] : order[i]) "\""
    print line
    for (r = 1; r <= nf; r++) {
      line = files[r]
      for (i = 1; i <= k; i++) line = line " " (((order[i], files[r]) in v) ? v[order[i], files[r]] : "NaN")
      print line
    }
  }' "$SUMMARY" >"$OUT/cycle.dat"
# Requests of an idle day: total, listing, checks, the target where the
# table has one, the 32-bit total, and the busiest minute.
target_of() {
  echo "$ROWS" | awk -F'|' -v k="$1" '$2 == k && $4 ~ /^value<=/ { sub(/value<=/, "", $4); print $4; f = 1 }
    END { if (!f) print "NaN" }'
}
{
  echo "# files per_day list_per_day checks_per_day target m32_per_day busiest_minute"
  for n in 2000 10000 100000 1000000; do
    k=idle_requests.$n
    echo "$n $(get $k.per_day) $(get $k.list_per_day) $(get $k.checks_per_day)" \
      "$(target_of $k.per_day) $(get m32.$k.per_day) $(get $k.busiest_minute)"
  done
} >"$OUT/requests.dat"

# A plot with no measured point at all is left out (gnuplot cannot scale it).
#   has_data FILE FIRST_COLUMN
has_data() {
  awk -v c="$2" 'NR > 1 { for (i = c; i <= NF; i++) if ($i != "NaN") f = 1 } END { exit !f }' "$1"
}
HAVE_TIME=$(has_data "$OUT/time.dat" 3 && echo 1 || echo 0)
HAVE_MEM=$(has_data "$OUT/memory.dat" 2 && echo 1 || echo 0)
HAVE_CYCLE=$(has_data "$OUT/cycle.dat" 2 && echo 1 || echo 0)
CYCLE_COLUMNS=$(awk 'NR == 2 { print NF; exit }' "$OUT/cycle.dat")
HAVE_REQUESTS=$(awk 'NR > 1 && ($2 != "NaN" || $6 != "NaN") { f = 1 } END { exit !f }' \
  "$OUT/requests.dat" && echo 1 || echo 0)
UNDER=$([ "$M32_NATIVE" = 1 ] || echo " (under qemu)")
rm -f "$OUT/time_vs_files.png" "$OUT/memory_vs_files.png" "$OUT/cycle_vs_files.png" \
  "$OUT/requests_vs_files.png"
if command -v gnuplot >/dev/null; then
  # Series a short run did not measure are skipped; keep only real complaints.
  gnuplot 2>&1 >/dev/null <<EOF | grep -v -e 'Skipping data file' -e '^ *line 0: *$' \
  -e 'empty y2\? range' >&2 || true
set terminal pngcairo size 900,600 noenhanced
set datafile missing "NaN"
set logscale xy
set grid
set key top left
set offsets graph 0.05, graph 0.05, graph 0.1, graph 0.05
set xlabel "files"
if ($HAVE_TIME) {
set output "$OUT/time_vs_files.png"
set title "Time against the number of files"
set ylabel "seconds"
plot "$OUT/time.dat" using 1:3 with linespoints lw 2 title "local index", \
     "" using 1:4 with linespoints dt 2 title "find + sqlite3 .import", \
     "" using 1:5 with linespoints lw 2 title "no-change cycle", \
     "" using 1:6 with linespoints dt 2 title "3-table join on PATH", \
     "" using 1:7 with linespoints lw 2 title "first remote merge", \
     "" using 1:8 with linespoints dt 4 title "32-bit local index", \
     "" using 1:9 with linespoints dt 4 title "32-bit no-change cycle"
}
if ($HAVE_CYCLE) {
set output "$OUT/cycle_vs_files.png"
set title "Cycle time against the number of files"
set ylabel "seconds"
plot for [i=2:${CYCLE_COLUMNS:-2}] "$OUT/cycle.dat" using 1:i with linespoints lw 2 \
     title columnheader(i)
}
if ($HAVE_REQUESTS) {
set output "$OUT/requests_vs_files.png"
set title "Requests of an idle day against the number of files"
set ylabel "requests a day"
set y2label "requests in the busiest minute"
set logscale y2
set y2tics
set ytics nomirror
plot "$OUT/requests.dat" using 1:2 with linespoints lw 2 title "listing and checks", \
     "" using 1:3 with linespoints dt 2 title "listing", \
     "" using 1:4 with linespoints dt 2 title "change checks", \
     "" using 1:5 with points pt 9 ps 2 title "target", \
     "" using 1:6 with points pt 7 ps 2 title "32-bit build", \
     "" using 1:7 axes x1y2 with linespoints dt 3 title "busiest minute (right axis)"
unset y2label
unset y2tics
unset logscale y2
set ytics mirror
}
if ($HAVE_MEM) {
set output "$OUT/memory_vs_files.png"
set title "Memory against the number of files"
set ylabel "MiB"
set logscale x
unset logscale y
set yrange [0:*]
set offsets graph 0.05, graph 0.05, graph 0.15, 0
set key bottom right
plot "$OUT/memory.dat" using 1:2 with linespoints lw 2 title "index process, peak", \
     "" using 1:7 with linespoints lw 2 title "no-change cycle process, peak", \
     "" using 1:3 with linespoints lw 2 title "idle daemon, resident", \
     "" using 1:4 with linespoints dt 2 title "32-bit index process, peak$UNDER", \
     "" using 1:5 with linespoints dt 2 title "32-bit cycle process, peak$UNDER", \
     "" using 1:6 with points pt 7 ps 2 title "32-bit idle daemon, resident$UNDER"
}
EOF
else
  echo "gnuplot not installed: no plots" >&2
fi
mv "$OUT/RESULTS.md.new" "$OUT/RESULTS.md"
