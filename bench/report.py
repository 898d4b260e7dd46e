#!/usr/bin/env python3
"""Turns the raw data of one scripts/bench run (build/bench/) into bench/results.md and the plot.

Every figure is the median over the runs of that run's own figure, with the spread (lowest and
highest run) beside it; ratios are taken between medians of the same run of scripts/bench.
"""
import argparse
import datetime
import glob
import json
import os
import platform
import re
import statistics
import subprocess
import sys

FUNCTIONS = ["floor", "bootstrap", "bootstrap-quick", "node"]
LABEL = {"floor": "floor (static C)", "bootstrap": "posts (bootstrap)",
         "bootstrap-quick": "posts-quick (bootstrap, DB_MIGRATE=quick)", "node": "Node.js + pg",
         "pgbench": "pgbench -M prepared"}
ROUTES = ["ping", "create", "read", "list", "update", "delete"]
ROUTE_TEXT = {"ping": "GET /ping", "create": "POST /api/v1/posts/",
              "read": "GET /api/v1/posts/:id", "list": "GET /api/v1/posts/ (100 posts)",
              "update": "PUT /api/v1/posts/:id", "delete": "DELETE /api/v1/posts/:id"}


class Spread:
    """Median and range of one figure over several runs."""

    def __init__(self, values):
        self.values = [v for v in values if v is not None]

    def __bool__(self):
        return bool(self.values)

    @property
    def median(self):
        return statistics.median(self.values) if self.values else None

    def text(self, fmt="{:.1f}", unit=""):
        if not self.values:
            return "n/a"
        m = fmt.format(self.median) + unit
        if len(self.values) < 2:
            return m
        return f"{m} ({fmt.format(min(self.values))}–{fmt.format(max(self.values))})"


def over_text(a, b, unit, fmt="{:+.1f}"):
    """The difference of two medians."""
    if not a or not b:
        return "n/a"
    return fmt.format(a.median - b.median) + unit


def ratio(a, b, fmt="{:.2f}x"):
    if a is None or b is None or b == 0:
        return "n/a"
    return fmt.format(a / b)


# --- readers -----------------------------------------------------------------------------------

def read_invoke(path):
    """Google Benchmark runs by name (without the /iterations:... suffix)."""
    with open(path) as f:
        doc = json.load(f)
    runs, errors = {}, {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = re.sub(r"/(iterations|repeats|manual_time).*$", "", b["run_name"])
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "")
            continue
        runs.setdefault(name, []).append(b)
    return doc["context"], runs, errors


def counter(runs, name, key):
    return Spread([r.get(key) for r in runs.get(name, [])])


def percentile(values, p):
    values = sorted(values)
    return values[int(round(p * (len(values) - 1)))]


def read_pgbench(folder):
    """Per route: Spreads of p50 and p99 latency (µs) over the runs."""
    out = {}
    for log in glob.glob(os.path.join(folder, "*.*.[0-9]*")):
        base = os.path.basename(log)
        m = re.match(r"(\w+)\.(\d+)\.\d+$", base)
        if not m:
            continue
        lat = []
        with open(log) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3:
                    lat.append(float(parts[2]))
        if lat:
            out.setdefault(m.group(1), []).append((percentile(lat, 0.5), percentile(lat, 0.99)))
    return {r: (Spread([a for a, _ in v]), Spread([b for _, b in v])) for r, v in out.items()}


def read_connect(folder):
    """The server's own time to open a connection: pgbench -C's average per run (ms)."""
    values = []
    for path in sorted(glob.glob(os.path.join(folder, "connect.*.txt"))):
        with open(path) as f:
            m = re.search(r"average connection time = ([\d.]+) ms", f.read())
        if m:
            values.append(float(m.group(1)))
    return Spread(values)


def to_us(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    if not m:
        return None
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]


def read_wrk(folder):
    """Per (function, concurrency, route): Spreads of requests/s, p50 and p99 (µs); bad answers."""
    runs = {}
    for path in glob.glob(os.path.join(folder, "*-c*-*.*.txt")):
        m = re.match(r"(\w+)-c(\d+)-(\w+)\.(\d+)\.txt$", os.path.basename(path))
        if not m:
            continue
        text = open(path).read()
        rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
        p50 = re.search(r"^\s+50%\s+(\S+)", text, re.M)
        p99 = re.search(r"^\s+99%\s+(\S+)", text, re.M)
        bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
        errs = re.search(r"Socket errors:.*", text)
        key = (m.group(1), int(m.group(2)), m.group(3))
        runs.setdefault(key, []).append({
            "rps": float(rps.group(1)) if rps else None,
            "p50": to_us(p50.group(1)) if p50 else None,
            "p99": to_us(p99.group(1)) if p99 else None,
            "bad": int(bad.group(1)) if bad else 0,
            "errors": errs.group(0) if errs else "",
        })
    return {k: {"rps": Spread([r["rps"] for r in v]), "p50": Spread([r["p50"] for r in v]),
                "p99": Spread([r["p99"] for r in v]), "bad": sum(r["bad"] for r in v),
                "errors": "; ".join(r["errors"] for r in v if r["errors"])}
            for k, v in runs.items()}


# --- machine -----------------------------------------------------------------------------------

def machine():
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem_kib = 0
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal:"):
            mem_kib = int(line.split()[1])
    return f"{os.cpu_count()} cores ({cpu}), {mem_kib / 1048576:.0f} GiB memory, " \
           f"Linux {platform.release()}"


def product_commit():
    """The last commit that changed what is measured (the programs' sources), so that the figure
    names a commit that stays in the history whatever happens to the benchmark's own files."""
    try:
        return subprocess.run(
            ["git", "log", "-1", "--format=%h", "--", "src", "tools", "cmake", "CMakeLists.txt"],
            capture_output=True, text=True, check=True).stdout.strip() or "unknown"
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


# --- the document ------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--command", default="scripts/bench")
    args = ap.parse_args()

    context, runs, errors = read_invoke(os.path.join(args.data, "invoke.json"))
    pgb = read_pgbench(os.path.join(args.data, "pgbench"))
    wrk = read_wrk(os.path.join(args.data, "wrk"))
    connect = read_connect(os.path.join(args.data, "pgbench-connect"))
    posts_api = context.get("bootstrap_posts_api") == "present"
    have_node = any(n.startswith("invoke/node/") for n in runs) or \
        any(n.startswith("invoke/node/") for n in errors)
    reps = max((len(v) for k, v in runs.items() if k.startswith("invoke/")), default=0)

    migration = {}
    for kind in ["empty", "current"]:
        name = f"migration_sql/{kind}"
        if name in runs:
            migration[kind] = (counter(runs, name, "median_ms"),
                               int(counter(runs, name, "statements").median or 0))
    cold = {}
    for fn in FUNCTIONS:
        for table in ["none", "empty", "current"]:
            name = f"cold_start/{fn}/{table}"
            if name in runs:
                cold[(fn, table)] = name
    lat = {(fn, r): f"invoke/{fn}/{r}" for fn in FUNCTIONS for r in ROUTES
           if f"invoke/{fn}/{r}" in runs}

    def cold_ms(fn, table):
        name = cold.get((fn, table))
        return counter(runs, name, "median_ms") if name else Spread([])

    def cold_tcp(mode):
        name = f"cold_start_tcp/{mode}"
        return counter(runs, name, "median_ms") if name in runs else Spread([])

    def cpu_tcp(mode):
        name = f"cold_start_tcp/{mode}"
        return counter(runs, name, "cpu_ms") if name in runs else Spread([])

    tls_roots = context.get("tls_bundle_roots") or "many"

    def lat_of(fn, route, key="p50_us"):
        name = lat.get((fn, route))
        return counter(runs, name, key) if name else Spread([])

    md = []
    w = md.append
    now = datetime.datetime.now(datetime.timezone.utc)
    w("# Benchmark results\n")
    load = context.get("load_avg")
    load = f"{load[0]:.1f}" if isinstance(load, list) and load else "?"
    w(f"Measured {now:%Y-%m-%d} on {machine()}, load average {load} at the start (other work "
      f"shares the machine); the programs built from commit `{product_commit()}`.")
    w(f"Reproduce with `{args.command}` (writes this file and `bench/results.png`).\n")
    w("Every figure is the median over the runs of scripts/bench (" + str(reps) +
      " runs for the per-route latency), with the lowest and highest run in brackets. The runs of "
      "all programs are interleaved in one process, so the ratios compare like with like on this "
      "shared and noisy machine. Latency is measured at the Lambda Runtime API boundary: from the "
      "moment the event is handed out to the moment the function's answer has been received. CPU "
      "is the function process's own CPU time (all threads) per invocation.\n")
    floor_cpu = counter(runs, "invoke/floor/ping", "cpu_us")
    if floor_cpu and len(floor_cpu.values) > 1:
        w(f"How noisy this run was: the floor program, which does the same few system calls every "
          f"time, took {floor_cpu.text('{:.1f}', ' µs')} of CPU per ping across the runs; its "
          f"lowest run shows a quiet moment. Absolute figures grow with that noise (other virtual "
          f"machines share the host); ratios between programs measured in the same interleaved "
          f"runs move much less.\n")
    w("![results](results.png)\n")

    # Targets.
    w("## Where we stand against the targets\n")
    w("| Target | Figure | Status |")
    w("|---|---|---|")
    mig_cur = migration.get("current", (Spread([]), 0))[0]
    floor_cold = cold_ms("floor", "none")
    if posts_api:
        for table in ["current", "empty"]:
            ours = cold_ms("bootstrap", table)
            mig = migration.get(table, (Spread([]), 0))[0]
            over = (ours.median - mig.median - floor_cold.median) \
                if ours and mig and floor_cold else None
            w(f"| Cold start within 5 ms of the two floors (connect included), "
              f"{'up-to-date table' if table == 'current' else 'empty database'}, "
              f"DB_MIGRATE=full | "
              f"{ours.text('{:.1f}', ' ms')} − migration statements {mig.text('{:.1f}', ' ms')} − "
              f"floor {floor_cold.text('{:.2f}', ' ms')} = "
              f"{'n/a' if over is None else f'{round(over, 1) + 0.0:.1f} ms'} | "
              f"{'met' if over is not None and over <= 5 else 'not met'} |")
        quick = cold_ms("bootstrap-quick", "current")
        if quick and floor_cold and connect:
            over = quick.median - floor_cold.median - connect.median
            w(f"| Cold start with DB_MIGRATE=quick on an up-to-date table within 5 ms of the floor "
              f"program plus the server's time to open a connection | "
              f"{quick.text('{:.1f}', ' ms')} − floor {floor_cold.text('{:.2f}', ' ms')} − "
              f"pgbench -C connection {connect.text('{:.1f}', ' ms')} = "
              f"{round(over, 1) + 0.0:.1f} ms | {'met' if over <= 5 else 'not met'} |")
        else:
            w("| Cold start with DB_MIGRATE=quick within 5 ms of the floor program plus the "
              "server's time to open a connection | a figure is missing from this run | n/a |")
    else:
        ours = cold_ms("bootstrap", "none")
        w(f"| Cold start within 5 ms of the two floors | {ours.text('{:.2f}', ' ms')} vs floor "
          f"{floor_cold.text('{:.2f}', ' ms')}; this build does not open the database yet | "
          f"not measurable yet |")
    cpu_ping, cpu_floor = lat_of("bootstrap", "ping", "cpu_us"), lat_of("floor", "ping", "cpu_us")
    if cpu_ping and cpu_floor:
        d = cpu_ping.median - cpu_floor.median
        w(f"| Warm ping within 30 µs of CPU over the floor | {cpu_ping.text('{:.1f}', ' µs')} − "
          f"{cpu_floor.text('{:.1f}', ' µs')} = {d:.1f} µs | {'met' if d <= 30 else 'not met'} |")
    read, pg_read = lat_of("bootstrap", "read"), pgb.get("read", (Spread([]), None))[0]
    if read and pg_read:
        r = read.median / pg_read.median
        ping = lat_of("bootstrap", "ping")
        part = (f"; the database part alone (read − ping, {read.median - ping.median:.0f} µs) is "
                f"{(read.median - ping.median) / pg_read.median:.2f}x") if ping else ""
        w(f"| Read by id within 1.3x pgbench | {read.text('{:.0f}', ' µs')} vs "
          f"{pg_read.text('{:.0f}', ' µs')} (p50) = {r:.2f}x{part} | "
          f"{'met' if r <= 1.3 else 'not met'} |")
    else:
        w("| Read by id within 1.3x pgbench | the post API is not in this build | "
          "not measurable yet |")
    create, read_p50, ping_p50 = (lat_of("bootstrap", "create"), lat_of("bootstrap", "read"),
                                  lat_of("bootstrap", "ping"))
    if create and read_p50 and ping_p50 and read_p50.median > ping_p50.median:
        c_over, r_over = create.median - ping_p50.median, read_p50.median - ping_p50.median
        r = c_over / r_over
        w(f"| A create's latency over a ping's at most 1.3x a read's over a ping's (writes in one "
          f"round trip) | ({create.median:.0f} − {ping_p50.median:.0f}) / ({read_p50.median:.0f} − "
          f"{ping_p50.median:.0f}) µs (p50) = {r:.2f}x | {'met' if r <= 1.3 else 'not met'} |")
    elif posts_api:
        w("| A create's latency over a ping's at most 1.3x a read's over a ping's | a figure is "
          "missing from this run | n/a |")
    cpu_list = lat_of("bootstrap", "list", "cpu_us")
    if cpu_list and cpu_ping:
        d = cpu_list.median - cpu_ping.median
        w(f"| The list of 100 posts within 50 µs of CPU over a ping | "
          f"{cpu_list.text('{:.1f}', ' µs')} − {cpu_ping.text('{:.1f}', ' µs')} = {d:.1f} µs | "
          f"{'met' if d <= 50 else 'not met'} |")
    elif posts_api:
        w("| The list of 100 posts within 50 µs of CPU over a ping | a figure is missing from this "
          "run | n/a |")
    mem = counter(runs, "memory/bootstrap", "hwm_kib")
    if mem:
        w(f"| Resident memory under 8 MiB | peak {mem.text('{:.0f}', ' KiB')} after "
          f"{int(counter(runs, 'memory/bootstrap', 'requests').median or 0)} requests | "
          f"{'met' if mem.median < 8192 else 'not met'} |")
    if have_node:
        ahead = []
        behind = []
        pairs = [("cold start", cold_ms("bootstrap", "current" if posts_api else "none"),
                  cold_ms("node", "current"))]
        for r in ROUTES:
            pairs.append((f"{r} p50", lat_of("bootstrap", r), lat_of("node", r)))
        pairs.append(("peak memory", counter(runs, "memory/bootstrap", "hwm_kib"),
                      counter(runs, "memory/node", "hwm_kib")))
        for what, a, b in pairs:
            if a and b:
                (ahead if a.median < b.median else behind).append(what)
        w(f"| Each figure ahead of the Node.js alternative | ahead: {', '.join(ahead) or 'none'}; "
          f"behind: {', '.join(behind) or 'none'} | {'met' if not behind and ahead else 'not met'}"
          f"{'' if posts_api else ' (post routes not measurable yet)'} |")
    tls_one = cold_tcp("verify-full-one-root")
    for mode, what in [("verify-full-bundle", f"a bundle of {tls_roots} roots"),
                       ("verify-full-system-roots", f"the system's roots ({tls_roots})")]:
        tls_many = cold_tcp(mode)
        if not (tls_one and tls_many):
            continue
        d = tls_many.median - tls_one.median
        cpu_b, cpu_1 = cpu_tcp(mode), cpu_tcp("verify-full-one-root")
        cpu_d = (f"; CPU {cpu_b.median:.1f} − {cpu_1.median:.1f} = "
                 f"{cpu_b.median - cpu_1.median:+.1f} ms") if cpu_b and cpu_1 else ""
        w(f"| Cold start with verify-full and {what} within 2 ms of one root "
          f"| {tls_many.text('{:.1f}', ' ms')} − {tls_one.text('{:.1f}', ' ms')} = {d:+.1f} ms"
          f"{cpu_d} | {'met' if d <= 2 else 'not met'} |")
    w("")
    if posts_api:
        w("The cold-start rows subtract the medians of three figures measured separately; the "
          "spread of the migration statements' server time on this shared machine is larger than "
          "the 5 ms target, so read those two rows as \"within the noise\" or not, rather than "
          "to the millisecond.\n")

    # Cold start.
    w("## Cold start\n")
    w("Process start (just before `posix_spawn`) to the function's first next-event request; the "
      "database on the local socket. Resident memory (VmHWM) read at that moment; then the latency "
      "of the first request the new process serves.\n")
    w("| Function | Database | Cold start | Over the floor | Peak resident at first request "
      "| First request served |")
    w("|---|---|---|---|---|---|")
    table_text = {"none": "not used", "empty": "empty (creates the table)",
                  "current": "up-to-date table"}
    for (fn, table), name in cold.items():
        s = cold_ms(fn, table)
        hwm = counter(runs, name, "hwm_kib")
        w(f"| {LABEL[fn]} | {table_text[table]} | {s.text('{:.2f}', ' ms')} | "
          f"{over_text(s, floor_cold, ' ms', '{:+.2f}') if fn != 'floor' else ''} | "
          f"{hwm.text('{:.0f}', ' KiB')} | "
          f"{counter(runs, name, 'first_request_us').text('{:.0f}', ' µs')} |")
    w("")
    tls_modes = [("disable", "without TLS"), ("verify-full-one-root", "verify-full, the one root"),
                 ("verify-full-bundle", f"verify-full, a bundle of {tls_roots} roots"),
                 ("verify-full-system-roots",
                  f"verify-full, the system's roots (SSL_CERT_FILE, {tls_roots})")]
    if any(cold_tcp(m) for m, _ in tls_modes):
        w("TLS at cold start: the posts function (up-to-date table) connecting to the same server "
          "over TCP with SCRAM-SHA-256 instead of the local socket, without TLS and with "
          "`sslmode=verify-full`, its `sslrootcert` holding the server's one root, or the system's "
          "trusted roots with that root last, as `sslrootcert` and, without it, as the system's "
          "roots through `SSL_CERT_FILE`. The process's own CPU time to its first next-event "
          "request is shown beside the elapsed time, since it is little disturbed by other work on "
          "the machine:\n")
        w("| Connection | Cold start | Over the floor | Over no TLS | CPU to first request "
          "| CPU over no TLS | Peak resident at first request |")
        w("|---|---|---|---|---|---|---|")
        plain = cold_tcp("disable")
        for mode, label in tls_modes:
            c = cold_tcp(mode)
            if not c:
                continue
            w(f"| {label} | {c.text('{:.2f}', ' ms')} | "
              f"{over_text(c, floor_cold, ' ms', '{:+.2f}')} | "
              f"{over_text(c, plain, ' ms', '{:+.2f}') if mode != 'disable' else ''} | "
              f"{cpu_tcp(mode).text('{:.2f}', ' ms')} | "
              f"{over_text(cpu_tcp(mode), cpu_tcp('disable'), ' ms', '{:+.2f}') if mode != 'disable' else ''} | "
              f"{counter(runs, f'cold_start_tcp/{mode}', 'hwm_kib').text('{:.0f}', ' KiB')} |")
        w("")
    w("The first request is a list of the posts where a function serves the post API, else a "
      "ping: what it costs beyond a warm one is what the function leaves to first use.\n")
    if connect:
        w(f"The server's own time to open a connection, a floor of every cold start that opens "
          f"the database: {connect.text('{:.2f}', ' ms')} (`pgbench -C` on the same socket, "
          f"its average connection time).\n")
    if migration:
        w("Server time of the migration's statements alone (psql with `\\timing` on a fresh "
          "connection, the same statements with their parameters written in), interleaved with "
          "the cold starts:\n")
        w("| Table | Statements | Server time |")
        w("|---|---|---|")
        for kind in ["empty", "current"]:
            if kind in migration:
                s, n = migration[kind]
                w(f"| {table_text[kind]} | {n} | {s.text('{:.1f}', ' ms')} |")
        w("")

    # Warm latency.
    w("## Warm invocations per route\n")
    w("p50 and p99 latency at the Runtime API boundary and CPU per invocation; pgbench runs the "
      "same statements on the same socket (`-M prepared`, one client), its latency measured by "
      "itself.\n")
    w("| Route | Program | p50 | p99 | CPU | p50 over the floor | CPU over the floor "
      "| p50 vs pgbench | p50 vs posts |")
    w("|---|---|---|---|---|---|---|---|---|")
    floor_p50, floor_cpu = lat_of("floor", "ping"), lat_of("floor", "ping", "cpu_us")
    for r in ROUTES:
        ours = lat_of("bootstrap", r)
        rows = []
        if r == "ping" and ("floor", "ping") in lat:
            rows.append(("floor", lat_of("floor", r), lat_of("floor", r, "p99_us"),
                         lat_of("floor", r, "cpu_us")))
        for fn in ["bootstrap", "node"]:
            if (fn, r) in lat:
                rows.append((fn, lat_of(fn, r), lat_of(fn, r, "p99_us"), lat_of(fn, r, "cpu_us")))
        if r in pgb:
            rows.append(("pgbench", pgb[r][0], pgb[r][1], Spread([])))
        for fn, p50, p99, cpu in rows:
            vs_pg = ratio(p50.median, pgb[r][0].median) if r in pgb and fn != "pgbench" else ""
            vs_ours = ratio(p50.median, ours.median) if fn != "bootstrap" and ours else ""
            function = fn in ("bootstrap", "node")
            w(f"| {ROUTE_TEXT[r]} | {LABEL[fn]} | {p50.text('{:.0f}', ' µs')} | "
              f"{p99.text('{:.0f}', ' µs')} | {cpu.text('{:.1f}', ' µs') if cpu else ''} | "
              f"{over_text(p50, floor_p50, ' µs', '{:+.0f}') if function else ''} | "
              f"{over_text(cpu, floor_cpu, ' µs') if function else ''} | {vs_pg} | {vs_ours} |")
    w("")

    # Memory.
    w("## Resident memory\n")
    w("VmHWM (peak) and VmRSS (now) from /proc, after cold start, after a tenth of the requests and "
      "after all of them; the posts function and the Node.js function serve a mix of all six "
      "routes, the floor answers pings. Growth between the last two readings would be a leak.\n")
    w("| Function | Requests | Peak at cold start | Resident after a tenth | Resident after all "
      "| Growth over the last nine tenths | Peak after all |")
    w("|---|---|---|---|---|---|---|")
    for fn in FUNCTIONS:
        name = f"memory/{fn}"
        if name in runs:
            c = lambda k: counter(runs, name, k).text("{:.0f}", " KiB")
            w(f"| {LABEL[fn]} | {int(counter(runs, name, 'requests').median or 0)} | "
              f"{c('cold_hwm_kib')} | {c('tenth_rss_kib')} | {c('rss_kib')} | "
              f"{over_text(counter(runs, name, 'rss_kib'), counter(runs, name, 'tenth_rss_kib'), ' KiB', '{:+.0f}')} | "
              f"{c('hwm_kib')} |")
    w("")

    # Throughput.
    if wrk:
        w("## Throughput through local-gateway\n")
        w("wrk against local-gateway (which turns each request into an API Gateway proxy event), "
          "the gateway's concurrency equal to wrk's connections; everything on the same two cores "
          "(wrk, the gateway, the function processes, PostgreSQL).\n")
        w("| Route | Connections | Program | Requests/s | p50 | p99 |")
        w("|---|---|---|---|---|---|")
        for (fn, c, r) in sorted(wrk, key=lambda k: (ROUTES.index(k[2]), k[1],
                                                     FUNCTIONS.index(k[0]))):
            x = wrk[(fn, c, r)]
            note = f" ({x['bad']} non-2xx answers)" if x["bad"] else ""
            w(f"| {ROUTE_TEXT[r]} | {c} | {LABEL[fn]}{note} | {x['rps'].text('{:.0f}')} | "
              f"{x['p50'].text('{:.0f}', ' µs')} | {x['p99'].text('{:.0f}', ' µs')} |")
        w("")

    # What is missing.
    w("## Not measured in this run\n")
    missing = []
    if not posts_api:
        missing.append("The post routes (create, read, list of 100, update, delete), their pgbench "
                       "ratios, the cold start with the database and the memory after a mix of "
                       "post requests: this build of `bootstrap` serves `GET /ping` only (the "
                       "post API answers 404), so it neither opens the database nor migrates.")
    if not have_node:
        missing.append("The Node.js alternative (run without it).")
    for name, message in sorted(errors.items()):
        first = message.strip().splitlines()[0] if message.strip() else "failed"
        missing.append(f"`{name}` failed: {first}")
    for key, x in wrk.items():
        if x["errors"]:
            missing.append(f"wrk {key}: {x['errors']}")
    w("\n".join(f"- {m}" for m in missing) if missing else "Nothing: every measurement ran.")
    w("")
    w("## How it is measured\n")
    w("- `bench/invoke_bench.cpp` (Google Benchmark, random interleaving of the runs) is the "
      "Lambda Runtime API for one function process at a time; it starts the program as Lambda "
      "starts a custom runtime (only Lambda's variables, `TRELLIS_MODE=release` for the posts "
      "function), reads its output through a pipe as Lambda's log collector does, and sets up the "
      "table through psql before each run (100 live posts; the delete run adds the posts it "
      "deletes).")
    w("- The floor, `bench/floor/floor.c`, is a static C program answering every event with the "
      "fixed `GET /ping` document over one kept-alive connection: the least any function costs.")
    w("- The Node.js alternative, `bench/peers/node/index.mjs`, is the same API written as a "
      "typical Node.js function: aws-lambda-ric, one pg connection opened at cold start with the "
      "table, plain parameterised queries, writes in their own transaction.")
    w("- pgbench sends the same statements (`bench/pgbench/*.sql`), taking the instants from the "
      "server's clock; the migration statements are `bench/sql/migration_*.sql`.")
    w("- The benchmark server is the throwaway `scripts/pg-sandbox` cluster with statement "
      "logging turned off (fsync off, as in the tests).")
    with open(args.results, "w") as f:
        f.write("\n".join(md) + "\n")

    plot(args, cold, cold_ms, lat, lat_of, pgb, runs, migration)


def plot(args, cold, cold_ms, lat, lat_of, pgb, runs, migration):
    """Three panels: cold start, warm p50 per route, peak memory."""
    data_dir = os.path.join(args.data, "plot")
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "cold.dat"), "w") as f:
        for (fn, table) in cold:
            s = cold_ms(fn, table)
            label = LABEL[fn].split(" ")[0] + ("" if table == "none" else f"\\n{table}")
            f.write(f'"{label}" {s.median:.3f} {min(s.values):.3f} {max(s.values):.3f}\n')
        if "current" in migration:
            s = migration["current"][0]
            f.write(f'"migration SQL\\n(current)" {s.median:.3f} {min(s.values):.3f} '
                    f'{max(s.values):.3f}\n')
    with open(os.path.join(data_dir, "warm.dat"), "w") as f:
        f.write("route floor posts node pgbench\n")
        for r in ROUTES:
            vals = []
            for fn in ["floor", "bootstrap", "node"]:
                s = lat_of(fn, r) if (fn, r) in lat else Spread([])
                vals.append(f"{s.median:.1f}" if s else "NaN")
            vals.append(f"{pgb[r][0].median:.1f}" if r in pgb else "NaN")
            f.write(f"{r} {' '.join(vals)}\n")
    with open(os.path.join(data_dir, "memory.dat"), "w") as f:
        for fn in FUNCTIONS:
            s = counter(runs, f"memory/{fn}", "hwm_kib")
            if s:
                f.write(f'"{LABEL[fn].split(" ")[0]}" {s.median / 1024:.2f}\n')
    script = f"""
set terminal pngcairo size 1500,520 font "DejaVu Sans,10"
set output "{args.plot}"
set multiplot layout 1,3 title "posts function vs floor, pgbench and Node.js (medians; bars: lowest-highest run)"
set style fill solid 0.6 border -1
set boxwidth 0.6
set grid ytics
set title "Cold start to first next-event request (ms)"
set logscale y
set yrange [0.1:*]
set xtics rotate by -30 font ",8"
plot "{data_dir}/cold.dat" using 0:2:xtic(1) with boxes lc rgb "#4477aa" notitle, \\
     "" using 0:2:3:4 with yerrorbars lc rgb "black" pt 0 notitle
set title "Warm invocation p50 latency (µs)"
set style data histograms
set style histogram clustered gap 1
set key top left font ",8"
set yrange [1:*]
plot "{data_dir}/warm.dat" using 2:xtic(1) title "floor", "" using 3 title "posts", \\
     "" using 4 title "Node.js", "" using 5 title "pgbench"
unset logscale y
set style data boxes
set title "Peak resident memory after the mixed run (MiB)"
set yrange [0:*]
unset key
plot "{data_dir}/memory.dat" using 0:2:xtic(1) with boxes lc rgb "#228833" notitle
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"report: no plot: {e}", file=sys.stderr)


if __name__ == "__main__":
    main()
