#!/usr/bin/env python3
"""CardDAV benchmarks against the real server over loopback HTTP.

1. Initial sync of a 10,000-card book as a client does it: a sync-collection
   REPORT without a token asking for getetag, then one addressbook-multiget of
   every href asking for address-data. Against Debian's Radicale serving the
   same cards (the bytes our server sent, stored as its files), started here as
   a child with a temporary storage folder and no authentication on loopback,
   warmed up first. Both servers are timed with a small C++ client
   (build/bench/carddav_sync: raw socket, plain scans), whose fixed cost is
   far below either server's, and again with this script's http.client one.
   Rounds alternate which server goes first; medians and the median of the
   rounds' ratios are printed with the load average, and the desktop
   client's READABOOK of the same book (build/bench/carddav_readabook).
2. A slow reader takes a multiget answer of every card 64 KB per 10 ms: the
   server's resident memory added meanwhile (peak, sampled), and the 99th
   percentile of one-card GETs every 10 ms on another connection meanwhile
   against the same GETs with the server idle.
3. A delta of 10 changed cards (sync-collection with the token from before
   the changes, then a multiget of the changed cards) on a 10,000-card book
   against a 100-card one. The figures are below a millisecond, so each round
   takes several deltas per book (the books alternate which goes first) and
   keeps their median; the ratio printed is the median of the rounds' ratios.
   Only the two requests are timed: the edits before them are not, and every
   delta is checked to list exactly the changed cards and bring them back.

Figures only; nothing here asserts a speed.

Usage: bench/carddav_bench.py [--build build] [--rounds 5] [--cards 10000] [--parts sync,memory,delta]
       [--delta-rounds 21] [--deltas-per-round 5] [--verbose] [--no-python-client]
"""
import argparse
import base64
import http.client
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

USER = "anna"
PASSWORD = "s3cret"
BOOK = "Team"
START_TIMEOUT_S = 30
SLOW_READ_BYTES = 64 * 1024
SLOW_READ_PAUSE_S = 0.010
GET_PERIOD_S = 0.010
IDLE_GETS = 300
MOST_SLOW_READS = 100000
DELTA_CHANGES = 10
CARDDAV = "urn:ietf:params:xml:ns:carddav"


def free_port():
    # The server takes ports 1..49151 only, and the kernel's ephemeral range
    # reaches above it: try random ports below it.
    for _ in range(200):
        port = random.randint(20000, 48999)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free loopback port")


def wait_for_port(port, process, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Child:
    """A server started here; only this process is ever signalled."""

    def __init__(self, arguments, root, name, environment=None):
        self.output_path = os.path.join(root, name + "-output.txt")
        self.output = open(self.output_path, "wb")
        self.process = subprocess.Popen(arguments, stdout=self.output, stderr=subprocess.STDOUT,
                                        env=environment or dict(os.environ))

    def rss_kib(self):
        return rss_kib_of(self.process.pid)

    def stop(self):
        if self.process.pid > 0 and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.output.close()


def start_voxal(build, root, cards):
    data = os.path.join(root, "data")
    os.makedirs(data)
    subprocess.run([os.path.join(build, "voxal_seed_dav_book"), data, str(cards)], check=True, timeout=600)
    config = os.path.join(root, "voxal.conf")
    with open(config, "w") as file:
        file.write("[Preferences]\ncarddav loopback http = 1\n")
    port = free_port()
    environment = dict(os.environ, TMPDIR=root)
    environment.pop("DISPLAY", None)
    child = Child([os.path.join(build, "voxal"), "--headless", "--config", config, "/port", str(port), "/data", data],
                  root, "voxal", environment)
    started = wait_for_port(port, child.process, START_TIMEOUT_S)
    # The start line may follow the first accepted connection by a moment.
    deadline = time.monotonic() + START_TIMEOUT_S
    while started and f"on port {port}" not in open(child.output_path).read() and time.monotonic() < deadline:
        time.sleep(0.05)
    if not started or f"on port {port}" not in open(child.output_path).read():
        child.stop()
        raise RuntimeError("voxal did not start on its port: " + open(child.output_path).read()[-2000:])
    return child, port, f"/~dav/books/{BOOK}/"


def start_radicale(root, cards_by_name):
    storage = os.path.join(root, "radicale")
    collection = os.path.join(storage, "collection-root", USER, BOOK)
    os.makedirs(collection)
    with open(os.path.join(collection, ".Radicale.props"), "w") as file:
        file.write('{"tag": "VADDRESSBOOK", "D:displayname": "Team"}')
    for name, card in cards_by_name.items():
        with open(os.path.join(collection, name), "wb") as file:
            file.write(card)
    port = free_port()
    config = os.path.join(root, "radicale.conf")
    with open(config, "w") as file:
        file.write(f"""[server]
hosts = 127.0.0.1:{port}
[auth]
type = none
[rights]
type = owner_only
[storage]
filesystem_folder = {storage}
[web]
type = none
[logging]
level = warning
""")
    child = Child(["radicale", "--config", config], root, "radicale")
    if not wait_for_port(port, child.process, START_TIMEOUT_S):
        raise RuntimeError("radicale did not start: " + open(child.output_path).read()[-2000:])
    return child, port, f"/{USER}/{BOOK}/"


class Connection:
    """One kept-alive HTTP/1.1 connection with Basic credentials."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        token = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        self.headers = {"Authorization": "Basic " + token}

    def request(self, method, path, body=None, headers=None):
        all_headers = dict(self.headers)
        all_headers.update(headers or {})
        self.connection.request(method, path, body=body, headers=all_headers)
        answer = self.connection.getresponse()
        data = answer.read()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, data

    def close(self):
        self.connection.close()


HREF = re.compile(rb"<(?:[A-Za-z0-9]+:)?href>([^<]*)</(?:[A-Za-z0-9]+:)?href>")
TOKEN = re.compile(rb"<(?:[A-Za-z0-9]+:)?sync-token>([^<]*)</(?:[A-Za-z0-9]+:)?sync-token>")


def sync_collection_body(token):
    return (f'<?xml version="1.0" encoding="utf-8"?><D:sync-collection xmlns:D="DAV:">'
            f'<D:sync-token>{token}</D:sync-token><D:sync-level>1</D:sync-level>'
            f'<D:prop><D:getetag/></D:prop></D:sync-collection>').encode()


def multiget_body(hrefs):
    parts = [f'<?xml version="1.0" encoding="utf-8"?><C:addressbook-multiget xmlns:D="DAV:" xmlns:C="{CARDDAV}">'
             '<D:prop><D:getetag/><C:address-data/></D:prop>']
    parts += ["<D:href>" + href + "</D:href>" for href in hrefs]
    parts.append("</C:addressbook-multiget>")
    return "".join(parts).encode()


def card_hrefs(answer, book_path):
    return [href.decode() for href in HREF.findall(answer) if href.decode().rstrip("/") != book_path.rstrip("/")]


def initial_sync(port, book_path):
    """Seconds for listing then fetching every card; the hrefs, the answer and the token."""
    connection = Connection(port)
    start = time.perf_counter()
    status, _, listing = connection.request("REPORT", book_path, sync_collection_body(""),
                                            {"Depth": "0", "Content-Type": "application/xml; charset=utf-8"})
    if status != 207:
        raise RuntimeError(f"sync-collection answered {status}: {listing[:300]!r}")
    hrefs = card_hrefs(listing, book_path)
    status, _, cards = connection.request("REPORT", book_path, multiget_body(hrefs),
                                          {"Content-Type": "application/xml; charset=utf-8"})
    seconds = time.perf_counter() - start
    connection.close()
    if status != 207:
        raise RuntimeError(f"multiget answered {status}: {cards[:300]!r}")
    token = TOKEN.search(listing)
    return seconds, hrefs, cards, token.group(1).decode() if token else ""


def cards_of(answer):
    """href name -> card bytes from a multiget answer."""
    cards = {}
    for response in ElementTree.fromstring(answer).iter("{DAV:}response"):
        href = response.findtext("{DAV:}href")
        data = response.findtext(f".//{{{CARDDAV}}}address-data")
        if href and data:
            cards[href.rstrip("/").rsplit("/", 1)[-1]] = data.encode()
    return cards


def readabook(build, port, rounds):
    result = subprocess.run([os.path.join(build, "bench", "carddav_readabook"), str(port), USER, PASSWORD, BOOK,
                             str(rounds)], capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        return None, result.stderr.strip()
    fields = result.stdout.split()
    return float(fields[1]), result.stdout.strip()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def timed_gets(port, href, count, stop_event=None):
    """Times of one-card GETs every 10 ms on one kept connection."""
    connection = Connection(port)
    times = []
    for _ in range(count):
        if stop_event is not None and stop_event.is_set():
            break
        start = time.perf_counter()
        status, _, _ = connection.request("GET", href)
        times.append(time.perf_counter() - start)
        if status != 200:
            raise RuntimeError(f"GET {href} answered {status}")
        time.sleep(max(0.0, GET_PERIOD_S - times[-1]))
    connection.close()
    return times


def rss_kib_of(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def slow_reader(server_pid, port, book_path, hrefs, started, finished, results):
    """In its own process: sends a multiget of every href and reads the answer
    64 KB per 10 ms, sampling the server's resident memory every 2 ms."""
    body = multiget_body(hrefs)
    token = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    head = (f"REPORT {book_path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {token}\r\n"
            f"Content-Type: application/xml\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    peak = rss_kib_of(server_pid)
    received = 0
    try:
        with socket.create_connection(("127.0.0.1", port)) as peer:
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_READ_BYTES)
            peer.sendall(head + body)
            started.set()
            for _ in range(MOST_SLOW_READS):
                piece = peer.recv(SLOW_READ_BYTES)
                if not piece:
                    break
                received += len(piece)
                for _ in range(5):
                    peak = max(peak, rss_kib_of(server_pid))
                    time.sleep(SLOW_READ_PAUSE_S / 5)
    finally:
        results.put((peak, received))
        started.set()
        finished.set()


def memory_and_latency(server, port, book_path, hrefs):
    """The server has just started; one GET opens the book."""
    one = hrefs[len(hrefs) // 2]
    idle = timed_gets(port, one, IDLE_GETS)
    baseline = server.rss_kib()
    context = multiprocessing.get_context("fork")
    started, finished, results = context.Event(), context.Event(), context.Queue()
    reader = context.Process(target=slow_reader,
                             args=(server.process.pid, port, book_path, hrefs, started, finished, results))
    reader.start()
    started.wait(60)
    busy = timed_gets(port, one, MOST_SLOW_READS // 10, finished)
    peak, received = results.get(timeout=600)
    reader.join(60)
    return baseline, {"peak_kib": max(peak, baseline), "bytes": received}, idle, busy


def change_cards(port, hrefs, count, label):
    """Edits count cards over CardDAV (not timed); their hrefs."""
    connection = Connection(port)
    changed = []
    for href in hrefs[:count]:
        status, headers, card = connection.request("GET", href)
        etag = headers.get("etag", "")
        text = re.sub(rb"TITLE:[^\r\n]*", b"TITLE:" + label.encode(), card)
        status, _, data = connection.request("PUT", href, text, {"Content-Type": "text/vcard; charset=utf-8",
                                                                 "If-Match": etag})
        if status not in (200, 201, 204):
            raise RuntimeError(f"PUT {href} answered {status}: {data[:200]!r}")
        changed.append(href)
    connection.close()
    return changed


def delta_sync(connection, book_path, token):
    """One client delta on a kept connection: sync-collection with the token,
    then a multiget of what it listed. Seconds of each request (only the two
    requests are timed), the hrefs listed, the cards and the new token."""
    start = time.perf_counter()
    status, _, listing = connection.request("REPORT", book_path, sync_collection_body(token),
                                            {"Depth": "0", "Content-Type": "application/xml; charset=utf-8"})
    listed = time.perf_counter()
    hrefs = card_hrefs(listing, book_path)
    status_cards, _, cards = connection.request("REPORT", book_path, multiget_body(hrefs),
                                                {"Content-Type": "application/xml; charset=utf-8"})
    done = time.perf_counter()
    if status != 207 or status_cards != 207:
        raise RuntimeError(f"delta answered {status}/{status_cards}")
    new_token = TOKEN.search(listing)
    return listed - start, done - listed, hrefs, cards, new_token.group(1).decode() if new_token else ""


def delta_round(port, book_path, hrefs, token, deltas, label):
    """deltas times: change DELTA_CHANGES cards, then time the client's delta.
    The listed hrefs and the fetched cards are checked against the changes,
    so a fast but wrong answer cannot pass as a figure."""
    connection = Connection(port)
    sync_times, multiget_times = [], []
    try:
        for delta in range(deltas):
            offset = (delta * DELTA_CHANGES) % max(1, len(hrefs) - DELTA_CHANGES)
            mark = f"{label}-{delta}"
            changed = change_cards(port, hrefs[offset:], DELTA_CHANGES, mark)
            sync_seconds, multiget_seconds, listed, cards, token = delta_sync(connection, book_path, token)
            if sorted(listed) != sorted(changed):
                raise RuntimeError(f"the delta listed {len(listed)} cards, not the {len(changed)} changed")
            if cards.count(b"TITLE:" + mark.encode()) != DELTA_CHANGES:
                raise RuntimeError("the multiget did not bring back every changed card")
            sync_times.append(sync_seconds)
            multiget_times.append(multiget_seconds)
    finally:
        connection.close()
    return sync_times, multiget_times, token


def part_delta(arguments, root, port, book_path, children):
    small, small_port, small_path = start_voxal(arguments.build, os.path.join(root, "small"), arguments.small_cards)
    children.append(small)
    books = {"big": (port, book_path), "small": (small_port, small_path)}
    state = {}
    for name, (server_port, path) in books.items():
        _, book_hrefs, _, book_token = initial_sync(server_port, path)
        state[name] = [book_hrefs, book_token]
    rounds, deltas = arguments.delta_rounds, arguments.deltas_per_round
    # Per round and book: the median of its deltas (sync-collection +
    # multiget together, and each alone); the round's ratio is big / small.
    totals = {"big": [], "small": []}
    parts = {"big": ([], []), "small": ([], [])}
    ratios = []
    print(f"Delta of {DELTA_CHANGES} changes (sync-collection with a token + multiget of what it lists), "
          f"{rounds} rounds of {deltas} deltas per book, books alternating:")
    for round_number in range(rounds):
        order = ["big", "small"] if round_number % 2 == 0 else ["small", "big"]
        for name in order:
            server_port, path = books[name]
            sync_times, multiget_times, state[name][1] = delta_round(
                server_port, path, state[name][0], state[name][1], deltas, f"Round{round_number}")
            totals[name].append(statistics.median(a + b for a, b in zip(sync_times, multiget_times)))
            parts[name][0].append(statistics.median(sync_times))
            parts[name][1].append(statistics.median(multiget_times))
        ratios.append(totals["big"][-1] / totals["small"][-1])
        if arguments.verbose:
            print(f"  round {round_number + 1}: {totals['big'][-1] * 1000:.3f} ms vs "
                  f"{totals['small'][-1] * 1000:.3f} ms, ratio {ratios[-1]:.2f}")
    for name in ("big", "small"):
        print(f"  {len(state[name][0])} cards: median {statistics.median(totals[name]) * 1000:.3f} ms "
              f"(sync-collection {statistics.median(parts[name][0]) * 1000:.3f} ms, "
              f"multiget {statistics.median(parts[name][1]) * 1000:.3f} ms; rounds from "
              f"{min(totals[name]) * 1000:.3f} to {max(totals[name]) * 1000:.3f} ms)")
    ordered = sorted(ratios)
    print(f"  median ratio {statistics.median(ratios):.2f} (target <= 1.5x); round ratios from {ordered[0]:.2f} "
          f"to {ordered[-1]:.2f}, middle half {ordered[len(ordered) // 4]:.2f}-{ordered[(3 * len(ordered)) // 4]:.2f}")
    print(f"  load average: {' '.join(load_average())}")


def load_average():
    return open("/proc/loadavg").read().split()[:3]


def native_sync(build, port, book_path):
    """Times one initial sync with the small client of bench/carddav_sync.cpp:
    seconds, hrefs listed, cards and bytes of the multiget answer."""
    result = subprocess.run([os.path.join(build, "bench", "carddav_sync"), str(port), book_path, USER, PASSWORD, "1"],
                            capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError(f"carddav_sync failed: {result.stderr.strip()}")
    fields = result.stdout.split()
    values = dict(zip(fields[0::2], fields[1::2]))
    return float(values["sync_ms"]) / 1000, int(values["hrefs"]), int(values["cards"]), int(values["bytes"])


def print_medians(label, ours, theirs, ratios):
    print(f"  {label}: voxal {statistics.median(ours) * 1000:.1f} ms, Radicale 3.1.8 "
          f"{statistics.median(theirs) * 1000:.1f} ms, median ratio {statistics.median(ratios):.1f}x (target >= 50x)")


def part_sync(arguments, root, rounds, port, book_path, hrefs, answer):
    cards = cards_of(answer)
    radicale, radicale_port, radicale_path = start_radicale(root, cards)
    servers = {"voxal": (port, book_path), "radicale": (radicale_port, radicale_path)}
    try:
        start = time.perf_counter()
        _, radicale_hrefs, radicale_answer, _ = initial_sync(radicale_port, radicale_path)
        print(f"Radicale warm-up (first sync, builds its cache): {time.perf_counter() - start:.1f} s, "
              f"{len(radicale_hrefs)} cards, answer {len(radicale_answer)} bytes")
        # Both servers must list and send every card, or the times compare different work.
        counts = {name: native_sync(arguments.build, *where)[1:] for name, where in servers.items()}
        for name, (listed, sent, size) in counts.items():
            print(f"  {name}: {listed} hrefs listed, {sent} cards sent, multiget answer {size} bytes")
            if listed != len(cards) or sent != len(cards):
                raise RuntimeError(f"{name} listed {listed} and sent {sent} cards, not {len(cards)}")
        native = {"voxal": [], "radicale": [], "ratios": []}
        python = {"voxal": [], "radicale": [], "ratios": []}
        loads = []
        for round_number in range(rounds):
            order = ["voxal", "radicale"] if round_number % 2 == 0 else ["radicale", "voxal"]
            loads.append(float(load_average()[0]))
            for figures, timer in ((native, lambda name: native_sync(arguments.build, *servers[name])[0]),
                                   (python, lambda name: initial_sync(*servers[name])[0])):
                if figures is python and not arguments.python_client:
                    continue
                times = {name: timer(name) for name in order}
                figures["voxal"].append(times["voxal"])
                figures["radicale"].append(times["radicale"])
                figures["ratios"].append(times["radicale"] / times["voxal"])
            line = (f"  round {round_number + 1} ({order[0]} first, load {loads[-1]:.2f}): C++ client voxal "
                    f"{native['voxal'][-1] * 1000:.1f} ms, Radicale {native['radicale'][-1] * 1000:.1f} ms, "
                    f"ratio {native['ratios'][-1]:.1f}")
            if arguments.python_client:
                line += (f"; Python client voxal {python['voxal'][-1] * 1000:.1f} ms, Radicale "
                         f"{python['radicale'][-1] * 1000:.1f} ms, ratio {python['ratios'][-1]:.1f}")
            print(line)
    finally:
        radicale.stop()
    read_seconds, read_line = readabook(arguments.build, port, 7)
    print(f"Initial sync of {len(hrefs)} cards (sync-collection + multiget), median of {rounds} rounds:")
    print_medians("C++ client (build/bench/carddav_sync)", native["voxal"], native["radicale"], native["ratios"])
    if arguments.python_client:
        print_medians("Python client (http.client)", python["voxal"], python["radicale"], python["ratios"])
    if read_seconds is not None:
        print(f"  READABOOK of the same book (desktop protocol): {read_seconds * 1000:.1f} ms ({read_line})")
    else:
        print(f"  READABOOK failed: {read_line}")
    print(f"  load average over the rounds: {min(loads):.2f}-{max(loads):.2f}, now {' '.join(load_average())}")


def part_memory(arguments, root, hrefs, children):
    # A server of its own, so that earlier answers set no high-water mark.
    server, port, book_path = start_voxal(arguments.build, os.path.join(root, "memory"), arguments.cards)
    children.append(server)
    baseline, found, idle, busy = memory_and_latency(server, port, book_path, hrefs)
    added_mib = (found["peak_kib"] - baseline) / 1024
    print(f"Slow reader (64 KB per 10 ms) of {found['bytes']} bytes, fresh server with the book open: resident memory"
          f" {baseline / 1024:.1f} MiB before, peak added {added_mib:.2f} MiB (target <= 8 MiB)")
    if busy:
        idle_p99 = percentile(idle, 0.99)
        busy_p99 = percentile(busy, 0.99)
        print(f"  one-card GET every 10 ms: idle p99 {idle_p99 * 1000:.2f} ms ({len(idle)} GETs), during the slow"
              f" read p99 {busy_p99 * 1000:.2f} ms ({len(busy)} GETs), ratio {busy_p99 / idle_p99:.2f}"
              f" (target <= 3x)")
    print(f"  load average: {' '.join(load_average())}")
    server.stop()
    children.remove(server)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cards", type=int, default=10000)
    parser.add_argument("--small-cards", type=int, default=100)
    parser.add_argument("--parts", default="sync,memory,delta", help="any of sync, memory, delta")
    parser.add_argument("--delta-rounds", type=int, default=21, help="rounds of the delta part")
    parser.add_argument("--deltas-per-round", type=int, default=5, help="deltas per book and round")
    parser.add_argument("--verbose", action="store_true", help="print every round of the delta part")
    parser.add_argument("--no-python-client", dest="python_client", action="store_false",
                        help="time the initial sync with the C++ client only")
    arguments = parser.parse_args()
    parts = set(arguments.parts.split(","))
    rounds = max(1, min(arguments.rounds, 50))
    arguments.delta_rounds = max(1, min(arguments.delta_rounds, 200))
    arguments.deltas_per_round = max(1, min(arguments.deltas_per_round, 50))
    root = tempfile.mkdtemp(prefix="voxal-carddav-bench-")
    children = []
    try:
        voxal, port, book_path = start_voxal(arguments.build, os.path.join(root, "big"), arguments.cards)
        children.append(voxal)
        print(f"load average at start: {' '.join(load_average())}")
        seconds, hrefs, answer, _ = initial_sync(port, book_path)
        print(f"{len(hrefs)} cards, multiget answer {len(answer)} bytes; first sync {seconds * 1000:.1f} ms")
        if "sync" in parts:
            part_sync(arguments, root, rounds, port, book_path, hrefs, answer)
        if "memory" in parts:
            part_memory(arguments, root, hrefs, children)
        if "delta" in parts:
            part_delta(arguments, root, port, book_path, children)
        print(f"load average at the end: {' '.join(load_average())}")
    finally:
        for child in children:
            child.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
