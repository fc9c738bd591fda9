"""Campaigns from a fleet of vantage hosts, driven by the project's Ansible
playbook (deploy/ansible) over SSH, then merged and drawn (as root, with
--kovrin-deb DEB; Debian's ansible-core, openssh-server and sudo).  Before
it, the role on a local inventory (no lab, no package: a stand-in for
kovrin): how a campaign's end is judged, and split mode's deal under
--limit; and the agents' role (agents.yml) into throwaway roots: the
configuration, the secret and the CA it writes, what it refuses, and a
second run that changes nothing (with --kovrin-deb, one host installs the
package into its root first).

Three vantage hosts (kvlab.fleet: each the host of a fan-out of its own,
with Debian's sshd on its control address and a key made for the run)
survey the same four destinations, two branches over IPv4 and IPv6, with
their bottlenecks at each host's own hops and rates.  ansible-playbook runs
in the controller's namespace and logs in as an ordinary user with sudo
(kvlab.fleet.LOGIN), as the role's README describes: the role makes each
host's working folder (under a folder of root's, as /var/lib is) with
become, and the folder and its files are left for that user alone.  One host is stopped halfway through its
campaign, as a reboot would stop it (every process of its namespace ends,
its sshd too), then its sshd starts again and the playbook runs again: the
stopped host finishes what it lacks, the others change nothing, and the
merged file has every vantage point and destination complete once, each
with the bottleneck hop its path calls for.

    sudo /usr/bin/python3 -m pytest lab/tests/test_fleet.py --kovrin-deb build/pkg/kovrin_*.deb \
        [--fleet-out DIR]

--fleet-out keeps the merged file, the campaign picture (PNG, SVG) and a
summary of the run in DIR.  --fleet-compare builds the hosts' fan-outs with
8 destinations a branch and first times, through the playbook, the
campaign that the agents' check runs through kovrin-agent (every host
every destination, 3 trains, no faults), for the comparison in the README.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path as FsPath

import pytest

from kvlab import fanout, fleet, netlab
from kvlab.guard import LAB_DIR
from kvlab.pathspec import LabError

pytestmark = pytest.mark.lab

REPO = LAB_DIR.parents[2]
PLAYBOOK = REPO / "deploy" / "ansible" / "site.yml"
AGENTS_PLAYBOOK = REPO / "deploy" / "ansible" / "agents.yml"
MERGE = REPO / "merge" / "kovrin-merge"
PLOT = REPO / "plot" / "kovrin-plot"

TRAINS = 3
STOPPED = 1              # the vantage host stopped halfway
COMPARE_ADDRS = 8        # --fleet-compare: destinations a branch, as the agents' check has them
PLAY_TIMEOUT = 300


# ------------------------------------------------------------ the role on a local inventory

LOCAL_HOSTS = ("vp-a", "vp-b", "vp-c")
LOCAL_TARGETS = [f"10.75.0.{i}" for i in range(1, 8)]
COMPLETE = 'echo \'{"line": 1}\''


def local_play(work: FsPath, kovrin: dict[str, str], limit: str | None = None, host_vars: dict | None = None,
               **variables) -> tuple[int, str]:
    """site.yml on hosts of the controller itself (ansible_connection local),
    one per key of `kovrin`, nothing installed: each host's kovrin_binary is
    a shell script with the body kovrin[HOST], which sends nothing.
    host_vars: further variables per host.  Returns the exit status and the
    log."""
    if not shutil.which("ansible-playbook"):
        pytest.skip("ansible-playbook is missing (Debian's ansible-core)")
    hosts = {}
    for h, body in kovrin.items():
        stand_in = work / f"kovrin-{h}"
        stand_in.write_text("#!/bin/sh\n" + body + "\n")
        stand_in.chmod(0o755)
        hosts[h] = {"kovrin_workdir": str(work / "hosts" / h), "kovrin_binary": str(stand_in),
                    **(host_vars or {}).get(h, {})}
    (work / "targets.txt").write_text("# the destinations\n" + "".join(t + "\n" for t in LOCAL_TARGETS))
    inventory = {"kovrin_vantages": {"hosts": hosts,
                                     "vars": {"ansible_connection": "local",
                                              "ansible_python_interpreter": "/usr/bin/python3",
                                              "ansible_async_dir": str(work / "async"),
                                              "kovrin_install_package": False, "kovrin_install_become": False,
                                              "kovrin_targets_file": str(work / "targets.txt"),
                                              "kovrin_fetch_dir": str(work / "results"),
                                              "kovrin_wait_seconds": 30, "kovrin_poll_seconds": 1, **variables}}}
    (work / "inventory.yml").write_text(json.dumps(inventory))
    return run_playbook(work, PLAYBOOK, limit)


def run_playbook(work: FsPath, playbook: FsPath, limit: str | None = None) -> tuple[int, str]:
    """ansible-playbook on work/inventory.yml, with Ansible's own files in
    work; the exit status and the log."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
    env.update(ANSIBLE_HOME=str(work / "ansible-home"), ANSIBLE_LOCAL_TEMP=str(work / "ansible-local"),
               ANSIBLE_REMOTE_TEMP=str(work / "ansible-remote"), ANSIBLE_NOCOLOR="1",
               ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_FORKS="10")
    argv = ["ansible-playbook", "-i", str(work / "inventory.yml"), str(playbook)] + (["--limit", limit] if limit else [])
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=180, cwd=work)
    return r.returncode, r.stdout + r.stderr


# How each end of a campaign's job is judged, one host each: host -> (the
# stand-in's body, its limit in seconds (the poll is 1 s), whether the
# host fails, what the play says of it).
ENDS = {
    "complete": (COMPLETE, 30, False, "changed: [complete]"),
    "status-5": ("exit 5", 30, False, "status-5: some destinations were left for --resume"),
    "status-2": ("exit 2", 30, True, "the campaign exited with status 2"),
    # Ansible's watcher kills the job at its limit: no exit status.
    "limit": ("sleep 60", 1, True, "ran longer than kovrin_wait_seconds"),
    # Every process of the job killed at once, Ansible's watcher too (as a
    # restart of the host would): no result, the retries run out.
    "lost": ('pkill -KILL -s "$(ps -o sid= -p $$ | tr -d " ")"', 1, True,
             "the campaign had not ended after kovrin_wait_seconds"),
}


def test_role_judges_the_campaigns_end(tmp_path):
    status, log = local_play(tmp_path, {h: end[0] for h, end in ENDS.items()},
                             host_vars={h: {"kovrin_wait_seconds": end[1]} for h, end in ENDS.items()})
    failed = {h: r["failed"] for h, r in recap(log).items()}
    assert status != 0 and failed == {h: int(end[2]) for h, end in ENDS.items()}, \
        f"exit {status}, recap {failed}:\n{log[-4000:]}"
    for h, (_, _, fails, said) in ENDS.items():
        lines = [line for line in log.splitlines() if said in line]
        assert lines and (not fails or all(line.startswith(f"fatal: [{h}]") for line in lines)), \
            f"{h}: expected {said!r}:\n{log[-4000:]}"


# The working folder and what is in it, for nobody but its owner (and the
# group, for what the role writes): relative path -> mode.
WORKDIR_MODES = {".": 0o750, "targets.txt": 0o640, "campaign.sh": 0o750,
                 "campaign.jsonl": 0o600, "campaign.log": 0o600, "campaign.lock": 0o600}


def workdir_problems(workdir: FsPath, uid: int, deb: str | None = None) -> list[str]:
    """How the folder's owner and modes differ from WORKDIR_MODES (the
    package, when one was copied, 0640)."""
    want = dict(WORKDIR_MODES, **({os.path.basename(deb): 0o640} if deb else {}))
    out = []
    for name, mode in want.items():
        st = (workdir / name).stat()
        if st.st_mode & 0o7777 != mode or st.st_uid != uid:
            out.append(f"{name}: mode {st.st_mode & 0o7777:04o} uid {st.st_uid}, expected {mode:04o} uid {uid}")
    for entry in workdir.iterdir():
        if entry.name not in want:
            out.append(f"{entry.name}: not expected in the working folder")
    return out


def test_role_split_deals_over_the_group_under_limit(tmp_path):
    """--limit vp-b in split mode: vp-b gets its own share of the deal over
    the whole group (the 2nd, 5th, ... destination), the others nothing."""
    status, log = local_play(tmp_path, dict.fromkeys(LOCAL_HOSTS, COMPLETE), limit="vp-b", kovrin_targets_mode="split")
    assert status == 0, log[-3000:]
    got = [line for line in (tmp_path / "hosts" / "vp-b" / "targets.txt").read_text().splitlines()
           if line and not line.startswith("#")]
    assert got == LOCAL_TARGETS[1::3], f"vp-b's targets under --limit: {got}"
    assert not (tmp_path / "hosts" / "vp-a").exists() and not (tmp_path / "hosts" / "vp-c").exists()
    problems = workdir_problems(tmp_path / "hosts" / "vp-b", os.getuid())
    assert not problems, "; ".join(problems)
    # A host outside the list that is dealt to is told so.
    status, log = local_play(tmp_path, dict.fromkeys(LOCAL_HOSTS, "true"), kovrin_targets_mode="split",
                             kovrin_split_hosts=["vp-a", "vp-b"])
    assert status != 0 and "vp-c is not among kovrin_split_hosts" in log, log[-3000:]


# ------------------------------------------------------------ the agents' role into throwaway roots

# Secrets that must reach the hosts' files and never the play's log.
AGENT_SECRETS = {"password": "pw-7f3a'\"x", "token": "tok-91c2e", "seed": "SUAEXAMPLESEEDFORTHEROLETEST"}
TEST_CA = "-----BEGIN CERTIFICATE-----\nMIIBtest\n-----END CERTIFICATE-----"
# Host -> (its variables, whether the role refuses it, the configuration
# it writes as YAML reads it, or what it says).
AGENT_HOSTS = {
    "vp1": ({"kovrin_agent_password": AGENT_SECRETS["password"], "kovrin_agent_tls_ca": TEST_CA},
            False, {"name": "vp1", "servers": ["tls://10.76.0.1:4222", "tls://10.76.0.2:4222"],
                    "tls_ca": "/etc/kovrin/nats-ca.pem",
                    "credentials": {"user": "vp1", "password_file": "/run/credentials/kovrin-agent.service/secret"},
                    "pool": False, "jobs": 4, "icmp_budget": "1/6"}),
    "agent.two": ({"kovrin_agent_name": "vp2", "kovrin_agent_nkey": "UEXAMPLEPUBLICKEY",
                   "kovrin_agent_nkey_seed": AGENT_SECRETS["seed"], "kovrin_agent_tls_ca_path": "/srv/ca.pem",
                   "kovrin_agent_pool": True, "kovrin_agent_jobs": 8, "kovrin_agent_icmp_budget": "off"},
                  False, {"name": "vp2", "servers": ["tls://10.76.0.1:4222", "tls://10.76.0.2:4222"],
                          "tls_ca": "/srv/ca.pem",
                          "credentials": {"nkey": "UEXAMPLEPUBLICKEY",
                                          "nkey_seed_file": "/run/credentials/kovrin-agent.service/secret"},
                          "pool": True, "jobs": 8, "icmp_budget": "off"}),
    "vp3": ({"kovrin_agent_token": AGENT_SECRETS["token"], "kovrin_agent_servers": ["nats://10.76.0.1:4222"]},
            False, {"name": "vp3", "servers": ["nats://10.76.0.1:4222"],
                    "credentials": {"token_file": "/run/credentials/kovrin-agent.service/secret"},
                    "pool": False, "jobs": 4, "icmp_budget": "1/6"}),
    # Refused before anything is written: a name that is no subject token
    # (the inventory's host name by default), two kinds of secret, none.
    "bad.name": ({"kovrin_agent_token": "t"}, True, "kovrin_agent_name (bad.name) is 1 to 64 of"),
    "two-secrets": ({"kovrin_agent_token": "t", "kovrin_agent_password": "p"}, True, "(here 2)"),
    "no-secret": ({}, True, "(here 0)"),
}


def agent_play(work: FsPath, hosts: dict[str, dict], limit: str | None = None) -> tuple[int, str]:
    """agents.yml on hosts of the controller itself, each writing into its
    own root work/roots/HOST with nothing installed and no service
    touched (a root other than / leaves the service alone)."""
    if not shutil.which("ansible-playbook"):
        pytest.skip("ansible-playbook is missing (Debian's ansible-core)")
    inventory = {"kovrin_agents": {
        "hosts": {h: {"kovrin_agent_root": str(work / "roots" / h), **v} for h, v in hosts.items()},
        "vars": {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                 "kovrin_agent_install_package": False, "kovrin_agent_become": False,
                 "kovrin_agent_servers": ["tls://10.76.0.1:4222", "tls://10.76.0.2:4222"]}}}
    (work / "inventory.yml").write_text(json.dumps(inventory))
    return run_playbook(work, AGENTS_PLAYBOOK, limit)


def test_agent_role_writes_configuration_secret_and_ca(tmp_path, request):
    import yaml

    hosts = {h: v for h, (v, _, _) in AGENT_HOSTS.items()}
    deb = request.config.getoption("--kovrin-deb")
    if deb:
        # The package's example configuration, a conffile, gives way to
        # the role's, and stays so at the next run.
        hosts["vp1"] = dict(hosts["vp1"], kovrin_agent_install_package=True, kovrin_agent_deb=os.path.abspath(deb))
    status, log = agent_play(tmp_path, hosts)
    failed = {h: r["failed"] for h, r in recap(log).items()}
    assert status != 0 and failed == {h: int(bad) for h, (_, bad, _) in AGENT_HOSTS.items()}, \
        f"exit {status}, recap {failed}:\n{log[-4000:]}"
    for secret in AGENT_SECRETS.values():
        assert secret not in log, f"the play's log shows a secret:\n{log[-4000:]}"
    restarts = restart_reasons(log)
    for h, (v, bad, want) in AGENT_HOSTS.items():
        etc = tmp_path / "roots" / h / "etc" / "kovrin"
        if bad:
            assert any(line.startswith(f"fatal: [{h}]") and want in line for line in log.splitlines()), \
                f"{h}: expected {want!r}:\n{log[-4000:]}"
            assert not etc.exists(), f"{h}: refused, yet {etc} was made"
            continue
        assert yaml.safe_load((etc / "agent.yml").read_text()) == want, (etc / "agent.yml").read_text()
        secret = etc / "agent-secret"
        assert secret.stat().st_mode & 0o7777 == 0o600 and (etc / "agent.yml").stat().st_mode & 0o7777 == 0o644
        assert secret.read_text() == [v[k] for k in ("kovrin_agent_password", "kovrin_agent_token",
                                                     "kovrin_agent_nkey_seed") if k in v][0]
        if "kovrin_agent_tls_ca" in v:
            assert (etc / "nats-ca.pem").read_text() == TEST_CA + "\n"
        else:
            assert not (etc / "nats-ca.pem").exists()
        assert restarts.get(h) == ("package, " if deb and h == "vp1" else "") + "configuration, secret" + \
            (", CA" if "kovrin_agent_tls_ca" in v else ""), restarts
    if deb:
        r = subprocess.run(["dpkg", f"--root={tmp_path / 'roots' / 'vp1'}", "-s", "kovrin"], capture_output=True, text=True)
        assert "Status: install ok installed" in r.stdout, r.stdout + r.stderr

    # Again: nothing changes and nothing asks for a restart; then one
    # host's setting changes, and that host alone is restarted.
    good = ",".join(h for h, (_, bad, _) in AGENT_HOSTS.items() if not bad)
    status, log = agent_play(tmp_path, hosts, limit=good)
    assert status == 0 and all(r["changed"] == 0 for r in recap(log).values()) and not restart_reasons(log), \
        log[-4000:]
    hosts["vp3"] = dict(hosts["vp3"], kovrin_agent_jobs=2)
    status, log = agent_play(tmp_path, hosts, limit=good)
    changed = {h: r["changed"] for h, r in recap(log).items()}
    assert status == 0 and changed == {"vp1": 0, "agent.two": 0, "vp3": 1}, f"recap {changed}:\n{log[-4000:]}"
    assert restart_reasons(log) == {"vp3": "configuration"}, log[-4000:]


def restart_reasons(log: str) -> dict[str, str]:
    """Host -> what the role restarts its agent for ("kovrin-agent
    restarts: new ...")."""
    return dict(re.findall(r'^ok: \[(\S+)\] => \{\n\s+"msg": "kovrin-agent restarts: new ([^"]*)"', log, re.M))


# ------------------------------------------------------------ the fleet in the lab

@pytest.fixture(scope="module")
def fleet_run(request):
    deb = request.config.getoption("--kovrin-deb")
    if not deb:
        pytest.skip("no --kovrin-deb: the fleet check's playbook installs the kovrin package")
    for program, package in (("ansible-playbook", "ansible-core"), ("ssh", "openssh-client"),
                             ("ssh-keygen", "openssh-client"), (fleet.SSHD, "openssh-server")):
        if not shutil.which(program):
            pytest.skip(f"{program} is missing (Debian's {package})")
    work = FsPath(tempfile.mkdtemp(prefix="kvlab-fleet-"))
    work.chmod(0o755)          # the login user reaches its home and folders through it
    lab = netlab.Lab()
    built = None
    try:
        try:
            addrs = COMPARE_ADDRS if request.config.getoption("--fleet-compare") else 1
            built = fleet.build_fleet(lab, fleet.vantage_specs(addrs), work / "keys", work / "homes")
        except LabError as e:
            if "ip netns add" in str(e):
                pytest.skip(f"this machine cannot make network namespaces: {e}")
            raise
        yield built, work, os.path.abspath(deb)
    finally:
        if built is not None:
            built.close()
        lab.close()
        shutil.rmtree(work, ignore_errors=True)


def write_controller_files(f: fleet.Fleet, work: FsPath, deb: str, targets: list[str]) -> dict:
    """targets.txt, the inventory, ansible.cfg and known_hosts; returns the
    playbook's environment."""
    (work / "targets.txt").write_text("# the fleet check's destinations\n" + "".join(t + "\n" for t in targets))
    hosts = {}
    for v in f.vantages:
        # The host's own folder, root's as /var/lib is: the role makes the
        # working folder in it with become.
        (work / "hosts" / v.name).mkdir(mode=0o755, parents=True)
        hosts[v.name] = {"ansible_host": v.addr, "kovrin_workdir": str(workdir(work, v.name)),
                         "kovrin_install_root": str(work / "hosts" / v.name / "root")}
    inventory = {"kovrin_vantages": {"hosts": hosts, "vars": {
        "ansible_user": fleet.LOGIN,
        "ansible_ssh_private_key_file": str(f.keys / "login_key"), "ansible_python_interpreter": "/usr/bin/python3",
        "kovrin_deb": deb, "kovrin_targets_file": str(work / "targets.txt"), "kovrin_targets_mode": "all",
        "kovrin_trains": TRAINS, "kovrin_extra_args": ["--icmp-budget", "off"],
        "kovrin_wait_seconds": PLAY_TIMEOUT, "kovrin_poll_seconds": 1, "kovrin_fetch_dir": str(work / "results")}}}
    (work / "inventory.yml").write_text(json.dumps(inventory, indent=1))
    (work / "known_hosts").write_text(fleet.known_hosts(f))
    (work / "ansible.cfg").write_text(f"""[defaults]
inventory = {work}/inventory.yml
local_tmp = {work}/ansible-local
retry_files_enabled = False
nocolor = True
forks = 5

[ssh_connection]
ssh_args = -o ControlMaster=no -o UserKnownHostsFile={work}/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=yes -o IdentitiesOnly=yes -o ConnectTimeout=10
pipelining = True
""")
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
    env.update(ANSIBLE_CONFIG=str(work / "ansible.cfg"), ANSIBLE_HOME=str(work / "ansible-home"),
               ANSIBLE_NOCOLOR="1")
    return env


def workdir(work: FsPath, name: str) -> FsPath:
    return work / "hosts" / name / "campaign"


def recap(log: str) -> dict:
    """PLAY RECAP: host -> {ok, changed, unreachable, failed}."""
    out = {}
    for m in re.finditer(r"^(\S+)\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", log, re.M):
        out[m.group(1)] = dict(zip(("ok", "changed", "unreachable", "failed"), map(int, m.groups()[1:])))
    return out


def complete_targets(path: FsPath) -> list[str]:
    """The targets of the complete lines of a campaign output, in order."""
    out = []
    if path.exists():
        for line in path.read_text().splitlines():
            try:
                d = json.loads(line)
            except ValueError:
                continue
            if d.get("complete") is True:
                out.append(d["target"])
    return out


def run_play(f: fleet.Fleet, work: FsPath, env: dict, log_name: str, watch=None) -> tuple[int, str]:
    """ansible-playbook site.yml in the controller's namespace; its status and log."""
    log_path = work / log_name
    with open(log_path, "w") as log:
        proc = subprocess.Popen(f.controller_command(["ansible-playbook", str(PLAYBOOK)]), env=env,
                                stdout=log, stderr=subprocess.STDOUT, cwd=work)
        try:
            if watch:
                watch(proc)
            proc.wait(timeout=PLAY_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return proc.returncode, log_path.read_text()


def test_fleet_playbook_campaign_time(fleet_run, request):
    """--fleet-compare: the agents' check's campaign through the playbook, timed."""
    if not request.config.getoption("--fleet-compare"):
        pytest.skip("the comparison runs with --fleet-compare")
    f, base, deb = fleet_run
    work = base / "compare"
    work.mkdir(mode=0o755)
    targets = f.vantages[0].spec.destinations(4) + f.vantages[0].spec.destinations(6)
    env = write_controller_files(f, work, deb, targets)
    started = time.monotonic()
    status, log = run_play(f, work, env, "compare.log")
    took = time.monotonic() - started
    assert status == 0, f"the playbook failed (exit {status}):\n{log[-3000:]}"
    for v in f.vantages:
        done = complete_targets(work / "results" / f"{v.name}.jsonl")
        assert sorted(done) == sorted(targets), f"{v.name}: complete lines for {len(done)} of {len(targets)}"
    line = (f"playbook, the agents' check's campaign: {len(f.vantages)} hosts x {len(targets)} destinations, "
            f"{TRAINS} trains, from the playbook's start to every host's file fetched in {took:.1f} s")
    print(line)
    out = request.config.getoption("--fleet-out")
    if out:
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "compare.txt"), "w") as fh:
            fh.write(line + "\n")


def test_fleet_playbook_stopped_host_rerun_merge(fleet_run, request):
    f, work, deb = fleet_run
    targets = [fanout.dest_addr(b, 1, family) for family in (4, 6) for b in range(2)]
    env = write_controller_files(f, work, deb, targets)
    names = [v.name for v in f.vantages]
    stopped = f.vantages[STOPPED]
    started = time.monotonic()
    summary = [f"fleet: {len(names)} vantage hosts {', '.join(f'{v.name} ({v.addr})' for v in f.vantages)}; "
               f"{len(targets)} destinations {', '.join(targets)}; {TRAINS} trains each; the play logs in as "
               f"{fleet.LOGIN} (uid {f.uid}), root through sudo"]

    def play(log_name: str, watch=None) -> tuple[int, str]:
        return run_play(f, work, env, log_name, watch)

    syntax = subprocess.run(f.controller_command(["ansible-playbook", "--syntax-check", str(PLAYBOOK)]), env=env,
                            capture_output=True, text=True, timeout=60)
    assert syntax.returncode == 0, syntax.stdout + syntax.stderr

    # First run: the stopped host is stopped once its campaign has a
    # complete line and lacks another.
    at_stop = []
    own_output = workdir(work, stopped.name) / "campaign.jsonl"

    def stop_halfway(proc):
        deadline = time.monotonic() + PLAY_TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline:
            done = complete_targets(own_output)
            if done:
                assert len(done) < len(targets), f"{stopped.name} finished before it could be stopped"
                at_stop.extend(done)
                shutil.copy(own_output, work / "stopped-host.jsonl")
                pids = f.stop_host(stopped)
                summary.append(f"run 1: stopped {stopped.name} after {len(done)} of {len(targets)} destinations "
                               f"({len(pids)} processes ended, its sshd among them)")
                return
            time.sleep(0.1)

    status, log = play("run1.log", stop_halfway)
    first = recap(log)
    assert at_stop, f"{stopped.name} was never stopped:\n{log[-3000:]}"
    assert status != 0 and first.get(stopped.name, {}).get("unreachable") == 1, \
        f"the first run (exit {status}) should have lost {stopped.name}:\n{log[-3000:]}"
    for v in names:
        fetched = (work / "results" / f"{v}.jsonl").exists()
        assert fetched == (v != stopped.name), f"{v}: fetched {fetched} after the first run"
    summary.append(f"run 1: exit {status} after {time.monotonic() - started:.0f} s; recap {first}")
    saved = {v: (work / "results" / f"{v}.jsonl").read_bytes() for v in names if v != stopped.name}

    # The host comes back; the second run finishes it and changes nothing elsewhere.
    f.start_sshd(stopped)
    t = time.monotonic()
    status, log = play("run2.log")
    second = recap(log)
    assert status == 0, f"the second run exited {status}:\n{log[-3000:]}"
    for v in names:
        want = "changed >= 1" if v == stopped.name else "changed == 0"
        got = second[v]["changed"]
        assert (got >= 1) if v == stopped.name else (got == 0), f"{v}: {want} on the second run, {second[v]}"
    for v, data in saved.items():
        assert (work / "results" / f"{v}.jsonl").read_bytes() == data, f"{v}: the second run changed its output"
    summary.append(f"run 2: exit {status} in {time.monotonic() - t:.0f} s; recap {second}")

    # Each working folder is the login's, for nobody else.
    for v in names:
        problems = workdir_problems(workdir(work, v), f.uid, deb)
        assert not problems, f"{v}: " + "; ".join(problems)
    summary.append(f"working folders: {fleet.LOGIN}'s, " + ", ".join(
        f"{name} {mode:04o}" for name, mode in WORKDIR_MODES.items()) + f", the package 0640 on every host")

    # Every host's own file: each target complete exactly once (the stopped
    # host's complete lines from before the stop not repeated).
    for v in names:
        done = complete_targets(work / "results" / f"{v}.jsonl")
        assert sorted(done) == sorted(targets), f"{v}: complete lines for {done}, expected each of {targets} once"
    lines_of_stopped = len((work / "results" / f"{stopped.name}.jsonl").read_text().splitlines())
    summary.append(f"{stopped.name}: {len(at_stop)} complete before the stop, kept; "
                   f"{len(targets) - len(at_stop)} surveyed by the second run ({lines_of_stopped} lines in all)")

    # The merge, with the targets every host was given.
    results = sorted(str(p) for p in (work / "results").glob("*.jsonl"))
    merged = work / "merged.jsonl"
    m = subprocess.run([str(MERGE), "--complete", "--targets", str(work / "targets.txt"), "--vantages", ",".join(names),
                        "-o", str(merged), *results], capture_output=True, text=True, timeout=60)
    assert m.returncode == 0, m.stderr
    rows = [json.loads(line) for line in merged.read_text().splitlines()]
    keys = [(d["vantage"], d["target"]) for d in rows]
    assert sorted(keys) == sorted((v, t) for v in names for t in targets), f"merged lines for {keys}"
    wrong = []
    for d in rows:
        spec = f.vantages[names.index(d["vantage"])].spec
        want = spec.expect(spec.branch_of(d["target"])).choke_hop
        bottleneck = d["survey"]["survey"]["bottleneck"]
        assert d["complete"] and d["error"] is None, f"{d['vantage']} {d['target']}: {d['error']}"
        if (bottleneck or {}).get("hop") != want:
            wrong.append(f"{d['vantage']} {d['target']}: bottleneck {bottleneck}, expected hop {want}")
    assert not wrong, "; ".join(wrong)
    summary.append(f"merged: {len(rows)} lines, every vantage x destination complete once, "
                   f"each bottleneck at its expected hop: " + ", ".join(
                       f"{d['vantage']} {d['target']} hop {d['survey']['survey']['bottleneck']['hop']:02d} "
                       f"{d['survey']['survey']['bottleneck']['median_rate_estimate_mbit']:.1f} Mbit/s" for d in rows))

    # What the stopped host had at the stop is incomplete for --complete.
    m = subprocess.run([str(MERGE), "--complete", "--targets", str(work / "targets.txt"),
                        f"{stopped.name}={work / 'stopped-host.jsonl'}"], capture_output=True, text=True, timeout=60)
    assert m.returncode == 3 and "no line" in m.stderr, f"exit {m.returncode}: {m.stderr}"

    # The campaign picture.
    for ending in ("png", "svg"):
        p = subprocess.run([str(PLOT), str(merged), "-o", str(work / f"campaign.{ending}")],
                           capture_output=True, text=True, timeout=120)
        assert p.returncode == 0 and (work / f"campaign.{ending}").stat().st_size > 0, p.stderr
    summary.append(f"fleet check: {time.monotonic() - started:.0f} s from the first playbook run to the picture")

    out = request.config.getoption("--fleet-out")
    if out:
        os.makedirs(out, exist_ok=True)
        for name in ("merged.jsonl", "campaign.png", "campaign.svg", "run1.log", "run2.log"):
            shutil.copy(work / name, os.path.join(out, name))
        with open(os.path.join(out, "summary.txt"), "w") as s:
            s.write("".join(line + "\n" for line in summary))
    print("\n".join(summary))
