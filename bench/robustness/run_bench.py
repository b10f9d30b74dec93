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
link loops and invalid UTF-8 names): exit status, wall time, peak RSS.
"""
import asyncio
import json
import os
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


def run_scanner(work, home):
    """Starts the scanner (token in its file name) under /usr/bin/time; returns the process
    and a reader of its peak RSS in KiB, valid once it has exited."""
    program = os.path.join(work, "qz_scanner_T4711T_")
    shutil.copy(os.path.join(BUILD, "qz_scanner"), program)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, HOME=home, TMPDIR=tmp)
    rss = os.path.join(work, "rss")
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss, program], cwd=tmp, env=env,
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
        head = b"POST /token?token=big HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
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

def home_config():
    return {"local_server_port": LOCAL_PORT, "timeout_sec": 300, "user_token_wait_time_sec": 0,
            "chrome": {"scan_dirs": [".config/chromium/Default"], "scan_file_types": ["*"], "max_file_size": 0},
            "firefox": {"scan_dirs": [".mozilla/firefox"], "scan_file_types": ["*.xpi", "install.rdf"],
                        "max_file_size": 10 << 20},
            "recent_downloads": {"scan_dirs": ["Downloads"], "scan_file_types": ["*.exe", "*.zip"],
                                 "max_file_size": 10 << 20}}


def zip_of(path, members, compression=None):
    import zipfile
    with zipfile.ZipFile(path, "w", compression or zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)


def home_zip_bomb(home):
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


def home_many_entries(home):
    d = os.path.join(home, "Downloads")
    os.makedirs(d)
    import zipfile
    zip_of(os.path.join(d, "many.zip"), [(f"f{i:06d}.exe", b"MZ") for i in range(100000)], zipfile.ZIP_STORED)


def home_preferences(home):
    d = os.path.join(home, ".config", "chromium", "Default")
    os.makedirs(d)
    with open(os.path.join(d, "Secure Preferences"), "w") as f:
        f.write('{"extensions":{"settings":' + '{"a":' * 100000 + "1" + "}" * 100000 + "}}")
    with open(os.path.join(d, "Preferences"), "wb") as f:
        f.truncate(200 << 20)  # 200 MB (sparse): refused by its size before it is read


def home_manifests(home):
    from_seeds = {
        "laughs": '<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">' +
                  "".join(f'<!ENTITY {chr(98 + i)} "{("&" + chr(97 + i) + ";") * 10}">' for i in range(8)) +
                  ']><RDF xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><Description about="x">'
                  '<id xmlns="http://www.mozilla.org/2004/em-rdf#">&i;</id></Description></RDF>',
        "external": '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                    '<RDF xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><Description about="x">'
                    '<id xmlns="http://www.mozilla.org/2004/em-rdf#">&x;</id></Description></RDF>',
    }
    for name, text in from_seeds.items():
        d = os.path.join(home, ".mozilla", "firefox", "p.default", "extensions", name)
        os.makedirs(d)
        with open(os.path.join(d, "install.rdf"), "w") as f:
            f.write(text)


def home_links_and_names(home):
    d = os.path.join(home, "Downloads")
    os.makedirs(os.path.join(d, "sub"))
    os.symlink("..", os.path.join(d, "sub", "up"))
    os.symlink(d, os.path.join(d, "loop"))
    os.symlink("/etc/passwd", os.path.join(d, "passwd.exe"))
    with open(os.path.join(d.encode(), b"\xff\xfe bad.exe"), "wb") as f:
        f.write(b"MZ" + os.urandom(1000))
    zip_of(os.path.join(d, "names.zip"), [("\udcff.exe".encode("utf-8", "surrogateescape").decode("latin-1"), b"MZ")])


def hostile_homes():
    print("\nhostile homes (one run each)")
    print(f"{'home':46}{'exit':>6}{'wall s':>9}{'peak RSS MiB':>14}")
    cases = [
        ("1 GiB member (1 MB deflated); 10 nested ZIPs", home_zip_bomb),
        ("a ZIP of 100,000 entries", home_many_entries),
        ("preferences 100,000 deep; a 200 MB one", home_preferences),
        ("install.rdf: entity expansion, external entity", home_manifests),
        ("link loops, a link out, invalid UTF-8 names", home_links_and_names),
    ]
    for name, make in cases:
        work = tempfile.mkdtemp(prefix="qz_home_")
        home = os.path.join(work, "home")
        os.makedirs(home)
        make(home)
        backend = Backend(work, home_config())
        start = time.monotonic()
        proc, peak = run_scanner(work, home)
        status, wall = wait_run(proc, start, 900)
        peak_kib = peak()
        backend.stop()
        shutil.rmtree(work, ignore_errors=True)
        print(f"{name:46}{status!s:>6}{wall:9.1f}{peak_kib / 1024:14.1f}")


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
