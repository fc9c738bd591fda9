"""deploy/nats/kovrin-nats-config: the server configuration it writes from
an agents file (no lab, no root; Debian's python3-yaml, and nats-server for
the check that the server takes the file).

The permissions are read back from the written file, user by user, and
held to the table of what an agent does; the lab's agents check
(test_agents.py) has the server enforce them.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import warnings

import pytest

from kvlab.guard import LAB_DIR

GENERATOR = LAB_DIR.parents[2] / "deploy" / "nats" / "kovrin-nats-config"
BCRYPT = "$2b$11$jhi986.83TvOV7NwWrH7mercbcnAi/vGigZx3XLibt0RAHv0vQIdu"
NKEY = "UBBSBH2LB5RYO4FOO7CZHKIMZZZM65A2Q7CTRNF4NT33SRO72OP66VKN"

pytest.importorskip("yaml", reason="Debian's python3-yaml")


def generate(tmp_path, agents_yml: str, *args: str) -> subprocess.CompletedProcess:
    (tmp_path / "agents.yml").write_text(agents_yml)
    return subprocess.run([str(GENERATOR), str(tmp_path / "agents.yml"), *args], capture_output=True, text=True,
                          timeout=60)


AGENTS = f"""
listen: 10.74.240.1:4222
tls: {{cert: tls/server.pem, key: tls/server-key.pem}}
jetstream: {{store_dir: /var/lib/nats, max_memory: 64m, max_file: 10G}}
ping_interval: 20s
controller: {{user: kovrin-controller, password_file: controller.pass}}
agents:
  - {{name: vp1, password_file: vp1.pass}}
  - {{name: vp2, password_bcrypt: "{BCRYPT}", pool: true}}
  - {{name: vp-3, nkey: {NKEY}}}
"""


def users(text: str) -> dict[str, dict]:
    """The users of a written configuration: user name (or nkey) ->
    {"password", "publish", "subscribe"}."""
    out = {}
    for block in re.findall(r"\n    \{\n(.*?)\n    \}", text, re.S):
        fields = dict(re.findall(r'^      (user|password|nkey): "([^"]*)"$', block, re.M))
        perms = {kind: re.findall(r'"([^"]*)"', allow)
                 for kind, allow in re.findall(r"^        (publish|subscribe): \{ allow: \[(.*)\] \}$", block, re.M)}
        out[fields.get("user") or fields["nkey"]] = {"password": fields.get("password"), **perms}
    return out


def own(consumer: str) -> list[str]:
    return [f"$JS.API.CONSUMER.MSG.NEXT.KOVRIN_WORK.{consumer}", f"$JS.API.CONSUMER.INFO.KOVRIN_WORK.{consumer}",
            f"$JS.ACK.KOVRIN_WORK.{consumer}.>"]


def test_permissions_written(tmp_path):
    (tmp_path / "controller.pass").write_text("controller secret\n")
    (tmp_path / "vp1.pass").write_text("vp1 secret\n")
    proc = generate(tmp_path, AGENTS, "-o", str(tmp_path / "nats.conf"))
    assert proc.returncode == 0, proc.stderr
    text = (tmp_path / "nats.conf").read_text()
    assert os.stat(tmp_path / "nats.conf").st_mode & 0o777 == 0o640
    got = users(text)
    assert {name: (u["publish"], u["subscribe"]) for name, u in got.items()} == {
        "kovrin-controller": ([">"], [">"]),
        "vp1": (own("agent-vp1") + ["kovrin.results.vp1.>"], ["_INBOX_vp1.>"]),
        "vp2": (own("agent-vp2") + own("pool") + ["kovrin.results.vp2.>"], ["_INBOX_vp2.>"]),
        NKEY: (own("agent-vp-3") + ["kovrin.results.vp-3.>"], ["_INBOX_vp-3.>"]),
    }
    # Passwords only as bcrypt hashes that verify; nothing secret written.
    assert "secret" not in text and got["vp2"]["password"] == BCRYPT and got[NKEY]["password"] is None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    for name, password in (("kovrin-controller", "controller secret"), ("vp1", "vp1 secret")):
        hashed = got[name]["password"]
        assert hashed.startswith("$2b$11$") and crypt.crypt(password, hashed) == hashed, name
    # Paths of the file's own folder; sizes as the server reads them.
    assert f'cert_file: "{tmp_path}/tls/server.pem"' in text and "max_memory_store: 64M" in text
    if shutil.which("nats-server") or os.path.exists("/usr/sbin/nats-server"):
        # The server takes the file (it reads the certificate's files too).
        (tmp_path / "tls").mkdir()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(tmp_path / "tls/server-key.pem"), "-out", str(tmp_path / "tls/server.pem"),
                        "-days", "1", "-subj", "/CN=test"], check=True, capture_output=True)
        server = shutil.which("nats-server") or "/usr/sbin/nats-server"
        check = subprocess.run([server, "-t", "-c", str(tmp_path / "nats.conf")], capture_output=True, text=True)
        assert check.returncode == 0, check.stderr


BASE = "listen: 0.0.0.0:4222\njetstream: {store_dir: js}\ncontroller: {user: c, password_bcrypt: \"%s\"}\n" % BCRYPT


@pytest.mark.parametrize("agents, said", [
    ("agents:\n  - {name: a, token_file: t}", "a token cannot be given per user"),
    (f"agents:\n  - {{name: a, password_bcrypt: \"{BCRYPT}\", nkey: {NKEY}}}", "exactly one of"),
    (f"agents:\n  - {{name: pool, password_bcrypt: \"{BCRYPT}\"}}", "not \"pool\""),
    (f"agents:\n  - {{name: a.b, password_bcrypt: \"{BCRYPT}\"}}", "name must be"),
    (f"agents:\n  - {{name: a, password_bcrypt: \"{BCRYPT}\"}}\n  - {{name: a, nkey: {NKEY}}}", "named twice"),
    (f"agents:\n  - {{name: a, user: b, password_bcrypt: \"{BCRYPT}\"}}", "must be the agent's name"),
    (f"agents:\n  - {{name: c, password_bcrypt: \"{BCRYPT}\"}}", "the controller's or another agent's"),
    ("agents:\n  - {name: a, password_bcrypt: plain}", "not a bcrypt hash"),
    (f"agents:\n  - {{name: a, nkey: {NKEY[:-1]}A}}", "not a user's public nkey"),
    ("agents:\n  - {name: a, password_file: missing.pass}", "cannot read"),
    (f"agents:\n  - {{name: a, pasword_bcrypt: \"{BCRYPT}\"}}", "unknown key 'pasword_bcrypt'"),
    (f"agents:\n  - {{name: a, password_bcrypt: \"{BCRYPT}\", pool: yes please}}", "pool must be true or false"),
    ("agents: []", "one or more agents"),
])
def test_refused_agents_files(tmp_path, agents, said):
    proc = generate(tmp_path, BASE + agents, "-o", str(tmp_path / "nats.conf"))
    assert proc.returncode == 1 and said in proc.stderr and proc.stderr.startswith("kovrin-nats-config: "), \
        proc.stderr
    assert not (tmp_path / "nats.conf").exists() and os.listdir(tmp_path) == ["agents.yml"]


@pytest.mark.parametrize("text, said", [
    ("jetstream: {store_dir: js}\ncontroller: {user: c, password_bcrypt: x}\nagents: []", "listen is missing"),
    ("listen: x:1\njetstream: {}\ncontroller: {user: c}\nagents: []", "store_dir is missing"),
    ("listen: x:1\njetstream: {store_dir: j, max_file: lots}\ncontroller: {user: c}\nagents: []", "is not a size"),
    ("listen: x:1\ntls: {cert: c.pem}\njetstream: {store_dir: j}\ncontroller: {user: c}\nagents: []",
     "give both cert and key"),
    ("listen: [x", "not YAML"),
])
def test_refused_settings(tmp_path, text, said):
    proc = generate(tmp_path, text)
    assert proc.returncode == 1 and said in proc.stderr and not proc.stdout, proc.stderr
