"""A fleet of vantage hosts in the lab, reached over SSH from a controller.

Each vantage host is the host namespace of a fan-out of its own (fanout.py):
the same destination addresses behind every host, the bottlenecks at each
host's own hops and rates.  A controller namespace is joined to every
vantage host by a control link of its own; each vantage host runs Debian's
sshd on its control address, with a host key and a login key made for the
run, so that a controller program (ansible-playbook) drives the hosts as it
drives real ones, logging in as an ordinary user (LOGIN) with passwordless
sudo for what needs root:

    controller -+- control link 0 - vantage 0 = fan-out 0's host - trunk - branches - destinations
                +- control link 1 - vantage 1 = fan-out 1's host - ...
                +- ...

Control link v is 10.74.(CONTROL_BASE + v).0/24 (the controller .1, the
vantage host .2): inside the lab's nets, in the parallel-link net that a
fan-out does not use, above every link index a chain can have.

Every program here starts through the lab's guard: sshd as a sender in its
vantage host's namespace (the campaigns it starts for its logins send from
there), the controller's programs as senders in the controller's namespace
(`Fleet.controller_command`).  The namespaces share the machine's file
system, so every host gets a folder of its own; `stop_host` ends every
process of a vantage host's namespace, as a reboot would, and `close` does
so for every namespace of the fleet before the lab removes them.

The login user exists only for the vantage hosts' sshd and what it starts:
each sshd runs in a mount namespace of its own where /etc/passwd and
/etc/group are the machine's with the user added (its home the host's own
folder, with the login key) and /etc/sudoers lets it run anything as root
without a password.  Nothing of the machine's changes; the user's id is
one that the machine's files do not use.
"""

from __future__ import annotations

import os
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path as FsPath

from kvlab.fanout import BranchSpec, BuiltFanout, FanoutSpec
from kvlab.guard import SENDER_CPU
from kvlab.netlab import Lab, find_program, run
from kvlab.pathspec import LabError, LinkSpec

CONTROL_BASE = 200
SSH_PORT = 22
SSHD = "/usr/sbin/sshd"
SUDO = "/usr/bin/sudo"
LOGIN = "kvmeasure"

# The vantage hosts' paths (the fleet check's, and the agents' check's):
# each host a fan-out of TRUNK shared routers and two branches of
# BRANCH_ROUTERS routers, one destination address each, and per host, per
# branch, (the shaped branch link, Mbit/s).  The bottleneck's hop is TRUNK
# + link (fanout.FanoutSpec.expect).
TRUNK = 3
BRANCH_ROUTERS = 3
SHAPES = (((1, 10), (2, 20)),
          ((2, 20), (0, 10)),
          ((0, 30), (1, 15)))


def vantage_specs(addrs: int = 1) -> list[FanoutSpec]:
    """One fan-out per vantage host (SHAPES), `addrs` destinations a branch."""
    return [FanoutSpec(trunk=TRUNK, addrs=addrs,
                       branches=[BranchSpec(routers=BRANCH_ROUTERS, links={link: LinkSpec(rate_bit=mbit * 1_000_000)})
                                 for link, mbit in shapes])
            for shapes in SHAPES]


def control_addr(v: int, side: int) -> str:
    """Control link v's address: side 0 the controller's, 1 the vantage host's."""
    return f"10.74.{CONTROL_BASE + v}.{side + 1}"


@dataclass
class Vantage:
    name: str
    spec: FanoutSpec
    path: BuiltFanout
    addr: str                                  # where its sshd listens
    sshd: subprocess.Popen | None = None

    @property
    def ns(self) -> str:
        return self.path.host


@dataclass
class Fleet:
    lab: Lab
    controller: str
    vantages: list[Vantage]
    keys: FsPath                               # the run's keys, sshd configs and logs
    homes: FsPath                              # the login's home on each host: homes/NAME
    uid: int                                   # the login's user and group id
    started: list[str] = field(default_factory=list)

    # -- the controller's programs

    def controller_command(self, argv: list[str]) -> list[str]:
        """argv as a sender in the controller's namespace, allowed to reach
        the vantage hosts' control addresses only."""
        return self.lab.sender_command(self.controller, argv, cpu=None, dst=[v.addr for v in self.vantages])

    # -- sshd

    def start_sshd(self, v: Vantage) -> None:
        """Start v's sshd (in the foreground of its own process, logging to
        keys/NAME-sshd.log) and wait until it listens."""
        config = self.keys / f"{v.name}-sshd_config"
        config.write_text("\n".join([
            f"ListenAddress {v.addr}:{SSH_PORT}",
            f"HostKey {self.keys / 'host_key'}",
            f"PidFile {self.keys / (v.name + '-sshd.pid')}",
            f"AllowUsers {LOGIN}", "PermitRootLogin no", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no", "PrintMotd no", "UseDNS no", "Subsystem sftp internal-sftp", ""]))
        etc = self.keys / f"{v.name}-etc"
        log = open(self.keys / f"{v.name}-sshd.log", "a")
        # The login's files bound over the machine's, for this sshd alone.
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                   'for f in passwd group sudoers; do mount --bind "$0/$f" "/etc/$f"; done; exec "$@"', str(etc)]
        v.sshd = self.lab.start_sender(v.ns, [SSHD, "-D", "-e", "-f", str(config)], cpu=SENDER_CPU,
                                       wrapper=wrapper, dst=v.spec.destinations(4) + v.spec.destinations(6),
                                       stdout=log, stderr=subprocess.STDOUT)
        log.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if v.sshd.poll() is not None:
                raise LabError(f"sshd of {v.name} ended ({v.sshd.returncode}): "
                               f"{(self.keys / (v.name + '-sshd.log')).read_text()[-400:]}")
            listening = self.lab.ns_shell(v.ns, f"ss -Hltn 'sport = :{SSH_PORT}'").stdout
            if v.addr in listening:
                return
            time.sleep(0.1)
        raise LabError(f"sshd of {v.name} does not listen on {v.addr}")

    def stop_host(self, v: Vantage) -> list[int]:
        """End every process of v's namespace (its sshd, the logins, what
        they started), SIGTERM first and SIGKILL after two seconds, as a
        reboot would; returns their ids."""
        pids = end_namespace(self.lab, v.ns)
        if v.sshd is not None:
            v.sshd.wait(timeout=5)
            v.sshd = None
        return pids

    def close(self) -> None:
        """End every process of every namespace of the fleet (the lab then
        removes the namespaces)."""
        for ns in self.started:
            end_namespace(self.lab, ns)
        for v in self.vantages:
            if v.sshd is not None and v.sshd.poll() is None:
                v.sshd.kill()


def namespace_pids(ident: tuple[int, int]) -> list[int]:
    """Every process whose network namespace is ident (device, inode)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            st = os.stat(f"/proc/{entry}/ns/net")
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == ident:
            out.append(int(entry))
    return out


def end_namespace(lab: Lab, ns: str, grace: float = 2.0) -> list[int]:
    """SIGTERM, then SIGKILL, to every process in lab namespace ns."""
    ident = lab.created.get(ns)
    if ident is None:
        return []
    pids = namespace_pids(ident)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in namespace_pids(ident):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while namespace_pids(ident) and time.monotonic() < deadline:
            time.sleep(0.05)
    return pids


def make_keys(keys: FsPath) -> None:
    """The run's host key and login key (ed25519, no passphrase)."""
    keygen = find_program("ssh-keygen", "openssh-client")
    keys.mkdir(mode=0o700, parents=True, exist_ok=True)
    for name in ("host_key", "login_key"):
        run([keygen, "-q", "-t", "ed25519", "-N", "", "-C", f"kvlab fleet {name}", "-f", str(keys / name)])


def free_id() -> int:
    """A user and group id that neither the machine's users nor its groups
    use."""
    taken = set()
    for path in ("/etc/passwd", "/etc/group"):
        with open(path) as f:
            taken |= {int(fields[2]) for fields in (line.split(":") for line in f) if len(fields) > 2
                      and fields[2].isdigit()}
    return next(i for i in range(20000, 60000) if i not in taken)


def make_login(keys: FsPath, homes: FsPath, names: list[str], uid: int) -> None:
    """LOGIN on every vantage host: its home homes/NAME with the login key
    in .ssh/authorized_keys, and keys/NAME-etc/{passwd,group,sudoers}: the
    machine's passwd and group with LOGIN added (no password, "*"), a
    sudoers that lets root and LOGIN run anything (LOGIN without a
    password)."""
    with open("/etc/passwd") as f:
        passwd = f.read()
    with open("/etc/group") as f:
        group = f.read()
    if any(line.split(":")[0] == LOGIN for line in (passwd + group).splitlines()):
        raise LabError(f"the machine has a user or group {LOGIN}: the fleet's login would be confused with it")
    sudoers = (f"Defaults env_reset\nDefaults secure_path=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"
               f"root ALL=(ALL:ALL) ALL\n{LOGIN} ALL=(ALL:ALL) NOPASSWD: ALL\n")
    key = (keys / "login_key.pub").read_text()
    for name in names:
        home = homes / name
        (home / ".ssh").mkdir(mode=0o700, parents=True)
        (home / ".ssh" / "authorized_keys").write_text(key)
        for p in (home, home / ".ssh", home / ".ssh" / "authorized_keys"):
            os.chown(p, uid, uid)
        home.chmod(0o700)
        etc = keys / f"{name}-etc"
        etc.mkdir(mode=0o755)
        for file, text, mode in (("passwd", passwd.rstrip("\n") + f"\n{LOGIN}:*:{uid}:{uid}:kvlab fleet:{home}:/bin/sh\n", 0o644),
                                 ("group", group.rstrip("\n") + f"\n{LOGIN}:x:{uid}:\n", 0o644),
                                 ("sudoers", sudoers, 0o440)):
            (etc / file).write_text(text)
            (etc / file).chmod(mode)


def known_hosts(fleet: Fleet) -> str:
    """known_hosts lines for every vantage host: the controller checks the
    hosts' key strictly, as it would a real fleet's."""
    key = (fleet.keys / "host_key.pub").read_text().split()
    return "".join(f"{v.addr} {key[0]} {key[1]}\n" for v in fleet.vantages)


def build_fleet(lab: Lab, specs: list[FanoutSpec], keys: FsPath, homes: FsPath, tag: str = "v") -> Fleet:
    """Build one fan-out per spec (vantage NAME = tag + index), the
    controller and the control links, make the keys and the login and start
    every sshd."""
    for program, package in ((SSHD, "openssh-server"), (SUDO, "sudo")):
        if not os.access(program, os.X_OK):
            raise LabError(f"{program} is missing (Debian's {package})")
    controller = lab.add_namespace(f"{tag}c", host=True)
    fleet = Fleet(lab=lab, controller=controller, vantages=[], keys=keys, homes=homes, uid=free_id(),
                  started=[controller])
    make_keys(keys)
    make_login(keys, homes, [f"{tag}{i}" for i in range(len(specs))], fleet.uid)
    # sshd's privilege separation needs its empty directory, on the
    # machine's file system that every namespace shares.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    for i, spec in enumerate(specs):
        path = lab.build_fanout(spec, tag=f"{tag}{i}")
        fleet.started.append(path.host)
        dev_c, dev_v = f"ctl{i}", "ctl"
        run(["ip", "-n", controller, "link", "add", dev_c, "type", "veth", "peer", "name", dev_v,
             "netns", path.host])
        run(["ip", "-n", controller, "addr", "add", f"{control_addr(i, 0)}/24", "dev", dev_c])
        run(["ip", "-n", path.host, "addr", "add", f"{control_addr(i, 1)}/24", "dev", dev_v])
        run(["ip", "-n", controller, "link", "set", dev_c, "up"])
        run(["ip", "-n", path.host, "link", "set", dev_v, "up"])
        fleet.vantages.append(Vantage(name=f"{tag}{i}", spec=spec, path=path, addr=control_addr(i, 1)))
    for v in fleet.vantages:
        fleet.start_sshd(v)
    return fleet
