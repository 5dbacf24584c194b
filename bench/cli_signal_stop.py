"""How soon tunnel-cluster under mpirun writes its file after a signal to one rank.

    /usr/bin/python3 bench/cli_signal_stop.py [--rows 1000000] [--ranks 2] [--tries 1000]

A uniform table of 8 indicators is clustered at eps 0.5 on every rank; once rank 1 has
clustered for --after seconds of processor time (past its first tries) it gets SIGUSR1, and
the time until the output file appears (it is renamed into place whole) is reported.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

root = pathlib.Path(__file__).resolve().parents[1]
build = pathlib.Path(os.environ.get("TUNNEL_BUILD", root / "build"))
parser = argparse.ArgumentParser()
parser.add_argument("--rows", type=int, default=1_000_000)
parser.add_argument("--ranks", type=int, default=2)
parser.add_argument("--tries", type=int, default=1000)
parser.add_argument("--after", type=float, default=30.0)
arguments = parser.parse_args()
environment = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")


def rank_pid(mpirun, rank):
    for children in pathlib.Path(f"/proc/{mpirun.pid}/task").glob("*/children"):
        for pid in children.read_text().split():
            try:
                if f"OMPI_COMM_WORLD_RANK={rank}".encode() in pathlib.Path(f"/proc/{pid}/environ").read_bytes():
                    return int(pid)
            except OSError:
                pass
    return None


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


with tempfile.TemporaryDirectory() as folder:
    table, output = pathlib.Path(folder) / "t.csv", pathlib.Path(folder) / "o.csv"
    values = np.random.default_rng(1).uniform(size=(arguments.rows, 8))
    np.savetxt(table, np.column_stack([np.arange(arguments.rows), values]), delimiter=",", fmt="%.6f",
               header="id," + ",".join(f"v{j}" for j in range(8)), comments="")
    mpirun = subprocess.Popen(["mpirun", "--oversubscribe", "-n", str(arguments.ranks), str(build / "tunnel-cluster"),
                               str(table), "--eps", "0.5", "--tries", str(arguments.tries), "--output", str(output)],
                              env=environment, stderr=subprocess.PIPE, text=True)
    while True:
        pid = rank_pid(mpirun, 1)
        if pid and cpu_seconds(pid) >= arguments.after:
            break
        if mpirun.poll() is not None:
            sys.exit(f"the run ended before rank 1 had clustered for {arguments.after} s: give it more --rows or --tries, "
                     f"or a smaller --after\n{mpirun.communicate()[1].strip()}")
        time.sleep(0.01)
    sent = time.monotonic()
    os.kill(pid, 10)  # SIGUSR1
    while not output.exists() and mpirun.poll() is None:
        time.sleep(0.005)
    written = time.monotonic() - sent
    said = mpirun.communicate()[1]
print(f"{arguments.rows} objects, {arguments.tries} tries, mpirun -n {arguments.ranks}: "
      f"the file written {written:.3f} s after SIGUSR1 to rank 1 (exit {mpirun.returncode})")
print(said.strip())
