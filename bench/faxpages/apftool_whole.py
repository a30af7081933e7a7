#!/usr/bin/python3
"""apftool as whole processes against its peers, CPU time (user + system, children included).

Usage: bench/faxpages/apftool_whole.py [BUILD_DIR] [--runs N] [--chain-runs N] [--skip-chain]

On the 100-page fine A4 document of pictures_bench (text and halftones, 228,700 rows):
  topbm    apftool topbm           vs tiffcp -c none on the same pages as a G3 TIFF
                                    and g3topbm page by page
  togif    apftool togif (40 %)    vs g3topbm | pamscale 0.4 | pamtogif page by page
  combine  apftool combine A B 1   vs cat A B
  start    apftool --help, info    (must not load the GUI library)
Each round runs every command once, in turn; the figures are the medians of the rounds.
The netpbm picture chain takes seconds a run, so it runs --chain-runs times (default 1).
Prints one line per measurement and the goal table; exit status 0 when every goal is met.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PAGES = 100


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measure(command, cwd):
    """CPU and wall seconds of one run of a shell command line."""
    before_cpu, before_wall = children_cpu(), time.perf_counter()
    subprocess.run(command, shell=True, cwd=cwd, check=True, stderr=subprocess.DEVNULL)
    return children_cpu() - before_cpu, time.perf_counter() - before_wall


def measure_direct(argv, cwd):
    """The same for a program started without a shell, for start-up figures."""
    before_cpu, before_wall = children_cpu(), time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return children_cpu() - before_cpu, time.perf_counter() - before_wall


def peak_kib(command, cwd):
    """Peak resident memory of a command started without a shell."""
    pid = os.fork()
    if pid == 0:
        os.chdir(cwd)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv(command[0], command)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_maxrss


def loaded_objects(program, argv):
    """Shared objects the dynamic loader maps for a run, and its start-up statistics."""
    env = dict(os.environ, LD_DEBUG="statistics")
    run = subprocess.run([program] + argv, env=env, capture_output=True, text=True)
    startup = None
    for line in run.stderr.splitlines():
        if "total startup time in dynamic loader" in line:
            startup = line.rsplit(":", 1)[1].strip()
    env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
    listing = subprocess.run([program], env=env, capture_output=True, text=True).stdout
    libraries = [line.split()[0] for line in listing.splitlines() if line.strip()]
    return libraries, startup


def main():
    args = sys.argv[1:]
    build = "build"
    runs, chain_runs, skip_chain = 5, 1, False
    while args:
        arg = args.pop(0)
        if arg == "--runs":
            runs = int(args.pop(0))
        elif arg == "--chain-runs":
            chain_runs = int(args.pop(0))
        elif arg == "--skip-chain":
            skip_chain = True
        else:
            build = arg
    bindir = os.path.realpath(os.path.join(build, "bin"))
    apftool = os.path.join(bindir, "apftool")
    for tool in ("tiffcp", "fax2tiff", "g3topbm", "pamscale", "pamtogif"):
        if shutil.which(tool) is None:
            sys.exit("apftool_whole: %s is missing (libtiff-tools, netpbm)" % tool)

    work = tempfile.mkdtemp(prefix="apftool-whole-")
    try:
        print("making %d fine A4 pages..." % PAGES, flush=True)
        subprocess.run([os.path.join(bindir, "pictures_bench"), "--make-only", work], check=True,
                       stdout=subprocess.DEVNULL)
        pages = " ".join("page%d.g3" % n for n in range(1, PAGES + 1))
        # The same coded rows as a TIFF Class F of 1-D pages, as a fax server stores them.
        subprocess.run("fax2tiff -5 -o doc.tif " + pages, shell=True, cwd=work, check=True,
                       stderr=subprocess.DEVNULL)
        shutil.copy(os.path.join(work, "doc.apf"), os.path.join(work, "b.apf"))
        os.mkdir(os.path.join(work, "gif"))
        os.mkdir(os.path.join(work, "netpbm"))
        q = "'%s'" % apftool
        seq = " ".join(str(n) for n in range(1, PAGES + 1))
        commands = {
            "topbm": q + " topbm doc.apf - > ours.pbm",
            "tiffcp": "tiffcp -c none doc.tif theirs.tif",
            "g3topbm": "for n in %s; do g3topbm -reversebits page$n.g3 > /dev/null; done" % seq,
            "togif": q + " togif doc.apf gif/p",
            "combine": "rm -f joined.apf && " + q + " combine doc.apf b.apf 1 joined.apf",
            "cat": "rm -f catted.apf && cat doc.apf b.apf > catted.apf",
        }
        chain = ("for n in %s; do g3topbm -reversebits page$n.g3 | pamscale 0.4 | pamtogif"
                 " > netpbm/p$n.gif; done" % seq)
        cpu = {name: [] for name in commands}
        wall = {name: [] for name in commands}
        for name, command in commands.items():  # a warm-up round fills the page cache
            measure(command, work)
        for _ in range(runs):
            for name, command in commands.items():
                c, w = measure(command, work)
                cpu[name].append(c)
                wall[name].append(w)
        if not skip_chain:
            cpu["chain"], wall["chain"] = [], []
            for _ in range(chain_runs):
                c, w = measure(chain, work)
                cpu["chain"].append(c)
                wall["chain"].append(w)
        start = {"--help": [], "info": []}
        for _ in range(max(20, runs * 4)):
            for name, argv in (("--help", ["--help"]), ("info", ["info", "ten.apf"])):
                c, w = measure_direct([apftool] + argv, work)
                start[name].append((c, w))
        topbm_10 = peak_kib([apftool, "topbm", "ten.apf", "ten.pbm"], work)
        topbm_100 = peak_kib([apftool, "topbm", "doc.apf", "ours.pbm"], work)
        libraries, loader = loaded_objects(apftool, ["--help"])
        gui = [lib for lib in libraries if "Gui" in lib or "libGL" in lib or "dbus" in lib]

        med = {name: statistics.median(values) for name, values in cpu.items()}
        medw = {name: statistics.median(values) for name, values in wall.items()}
        print("whole processes, median of %d rounds (CPU = user + system):" % runs)
        for name in cpu:
            print("  %-8s %8.1f ms CPU %8.1f ms wall" % (name, med[name] * 1000, medw[name] * 1000))
        for name, values in start.items():
            print("  start %-13s %6.2f ms CPU %6.2f ms wall" % (
                name, statistics.median(c for c, _ in values) * 1000,
                statistics.median(w for _, w in values) * 1000))
        print("  libraries loaded by apftool --help: %d (GUI: %s)" % (
            len(libraries), ", ".join(gui) if gui else "none"))
        print("  dynamic loader start-up: %s" % loader)
        print("  peak memory of apftool topbm: %d KiB for 10 pages, %d KiB for 100 pages" % (
            topbm_10, topbm_100))

        rows = []

        def goal(work_name, ours, peer, ratio, target, met):
            rows.append((work_name, ours, peer, ratio, target, "PASS" if met else "FAIL"))

        ms = lambda s: "%.0f ms" % (s * 1000)
        goal("topbm vs tiffcp -c none", ms(med["topbm"]), ms(med["tiffcp"]),
             "%.2fx" % (med["tiffcp"] / med["topbm"]), ">= 1x", med["topbm"] <= med["tiffcp"])
        goal("topbm vs g3topbm per page", ms(med["topbm"]), ms(med["g3topbm"]),
             "%.1fx" % (med["g3topbm"] / med["topbm"]), ">= 10x",
             med["g3topbm"] >= 10 * med["topbm"])
        goal("topbm memory, 10 / 100 pages", "%d / %d KiB" % (topbm_10, topbm_100), "-", "-",
             "flat", topbm_100 <= topbm_10 + 1024)
        if "chain" in med:
            goal("togif vs g3topbm|pamscale|pamtogif", ms(med["togif"]), ms(med["chain"]),
                 "%.1fx" % (med["chain"] / med["togif"]), ">= 10x",
                 med["chain"] >= 10 * med["togif"])
        goal("combine vs cat", ms(med["combine"]), ms(med["cat"]),
             "%.2fx cat" % (med["combine"] / med["cat"]), "<= 2x cat",
             med["combine"] <= 2 * med["cat"])
        help_cpu = statistics.median(c for c, _ in start["--help"])
        goal("apftool --help start-up", "%.2f ms" % (help_cpu * 1000), "-", "-", "< 5 ms",
             help_cpu < 0.005)
        goal("GUI libraries without cover", str(len(gui)), "-", "-", "0", not gui)
        header = ("GOAL", "OURS", "PEER", "RATIO", "TARGET", "")
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(6)]
        print()
        for r in [header] + rows:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        return 0 if all(r[5] == "PASS" for r in rows) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
