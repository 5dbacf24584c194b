# Builds the module tunnel_clustering._engine with the project's own CMake (pyproject.toml
# holds the rest); the package's Python files are in python/tunnel_clustering.
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class cmake_extension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class build_with_cmake(build_ext):
    def build_extension(self, ext):
        root = pathlib.Path(__file__).parent.resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            ["cmake", "-S", str(root), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             "-DTUNNEL_BUILD_TESTS=OFF", "-DTUNNEL_BUILD_BENCH=OFF", f"-DPython_EXECUTABLE={sys.executable}"],
            check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_engine", "-j", str(os.cpu_count() or 1)],
                       check=True)
        built = next((build / "python" / "tunnel_clustering").glob("_engine*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    packages=["tunnel_clustering"],
    package_dir={"": "python"},
    ext_modules=[cmake_extension("tunnel_clustering._engine")],
    cmdclass={"build_ext": build_with_cmake},
)
