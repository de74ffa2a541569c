#!/usr/bin/env python3
"""talumbra-read --publish against a real mosquitto broker.

Run with PYTHONPATH naming tests/support (CTest sets it). Each case starts its own broker on a free loopback port with a configuration
written here, talumbra-sim as the reader, talumbra-read with a private port
folder and spool folder (XDG_STATE_HOME), and mosquitto_sub as the consumer.

usage: mqtt_e2e.py --read PATH --sim PATH [--sanitized] [--list] [CASE...]
"""
import contextlib
import glob
import json
import os
import pwd
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import harness
from harness import Monitor, Proc, free_port

CaseFailed = harness.Failure

PORT = 121
WAIT = 60.0
TIME_RX = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")


def spooled(c, state=None):
    """Codes waiting in the spool of PORT, as another reader of the file sees them."""
    path = spool_path(c, state)
    try:
        with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)) as db:
            return db.execute("SELECT count(*) FROM codici").fetchone()[0]
    except sqlite3.Error:
        return 0


def spool_path(c, state=None, port=PORT):
    return os.path.join(state or os.path.join(c.tmp, "state"), "talumbra", f"com{port}.spool")


def spool_query(c, sql, state=None, port=PORT):
    with contextlib.closing(sqlite3.connect(f"file:{spool_path(c, state, port)}?mode=ro", uri=True,
                                            timeout=5)) as db:
        return db.execute(sql).fetchall()


def source(c, state=None, port=PORT):
    """The spool's source id as the JSON gives it."""
    return "%016x" % spool_query(c, "SELECT valore FROM meta WHERE chiave='sorgente'", state, port)[0][0]


def until(cond, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise CaseFailed(f"no {what} within {timeout:.0f} s")
        time.sleep(0.05)


class Broker(harness.Mosquitto):
    def __init__(self, case, extra="", port=None):
        self.port = port or free_port()
        super().__init__(os.path.join(case.tmp, f"broker{self.port}.conf"), f"listener {self.port} 127.0.0.1\n" + extra,
                         case.env, case.procs)


def first_packet(buf):
    """(type, the bytes after it) for the first whole MQTT packet in buf, or None."""
    n, mult = 0, 1
    for i in range(1, min(len(buf), 5)):  # the remaining length, a varint
        n += (buf[i] & 0x7F) * mult
        mult *= 128
        if not buf[i] & 0x80:
            end = i + 1 + n
            return (buf[0] >> 4, buf[end:]) if len(buf) >= end else None
    return None


class FakeBroker:
    """A broker played here, on a loopback port, for what mosquitto will not do.
    "blackhole": TCP never completes (a listener whose queue is full);
    "silent": accepts and never answers the login;
    "late-refusal": refuses the login, a second late;
    "noack": accepts every login, never acknowledges a code, and hangs up
    `drop_s` after each login; counts the PUBLISH packets of each connection."""

    def __init__(self, mode, drop_s=1.5):
        self.mode, self.drop_s = mode, drop_s
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        self.s.listen(0)
        self.port = self.s.getsockname()[1]
        self.held, self.publishes = [], []
        self.stop = threading.Event()
        if mode == "blackhole":
            for _ in range(3):  # backlog 0 takes one; the others wait in SYN: the queue is full
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", self.port))
                self.held.append(c)
        else:
            self.t = threading.Thread(target=self._serve, daemon=True)
            self.t.start()

    def _serve(self):
        self.s.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.s.accept()
            except OSError:
                continue
            self.held.append(conn)
            if self.mode == "noack":
                threading.Thread(target=self._noack, args=(conn,), daemon=True).start()
            elif self.mode == "late-refusal":
                threading.Thread(target=self._refuse, args=(conn,), daemon=True).start()

    def _refuse(self, conn):
        # CONNACK "not authorized" a second late, then the hang-up a broker does.
        if not self.stop.wait(1.0):
            try:
                conn.sendall(bytes([0x20, 3, 0, 0x87, 0]))
                conn.close()
            except OSError:
                pass

    def _noack(self, conn):
        count = [0]
        self.publishes.append(count)
        conn.settimeout(0.1)
        buf, end = b"", None
        while not self.stop.is_set() and (end is None or time.monotonic() < end):
            try:
                d = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not d:
                break
            buf += d
            while True:
                got = first_packet(buf)
                if not got:
                    break
                kind, buf = got
                if kind == 1:
                    # CONNACK, accepted, receive maximum 65535: whatever the client queued goes out
                    conn.sendall(bytes([0x20, 6, 0, 0, 3, 0x21, 0xFF, 0xFF]))
                    end = time.monotonic() + self.drop_s
                elif kind == 3:
                    count[0] += 1
        conn.close()

    def close(self):
        self.stop.set()
        for c in self.held:
            c.close()
        self.s.close()


class Case:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="talumbra-mqtt-")
        os.chmod(self.tmp, 0o755)
        self.ports = os.path.join(self.tmp, "ports")
        harness.mask_serial_devices(self.ports)
        self.env = dict(os.environ, TALUMBRA_PORTS=self.ports, QT_QPA_PLATFORM="offscreen",
                        XDG_STATE_HOME=os.path.join(self.tmp, "state"))
        self.procs = []
        self.mounts = []
        self.fakes = []
        self.notes = []
        self.read = self.sim = None

    def fake_broker(self, mode, **kw):
        b = FakeBroker(mode, **kw)
        self.fakes.append(b)
        return b

    def start_sim(self, *extra):
        self.sim = Proc("talumbra-sim", [self.args.sim, "--port", str(PORT), *extra], self.env, stdin=True)
        self.procs.append(self.sim)
        self.sim.wait_line(rf"^ready port {PORT} ")

    def start_read(self, url, *extra, env=None, launcher=()):
        self.read = Proc("talumbra-read", [*launcher, self.args.read, "--port", str(PORT), "--events", "--quendel",
                                           "0", "--repeat-ms", "0", "--publish", url, *extra], env or self.env)
        self.procs.append(self.read)
        return self.read

    def refused(self, url, status, pattern, *extra):
        """talumbra-read ends with `status` and `pattern` on stderr, before opening the port."""
        r = self.start_read(url, *extra)
        got = r.finish(None)
        err = " | ".join(r.err)
        if got != status or not re.search(pattern, err) or any(l.startswith("Stato") for l in r.out):
            raise CaseFailed(f"{url} {extra}: exit {got} (expected {status}), stderr {err!r}, stdout {r.out}")
        self.notes.append(f"exit {got}: {r.err[-1][:200]}")

    def subscribe(self, broker, topic="site/#", *extra):
        # -d: its debug lines say when the subscription is in place (codes() skips
        # them); stdbuf, since it flushes only its messages itself.
        s = Proc("mosquitto_sub", ["stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p", str(broker.port),
                                   "-v", "-q", "1", "-t", topic, *extra], self.env)
        self.procs.append(s)
        s.wait_line(r"received SUBACK")
        return s

    def retained(self, broker, topic, *extra):
        r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-C", "1",
                            "-W", "5", *extra], capture_output=True, text=True, env=self.env)
        return r.stdout.strip()

    def codes(self, sub):
        """The JSON objects received on .../code topics."""
        out = []
        for line in list(sub.out):
            topic, _, payload = line.partition(" ")
            if topic.endswith("/code"):
                out.append((topic, json.loads(payload)))
        return out

    def mount_tmpfs(self, path, size):
        """A small file system of its own at `path`; False when this machine does not allow one."""
        os.makedirs(path)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                           capture_output=True, text=True)
        if r.returncode == 0:
            self.mounts.append(path)
        else:
            self.notes.append(f"skipped: cannot mount a tmpfs here ({r.stderr.strip() or r.returncode})")
        return r.returncode == 0

    def cleanup(self):
        for p in reversed(self.procs):
            p.kill()
        for m in self.mounts:
            subprocess.run(["umount", "-l", m], capture_output=True)
        for b in self.fakes:
            b.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def lettura(c, n, after=0):
    """Waits for the n-th Lettura line at or after `after`; returns its index."""
    i = after - 1
    for _ in range(n):
        i = c.read.wait_line(r"^Lettura ", i + 1)
    return i


def check_all(got, want, what):
    """Every code wanted arrived (repeats allowed, counted by seq); returns the repeat count."""
    seqs = [j["seq"] for _, j in got]
    missing = sorted(set(want) - {j["code"] for _, j in got})
    if missing:
        raise CaseFailed(f"{what}: {len(missing)} codes never arrived, e.g. {missing[:5]}")
    return len(seqs) - len(set(seqs))


# ---------------------------------------------------------------- the cases

def case_fields_login_acl(c):
    """JSON fields and status at a subscriber; password file; wrong password; an ACL refusal later."""
    with open(os.path.join(c.tmp, "passwd"), "w") as f:
        f.write("")
    subprocess.run(["mosquitto_passwd", "-b", os.path.join(c.tmp, "passwd"), "gate", "s3cret"], check=True)
    with open(os.path.join(c.tmp, "acl"), "w") as f:
        f.write("user gate\ntopic readwrite site/#\n")
    with open(os.path.join(c.tmp, "pw"), "w") as f:
        f.write("s3cret\n")
    b = Broker(c, f"allow_anonymous false\npassword_file {c.tmp}/passwd\nacl_file {c.tmp}/acl\n")
    url = f"mqtt://gate@127.0.0.1:{b.port}"
    pw = ["--password-file", os.path.join(c.tmp, "pw")]

    c.refused(f"mqtt://gate:wrong@127.0.0.1:{b.port}/site", 10, r"refused the login")
    c.refused(f"mqtt://gate@127.0.0.1:{b.port}:1/site", 2, r"malformed URL")
    c.refused(f"mqtt://127.0.0.1:{b.port}/site", 2, r"want an mqtts", "--ca-file", "/etc/hostname")
    # Credential files: only regular files of a sane size, read whole; a FIFO
    # would block the open for ever, a NUL or an overlong line would cut the password.
    fifo = os.path.join(c.tmp, "fifo")
    os.mkfifo(fifo)
    bad = {"nul": b"s3c\0ret\n", "long": b"x" * 5000 + b"\n"}
    for name, data in bad.items():
        with open(os.path.join(c.tmp, name), "wb") as f:
            f.write(data)
    c.refused(url + "/site", 2, r"password-file: cannot read .*not a regular file", "--password-file", fifo)
    c.refused(url + "/site", 2, r"holds a NUL byte", "--password-file", os.path.join(c.tmp, "nul"))
    c.refused(url + "/site", 2, r"longer than 4096 bytes", "--password-file", os.path.join(c.tmp, "long"))
    c.refused(f"mqtts://127.0.0.1:{b.port}/site", 2, r"ca-file: cannot read .*not a regular file", "--ca-file", fifo)
    # TLS spoken to this plain port: said so.
    c.refused(f"mqtts://127.0.0.1:{b.port}/site", 11, r"plain port, for mqtt://")

    c.start_sim("--wait-host", "--interval", "50")
    sub = c.subscribe(b, "site/#", "-u", "gate", "-P", "s3cret")
    c.start_read(url + "/site", *pw)
    c.read.wait_line(r"^FindDevice 1 0$")
    sent = ["0102030405", "0A0B0C0D0E", "1112131415"]
    for s in sent:
        c.sim.send(s)
    lettura(c, 3)
    until(lambda: len(c.codes(sub)) >= 3, "3 codes at the subscriber")
    host = socket.gethostname()
    got = c.codes(sub)
    for k, (topic, j) in enumerate(got):
        want = dict(code="U" + sent[k], port=PORT, device="tdPELVAN", badge="tb_EM_4x02", host=host,
                    source=source(c))
        if topic != f"site/{host}/com{PORT}/code" or any(j.get(f) != v for f, v in want.items()) \
                or not TIME_RX.match(j.get("time", "")) or j.get("seq") != got[0][1]["seq"] + k \
                or not re.fullmatch(r"[0-9a-f]{16}", j["source"]):
            raise CaseFailed(f"code {k}: {topic} {j}, expected {want}, a time with offset, seq in order")
    status = c.retained(b, f"site/{host}/com{PORT}/status", "-u", "gate", "-P", "s3cret")
    if status != "online":
        raise CaseFailed(f"status while running: {status!r}")
    c.read.finish(signal.SIGTERM)
    status = c.retained(b, f"site/{host}/com{PORT}/status", "-u", "gate", "-P", "s3cret")
    if c.read.p.returncode != 0 or status != "offline":
        raise CaseFailed(f"after SIGTERM: exit {c.read.p.returncode}, status {status!r}")
    c.notes.append(f"3 codes with their fields, e.g. {got[0][1]}; status online, then offline")

    # Logged in, but not allowed to publish there: said once, the codes stay spooled...
    c.start_read(url + "/other", *pw)
    c.read.wait_line(r"^FindDevice 1 0$")
    for s in ("2122232425", "3132333435"):
        c.sim.send(s)
    lettura(c, 2)
    c.read.wait_line(r"refuses the codes", stream="err")
    time.sleep(2.5)  # a retry or two, still refused
    c.read.finish(signal.SIGTERM)
    refusals = [l for l in c.read.err if "refuses the codes" in l]
    if len(refusals) != 1:
        raise CaseFailed(f"the refusal was reported {len(refusals)} times: {c.read.err}")
    # ... and go out once the topic is allowed.
    c.start_read(url + "/site", *pw)
    until(lambda: len(c.codes(sub)) >= 5, "the refused codes after the prefix was mended")
    got = [j["code"] for _, j in c.codes(sub)[3:]]
    if got != ["U2122232425", "U3132333435"]:
        raise CaseFailed(f"after the refusal: {got}")
    c.notes.append(f"ACL: {refusals[0]}; both codes published later")
    c.read.finish(signal.SIGTERM)


def case_broker_restart(c, n=1000):
    """The broker stopped and started again during a stream of n codes: every one arrives."""
    os.makedirs(os.path.join(c.tmp, "db"))
    # The consumer's session and its queue survive the restart, so that what
    # the broker acknowledged reaches it.
    b = Broker(c, f"allow_anonymous true\npersistence true\npersistence_location {c.tmp}/db/\n")
    sub = c.subscribe(b, "site/#", "-c", "-i", "talumbra-test-sub")
    c.start_sim("--wait-host", "--start-delay", "1500", "--baud", "38400", "--interval", "0", "--rate", str(n))
    c.start_read(f"mqtt://127.0.0.1:{b.port}/site")
    c.read.wait_line(r"^FindDevice 1 0$")
    lettura(c, 150)
    b.stop()
    lettura(c, 400)
    b.start()
    lettura(c, n)
    want = ["U%010X" % k for k in range(1, n + 1)]
    until(lambda: {j["code"] for _, j in c.codes(sub)} >= set(want), f"all {n} codes at the subscriber")
    c.read.finish(signal.SIGTERM)
    repeats = check_all(c.codes(sub), want, "broker restart")
    lost = [l for l in c.read.err if "lost the broker" in l]
    if not lost:
        raise CaseFailed(f"the outage was not reported: {c.read.err}")
    c.notes.append(f"{n} codes, all arrived, {repeats} repeated (by seq); {lost[0]}")


def case_sigkill_outage(c, n=20):
    """SIGKILL during an outage, then a restart: the spooled codes arrive, seq goes on."""
    b = Broker(c, "allow_anonymous true\n")
    c.start_sim("--wait-host", "--interval", "0", "--unpaced")
    c.start_read(f"mqtt://127.0.0.1:{b.port}/site")
    c.read.wait_line(r"^FindDevice 1 0$")
    # A second program on the same port would publish the same codes twice.
    first = c.read
    c.refused(f"mqtt://127.0.0.1:{b.port}/site", 12, r"in use by another")
    c.read = first
    b.stop()
    c.read.wait_line(r"lost the broker", stream="err")
    for k in range(n):
        c.sim.send("%010X" % (0x100 + k))
    lettura(c, n)
    until(lambda: spooled(c) >= n, f"{n} codes committed to the spool")
    c.read.p.kill()
    c.read.p.wait()
    b.start()
    sub = c.subscribe(b)
    c.start_read(f"mqtt://127.0.0.1:{b.port}/site")
    c.read.wait_line(r"^FindDevice 1 0$")
    c.sim.send("0000000999")
    until(lambda: len(c.codes(sub)) >= n + 1, f"{n} spooled codes and a new one")
    got = c.codes(sub)
    codes = [j["code"] for _, j in got]
    seqs = [j["seq"] for _, j in got]
    if codes != ["U%010X" % (0x100 + k) for k in range(n)] + ["U0000000999"] or seqs != list(range(1, n + 2)):
        raise CaseFailed(f"after the restart: codes {codes}, seq {seqs}")
    c.notes.append(f"{n} codes spooled before SIGKILL arrived after the restart, in order; the next has seq {n + 1}")
    c.read.finish(signal.SIGTERM)


def case_tls(c):
    """mqtts with a CA and server certificate made here; a wrong CA and a wrong host name refused."""
    def ossl(*a):
        subprocess.run(["openssl", *a], check=True, capture_output=True, cwd=c.tmp)
    for ca in ("ca", "other"):
        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.crt",
             "-days", "2", "-subj", f"/CN=Talumbra test {ca}")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(c.tmp, "ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    ossl("x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.crt",
         "-days", "2", "-extfile", "ext")
    b = Broker(c, f"allow_anonymous true\ncafile {c.tmp}/ca.crt\ncertfile {c.tmp}/srv.crt\nkeyfile {c.tmp}/srv.key\n")
    ca = os.path.join(c.tmp, "ca.crt")
    c.refused(f"mqtts://localhost:{b.port}/site", 11, r"TLS failure", "--ca-file", os.path.join(c.tmp, "other.crt"))
    c.refused(f"mqtts://127.0.0.1:{b.port}/site", 11, r"TLS failure", "--ca-file", ca)
    c.start_sim("--wait-host")
    # Plain MQTT spoken to this TLS port: said so, and the codes wait in the spool.
    c.start_read(f"mqtt://localhost:{b.port}/site")
    c.read.wait_line(r"TLS port, for mqtts://", stream="err")
    c.read.finish(signal.SIGTERM)
    c.notes.append(c.read.err[-1])
    sub = c.subscribe(b, "site/#", "--cafile", ca, "-h", "localhost")
    c.start_read(f"mqtts://localhost:{b.port}/site", "--ca-file", ca)
    c.read.wait_line(r"^FindDevice 1 0$")
    c.sim.send("0102030405")
    until(lambda: c.codes(sub), "a code over TLS")
    c.notes.append(f"over TLS: {c.codes(sub)[0][1]['code']}")
    c.read.finish(signal.SIGTERM)


def case_spool_limit(c, n=20000, limit=100):
    """No broker: the spool keeps the newest `limit` codes, says so once, memory stays flat."""
    port = free_port()
    c.start_sim("--wait-host", "--interval", "0", "--unpaced")
    c.start_read(f"mqtt://127.0.0.1:{port}/site", "--spool-max", str(limit))
    c.read.wait_line(r"^FindDevice 1 0$")
    mon = Monitor(c.read.pid)
    for k in range(1, 2001):
        c.sim.send("%010X" % k)
    i = lettura(c, 2000)
    time.sleep(0.5)
    a = mon.mark()
    for k in range(2001, n + 1):
        c.sim.send("%010X" % k)
    lettura(c, n - 2000, i + 1)
    time.sleep(0.5)
    w = mon.window(a, mon.mark())
    mon.close()
    full = [l for l in c.read.err if "spool is full" in l]
    if len(full) != 1:
        raise CaseFailed(f"the full spool was reported {len(full)} times: {c.read.err[-5:]}")
    growth = w["rss_peak"] - w["rss0"]
    # Under the sanitizers freed memory stays in quarantine: reported only.
    if growth > 2048 and not c.args.sanitized:
        raise CaseFailed(f"VmRSS grew by {growth} kB over {n - 2000} codes into a full spool")
    c.read.finish(signal.SIGTERM)
    # No cap on what the broker queues for a subscriber that falls behind (a
    # loaded machine): the burst below counts every code at the subscriber.
    b = Broker(c, "allow_anonymous true\nmax_queued_messages 0\n", port)
    sub = c.subscribe(b)
    c.start_read(f"mqtt://127.0.0.1:{port}/site", "--spool-max", str(limit))
    until(lambda: len(c.codes(sub)) >= limit, f"the {limit} newest codes")
    time.sleep(0.5)
    got = [j["code"] for _, j in c.codes(sub)]
    if got != ["U%010X" % k for k in range(n - limit + 1, n + 1)]:
        raise CaseFailed(f"after the outage: {len(got)} codes, from {got[:1]} to {got[-1:]}")
    host = socket.gethostname()
    status = c.retained(b, f"site/{host}/com{PORT}/status")
    if status != f"online dropped={n - limit}":
        raise CaseFailed(f"status {status!r}")
    c.notes.append(f"{full[0]}; the newest {limit} of {n} arrived; status {status!r}; "
                   f"VmRSS {w['rss0']} -> peak {w['rss_peak']} kB over {n - 2000} codes")
    # The limit is for codes waiting for an absent broker: a burst far larger
    # than it, with the broker there, loses nothing.
    c.read.wait_line(r"^FindDevice 1 0$")
    after = len(c.read.out)
    for k in range(n + 1, n + 3001):
        c.sim.send("%010X" % k)
    lettura(c, 3000, after)
    until(lambda: len(c.codes(sub)) >= limit + 3000, "a burst of 3000 codes")
    time.sleep(1.5)
    status = c.retained(b, f"site/{host}/com{PORT}/status")
    if status != f"online dropped={n - limit}" or any("spool is full" in l for l in c.read.err):
        raise CaseFailed(f"the burst with the broker there: status {status!r}, {c.read.err[-3:]}")
    c.read.finish(signal.SIGTERM)


def case_start_checks(c):
    """Refused before the port opens: topic prefixes that a broker cannot take, an empty URL, crafted spools; a
    password in a bad URL is not shown. A host name with control characters is escaped in the topic."""
    b = Broker(c, "allow_anonymous true\n")
    base = f"mqtt://127.0.0.1:{b.port}/"
    for prefix in ("site%09x", "site%0Ax", "s%7F", "s%C2%85", "s%FF", "s%C0%AF", "s%EF%BF%BF", "a" * 70000):
        c.refused(base + prefix, 2, r"malformed URL")
    c.refused(f"mqtt://gate:s3cret@127.0.0.1:{b.port}:1/site", 2, r"malformed URL 'mqtt://gate:\*\*\*@")
    if any("s3cret" in l for l in c.read.err):
        raise CaseFailed(f"the password shows: {c.read.err}")
    c.refused("", 2, r"--publish wants a URL")

    path = spool_path(c)
    os.makedirs(os.path.dirname(path))
    for rows, nxt in (([(0, b"{}")], None), ([(-5, b"{}")], None), ([], 2 ** 63 - 1), ([(2 ** 63 - 1, b"{}")], None)):
        for f in glob.glob(path + "*"):
            os.unlink(f)
        with contextlib.closing(sqlite3.connect(path)) as db:
            db.execute("CREATE TABLE codici(seq INTEGER PRIMARY KEY, dati BLOB NOT NULL)")
            db.execute("CREATE TABLE meta(chiave TEXT PRIMARY KEY, valore INTEGER NOT NULL)")
            db.executemany("INSERT INTO codici VALUES(?, ?)", rows)
            if nxt:
                db.execute("INSERT INTO meta VALUES('prossimo', ?)", (nxt,))
            db.commit()
        c.refused(base + "site", 12, r"cannot open the spool")
    for f in glob.glob(path + "*"):
        os.unlink(f)

    # Without HOME the spool goes under the account's home, as the ports
    # folder does: here a read-only one, in a mount namespace of its own.
    home = pwd.getpwuid(os.getuid()).pw_dir
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        c.notes.append("no HOME: skipped, no mount namespace here (unshare -m)")
    else:
        env = {k: v for k, v in c.env.items() if k not in ("HOME", "XDG_STATE_HOME")}
        ro = "import os, subprocess, sys; subprocess.run(['mount', '-t', 'tmpfs', '-o', 'ro,size=64k', 'tmpfs', " \
             "sys.argv[1]], check=True); os.execv(sys.argv[2], sys.argv[2:])"
        c.start_read(base + "site", env=env,
                     launcher=["unshare", "-m", "--propagation", "private", "/usr/bin/python3", "-c", ro, home])
        if c.read.finish(None) != 12 or not any(f"spool folder {home}/.local/state/talumbra" in l for l in c.read.err):
            raise CaseFailed(f"no HOME: exit {c.read.returncode}, {c.read.err}")
        c.notes.append(f"no HOME: {c.read.err[-1]}")

    if subprocess.run(["unshare", "-u", "true"], capture_output=True).returncode != 0:
        c.notes.append("host name with control characters: skipped, no UTS namespace here (unshare -u)")
        return
    c.start_sim("--wait-host")
    sub = c.subscribe(b)
    rename = "import os, socket, sys; socket.sethostname(sys.argv[1]); os.execv(sys.argv[2], sys.argv[2:])"
    c.start_read(base + "site", launcher=["unshare", "-u", "/usr/bin/python3", "-c", rename, "gate\tone\x7f"])
    c.read.wait_line(r"^FindDevice 1 0$")
    c.sim.send("0102030405")
    until(lambda: c.codes(sub), "a code from the host with control characters")
    topic, j = c.codes(sub)[0]
    if topic != f"site/gate_one_/com{PORT}/code" or j["host"] != "gate_one_" or c.read.finish(signal.SIGTERM) != 0:
        raise CaseFailed(f"{topic} {j}, exit {c.read.returncode}")
    c.notes.append(f"host 'gate\\tone\\x7f' published on {topic}")


def case_oversized(c, after=11):
    """A code too large for the broker, by its size limit or by the maximum packet size it gives at login: set
    aside in the spool, said once, counted in the status; the codes after it go on."""
    c.start_sim("--wait-host", "--interval", "0")
    host = socket.gethostname()
    for k, limit in enumerate(("message_size_limit 1000\n", "max_packet_size 1000\n")):
        b = Broker(c, "allow_anonymous true\n" + limit)
        sub = c.subscribe(b)
        c.start_read(f"mqtt://127.0.0.1:{b.port}/site")
        c.read.wait_line(r"^FindDevice 1 0$")
        # The first code is glued to 1,500 bytes without an end of line.
        c.sim.send("long 1500")
        codes = ["%010X" % (0x500 + 100 * k + n) for n in range(after + 1)]
        for code in codes:
            c.sim.send(code)
        until(lambda: len(c.codes(sub)) >= after, f"the {after} codes after the oversized one")
        status = f"online refused={k + 1}"
        until(lambda: c.retained(b, f"site/{host}/com{PORT}/status") == status, f"the status {status!r}")
        c.read.finish(signal.SIGTERM)
        said = [l for l in c.read.err if "for good" in l]
        got = [j["code"] for _, j in c.codes(sub)]
        aside = spool_query(c, "SELECT count(*), max(length(dati)) FROM respinti")[0]
        if len(said) != 1 or got != ["U" + code for code in codes[1:]] or aside[0] != k + 1 or spooled(c):
            raise CaseFailed(f"{limit.strip()}: said {said}, got {got}, set aside {aside}, {spooled(c)} waiting")
        c.notes.append(f"{limit.strip()}: {said[0]}; set aside {aside[0]} ({aside[1]} bytes); status {status!r}")
        b.stop()


def case_twins(c, n=10):
    """Two readers with the same host name and port (two accounts): a source and a client id each, no (source,
    seq) pair twice, no pushing each other off. Two with one spool (a cloned machine): the take-over said once."""
    b = Broker(c, "allow_anonymous true\n")
    sub = c.subscribe(b)
    url = f"mqtt://127.0.0.1:{b.port}/site"
    other = os.path.join(c.tmp, "twin")
    env = dict(c.env, TALUMBRA_PORTS=os.path.join(other, "ports"), XDG_STATE_HOME=os.path.join(other, "state"))
    harness.mask_serial_devices(env["TALUMBRA_PORTS"])
    twin_sim = Proc("talumbra-sim", [c.args.sim, "--port", str(PORT), "--wait-host"], env, stdin=True)
    c.procs.append(twin_sim)
    twin_sim.wait_line(rf"^ready port {PORT} ")
    c.start_sim("--wait-host")

    def both(first):
        twin = c.start_read(url, env=env)
        c.start_read(url)
        for r, sim, base in ((twin, twin_sim, 0x700), (c.read, c.sim, 0x600)):
            r.wait_line(r"^FindDevice 1 0$")
            for k in range(n):
                sim.send("%010X" % (base + first + k))
        return twin

    twin = both(0)
    until(lambda: len(c.codes(sub)) >= 2 * n, f"{2 * n} codes from the twins")
    time.sleep(2)
    pairs = {(j.get("source"), j["seq"]) for _, j in c.codes(sub)}
    for r in (twin, c.read):
        r.finish(signal.SIGTERM)
    pushed = [l for r in (twin, c.read) for l in r.err if "lost the broker" in l or "another client" in l]
    if len(pairs) != 2 * n or len({p[0] for p in pairs}) != 2 or pushed:
        raise CaseFailed(f"{len(pairs)} (source, seq) pairs for {2 * n} codes; {pushed}")
    c.notes.append(f"{2 * n} codes, {len(pairs)} distinct (source, seq) pairs, no reconnect")

    os.makedirs(os.path.dirname(spool_path(c, env["XDG_STATE_HOME"])), exist_ok=True)
    shutil.copy(spool_path(c), spool_path(c, env["XDG_STATE_HOME"]))
    twin = both(n)
    for r in (twin, c.read):
        r.wait_line(r"another client", stream="err", timeout=20)
    time.sleep(5)  # more take-overs meanwhile, not more messages
    said = [[l for l in r.err if "another client" in l] for r in (twin, c.read)]
    for r in (twin, c.read):
        r.finish(signal.SIGTERM)
    if [len(s) for s in said] != [1, 1]:
        raise CaseFailed(f"the take-over was said {[len(s) for s in said]} times: {said}")
    c.notes.append(said[0][0])


def case_spool_deleted(c):
    """The spool deleted at rest: a new source, so no (source, seq) pair repeats. Deleted while running, with
    codes waiting in it: made again with them, with a warning, and they all arrive."""
    os.makedirs(os.path.join(c.tmp, "db"))
    b = Broker(c, f"allow_anonymous true\npersistence true\npersistence_location {c.tmp}/db/\n")
    sub = c.subscribe(b, "site/#", "-c", "-i", "talumbra-test-sub")
    url = f"mqtt://127.0.0.1:{b.port}/site"
    c.start_sim("--wait-host", "--interval", "0")
    sent = []

    def send(k):
        c.read.wait_line(r"^FindDevice 1 0$")
        after = len(c.read.out)
        for _ in range(k):
            sent.append("%010X" % (0x800 + len(sent)))
            c.sim.send(sent[-1])
        lettura(c, k, after)

    for rest in (False, True):
        c.start_read(url)
        send(3)
        until(lambda: len(c.codes(sub)) >= len(sent), f"{len(sent)} codes")
        c.read.finish(signal.SIGTERM)
        for f in glob.glob(spool_path(c) + "*"):
            os.unlink(f)
    pairs = {(j.get("source"), j["seq"]) for _, j in c.codes(sub)}
    if len(pairs) != 6:
        raise CaseFailed(f"after deleting the spool: pairs {sorted(pairs)}")

    c.start_read(url)
    c.read.wait_line(r"^FindDevice 1 0$")
    b.stop()
    c.read.wait_line(r"lost the broker", stream="err")
    send(2)
    until(lambda: spooled(c) >= 2, "2 codes waiting")
    for f in glob.glob(spool_path(c) + "*"):
        os.unlink(f)
    send(2)
    c.read.wait_line(r"deleted while running", stream="err")
    waiting = spooled(c)
    b.start()
    until(lambda: {j["code"] for _, j in c.codes(sub)} >= {"U" + s for s in sent}, "every code")
    c.read.finish(signal.SIGTERM)
    if waiting != 4:
        raise CaseFailed(f"{waiting} codes in the spool made again, not 4")
    c.notes.append([l for l in c.read.err if "deleted" in l][0])


def case_sigkill_flood(c, cycles=4):
    """SIGKILL again and again during an unpaced flood, then a restart: every code that was printed arrives."""
    b = Broker(c, "allow_anonymous true\nmax_queued_messages 0\n")
    sub = c.subscribe(b)
    url = f"mqtt://127.0.0.1:{b.port}/site"
    c.start_sim("--wait-host", "--unpaced", "--rate", "0")
    printed = set()
    for k in range(cycles):
        c.start_read(url)
        lettura(c, 300 + 97 * k)
        c.read.p.kill()
        c.read.finish(None)
        printed |= {l.split()[1] for l in c.read.out if l.startswith("Lettura ")}
    c.start_read(url)
    until(lambda: {j["code"] for _, j in c.codes(sub)} >= printed, "every printed code", timeout=30)
    c.read.finish(signal.SIGTERM)
    c.notes.append(f"{len(printed)} codes printed over {cycles} SIGKILLs, all published")


def case_disk_full(c, down=12000, limit=4096):
    """The spool on a full 256 KiB file system: codes still reach the broker, acknowledged ones are not sent
    again, memory stays bounded; codes lost with the broker away too are said and counted; once there is room
    the spool takes codes again."""
    state = os.path.join(c.tmp, "full")
    if not c.mount_tmpfs(state, "256k"):
        return
    c.env["XDG_STATE_HOME"] = state
    os.makedirs(os.path.join(c.tmp, "db"))
    b = Broker(c, f"allow_anonymous true\nmax_queued_messages 0\npersistence true\n"
                  f"persistence_location {c.tmp}/db/\n")
    sub = c.subscribe(b, "site/#", "-c", "-i", "talumbra-test-sub")
    url = f"mqtt://127.0.0.1:{b.port}/site"
    c.start_sim("--wait-host", "--interval", "0", "--unpaced")
    code = iter(range(0x1000, 1 << 40))

    def send(k):
        c.read.wait_line(r"^FindDevice 1 0$")
        after = len(c.read.out)
        for _ in range(k):
            c.sim.send("%010X" % next(code))
        return lettura(c, k, after)

    def fill(name):
        with open(os.path.join(state, name), "wb", buffering=0) as f, contextlib.suppress(OSError):
            while True:
                f.write(b"\0" * 4096)
        return os.path.join(state, name)

    # The disk fills, but for the room to open the spool; the broker is away.
    fillers = [fill("filler")]
    os.truncate(fillers[0], os.path.getsize(fillers[0]) - 96 * 1024)
    b.stop()
    c.start_read(url)
    while not any("cannot write to the spool" in l for l in c.read.err):
        if send(100) > 2 * limit:
            raise CaseFailed(f"the spool still takes codes on a full disk: {spooled(c, state)}")
    sent = sum(1 for l in c.read.out if l.startswith("Lettura "))
    fillers.append(fill("filler2"))  # what the spool gave back after the failure
    # The broker back: every code goes to it, from the spool or from memory,
    # and a reconnect sends none of them again.
    b.start()
    until(lambda: len(c.codes(sub)) >= sent, f"{sent} codes with the disk full")
    time.sleep(1)  # their acknowledgements
    b.stop()
    b.start()
    c.read.wait_line(r"connected to the broker", stream="err")
    time.sleep(2)
    seqs = [j["seq"] for _, j in c.codes(sub)]
    if len(seqs) != sent or len(set(seqs)) != sent:
        raise CaseFailed(f"{len(seqs)} codes arrived for {sent} sent, {len(set(seqs))} distinct")
    # A restart on the disk still full: no seq that went out from memory is given again.
    c.read.finish(signal.SIGTERM)
    c.start_read(url)
    send(10)
    sent += 10
    until(lambda: len(c.codes(sub)) >= sent, "10 codes after a restart")
    # Codes spooled with the broker away, the disk then filled to the last byte: acknowledged, they cannot be
    # removed, and a restart on the disk still full sends none of them again.
    c.read.finish(signal.SIGTERM)
    b.stop()
    for f in fillers:
        os.unlink(f)
    c.start_read(url)
    send(200)
    sent += 200
    until(lambda: spooled(c, state) >= 200, "200 codes in the spool")
    fillers = [fill("filler")]
    b.start()
    until(lambda: len(c.codes(sub)) >= sent, "200 spooled codes")
    c.read.wait_line(r"cannot remove acknowledged codes", stream="err")
    c.read.finish(signal.SIGTERM)
    c.start_read(url)
    send(10)
    sent += 10
    until(lambda: len(c.codes(sub)) >= sent, "10 codes after a restart")
    time.sleep(1)  # any code sent again
    got = [(j["source"], j["seq"]) for _, j in c.codes(sub)]
    if len(got) != sent or len(set(got)) != sent:
        raise CaseFailed(f"after a restart on the full disk: {sent} codes, {len(got)} arrived, "
                         f"{len(set(got))} (source, seq) pairs")
    # The broker away too: memory keeps the newest `limit`, flat.
    b.stop()
    mon = Monitor(c.read.pid)
    first = next(code) + 1  # the first code sent with the broker away
    i = send(limit + 1000)
    time.sleep(0.5)
    a = mon.mark()
    send(down - limit - 1000)
    time.sleep(0.5)
    w = mon.window(a, mon.mark())
    mon.close()
    lost = [l for l in c.read.err if "oldest codes are lost" in l]
    growth = w["rss_peak"] - w["rss0"]
    if not lost or (growth > 2048 and not c.args.sanitized):
        raise CaseFailed(f"codes lost said {lost}; VmRSS grew by {growth} kB")
    # Room again, if not for all that memory holds on so small a disk: the
    # broker gets what waited, the loss is counted, the spool takes codes.
    for f in fillers:
        os.unlink(f)
    b.start()
    until(lambda: len(c.codes(sub)) >= sent + limit, f"the newest {limit} codes")
    c.read.wait_line(r"the spool takes codes again", stream="err")
    host = socket.gethostname()
    status = c.retained(b, f"site/{host}/com{PORT}/status")
    # At least the newest `limit` are kept; more when a slow run saw the spool
    # find room meanwhile (SQLite gives pages back), and the count says so.
    m = re.fullmatch(r"online dropped=(\d+)", status or "")
    kept = down - int(m.group(1)) if m else -1
    if limit <= kept <= down:
        until(lambda: len(c.codes(sub)) >= sent + kept, f"the {kept} codes kept")
    c.read.finish(signal.SIGTERM)
    got = [j["code"] for _, j in c.codes(sub)[sent:]]
    last = next(code)
    keys = [int(g[1:], 16) for g in got]
    if (not limit <= kept <= down or len(got) != kept or keys != sorted(set(keys)) or keys[-1] != last - 1
            or keys[0] < first or keys[-limit:] != list(range(last - limit, last))):
        raise CaseFailed(f"after room came back: {len(got)} codes, {got[:1]} to {got[-1:]}; status {status!r}")
    c.notes.append(f"{sent} codes with the disk full, each arrived once; {lost[0]}; status {status!r}; "
                   f"VmRSS {w['rss0']} -> peak {w['rss_peak']} kB over {down - limit - 1000} codes")


def case_broker_never_answers(c):
    """A broker host that never completes TCP, one that never answers the login,
    an address with no broker: the port opens and codes are read and spooled at
    once, each attempt is given up after its time limit, SIGTERM ends it."""
    c.start_sim("--wait-host")
    for k, (what, url, said) in enumerate((
            ("TCP never completes", f"mqtt://127.0.0.1:{c.fake_broker('blackhole').port}/site",
             r"no answer to the login within 10 s"),
            ("login never answered", f"mqtt://127.0.0.1:{c.fake_broker('silent').port}/site",
             r"no answer to the login within 10 s"),
            ("IPv6, nobody there", "mqtt://[::1]:1/site", r"broker at \[::1\]:1 cannot be reached"))):
        c.start_read(url)
        i = c.read.wait_line(r"^FindDevice 1 0$")
        c.sim.send("%010X" % (0x700 + k))
        lettura(c, 1, i)
        until(lambda: spooled(c) >= k + 1, f"{what}: the code spooled")
        c.read.wait_line(said, stream="err")
        if c.read.finish(signal.SIGTERM) != 0:
            raise CaseFailed(f"{what}: exit {c.read.returncode} after SIGTERM")
        c.notes.append(f"{what}: code read and spooled; {c.read.err[-1]}")
    # A refusal that comes after the port opened ends the program as one at the start would.
    c.start_read(f"mqtt://127.0.0.1:{c.fake_broker('late-refusal').port}/site")
    if c.read.finish(None) != 10 or not any("refused the login" in l for l in c.read.err):
        raise CaseFailed(f"late refusal: exit {c.read.returncode}, stderr {c.read.err}")
    c.notes.append(f"late refusal: exit 10, {c.read.err[-1]}")


def case_never_acknowledged(c, n=3000, rounds=12):
    """A broker that takes every login, acknowledges no code and hangs up every
    1.5 s: each connection carries at most one window of codes, not every
    earlier one again, and memory stays flat."""
    b = c.fake_broker("noack")
    c.start_sim("--wait-host", "--interval", "0", "--unpaced")
    c.start_read(f"mqtt://127.0.0.1:{b.port}/site")
    c.read.wait_line(r"^FindDevice 1 0$")
    for k in range(n):
        c.sim.send("%010X" % (0x10000 + k))
    lettura(c, n)
    until(lambda: len(b.publishes) >= 3, "three connections")
    mon = Monitor(c.read.pid)
    a = mon.mark()
    until(lambda: len(b.publishes) >= 3 + rounds, f"{rounds} more connections", timeout=WAIT + rounds * 10)
    w = mon.window(a, mon.mark())
    mon.close()
    counts = [x[0] for x in b.publishes[:-1]]
    growth = w["rss_peak"] - w["rss0"]
    c.notes.append(f"PUBLISH packets per connection {counts}; VmRSS {w['rss0']} -> peak {w['rss_peak']} kB")
    if max(counts) > 1100:
        raise CaseFailed(f"a connection carried {max(counts)} codes: older ones were queued again")
    if growth > 2048 and not c.args.sanitized:
        raise CaseFailed(f"VmRSS grew by {growth} kB over {rounds} reconnections")
    c.read.finish(signal.SIGTERM)


def offline_by_rule(statuses, host, port):
    """The consumers' rule: a reader is offline when its own status says so, or when a group status of its host
    that lists its port says "offline" and none listing it says "online". `statuses`: topic -> payload."""
    def listed(level):
        ports = set()
        for item in level[len("ports-"):].split(","):
            a, _, b = item.partition("-")
            ports.update(range(int(a), int(b or a) + 1))
        return port in ports
    if statuses.get(f"site/{host}/com{port}/status", "").split(" ")[0] == "offline":
        return True
    words = [v.split(" ")[0] for t, v in statuses.items() if t.startswith(f"site/{host}/ports-")
             and t.endswith("/status") and listed(t.split("/")[2])]
    return "offline" in words and "online" not in words


def case_two_ports(c):
    """Two ports in one program over one connection: each code on its port's topic with its own source and seq;
    the group's status "online"; a port whose spool is held refuses the start before any port opens; a login
    refused late ends the program once, said by each port; a SIGKILL
    sends the group's will, which makes both readers offline; the link's messages are said by each port; a clean
    end says "offline" for each port, then clears the group's status."""
    b = Broker(c, "allow_anonymous true\n")
    url = f"mqtt://127.0.0.1:{b.port}/site"
    ports = (PORT, PORT + 1)
    sims = []
    for n in ports:
        s = Proc("talumbra-sim", [c.args.sim, "--port", str(n), "--wait-host", "--interval", "0", "--unpaced"],
                 c.env, stdin=True)
        c.procs.append(s)
        s.wait_line(rf"^ready port {n} ")
        sims.append(s)
    sub = c.subscribe(b)

    def start():
        r = Proc("talumbra-read", [c.args.read, "--port", f"{PORT + 1},{PORT}", "--events", "--quendel", "0",
                                   "--repeat-ms", "0", "--publish", url], c.env)
        c.procs.append(r)
        for n in ports:
            r.wait_line(rf"^com{n} FindDevice 1 0$")
        return r

    def statuses(s):
        out = {}
        for line in list(s.out):
            topic, _, payload = line.partition(" ")
            if topic.endswith("/status"):
                out[topic] = "" if payload == "(null)" else payload
        return out

    both = start()
    for n, s in zip(ports, sims):
        s.send("%010X" % n)
    until(lambda: len(c.codes(sub)) >= 2, "a code from each port")
    got = {t.rsplit("/", 2)[-2]: j for t, j in c.codes(sub)}
    host = c.codes(sub)[0][0].split("/")[1]
    group = f"site/{host}/ports-{PORT},{PORT + 1}/status"
    for n in ports:
        j = got.get(f"com{n}")
        want = {"code": "U%010X" % n, "port": n, "seq": 1, "source": source(c, port=n)}
        if len(got) != 2 or {k: j.get(k) for k in want} != want:
            raise CaseFailed(f"com{n}: got {got}, expected {want}")
        both.wait_line(rf"^com{n} Lettura U%010X$" % n)
    logins = [l for l in b.p.err if re.search(r"New client connected .* as talumbra-", l)]
    if len(logins) != 1 or "-ports-" not in logins[0]:
        raise CaseFailed(f"two ports made {len(logins)} connections: {logins}")
    until(lambda: statuses(sub).get(group) == "online", f"{group} online")
    # A spool held by the program above, behind a free port: refused before the free port is opened, and said
    # with the name of the port whose spool it is.
    r = Proc("talumbra-read", [c.args.read, "--port", f"{PORT + 2},{PORT + 1}", "--events", "--publish", url], c.env)
    c.procs.append(r)
    got = r.finish(None)
    if got != 12 or r.out or not any(l.startswith(f"com{PORT + 1} ") and "in use by another" in l for l in r.err):
        raise CaseFailed(f"a held spool behind a free port: exit {got}, stdout {r.out}, stderr {r.err}")
    # A login refused a second late, on the one connection: the program ends with 10, and each port says why.
    fake = c.fake_broker("late-refusal")
    r = Proc("talumbra-read", [c.args.read, "--port", f"{PORT + 2},{PORT + 3}", "--events", "--publish",
                               f"mqtt://127.0.0.1:{fake.port}/site"], c.env)
    c.procs.append(r)
    got = r.finish(None)
    said = sorted(l.split(" ")[0] for l in r.err if "refused the login" in l)
    if got != 10 or said != [f"com{PORT + 2}", f"com{PORT + 3}"]:
        raise CaseFailed(f"a login refused late to two ports: exit {got}, stderr {r.err}")
    before = len(sub.out)
    both.p.kill()
    both.p.wait()
    until(lambda: f"{group} offline" in list(sub.out)[before:], "the group's will")
    st = statuses(sub)
    if any(st.get(f"site/{host}/com{n}/status") != "online" or not offline_by_rule(st, host, n) for n in ports):
        raise CaseFailed(f"after SIGKILL, by the rule: {[offline_by_rule(st, host, n) for n in ports]}; {st}")
    c.notes.append(f"one connection ({logins[0].split(' as ')[1].split(' ')[0]}), a code on each port with its "
                   "own topic, source and seq 1; held spool refused; SIGKILL -> the group's will")

    # Started again: the broker restarted under it is said by each port, and a clean end clears the group.
    both = start()
    until(lambda: statuses(sub).get(group) == "online", f"{group} online again")
    b.stop()
    for n in ports:
        both.wait_line(rf"^com{n} talumbra-read: lost the broker ", stream="err")
    b.start()
    for n in ports:
        both.wait_line(rf"^com{n} talumbra-read: connected to the broker ", stream="err")
    sub = c.subscribe(b)
    until(lambda: statuses(sub).get(group) == "online", f"{group} online after the broker's restart")
    before = len(sub.out)
    both.finish(signal.SIGTERM)
    until(lambda: statuses(sub).get(group) == "", f"{group} cleared at the end")
    end = [l for l in list(sub.out)[before:] if l.endswith(" offline") or l.endswith(" (null)")]
    want = [f"site/{host}/com{n}/status offline" for n in (PORT + 1, PORT)] + [f"{group} (null)"]
    if end != want or [l for l in both.err if not re.match(r"^com\d+ |^QStandardPaths", l)]:
        raise CaseFailed(f"at a clean end: {end}, expected {want}; stderr {both.err}")
    c.notes.append("broker restarted: lost and regained said by each port; SIGTERM -> " + ", ".join(end))


CASES = [
    ("fields-login-acl", case_fields_login_acl),
    ("broker-restart", case_broker_restart),
    ("sigkill-outage", case_sigkill_outage),
    ("tls", case_tls),
    ("spool-limit", case_spool_limit),
    ("start-checks", case_start_checks),
    ("oversized", case_oversized),
    ("twins", case_twins),
    ("spool-deleted", case_spool_deleted),
    ("sigkill-flood", case_sigkill_flood),
    ("disk-full", case_disk_full),
    ("broker-never-answers", case_broker_never_answers),
    ("two-ports", case_two_ports),
    ("never-acknowledged", case_never_acknowledged),
]


def tools_missing():
    for tool in ("mosquitto", "mosquitto_sub", "mosquitto_passwd", "openssl"):
        if not shutil.which(tool):
            print(f"{tool} is missing: ./scripts/deps installs it")
            return 1
    return 0


def no_sanitizer_report(c):
    for p in c.procs:
        if p.name == "talumbra-read" and any(m in l for l in p.err for m in harness.SANITIZER_MARKS):
            raise CaseFailed("sanitizer report:\n  " + "\n  ".join(p.err[-40:]))


def main():
    return harness.run_cases(harness.case_arguments(__doc__), CASES, lambda args, name: Case(args),
                             "all MQTT cases passed", ready=tools_missing, check=no_sanitizer_report)


if __name__ == "__main__":
    sys.exit(main())
