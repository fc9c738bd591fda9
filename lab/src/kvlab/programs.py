"""The programs a lab runs: system programs (`run`, `find_program`), the
lab's own C helpers in tools/ (compiled once into a private folder,
`build_tool`), and the command lines of its Python probes and of the send
loop (`module_argv`, `sendloop_argv`)."""

from __future__ import annotations

import os
import shlex
import shutil
import stat
import subprocess
from pathlib import Path as FsPath
from typing import Any

from kvlab import train
from kvlab.guard import LAB_DIR, PYTHON
from kvlab.pathspec import LabError


def run(argv: list[str], check: bool = True, **kw: Any) -> subprocess.CompletedProcess[str]:
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if check and proc.returncode != 0:
        raise LabError(f"{shlex.join(argv)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc


def find_program(name: str, package: str) -> str:
    """Path of a system program; LabError naming its Debian package when it is missing."""
    fallback = f"/usr/sbin/{name}"
    path = shutil.which(name) or (fallback if os.path.exists(fallback) else None)
    if path is None:
        raise LabError(f"{name} is missing: install the package {package} (scripts/lib.sh installs lab_packages)")
    return path


def tools_cache(tools_dir: str | None = None) -> FsPath:
    """The folder of the compiled helpers, made safe to run from
    (private_dir): the one given, $KVLAB_TOOLS, or /tmp/kvlab-tools-<uid>."""
    return private_dir(FsPath(tools_dir or os.environ.get("KVLAB_TOOLS") or f"/tmp/kvlab-tools-{os.getuid()}"))


def private_dir(path: FsPath) -> FsPath:
    """path as a folder that only this user can write, created with mode
    0700 when missing.  The lab runs what it finds there, as root, so a
    folder that another user owns or may write into (in /tmp anyone can
    create it first and plant a newer binary), or a symbolic link in its
    place, is refused rather than used or repaired."""
    path.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(path)
    uid = os.geteuid()
    if stat.S_ISLNK(st.st_mode):
        problem = "is a symbolic link"
    elif not stat.S_ISDIR(st.st_mode):
        problem = "is not a folder"
    elif st.st_uid != uid:
        problem = f"belongs to uid {st.st_uid}, not {uid}"
    elif st.st_mode & 0o022:
        problem = f"may be written by others (mode {stat.S_IMODE(st.st_mode):04o})"
    else:
        return path
    raise LabError(f"refusing the lab's tools folder {path}: it {problem}; remove it, "
                   "or set KVLAB_TOOLS to a folder of your own")


def build_tool(name: str, tools_dir: str | None = None, libs: tuple[str, ...] = ()) -> str:
    """Compile tools/<name>.c of this package once (again when the source
    changes) into the tools folder (tools_cache), linked with `libs`
    (-lNAME)."""
    src = LAB_DIR / "tools" / f"{name}.c"
    out_dir = tools_cache(tools_dir)
    out = out_dir / name
    if not out.exists() or out.stat().st_mtime < src.stat().st_mtime:
        tmp = out_dir / f".{name}.{os.getpid()}"
        run(["gcc", "-O2", "-Wall", "-Wextra", "-o", str(tmp), str(src), *(f"-l{lib}" for lib in libs)])
        os.replace(tmp, out)
    return str(out)


def module_argv(name: str, *args: str) -> list[str]:
    """The command that runs module kvlab.NAME of this package as a program
    (the lab's probes and watches, started through the guard in a lab
    namespace): `python3 -m` with the package's parent as PYTHONPATH, so it
    runs the very package this process imported."""
    return ["env", f"PYTHONPATH={LAB_DIR.parent}", PYTHON, "-m", f"kvlab.{name}", *args]


def sendloop_argv(dst: str, count: int, size: int, tools_dir: str | None = None) -> list[str]:
    """tools/sendloop: `count` datagrams of `size` bytes sent back to back,
    each like the prober's load packets (their ports and TTL)."""
    return [build_tool("sendloop", tools_dir), dst, str(count), str(size), str(train.SOURCE_PORT),
            str(train.LOAD_PORT), str(train.LOAD_TTL)]

