"""Tests of the lab's entry points: the launchers in the source tree, and
the lab as an installed package (pip builds lab/ offline, with no index,
no dependencies and no build isolation, and installs it into a folder of
its own; the installed `kvlab` command answers as lab/kvlab does).  The
source is copied first, since setuptools writes its build folders beside
the pyproject.

    /usr/bin/python3 -m pytest lab/tests/test_package.py
"""

import os
import shutil
import subprocess
import unittest
from pathlib import Path

from kvlab import netlab
from kvlab.guard import PYTHON

LAB = Path(__file__).resolve().parents[1]
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_installed_kvlab(tmp_path):
    source, target = tmp_path / "lab", tmp_path / "target"
    shutil.copytree(LAB / "src", source / "src", ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    shutil.copy(LAB / "pyproject.toml", source)
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    pip = subprocess.run([PYTHON, "-m", "pip", "install", "--no-deps", "--no-build-isolation", "--no-index",
                          "--target", str(target), str(source)],
                         capture_output=True, text=True, timeout=300, env=env)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    # The C helpers the lab compiles on first use come along.
    assert sorted(p.name for p in (target / "kvlab" / "tools").glob("*.c")) == \
        sorted(p.name for p in (LAB / "src" / "kvlab" / "tools").glob("*.c"))

    env = dict(os.environ, PYTHONPATH=str(target))
    env.pop("KVLAB_TOOLS", None)
    installed = [str(target / "bin" / "kvlab")]
    # main's status becomes the command's (a scenario that does not exist:
    # 2, or 1 without root).
    for args, ok in ((["list"], True), (["--help"], True), (["run", "--help"], True),
                     (["run", "no-such-scenario", "--", "true"], False)):
        got = subprocess.run(installed + args, capture_output=True, text=True, timeout=60, env=env)
        want = subprocess.run([str(LAB / "kvlab"), *args], capture_output=True, text=True, timeout=60)
        assert (got.returncode, got.stdout, got.stderr) == (want.returncode, want.stdout, want.stderr), args
        assert (got.returncode == 0) == ok and (got.stdout if ok else got.stderr), args
    # The installed command runs the installed package, not the source tree's.
    where = subprocess.run([PYTHON, "-c", "import kvlab.cli; print(kvlab.cli.__file__)"],
                           capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    assert where.stdout.strip() == str(target / "kvlab" / "cli.py")


class EntryPoints(unittest.TestCase):
    # The launchers find the package from wherever they are started, and the
    # lab's probes run as modules of it in a fresh interpreter (as they do
    # inside a namespace), with nothing of this process's module path.
    def test_commands_start(self):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        for argv, want in (([os.path.join(REPO, "lab", "kvlab"), "list"], "bottleneck "),
                           ([os.path.join(REPO, "bench", "accuracy"), "--help"], "usage: bench/accuracy"),
                           (netlab.module_argv("labprobe", "--help"), "usage: python3 -m kvlab.labprobe")):
            with self.subTest(argv=argv[-2:]):
                proc = subprocess.run(argv, capture_output=True, text=True, cwd="/", env=env, timeout=30)
                self.assertIn(want, proc.stdout + proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
