# tunnel-cluster stopped by signals: the best completed try written (or nothing, with
# 128 + the signal's number), the output file whole or untouched whatever the moment, and
# under mpirun a signal to any rank stopping every rank, a silent rank ending the run.
import os
import pathlib
import pty
import re
import signal
import subprocess
import time

import numpy as np
import pytest

from conftest import MPI_ENVIRONMENT, MPIRUN, build

COMMAND = str(build / "tunnel-cluster")


def slow_table(path, rows):
    # With eps 0.001 every object stays alone: a try makes one pass per object.
    values = np.random.default_rng(5).uniform(size=(rows, 4))
    path.write_text("id,a,b,c,d\n" + "".join(f"{i}," + ",".join(f"{x:.6f}" for x in row) + "\n"
                                             for i, row in enumerate(values)))
    return path


def whole_numbering(text, rows):
    lines = text.split("\n")
    return text.endswith("\n") and lines[0] == "Object,Pattern" and len(lines) == rows + 2


def run_watching_tries(args, until_tries, signal_number, limit=60):
    """Runs the command with standard error on a terminal (so its progress bar draws) and
    sends the signal once the bar shows `until_tries` tries done."""
    master, slave = pty.openpty()
    process = subprocess.Popen([COMMAND, *map(str, args)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=slave)
    os.close(slave)
    said, sent = b"", False
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        said += chunk
        drawn = re.findall(rb"([0-9]+)/[0-9]+ tries", said)
        if not sent and drawn and int(drawn[-1]) >= until_tries:
            process.send_signal(signal_number)
            sent = True
    out = process.stdout.read().decode()
    status = process.wait(timeout=limit)
    os.close(master)
    return sent, status, out, said.decode(errors="replace")


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGUSR1])
def test_a_signal_writes_the_best_completed_try(tmp_path, number):
    table = slow_table(tmp_path / "slow.csv", 3000)
    sent, status, out, said = run_watching_tries(
        [table, "--eps", "0.001", "--tries", 100000, "--threads", 1, "--seed", 1], 1, number)
    assert sent and status == 0, said
    assert " of 100000 tries; the best of them is written" in said
    assert whole_numbering(out, 3000)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGUSR1])
def test_a_signal_before_any_try_writes_nothing(tmp_path, number):
    table = slow_table(tmp_path / "slower.csv", 60000)
    output = tmp_path / "out.csv"
    output.write_text("old\n")
    sent, status, out, said = run_watching_tries(
        [table, "--eps", "0.001", "--tries", 5, "--threads", 1, "--output", output], 0, number)
    assert sent and status == 128 + number, said
    assert "stopped before any try completed; nothing written" in said
    assert output.read_text() == "old\n" and out == ""


def test_the_output_is_the_old_file_or_the_whole_new_one_at_any_moment(tmp_path):
    rows = 100_000
    table = slow_table(tmp_path / "t.csv", rows)
    output = tmp_path / "out.csv"
    args = [COMMAND, str(table), "--eps", "0.3", "--tries", "2", "--threads", "1", "--seed", "2",
            "--output", str(output), "--quiet"]
    started = time.monotonic()
    subprocess.run(args, check=True)
    whole_run = time.monotonic() - started
    new = output.read_text()
    assert whole_numbering(new, rows)
    # Moments spread over a whole run, reading, clustering and writing; TERM, or Ctrl-C twice.
    for kind in ("TERM", "INT twice"):
        for step in range(10):
            output.write_text("old\n")
            process = subprocess.Popen(args)
            time.sleep(whole_run * step / 9)
            if kind == "TERM":
                process.send_signal(signal.SIGTERM)
            else:
                process.send_signal(signal.SIGINT)
                time.sleep(0.02)
                process.send_signal(signal.SIGINT)
            status = process.wait(timeout=60)
            left = output.read_text()
            moment = f"{kind} at {step}/9 of the run: status {status}"
            assert left in ("old\n", new), moment
            assert (status == 0) == (left == new), moment
            # (Before the command blocks the signals, at its very start, they end it as usual.)
            assert status in (0, 130, 143, -signal.SIGINT, -signal.SIGTERM), moment
            assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".out.csv")] == [], moment


def rank_process(mpirun, rank):
    """The pid of the given rank among mpirun's children."""
    for child in pathlib.Path(f"/proc/{mpirun.pid}/task").glob("*/children"):
        for pid in child.read_text().split():
            try:
                environment = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if f"OMPI_COMM_WORLD_RANK={rank}".encode() in environment:
                return int(pid)
    return None


def start_ranks(args):
    return subprocess.Popen([MPIRUN, "--oversubscribe", "-n", "3", COMMAND, *map(str, args)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=MPI_ENVIRONMENT, text=True)


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def clustering_rank(process, rank, limit=60):
    """The pid of the rank once it has clustered for half a second: its job is under way (Open
    MPI's own start-up and end are not watched by the command)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        pid = rank_process(process, rank)
        if pid and cpu_seconds(pid) >= 0.5:
            return pid
        time.sleep(0.05)
    raise AssertionError(f"rank {rank} did not start clustering")


@pytest.mark.skipif(MPIRUN is None, reason="mpirun is not installed")
def test_a_signal_to_any_rank_stops_every_rank(tmp_path):
    table = slow_table(tmp_path / "slow.csv", 3000)
    output = tmp_path / "out.csv"
    process = start_ranks([table, "--eps", "0.001", "--tries", 1_000_000, "--threads", 1, "--seed", 1,
                           "--output", output])
    os.kill(clustering_rank(process, 2), signal.SIGUSR1)
    _, said = process.communicate(timeout=60)
    assert process.returncode == 0, said
    assert re.search(r"stopped after [0-9]+ of 1000000 tries; the best of them is written", said), said
    assert whole_numbering(output.read_text(), 3000)


@pytest.mark.skipif(MPIRUN is None, reason="mpirun is not installed")
def test_a_rank_that_stops_answering_ends_the_run(tmp_path):
    table = slow_table(tmp_path / "slow.csv", 3000)
    output = tmp_path / "out.csv"
    process = start_ranks([table, "--eps", "0.001", "--tries", 1_000_000, "--threads", 1, "--rank-timeout", 2,
                           "--output", output])
    stopped = clustering_rank(process, 1)
    os.kill(stopped, signal.SIGSTOP)
    started = time.monotonic()
    try:
        _, said = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            os.kill(stopped, signal.SIGKILL)
            process.kill()
    assert process.returncode != 0
    assert "rank 1 has not answered for 2 s (--rank-timeout); the run is ended" in said, said
    assert time.monotonic() - started < 15
    assert not output.exists()
