# Where the tests find the built package and the command: build/ of the repository, or
# the folders named by TUNNEL_BUILD.
import os
import pathlib
import sys

build = pathlib.Path(os.environ.get("TUNNEL_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
sys.path.insert(0, str(build / "python"))
