"""Tests of the lab's compiled helpers and their folder (programs.py): the cross sender's bounds, the
tools folder that only this user may write.

    /usr/bin/python3 -m pytest lab/tests/test_programs.py
"""

import os
import pwd
import subprocess
import tempfile
import unittest

from kvlab import netlab
from kvlab.guard import GuardError
from kvlab.netlab import Lab
from kvlab.pathspec import BuiltPath, CrossSpec, LabError, LinkSpec, PathSpec

IS_ROOT = os.geteuid() == 0


class CrossSender(unittest.TestCase):
    def test_bounds_are_refused_before_anything_is_sent(self):
        # Every case fails its argument check before the socket is opened,
        # so nothing is ever sent from this namespace.
        tool = netlab.build_tool("crossload")
        for args in (["10.77.0.1", "0", "500", "1", "10"], ["10.77.0.1", "2e9", "500", "1", "10"],
                     ["10.77.0.1", "1e6", "27", "1", "10"], ["10.77.0.1", "1e6", "1501", "1", "10"],
                     ["10.77.0.1", "1e6", "500", "61", "10"], ["10.77.0.1", "1e6", "500", "0", "10"],
                     ["10.77.0.1", "1e6", "500", "1", "2000001"], ["10.77.0.1", "1e6", "500", "1", "0"],
                     ["bad", "1e6", "500", "1", "10"], ["10.77.0.1", "1e6", "500", "1"]):
            with self.subTest(args=args):
                proc = subprocess.run([tool] + args, capture_output=True, text=True, timeout=10)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")

    def test_guarded_command_is_bounded(self):
        with Lab() as lab:
            spec = PathSpec(routers=2, links={1: LinkSpec(rate_bit=10**7)},
                            cross=CrossSpec(link=1, rate_bit=5 * 10**6, max_s=4))
            spec.validate()
            path = BuiltPath(spec=spec, tag="x", host="h", routers=["r1", "r2"], dest="d")
            with self.assertRaises(GuardError):    # not a namespace of this run
                lab.cross_command(path)


class ToolsFolder(unittest.TestCase):
    # The lab runs its compiled helpers, as root, from the tools folder: a
    # folder that another user could have filled is refused, by name,
    # before anything in it is built or returned.
    def test_refuses_a_folder_others_could_fill(self):
        def link_in_place(folder):
            os.rmdir(folder)
            os.mkdir(folder + ".real", 0o700)
            os.symlink(folder + ".real", folder)

        cases = {"group-writable": lambda folder: os.chmod(folder, 0o770),
                 "world-writable": lambda folder: os.chmod(folder, 0o777),
                 "sticky and world-writable": lambda folder: os.chmod(folder, 0o1777),
                 "a symbolic link": link_in_place}
        if IS_ROOT:     # only root can give a folder to another user
            cases["another user's"] = lambda folder: os.chown(folder, pwd.getpwnam("nobody").pw_uid, -1)
        for what, make in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                folder = os.path.join(d, "tools")
                os.mkdir(folder, 0o700)
                make(folder)
                planted = os.path.join(folder, "crossload")    # newer than its source: the old lab ran it
                with open(planted, "w") as f:
                    f.write("#!/bin/sh\n")
                os.chmod(planted, 0o755)
                with self.assertRaises(LabError) as caught:
                    netlab.build_tool("crossload", folder)
                self.assertIn(f"tools folder {folder}:", str(caught.exception))

    def test_creates_a_private_folder(self):
        with tempfile.TemporaryDirectory() as d:
            folder = os.path.join(d, "new", "tools")
            tool = netlab.build_tool("crossload", folder)
            st = os.lstat(folder)
            self.assertEqual((os.path.dirname(tool), st.st_uid, st.st_mode & 0o7777), (folder, os.geteuid(), 0o700))
            self.assertEqual(netlab.build_tool("crossload", folder), tool)    # and uses it again
