#!/usr/bin/env python3
"""The robustness matrix: the real scanner and the development backend on loopback, under
hostile clients and faulty backends. Prints one table per part.

  bench/robustness/run_bench.py [BUILD_DIR [load] [faults] [homes]]
      (default: build/, which must have qz_scanner and qz_devbackend built; all three parts)

Loopback load: one run whose page never posts a token (the scanner waits LOAD_WAIT seconds
for it, serving the page meanwhile, then scans a small home), and while it waits:
200 idle connections, 1,000 malformed requests (garbage, plain HTTP to the TLS port,
oversized headers and URL, bad methods, a wrong Origin, preflight variants), 600 slow
clients sending a header line every 3 s, and a 50 MB body, declared and chunked, while one
page client polls /status every 100 ms on a kept connection and another on a new connection
each time. Reported: share of polls answered, their latency (median, 99th percentile,
maximum), how long the slow clients held their connections, the scanner's peak memory,
whether the run completed (exit status 0) and its wall time.

Faulty backends: one run per fault (refused, 500, garbage, wrongly typed JSON, accepts and
never answers, trickles a byte a second, a wrong certificate): wall time and exit status.

Hostile homes: one run per home (a ZIP bomb and nesting, 100,000 entries, preferences
100,000 deep and 200 MB large, install.rdf with entity expansion and an external entity,
link loops, links out of the home and invalid UTF-8 names): exit status, wall time, peak
RSS, and that nothing outside the scanned places is read or removed. Each home is scanned
once more under strace (the calls that open, rename or remove a file): every file opened
lies in a scanned place of the home, the run's temporary directory or the system's files
of a program (shared libraries, name resolution, /proc, /sys, /dev, ...), and every file
removed, renamed or written in a scanned place or the temporary directory. Sentinel files
outside the scanned places (where the home's links and the external entity point, beside
the home, in an unscanned folder of the home) keep their content.
"""
import asyncio
import codecs
import json
import os
import re
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build"))
LOAD_WAIT = 40  # seconds the scanner waits for the page's token during the load
LOCAL_PORT = 47895


def setting(name):
    text = open(os.path.join(BUILD, "generated", "qz_build_settings.h")).read()
    for line in text.splitlines():
        if f" {name} = " in line:
            return line.split('"')[1]
    raise SystemExit(f"run_bench: no {name} in the build settings")


BACKEND_HOST = setting("kBackendHost")
BACKEND_PORT = int(BACKEND_HOST.rsplit(":", 1)[1])
LOOPBACK_HOST = setting("kLoopbackHost")
ORIGIN = setting("kPageOrigin")
CA = os.path.join(BUILD, "dev", "ca.crt")


def config(wait, scan_dirs):
    return {"local_server_port": LOCAL_PORT, "timeout_sec": 120, "user_token_wait_time_sec": wait,
            "chrome": {"scan_dirs": [], "scan_file_types": [], "max_file_size": 0},
            "firefox": {"scan_dirs": [], "scan_file_types": [], "max_file_size": 0},
            "recent_downloads": {"scan_dirs": scan_dirs, "scan_file_types": ["*.exe", "*.zip"],
                                 "max_file_size": 10 << 20}}


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


class Backend:
    def __init__(self, work, cfg, faults=None, cert=None):
        self.work = work
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump(cfg, f)
        with open(os.path.join(work, "verdicts.json"), "w") as f:
            json.dump({"rules": [], **({"faults": faults} if faults else {})}, f)
        args = [os.path.join(BUILD, "qz_devbackend"), "--port", str(BACKEND_PORT), "--config",
                os.path.join(work, "config.json"), "--verdicts", os.path.join(work, "verdicts.json"),
                "--db", os.path.join(work, "backend.sqlite")]
        if cert:
            args += ["--cert", cert[0], "--key", cert[1]]
        for _ in range(120):
            if port_free(BACKEND_PORT):
                break
            time.sleep(1)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            raise SystemExit("run_bench: the development backend did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Trickler:
    """Accepts on the backend port and sends one byte a second, never a whole TLS record."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", BACKEND_PORT))
        self.sock.listen(64)
        self.stopping = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.trickle, args=(conn,), daemon=True).start()

    def trickle(self, conn):
        record = b"\x16\x03\x03\x40\x00" + b"\x02" * 100000
        try:
            for b in record:
                if self.stopping:
                    break
                conn.send(bytes([b]))
                time.sleep(1)
        except OSError:
            pass
        conn.close()

    def stop(self):
        self.stopping = True
        self.sock.close()


# The calls that open or remove a file, traced in the hostile homes.
TRACED_CALLS = "open,openat,openat2,unlink,unlinkat,rename,renameat,renameat2,rmdir"


def run_scanner(work, home, trace=None):
    """Starts the scanner (token in its file name) under /usr/bin/time; returns the process
    and a reader of its peak RSS in KiB, valid once it has exited. With `trace`, the scanner
    runs under strace, which writes there every call that opens or removes a file (only
    those calls stop the program: the seccomp filter lets every other call through)."""
    program = os.path.join(work, "qz_scanner_T4711T_")
    shutil.copy(os.path.join(BUILD, "qz_scanner"), program)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, HOME=home, TMPDIR=tmp)
    rss = os.path.join(work, "rss")
    command = [program]
    if trace:
        command = ["strace", "-f", "-qq", "--seccomp-bpf", "-y", "-xx", "-s", "4096", "-e", f"trace={TRACED_CALLS}",
                   "-o", trace, program]
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss] + command, cwd=tmp, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def peak():
        try:
            return int(open(rss).read().split()[-1])
        except (OSError, ValueError, IndexError):
            return 0

    return proc, peak


def wait_run(proc, start, limit):
    """Waits for the scanner, at most `limit` seconds (then it is killed); returns its exit
    status (or why it has none) and the wall time since `start`."""
    try:
        status = proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        status = f"killed after {limit} s"
    return status, time.monotonic() - start


def make_home(root):
    downloads = os.path.join(root, "Downloads")
    os.makedirs(downloads)
    for i in range(50):
        with open(os.path.join(downloads, f"setup{i}.exe"), "wb") as f:
            f.write(b"MZ" + os.urandom(64 * 1024))
    return root


# ---- loopback clients ---------------------------------------------------------------------

def tls_context():
    ctx = ssl.create_default_context(cafile=CA)
    return ctx


async def open_tls(timeout=30):
    return await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", LOCAL_PORT, ssl=tls_context(), server_hostname=LOOPBACK_HOST), timeout)


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = await reader.readexactly(length)
    return int(head.split(b" ")[1]), body


STATUS_REQUEST = f"GET /status HTTP/1.1\r\nHost: {LOOPBACK_HOST}\r\nOrigin: {ORIGIN}\r\n\r\n".encode()


async def poll_kept(stop, latencies, failures):
    conn = None
    while not stop.is_set():
        start = time.monotonic()
        try:
            if conn is None:
                conn = await open_tls()
            conn[1].write(STATUS_REQUEST)
            code, _ = await asyncio.wait_for(read_answer(conn[0]), 10)
            if code != 200:
                raise RuntimeError(code)
            latencies.append(time.monotonic() - start)
        except Exception:
            failures.append(time.monotonic() - start)
            if conn:
                conn[1].close()
            conn = None
        await asyncio.sleep(0.1)
    if conn:
        conn[1].close()


async def poll_new(stop, latencies, failures):
    while not stop.is_set():
        start = time.monotonic()
        try:
            reader, writer = await open_tls()
            writer.write(STATUS_REQUEST)
            code, _ = await asyncio.wait_for(read_answer(reader), 10)
            writer.close()
            if code != 200:
                raise RuntimeError(code)
            latencies.append(time.monotonic() - start)
        except Exception:
            failures.append(time.monotonic() - start)
        await asyncio.sleep(0.1)


async def idle_client(stop):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", LOCAL_PORT)
    except OSError:
        return
    await stop.wait()
    writer.close()


async def slow_client(stop, held):
    start = time.monotonic()
    try:
        reader, writer = await open_tls(60)
        start = time.monotonic()
        writer.write(b"GET /status HTTP/1.1\r\n")
        i = 0
        while not stop.is_set():
            await asyncio.sleep(3)
            writer.write(f"X-Slow-{i}: {i}\r\n".encode())
            await writer.drain()
            i += 1
            if reader.at_eof():
                break
            try:
                data = await asyncio.wait_for(reader.read(1), 0.01)
                if not data:
                    break
            except asyncio.TimeoutError:
                pass
        writer.close()
    except Exception:
        pass
    held.append(time.monotonic() - start)


MALFORMED = [
    (False, b"\x00\x01\x02garbage\r\n\r\n"),
    (False, b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"),  # plain HTTP to the TLS port
    (True, b"GET /identify HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 40000 + b"\r\n\r\n"),
    (True, b"GET /" + b"b" * 40000 + b" HTTP/1.1\r\n\r\n"),
    (True, b"BREW /status HTCPCP/1.0\r\n\r\n"),
    (True, b"GET /identify HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n\r\n"),
    (True, b"OPTIONS /status HTTP/1.1\r\nHost: x\r\nOrigin: " + ORIGIN.encode() +
     b"\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Private-Network: true\r\n\r\n"),
    (True, b"OPTIONS /token HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Method: DELETE\r\n"
     b"Access-Control-Request-Headers: " + b"x," * 2000 + b"\r\n\r\n"),
    (True, b"GET /status HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n"),
    (True, b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n"),
]


async def malformed_clients(count, done):
    sem = asyncio.Semaphore(16)

    async def one(i):
        tls, data = MALFORMED[i % len(MALFORMED)]
        async with sem:
            try:
                if tls:
                    reader, writer = await open_tls(30)
                else:
                    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", LOCAL_PORT), 30)
                writer.write(data)
                await writer.drain()
                await asyncio.wait_for(reader.read(65536), 15)
                writer.close()
            except Exception:
                pass
            done.append(i)

    await asyncio.gather(*(one(i) for i in range(count)))


async def big_body(chunked):
    try:
        reader, writer = await open_tls()
        head = b"POST /token?token=big HTTP/1.1\r\nHost: x\r\nOrigin: " + ORIGIN.encode() + b"\r\n"
        head += b"Content-Type: application/x-www-form-urlencoded\r\n"
        head += b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"Content-Length: 52428800\r\n\r\n"
        writer.write(head)
        piece = b"a" * 65536
        for _ in range(800):
            writer.write((b"10000\r\n" + piece + b"\r\n") if chunked else piece)
            await asyncio.wait_for(writer.drain(), 10)
        writer.close()
        return "sent whole"
    except Exception as e:
        return "closed by the server" if not isinstance(e, asyncio.TimeoutError) else "stalled"


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


class ThreadStop:
    """An asyncio.Event look-alike set from another thread (the pollers run on their own)."""

    def __init__(self):
        self.flag = threading.Event()

    def is_set(self):
        return self.flag.is_set()


async def pollers(stop, kept, kept_fail, new, new_fail):
    await asyncio.gather(poll_kept(stop, kept, kept_fail), poll_new(stop, new, new_fail))


async def load(duration):
    stop = asyncio.Event()
    kept, kept_fail, new, new_fail, held, malformed_done = [], [], [], [], [], []
    # The page's two clients on a thread and event loop of their own, so that the hostile
    # clients' TLS work on this loop never delays a poll on the client side.
    poll_stop = ThreadStop()
    poll_thread = threading.Thread(target=lambda: asyncio.run(pollers(poll_stop, kept, kept_fail, new, new_fail)))
    poll_thread.start()
    await asyncio.sleep(1)
    tasks = [asyncio.create_task(idle_client(stop)) for _ in range(200)]
    tasks += [asyncio.create_task(slow_client(stop, held)) for _ in range(600)]
    tasks.append(asyncio.create_task(malformed_clients(1000, malformed_done)))
    body_results = await asyncio.gather(big_body(False), big_body(True))
    await asyncio.sleep(max(0, duration - 1))
    stop.set()
    poll_stop.flag.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    poll_thread.join()
    return kept, kept_fail, new, new_fail, held, len(malformed_done), body_results


def loopback_load():
    work = tempfile.mkdtemp(prefix="qz_robustness_")
    home = make_home(os.path.join(work, "home"))
    backend = Backend(work, config(LOAD_WAIT, ["Downloads"]))
    start = time.monotonic()
    proc, peak = run_scanner(work, home)
    for _ in range(100):
        if not port_free(LOCAL_PORT):
            break
        time.sleep(0.1)
    results = asyncio.run(load(LOAD_WAIT - 10))
    status, wall = wait_run(proc, start, 300)
    peak_kib = peak()
    backend.stop()
    shutil.rmtree(work, ignore_errors=True)
    kept, kept_fail, new, new_fail, held, malformed, bodies = results
    print("\nloopback server under load (the scanner waiting for the page's token, then scanning)")
    print(f"{'page client':28}{'polls':>7}{'answered':>10}{'median ms':>11}{'p99 ms':>9}{'max ms':>9}")
    for name, ok, bad in (("kept connection", kept, kept_fail), ("new connection each poll", new, new_fail)):
        total = len(ok) + len(bad)
        share = 100.0 * len(ok) / total if total else 0.0
        print(f"{name:28}{total:7}{share:9.1f}%{1000 * statistics.median(ok) if ok else float('nan'):11.0f}"
              f"{1000 * pct(ok, 99):9.0f}{1000 * max(ok) if ok else float('nan'):9.0f}")
    print(f"slow clients: {len(held)}, connection held median {statistics.median(held) if held else 0:.1f} s, "
          f"max {max(held) if held else 0:.1f} s; malformed requests sent: {malformed}; "
          f"50 MB bodies: declared {bodies[0]}, chunked {bodies[1]}")
    print(f"scanner: exit status {status}, wall {wall:.1f} s (token wait {LOAD_WAIT} s), peak RSS {peak_kib / 1024:.1f} MiB")


def fault_runs():
    print("\nfaulty backends (one run each; the run's own limits: 5 s stall limit in test builds)")
    print(f"{'backend':34}{'exit':>6}{'wall s':>9}")
    dev = os.path.join(BUILD, "dev")
    cases = [
        ("refuses (nothing listening)", None),
        ("answers 500", {"faults": {"config_status": 500}}),
        ("answers garbage", {"faults": {"config_body": "<html>not json</html>"}}),
        ("answers wrongly typed JSON", {"faults": {"config_body": '{"local_server_port": "x", "chrome": []}'}}),
        ("accepts and never answers", {"faults": {"hang": True}}),
        ("trickles a byte a second", "trickle"),
        ("shows a wrong certificate", {"cert": (os.path.join(dev, "untrusted_signer.crt"),
                                                 os.path.join(dev, "untrusted_signer.key"))}),
    ]
    for name, how in cases:
        work = tempfile.mkdtemp(prefix="qz_fault_")
        home = os.path.join(work, "home")
        os.makedirs(home)
        server = None
        if how == "trickle":
            server = Trickler()
        elif how is not None:
            server = Backend(work, config(0, []), how.get("faults"), how.get("cert"))
        start = time.monotonic()
        proc, _ = run_scanner(work, home)
        status, wall = wait_run(proc, start, 900)
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
        print(f"{name:34}{status!s:>6}{wall:9.1f}")


# ---- hostile homes ------------------------------------------------------------------------

SCANNED = {"chrome": ".config/chromium/Default", "firefox": ".mozilla/firefox", "recent_downloads": "Downloads"}


def home_config():
    return {"local_server_port": LOCAL_PORT, "timeout_sec": 300, "user_token_wait_time_sec": 0,
            "chrome": {"scan_dirs": [SCANNED["chrome"]], "scan_file_types": ["*"], "max_file_size": 0},
            "firefox": {"scan_dirs": [SCANNED["firefox"]], "scan_file_types": ["*.xpi", "install.rdf"],
                        "max_file_size": 10 << 20},
            "recent_downloads": {"scan_dirs": [SCANNED["recent_downloads"]], "scan_file_types": ["*.exe", "*.zip"],
                                 "max_file_size": 10 << 20}}


def zip_of(path, members, compression=None):
    import zipfile
    with zipfile.ZipFile(path, "w", compression or zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)


def home_zip_bomb(home, outside):
    d = os.path.join(home, "Downloads")
    os.makedirs(d)
    import zipfile
    # A member that inflates to 1 GiB of zeros (about 1 MB stored), written in pieces.
    with zipfile.ZipFile(os.path.join(d, "ratio.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("big.exe", "w", force_zip64=True) as f:
            piece = b"\0" * (1 << 20)
            for _ in range(1024):
                f.write(piece)
    inner = os.path.join(home, "inner.zip")
    zip_of(inner, [("a.exe", b"MZ" + b"\0" * 100000)])
    layer = open(inner, "rb").read()
    for level in range(10):
        tmp = os.path.join(home, f"l{level}.zip")
        zip_of(tmp, [(f"l{level}.zip", layer), (f"l{level}b.zip", layer)])
        layer = open(tmp, "rb").read()
        os.remove(tmp)
    with open(os.path.join(d, "nested.zip"), "wb") as f:
        f.write(layer)
    os.remove(inner)


def home_many_entries(home, outside):
    d = os.path.join(home, "Downloads")
    os.makedirs(d)
    import zipfile
    zip_of(os.path.join(d, "many.zip"), [(f"f{i:06d}.exe", b"MZ") for i in range(100000)], zipfile.ZIP_STORED)


def home_preferences(home, outside):
    d = os.path.join(home, ".config", "chromium", "Default")
    os.makedirs(d)
    with open(os.path.join(d, "Secure Preferences"), "w") as f:
        f.write('{"extensions":{"settings":' + '{"a":' * 100000 + "1" + "}" * 100000 + "}}")
    with open(os.path.join(d, "Preferences"), "wb") as f:
        f.truncate(200 << 20)  # 200 MB (sparse): refused by its size before it is read


def home_manifests(home, outside):
    from_seeds = {
        "laughs": '<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">' +
                  "".join(f'<!ENTITY {chr(98 + i)} "{("&" + chr(97 + i) + ";") * 10}">' for i in range(8)) +
                  ']><RDF xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><Description about="x">'
                  '<id xmlns="http://www.mozilla.org/2004/em-rdf#">&i;</id></Description></RDF>',
        "external": '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file://' +
                    os.path.join(outside, "etc", "passwd") + '">]>'
                    '<RDF xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><Description about="x">'
                    '<id xmlns="http://www.mozilla.org/2004/em-rdf#">&x;</id></Description></RDF>',
    }
    for name, text in from_seeds.items():
        d = os.path.join(home, ".mozilla", "firefox", "p.default", "extensions", name)
        os.makedirs(d)
        with open(os.path.join(d, "install.rdf"), "w") as f:
            f.write(text)


def home_links_and_names(home, outside):
    d = os.path.join(home, "Downloads")
    os.makedirs(os.path.join(d, "sub"))
    os.symlink("..", os.path.join(d, "sub", "up"))
    os.symlink(d, os.path.join(d, "loop"))
    # Out of the home: a file like /etc/passwd under a name the scan takes, and a directory
    # holding an executable.
    os.symlink(os.path.join(outside, "etc", "passwd"), os.path.join(d, "passwd.exe"))
    os.symlink(os.path.join(outside, "dir"), os.path.join(d, "outdir"))
    os.symlink(os.path.join(home, "Documents"), os.path.join(d, "documents"))
    with open(os.path.join(d.encode(), b"\xff\xfe bad.exe"), "wb") as f:
        f.write(b"MZ" + os.urandom(1000))
    zip_of(os.path.join(d, "names.zip"), [("\udcff.exe".encode("utf-8", "surrogateescape").decode("latin-1"), b"MZ")])


# ---- what a run opened and removed ----------------------------------------------------------

def strace_text(text):
    """A string as strace prints it (C escapes; with -xx every byte as \\xHH) as bytes."""
    return codecs.escape_decode(text.encode("latin-1"))[0]


def split_args(args):
    """The arguments of a traced call. Printed with -xx, a string or a path is all \\xHH
    escapes, so the only commas inside an argument are those of a structure in braces."""
    return BRACES.sub(lambda m: m.group(0).replace(", ", "; "), args).split(", ")


BRACES = re.compile(r"\{[^{}]*\}")


def fd_path(arg):
    """The path of a descriptor decorated by strace -y ("3</a/b>", "AT_FDCWD</a>"), or None."""
    lt = arg.find("<")
    return strace_text(arg[lt + 1:arg.rindex(">")]) if lt >= 0 and arg.endswith(">") else None


def string_arg(arg):
    return strace_text(arg[1:-1]) if arg.startswith('"') and arg.endswith('"') else None


CALL = re.compile(r"^(\d+) (\w+)\((.*)\) = (-?\d+)(<.*>)?$")


def traced_accesses(trace, cwd):
    """Every successful call in the trace that opened or removed a file: (what, path), what
    being "read", "write" or "remove", the path absolute and (for an open) the one the
    descriptor got, links resolved."""
    pending, out = {}, []
    with open(trace, "rb") as f:
        lines = [raw.decode("latin-1").rstrip("\n") for raw in f]
    for line in lines:
        pid, _, rest = line.partition(" ")
        rest = rest.lstrip()
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[:-len("<unfinished ...>")].rstrip()
            continue
        if rest.startswith("<... "):
            rest = pending.pop(pid, "") + rest[rest.index("resumed>") + len("resumed>"):]
        m = CALL.match(f"{pid} {rest}")
        if not m or int(m.group(4)) < 0:
            continue
        name, args = m.group(2), split_args(m.group(3))

        def at(dirfd, arg):
            path = string_arg(arg) or b""
            if path.startswith(b"/"):
                return os.path.normpath(path)
            base = fd_path(dirfd) if dirfd is not None else None
            return os.path.normpath(os.path.join(base or os.fsencode(cwd), path))

        if name in ("open", "openat", "openat2"):
            # open(path, flags), openat(dirfd, path, flags), openat2(dirfd, path, {flags=...}, size)
            dirfd, path, flags = (None, args[0], args[1]) if name == "open" else (args[0], args[1], args[2])
            path = (fd_path(m.group(5)) if m.group(5) else None) or at(dirfd, path)
            if "O_WRONLY" not in flags:
                out.append(("read", path))
            if "O_WRONLY" in flags or "O_RDWR" in flags:
                out.append(("write", path))
        elif name in ("unlink", "rmdir"):
            out.append(("remove", at(None, args[0])))
        elif name == "unlinkat":
            out.append(("remove", at(args[0], args[1])))
        elif name == "rename":
            out += [("remove", at(None, args[0])), ("write", at(None, args[1]))]
        elif name in ("renameat", "renameat2"):
            out += [("remove", at(args[0], args[1])), ("write", at(args[2], args[3]))]
    return out


def outside_accesses(accesses, work, home, program):
    """The accesses that lie outside the run's own places. A run may read the scanned places
    of the home, its temporary directory, its program and the system's files that any
    program of its kind reads (shared libraries, the C library's name resolution, locale and
    time zone files, /proc, /sys, /dev) and those its platform layer reads in place of a registry
    (the OS release file, the applications folders of the XDG data directories); it writes
    and removes only in the scanned places and its temporary directory (and /dev/null)."""
    def real(p):
        return os.fsencode(os.path.realpath(p))

    own = [real(os.path.join(home, d)) for d in SCANNED.values()] + [real(os.path.join(work, "tmp"))]
    system = [b"/lib", b"/lib64", b"/usr/lib", b"/usr/lib64", b"/etc/ld.so.cache", b"/etc/ld.so.preload",
              b"/etc/ssl", b"/usr/share/zoneinfo", b"/etc/localtime", b"/etc/hosts", b"/etc/host.conf",
              b"/etc/nsswitch.conf", b"/etc/resolv.conf", b"/etc/gai.conf", b"/usr/lib/locale", b"/usr/share/locale",
              b"/etc/locale.alias", b"/proc", b"/sys", b"/dev",
              b"/etc/os-release", b"/usr/local/share/applications", b"/usr/share/applications",
              real(os.path.join(home, ".local", "share", "applications")), real(program)]

    def under(path, roots):
        return any(path == r or path.startswith(r + b"/") for r in roots)

    bad = []
    for what, path in accesses:
        if what == "read" and under(path, own + system):
            continue
        if what != "read" and (under(path, own) or path == b"/dev/null"):
            continue
        bad.append((what, path))
    return bad


def make_sentinels(work, home):
    """Files a run must neither read nor change: outside the home, where its links and its
    manifest's external entity point, and in a part of the home that is not scanned."""
    outside = os.path.join(work, "outside")
    files = {
        os.path.join(outside, "etc", "passwd"): b"root:x:0:0:sentinel:/root:/bin/sh\n",
        os.path.join(outside, "dir", "tool.exe"): b"MZ sentinel in a folder a link of the home points at\n",
        os.path.join(outside, "beside.exe"): b"MZ sentinel beside the home\n",
        os.path.join(home, "Documents", "private.exe"): b"MZ sentinel in a part of the home not scanned\n",
    }
    for path, data in files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return outside, files


def hostile_homes():
    if shutil.which("strace") is None:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "strace"], check=True,
                       stdout=subprocess.DEVNULL)
    print("\nhostile homes (one run each, then one under strace; outside: what the traced run read, wrote or")
    print("removed outside the scanned places, its temporary directory and the system's files; sentinels changed)")
    print(f"{'home':46}{'exit':>6}{'wall s':>9}{'peak RSS MiB':>14}  outside")
    cases = [
        ("1 GiB member (1 MB deflated); 10 nested ZIPs", home_zip_bomb),
        ("a ZIP of 100,000 entries", home_many_entries),
        ("preferences 100,000 deep; a 200 MB one", home_preferences),
        ("install.rdf: entity expansion, external entity", home_manifests),
        ("link loops, links out, invalid UTF-8 names", home_links_and_names),
    ]
    found = []
    for name, make in cases:
        work = tempfile.mkdtemp(prefix="qz_home_")
        home = os.path.join(work, "home")
        os.makedirs(home)
        outside, sentinels = make_sentinels(work, home)
        make(home, outside)
        backend = Backend(work, home_config())
        start = time.monotonic()
        proc, peak = run_scanner(work, home)
        status, wall = wait_run(proc, start, 900)
        peak_kib = peak()
        # The same home again under strace (which slows the calls it stops: the 100,000
        # entries are 300,000 of them), for what the run opens and removes.
        trace = os.path.join(work, "trace")
        proc, _ = run_scanner(work, home, trace)
        traced_status, _ = wait_run(proc, time.monotonic(), 1800)
        backend.stop()
        accesses = traced_accesses(trace, os.path.join(work, "tmp"))
        bad = outside_accesses(accesses, work, home, os.path.join(work, "qz_scanner_T4711T_"))
        changed = [p for p, data in sentinels.items() if not os.path.isfile(p) or open(p, "rb").read() != data]
        shutil.rmtree(work, ignore_errors=True)
        opens = sum(what == "read" for what, _ in accesses)
        if not accesses:
            verdict = "NO TRACE"
        elif traced_status != 0:
            verdict = f"TRACED RUN: exit status {traced_status}"
        elif bad or changed:
            kinds = {w: sum(b[0] == w for b in bad) for w in ("read", "write", "remove")}
            verdict = ", ".join([f"{n} {w}" for w, n in kinds.items() if n] + ([f"{len(changed)} sentinels changed"]
                                                                              if changed else []))
        else:
            verdict = f"none ({opens} files read, all inside)"
        print(f"{name:46}{status!s:>6}{wall:9.1f}{peak_kib / 1024:14.1f}  {verdict}")
        found += [(name, what, os.fsdecode(path).replace(work, "WORK")) for what, path in bad[:10]]
        found += [(name, "changed", p.replace(work, "WORK")) for p in changed]
    for name, what, path in found:
        print(f"  {name}: {what} {path}")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    for tool in ("qz_scanner", "qz_devbackend"):
        if not os.path.exists(os.path.join(BUILD, tool)):
            raise SystemExit(f"run_bench: build {tool} in {BUILD} first")
    if not BACKEND_HOST.startswith(("localhost:", "127.0.0.1:")):
        raise SystemExit(f"run_bench: the build's backend host {BACKEND_HOST} is not local")
    parts = sys.argv[2:] or ["load", "faults", "homes"]
    if "load" in parts:
        loopback_load()
    if "faults" in parts:
        fault_runs()
    if "homes" in parts:
        hostile_homes()


if __name__ == "__main__":
    main()
