"""TunnelClustering.fit against tunnel-cluster's own calculation on the same table, and the
fit's peak memory over the array's size.

    /usr/bin/python3 bench/python_fit.py [--rows 100000] [--cols 16] [--threads 2] [--repeat 3]

tunnel-cluster's calculation is its whole run less a run that only reads and writes the
same files (--union with no clustering), in wall time and in processor time; each figure is
the best of --repeat rounds, the runs of a round taken one after another so that a load on
the machine weighs on all alike. fit also works out the quality of the division (quality_),
which `tunnel-cluster --quiet` leaves out and tunnel-cluster without --quiet prints: both
runs are timed.
"""
import argparse
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

root = pathlib.Path(__file__).resolve().parents[1]
build = pathlib.Path(os.environ.get("TUNNEL_BUILD", root / "build"))
sys.path.insert(0, str(build / "python"))
import tunnel_clustering as tc  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--rows", type=int, default=100_000)
parser.add_argument("--cols", type=int, default=16)
parser.add_argument("--threads", type=int, default=2)
parser.add_argument("--tries", type=int, default=100)
parser.add_argument("--repeat", type=int, default=3)
parser.add_argument("--memory", action="store_true", help="(inner) one fit, then the peak memory")
arguments = parser.parse_args()

values = np.random.default_rng(1).uniform(size=(arguments.rows, arguments.cols))
model = tc.TunnelClustering(eps=0.1, tries=arguments.tries, random_state=7, n_jobs=arguments.threads)
if arguments.memory:
    # The resident memory sampled every millisecond while fit runs (it releases the GIL).
    def resident():
        return int(pathlib.Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    before, peak, running = resident(), [0], [True]

    def sample():
        while running[0]:
            peak[0] = max(peak[0], resident())
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    model.fit(values)
    running[0] = False
    sampler.join()
    print((peak[0] - before) / values.nbytes)
    sys.exit(0)


def processor_seconds():
    """The processor time of this process (every thread) and of its ended children."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def best_of_rounds(runs, rounds):
    """The least wall time and the least processor time of each run."""
    best = [float("inf")] * len(runs)
    best_processor = [float("inf")] * len(runs)
    for _ in range(rounds):
        for k, run in enumerate(runs):
            started, started_processor = time.perf_counter(), processor_seconds()
            run()
            best[k] = min(best[k], time.perf_counter() - started)
            best_processor[k] = min(best_processor[k], processor_seconds() - started_processor)
    return best, best_processor


with tempfile.TemporaryDirectory() as folder:
    table = pathlib.Path(folder) / "t.csv"
    np.savetxt(table, np.column_stack([np.arange(arguments.rows), values]), delimiter=",", fmt="%.17g",
               header="id," + ",".join(f"v{j}" for j in range(arguments.cols)), comments="")
    command = [str(build / "tunnel-cluster"), str(table), "--output", str(pathlib.Path(folder) / "o.csv")]
    clustering = ["--eps", "0.1", "--tries", str(arguments.tries), "--seed", "7", "--threads", str(arguments.threads)]
    (whole, said, reading, fit), (whole_cpu, said_cpu, reading_cpu, fit_cpu) = best_of_rounds([
        lambda: subprocess.run(command + ["--quiet"] + clustering, check=True),
        lambda: subprocess.run(command + clustering, check=True, capture_output=True),
        lambda: subprocess.run(command + ["--quiet", "--union", "0"], check=True),
        lambda: model.fit(values),
    ], arguments.repeat)
    memory = subprocess.run([sys.executable, __file__, "--rows", str(arguments.rows), "--cols", str(arguments.cols),
                             "--threads", str(arguments.threads), "--tries", str(arguments.tries), "--memory"],
                            check=True, capture_output=True, text=True).stdout.strip()
print(f"{arguments.rows} x {arguments.cols}, eps 0.1, {arguments.tries} tries, {arguments.threads} threads")
print(f"tunnel-cluster: {whole:.3f} s in all, {reading:.3f} s reading and writing, {whole - reading:.3f} s calculating")
print(f"tunnel-cluster with its quality line (no --quiet): {said - reading:.3f} s calculating")
print(f"fit: {fit:.3f} s = {fit / (whole - reading):.3f} x the command's calculation, "
      f"{fit / (said - reading):.3f} x with its quality line")
print(f"processor time (every thread; steadier on a loaded machine): the command's calculation "
      f"{whole_cpu - reading_cpu:.3f} s, {said_cpu - reading_cpu:.3f} s with its quality line; fit {fit_cpu:.3f} s = "
      f"{fit_cpu / (whole_cpu - reading_cpu):.3f} x, {fit_cpu / (said_cpu - reading_cpu):.3f} x")
print(f"fit's peak resident memory growth: {float(memory):.2f} x the array's {values.nbytes / 2**20:.1f} MiB")
