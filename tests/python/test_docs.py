# The commands and the Python example of the guides, run as they are written there, so that a
# guide cannot drift from the command and the package it describes.
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import MPI_ENVIRONMENT, MPIRUN, build

ROOT = pathlib.Path(__file__).resolve().parents[2]


def blocks(page, language, after_heading):
    """The fenced blocks of `language` in docs/`page` between `after_heading` and the next heading
    of its level."""
    text = (ROOT / "docs" / page).read_text()
    start = text.index(after_heading + "\n")
    level = after_heading.split(" ")[0]
    end = text.find("\n" + level + " ", start + len(after_heading))
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(r"^```" + language + r"\n(.*?)^```", section, re.S | re.M)


def commands(block):
    """The command lines of a shell block, comments and blank lines left out."""
    return [line for line in block.splitlines() if line.strip() and not line.lstrip().startswith("#")]


@pytest.fixture
def workdir(tmp_path):
    """A folder that looks like the repository's root to the guides' commands: build/ and
    examples/ are there, and whatever the commands write stays in it."""
    (tmp_path / "build").symlink_to(build)
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    return tmp_path


def run(line, cwd, environment=None):
    done = subprocess.run(["bash", "-c", line], cwd=cwd, capture_output=True, text=True, timeout=300,
                          env=environment)
    assert done.returncode == 0, f"{line}\n{done.stderr}"
    return done


def test_command_line_examples_run_as_written(workdir):
    [block] = blocks("command-line.md", "sh", "## Usage and examples")
    lines = commands(block)
    assert len(lines) >= 4
    for line in lines:
        run(line, workdir)
    numbers = (workdir / "numbers.csv").read_text().splitlines()
    assert numbers[0] == "Object,Pattern" and len(numbers) == 301
    assert len(set(line.split(",")[1] for line in numbers[1:])) == 5, "the example's five groups"
    sweep = (workdir / "sweep.csv").read_text().splitlines()
    assert sweep[0].startswith("eps,patterns,objects_alone,best_quality") and len(sweep) == 26


@pytest.mark.skipif(MPIRUN is None, reason="mpirun is not installed")
def test_mpi_examples_write_the_bytes_of_one_process(workdir):
    run("build/tunnel-cluster examples/profiles.csv --seed 7 --output alone.csv", workdir)
    [block] = blocks("command-line.md", "sh", "## Across machines (MPI)")
    for line in commands(block):
        (workdir / "numbers.csv").unlink(missing_ok=True)
        run(line, workdir, MPI_ENVIRONMENT)
        assert (workdir / "numbers.csv").read_bytes() == (workdir / "alone.csv").read_bytes(), line


def test_python_example_runs_as_written():
    [example] = blocks("python.md", "python", "## Use")
    done = subprocess.run([sys.executable, "-c", example], cwd=ROOT, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=str(build / "python")))
    assert done.returncode == 0, done.stderr
    assert re.match(r"5 quality \S+ = centre spread", done.stdout), done.stdout
