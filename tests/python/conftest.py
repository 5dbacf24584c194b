# Where the tests find the built package and the command: build/ of the repository, or
# the folders named by TUNNEL_BUILD; and how they start it under Open MPI.
import os
import pathlib
import shutil
import sys

build = pathlib.Path(os.environ.get("TUNNEL_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
sys.path.insert(0, str(build / "python"))

MPIRUN = shutil.which("mpirun")
# Open MPI refuses to start as root (as CI runs) without these.
MPI_ENVIRONMENT = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
