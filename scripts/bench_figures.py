#!/usr/bin/env python3
"""Runs the figures the database and storage engines must meet, each side in
its own fresh process of the benchmark program, side against its peer in the
same run, and prints them as a table with the machine's load.

usage: bench_figures.py <nelvo-bench> [rounds]

Every benchmark runs `rounds` times (NELVO_BENCH_ROUNDS, 1 by default), the
sides of a figure alternating; the best run of each side is kept, since a
loaded machine only ever makes a run slower. The local-cursor runs share one
folder (NELVO_BENCH_DIR): the bulk inserts make the files the later runs read.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (figure, ours, peer or None, metric, rule, floor)
#   metric: "time" the time of one run; "rate" a counter of items a second
#           (named by the metric's suffix, e.g. "rate:rows_per_s"); "peak"
#           the peak resident memory of the run's fresh process.
#   rule:   "speed>=" ours at least floor times the peer's speed;
#           "x<=" ours at most floor times the peer's time or memory;
#           "us<" ours under floor microseconds; "rate>=" ours at least floor.
FIGURES = [
    # The storage engine through its cursor, against sqlite3's C library.
    ("multi-user read vs single-user", "LocalCursor/Engine/SequentialReadMultiUser",
     "LocalCursor/Engine/SequentialReadSingleUser", "rate:rows_per_s", "speed>=", 0.5),
    ("multi-user read, read lock held over the scan", "LocalCursor/Engine/SequentialReadMultiUserReadLocked",
     "LocalCursor/Engine/SequentialReadSingleUser", "rate:rows_per_s", "speed>=", 0.5),
    ("index range scan vs storage scan (in memory)", "BM_RangeScanThroughIndex", "BM_ScanInStorageOrder",
     "rate:items_per_second", "x<=", 2.0),
    ("index scan vs storage scan (file, every row)", "LocalCursor/Engine/RangeScanStorageOrder",
     "LocalCursor/Engine/SequentialReadSingleUser", "rate:rows_per_s", "x<=", 2.0),
    ("peak memory, bulk insert 1M rows", "LocalCursor/Engine/BulkInsert", "LocalCursor/Sqlite/BulkInsert",
     "peak", "x<=", 2.0),
    ("peak memory, update 10%", "LocalCursor/Engine/UpdateTenPercent", "LocalCursor/Sqlite/UpdateTenPercent",
     "peak", "x<=", 2.0),
    ("bulk insert 1M rows", "LocalCursor/Engine/BulkInsert", "LocalCursor/Sqlite/BulkInsert",
     "rate:rows_per_s", "speed>=", 0.5),
    ("point lookups", "LocalCursor/Engine/PointLookups", "LocalCursor/Sqlite/PointLookups",
     "rate:rows_per_s", "speed>=", 0.5),
    ("range scan, a tenth in index order", "LocalCursor/Engine/RangeScanTenth", "LocalCursor/Sqlite/RangeScanTenth",
     "rate:rows_per_s", "speed>=", 0.5),
    ("update 10% by key", "LocalCursor/Engine/UpdateTenPercent", "LocalCursor/Sqlite/UpdateTenPercent",
     "rate:rows_per_s", "speed>=", 0.5),
    # SQL against sqlite3.
    ("SQL join (text)", "BM_SqlJoin_Ours", "BM_SqlJoin_Sqlite", "time", "speed>=", 0.5),
    ("SQL GROUP BY (text)", "BM_SqlGroupBy_Ours", "BM_SqlGroupBy_Sqlite", "time", "speed>=", 0.5),
    ("SQL ORDER BY unindexed (text)", "BM_SqlOrderBy_Ours", "BM_SqlOrderBy_Sqlite", "time", "speed>=", 0.5),
    ("SQL LIKE scan (text)", "BM_SqlLikeScan_Ours", "BM_SqlLikeScan_Sqlite", "time", "speed>=", 0.5),
    ("SQL SELECT by key, prepared (text)", "BM_SqlSelectByKey_Ours", "BM_SqlSelectByKey_Sqlite", "time", "speed>=",
     0.5),
    ("join (operator tree)", "BM_InnerJoinIndexed_Ours", "BM_InnerJoinIndexed_Sqlite", "time", "speed>=", 0.5),
    ("GROUP BY (operator tree)", "BM_GroupBy100_Ours", "BM_GroupBy100_Sqlite", "time", "speed>=", 0.5),
    ("restructure, bulk load", "BM_RestructureAddColumn/1", "BM_SqliteAddColumnAndVacuum", "time", "speed>=", 0.5),
    ("restructure, row by row", "BM_RestructureAddColumn/0", "BM_SqliteAddColumnAndVacuum", "time", "speed>=", 0.5),
    ("parse and plan 1 KB SELECT", "BM_SqlParseAndPlan1K", None, "time", "us<", 50.0),
    ("parse 1 KB condition", "BM_ParseCondition", "BM_SqlitePrepareCondition", "time", "speed>=", 0.5),
    # Storage and the profile store against their tools.
    ("encrypted page reads vs plain", "BM_DiskPagesRead10000/1", "BM_DiskPagesRead10000/0", "time", "x<=", 1.5),
    ("database cipher vs OpenSSL AES-128-CBC", "BM_VfsDatabaseCipher/0", "BM_OpensslAes128Cbc",
     "rate:bytes_per_second", "speed>=", 0.5),
    ("RIPEMD-128 vs Crypto++", "BM_VfsHash<THash_RipeMD128>", "BM_CryptoppHash<CryptoPP::RIPEMD128>",
     "rate:bytes_per_second", "speed>=", 0.7),
    ("RIPEMD-256 vs Crypto++", "BM_VfsHash<THash_RipeMD256>", "BM_CryptoppHash<CryptoPP::RIPEMD256>",
     "rate:bytes_per_second", "speed>=", 0.7),
    ("backup 10 MiB vs gpg --symmetric --armor", "BM_UidBackupProfile", "BM_GpgSymmetricArmor", "time", "x<=", 1.5),
    ("decrypt stored file 100 MiB vs openssl+sha1sum", "BM_UidDecryptStoredFile", "BM_OpensslEcbAndSha1sum",
     "time", "speed>=", 0.5),
    ("disk pages commit 1000, no flush", "BM_DiskPagesCommit1000/0", "BM_SqliteCommit1000/0", "time", "speed>=", 0.5),
    ("disk pages commit 1000, flush", "BM_DiskPagesCommit1000/1", "BM_SqliteCommit1000/1", "time", "speed>=", 0.5),
    ("record stored->memory vs memcpy", "BM_ConvertStoredToMemory", "BM_MemcpySameRecords", "time", "x<=", 3.0),
    ("record memory->stored vs memcpy", "BM_ConvertMemoryToStored", "BM_MemcpySameRecords", "time", "x<=", 3.0),
    ("GetRecordFieldData integer (M/s)", "BM_GetRecordFieldDataInteger", None, "rate:items_per_second", "rate>=",
     50e6),
    ("zlib -6 compress vs gzip -6", "BM_ZlibCompress6", "BM_GzipCompress6Tool", "time", "speed>=", 0.8),
    ("zlib decompress vs gzip -d", "BM_ZlibDecompress", "BM_GzipDecompressTool", "time", "speed>=", 0.8),
    ("bzip2 -9 compress vs bzip2 -9", "BM_Bzip2Compress9", "BM_Bzip2Compress9Tool", "time", "speed>=", 0.8),
    ("bzip2 decompress vs bzip2 -d", "BM_Bzip2Decompress", "BM_Bzip2DecompressTool", "time", "speed>=", 0.8),
    ("PPM -6 compress vs bzip2 -9", "BM_PpmCompress6", "BM_Bzip2Compress9Tool", "time", "speed>=", 0.5),
    ("engine CRC32 (GB/s)", "BM_EngineCrc32", None, "rate:bytes_per_second", "rate>=", 1e9),
    # The bencode decoder against hostile and large input.
    ("bencode: 32,768 colliding short keys", "BM_DecodeCollidingDictionary/32768", None, "time", "us<", 100000.0),
    ("150,000-file metainfo vs transmission-show", "BM_LoadMetainfo150000Files", "BM_TransmissionShow150000Files",
     "time", "x<=", 1.0),
    ("peak memory, 150,000-file metainfo vs transmission-show", "BM_LoadMetainfo150000Files",
     "BM_TransmissionShow150000Files", "peak", "x<=", 2.0),
    ("1,000,000-file metainfo vs transmission-show", "BM_LoadMetainfo1000000Files",
     "BM_TransmissionShow1000000Files", "time", "x<=", 1.0),
    ("peak memory, 1,000,000-file metainfo vs transmission-show", "BM_LoadMetainfo1000000Files",
     "BM_TransmissionShow1000000Files", "peak", "x<=", 2.0),
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_one(bench, name, folder):
    """One benchmark in a fresh process: its result record, or None."""
    out = os.path.join(folder, "out.json")
    # The name is matched whole: BM_X/1 must not run BM_X/10.
    pattern = "^" + name + "(/|$)"
    env = dict(os.environ, NELVO_BENCH_DIR=os.path.join(folder, "data"))
    os.makedirs(env["NELVO_BENCH_DIR"], exist_ok=True)
    proc = subprocess.Popen([bench, "--benchmark_filter=" + pattern, "--benchmark_out=" + out,
                             "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=env)
    _, err = proc.communicate()
    if proc.returncode != 0 or not os.path.exists(out):
        sys.stderr.write(f"{name}: exit {proc.returncode}\n{err.decode(errors='replace')[-2000:]}\n")
        return None
    with open(out) as f:
        data = json.load(f)
    os.remove(out)
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            sys.stderr.write(f"{name}: {b.get('error_message')}\n")
            return None
        if b.get("run_type", "iteration") == "iteration":
            return b
    sys.stderr.write(f"{name}: no run matched\n")
    return None


def value(record, metric):
    """The figure's quantity: seconds, a rate, or MB; larger or smaller is
    better as the metric says."""
    if record is None:
        return None
    if metric == "time":
        return record["real_time"] * UNIT_NS[record.get("time_unit", "ns")] / 1e9
    if metric == "peak":
        return record.get("peak_rss_mb")
    return record.get(metric.split(":", 1)[1])


def better(metric, a, b):
    if a is None:
        return b
    if b is None:
        return a
    return min(a, b) if metric in ("time", "peak") else max(a, b)


def ratio(rule, metric, ours, peer):
    """ours against the peer, in the figure's own terms."""
    if ours is None or (peer is None and rule in ("speed>=", "x<=")):
        return None
    if rule == "speed>=":  # how many times the peer's speed
        return peer / ours if metric == "time" else ours / peer
    if rule == "x<=":  # how many times the peer's time or memory
        return ours / peer if metric in ("time", "peak") else peer / ours
    if rule == "us<":
        return ours * 1e6
    return ours


def met(rule, r, floor):
    if r is None:
        return "FAILED"
    ok = r >= floor if rule in ("speed>=", "rate>=") else (r <= floor if rule == "x<=" else r < floor)
    return "yes" if ok else "NO"


def show(metric, v):
    if v is None:
        return "-"
    if metric == "time":
        return f"{v * 1e3:.3f} ms" if v < 10 else f"{v:.2f} s"
    if metric == "peak":
        return f"{v:.1f} MB"
    return f"{v:,.0f}/s"


def main():
    bench = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else int(os.environ.get("NELVO_BENCH_ROUNDS", "1"))
    only = os.environ.get("NELVO_BENCH_FIGURES")  # a pattern of the figures' names to run
    figures = [f for f in FIGURES if not only or re.search(only, f[0], re.IGNORECASE)]
    folder = tempfile.mkdtemp(prefix="nelvo-figures-")
    results = {}
    loads = [load()]
    try:
        # The local-cursor runs in the order their files need: the bulk
        # inserts first, the updates last.
        order = ["LocalCursor/Engine/BulkInsert", "LocalCursor/Sqlite/BulkInsert"]
        names = []
        for f in figures:
            for n in (f[1], f[2]):
                if n and n not in names:
                    names.append(n)
        if any(n.startswith("LocalCursor/") for n in names):
            names = order + [n for n in names if n not in order]
            updates = [n for n in names if "UpdateTenPercent" in n]
            names = [n for n in names if n not in updates] + updates
        for r in range(rounds):
            for n in names:
                results.setdefault(n, []).append(run_one(bench, n, folder))
            loads.append(load())
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"\nFigures, best of {rounds} round(s), each side in its own process; load average "
          f"(1/5/15 min) at start and after each round: {' | '.join(loads)}\n")
    head = f"{'figure':50} {'ours':>14} {'peer':>14} {'ratio':>9} {'floor':>10} {'met':>6}"
    print(head)
    print("-" * len(head))
    missed = 0
    for title, ours_name, peer_name, metric, rule, floor in figures:
        ours = peer = None
        for rec in results.get(ours_name, []):
            ours = better(metric, ours, value(rec, metric))
        for rec in results.get(peer_name, []) if peer_name else []:
            peer = better(metric, peer, value(rec, metric))
        r = ratio(rule, metric, ours, peer)
        verdict = met(rule, r, floor)
        missed += verdict != "yes"
        if rule == "us<":
            rs, fs = (f"{r:.1f} us" if r is not None else "-"), f"< {floor:g} us"
        elif rule == "rate>=":
            rs, fs = (f"{r:.3g}" if r is not None else "-"), f">= {floor:.3g}"
        else:
            rs = f"{r:.2f}x" if r is not None else "-"
            fs = (">= " if rule == "speed>=" else "<= ") + f"{floor:g}x"
        print(f"{title:50} {show(metric, ours):>14} {show(metric, peer) if peer_name else '':>14} {rs:>9} "
              f"{fs:>10} {verdict:>6}")
    print("\nratio: speed as a multiple of the peer's (>=), or time/memory as a multiple of the peer's (<=).")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
