#!/usr/bin/env python3
"""Real CardDAV clients against the real server over loopback HTTP.

vdirsyncer discovers the book and syncs it both ways: the first sync fetches
every card; then a card is edited, added and deleted on each side in turn and
synced; an idle sync afterwards copies and deletes nothing and changes
neither side. khard reads the cards vdirsyncer fetched and must find every
contact with its fields. Changes on the server side are made over HTTP as
another client would make them, with If-Match and If-None-Match.

Usage: carddav_clients.py --server build/voxal --seed build/voxal_seed_dav_book
                          [--vdirsyncer PATH] [--khard PATH]
"""
import argparse
import base64
import glob
import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

USER = "anna"
PASSWORD = "s3cret"
BOOK = "Team"
START_TIMEOUT_S = 20
CLIENT_TIMEOUT_S = 120
DAV = "{DAV:}"

failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what + (("\n" + detail) if detail else ""))
        print("FAILED: " + what, file=sys.stderr)
    return condition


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


class Server:
    """The real binary with a temporary data folder on a free loopback port."""

    def __init__(self, binary, root):
        self.binary = binary
        self.root = root
        self.port = free_port()
        self.output_path = os.path.join(root, "server-output.txt")
        self.process = None

    def start(self, data_folder):
        config = os.path.join(self.root, "voxal.conf")
        with open(config, "w") as file:
            file.write("[Preferences]\ncarddav loopback http = 1\n")
        environment = dict(os.environ, TMPDIR=self.root)
        environment.pop("DISPLAY", None)
        self.output = open(self.output_path, "wb")
        self.process = subprocess.Popen(
            [self.binary, "--headless", "--config", config, "/port", str(self.port), "/data", data_folder],
            stdout=self.output, stderr=subprocess.STDOUT, env=environment)
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if "Server Started" in self.text():
                return f"on port {self.port}" in self.text()
            time.sleep(0.05)
        return False

    def text(self):
        with open(self.output_path, "rb") as file:
            return file.read().decode("utf-8", "replace")

    def stop(self):
        # Only the child this object started, and only while it runs.
        if self.process is not None and self.process.pid > 0 and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if self.process is not None:
            self.output.close()


class Dav:
    """A second client that changes the book directly over HTTP."""

    def __init__(self, port):
        self.port = port
        token = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        self.headers = {"Authorization": "Basic " + token}

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        all_headers = dict(self.headers)
        all_headers.update(headers or {})
        connection.request(method, path, body=body, headers=all_headers)
        answer = connection.getresponse()
        data = answer.read()
        result = (answer.status, {k.lower(): v for k, v in answer.getheaders()}, data)
        connection.close()
        return result

    def book_path(self):
        return f"/~dav/books/{BOOK}/"

    def listing(self):
        """href -> etag of every card in the book (PROPFIND, Depth 1)."""
        body = ('<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/><D:resourcetype/>'
                '</D:prop></D:propfind>')
        status, _, data = self.request("PROPFIND", self.book_path(), body,
                                       {"Depth": "1", "Content-Type": "application/xml"})
        if not check(status == 207, f"PROPFIND Depth 1 on the book answers 207 (got {status})", data[:500].decode()):
            return {}
        cards = {}
        for response in ElementTree.fromstring(data).iter(DAV + "response"):
            href = response.findtext(DAV + "href")
            etag = response.findtext(".//" + DAV + "getetag")
            if href and href.rstrip("/") != self.book_path().rstrip("/") and etag:
                cards[href] = etag
        return cards

    def sync_token(self):
        body = ('<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:sync-token/></D:prop></D:propfind>')
        status, _, data = self.request("PROPFIND", self.book_path(), body,
                                       {"Depth": "0", "Content-Type": "application/xml"})
        check(status == 207, f"PROPFIND of the sync token answers 207 (got {status})")
        return ElementTree.fromstring(data).findtext(".//" + DAV + "sync-token") if status == 207 else None

    def cards_by_name(self):
        """FN -> (href, etag, card text) for every card on the server."""
        cards = {}
        for href, etag in self.listing().items():
            status, headers, data = self.request("GET", href)
            if not check(status == 200, f"GET {href} answers 200 (got {status})"):
                continue
            check(headers.get("content-type", "").startswith("text/vcard"), f"GET {href} is text/vcard",
                  headers.get("content-type", ""))
            text = data.decode("utf-8")
            cards[full_name(text)] = (href, etag, text)
        return cards


def unfolded(text):
    return re.sub(r"\r?\n[ \t]", "", text).replace("\r\n", "\n")


def full_name(text):
    found = re.search(r"^FN[;:](?:[^:\r\n]*:)?(.*?)\r?$", unfolded(text), re.MULTILINE)
    return found.group(1) if found else ""


def has_line(text, pattern):
    return re.search(pattern, unfolded(text), re.MULTILINE | re.IGNORECASE) is not None


def local_cards(folder):
    """FN -> (path, text) of the cards vdirsyncer keeps in the folder."""
    cards = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.vcf"))):
        with open(path, encoding="utf-8", newline="") as file:
            text = file.read()
        cards[full_name(text)] = (path, text)
    return cards


def snapshot(folder):
    return {os.path.basename(path): open(path, "rb").read() for path in glob.glob(os.path.join(folder, "*.vcf"))}


class Clients:
    def __init__(self, root, port, vdirsyncer, khard):
        self.root = root
        self.vdirsyncer = vdirsyncer
        self.khard = khard
        self.contacts = os.path.join(root, "contacts")
        self.book_folder = os.path.join(self.contacts, BOOK)
        self.environment = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"),
                                XDG_DATA_HOME=os.path.join(root, "share"), LC_ALL="C.UTF-8", LANG="C.UTF-8")
        self.vdirsyncer_config = os.path.join(root, "vdirsyncer.conf")
        with open(self.vdirsyncer_config, "w") as file:
            file.write(f"""[general]
status_path = "{root}/status/"

[pair team]
a = "team_local"
b = "team_remote"
collections = ["from b"]
conflict_resolution = "b wins"

[storage team_local]
type = "filesystem"
path = "{self.contacts}/"
fileext = ".vcf"

[storage team_remote]
type = "carddav"
url = "http://127.0.0.1:{port}/~dav/"
username = "{USER}"
password = "{PASSWORD}"
""")
        self.khard_config = os.path.join(root, "khard.conf")
        with open(self.khard_config, "w") as file:
            file.write(f"""[addressbooks]
[[team]]
path = {self.book_folder}/

[general]
debug = no
default_action = list
editor = /bin/false
merge_editor = /bin/false

[contact table]
display = first_name
group_by_addressbook = no
reverse = no
show_nicknames = no
show_uids = no
sort = last_name
localize_dates = no
preferred_phone_number_type = pref, cell, home
preferred_email_address_type = pref, work, home

[vcard]
private_objects = Jabber,
preferred_version = 3.0
search_in_source_files = no
skip_unparsable = no
""")

    def run(self, arguments, stdin=""):
        completed = subprocess.run(arguments, input=stdin, capture_output=True, text=True, env=self.environment,
                                   timeout=CLIENT_TIMEOUT_S)
        return completed.returncode, completed.stdout + completed.stderr

    def vdir(self, *arguments, stdin=""):
        return self.run([self.vdirsyncer, "-c", self.vdirsyncer_config] + list(arguments), stdin)

    def khard_run(self, *arguments):
        return self.run([self.khard, "-c", self.khard_config] + list(arguments))


def changes_in(output):
    """The copy and delete lines of a vdirsyncer run (not its warnings)."""
    return [line for line in output.splitlines() if re.match(r"(Copying \(|Deleting item )", line)]


def card_text(uid, first, last, extra_lines):
    lines = ["BEGIN:VCARD", "VERSION:3.0", f"UID:{uid}", f"N:{last};{first};;;", f"FN:{first} {last}"]
    return "\r\n".join(lines + extra_lines + ["END:VCARD", ""])


def exercise(server, dav, clients):
    # Discovery and the first sync: every card comes over.
    code, output = clients.vdir("discover", "team", stdin="y\n" * 4)
    if not check(code == 0, "vdirsyncer discovers the book", output):
        return
    check(os.path.isdir(clients.book_folder), f"discovery names the collection {BOOK}",
          output + "\n" + str(os.listdir(clients.contacts) if os.path.isdir(clients.contacts) else "no folder"))
    code, output = clients.vdir("sync")
    if not check(code == 0, "the first sync succeeds", output):
        return
    local = local_cards(clients.book_folder)
    check(sorted(local) == ["Person1 Tester1", "Person2 Tester2", "Person3 Tester3"],
          "the first sync fetches every contact", str(sorted(local)))
    if "Person2 Tester2" in local:
        text = local["Person2 Tester2"][1]
        for pattern in [r"^N:Tester2;Person2;", r"^ORG:Globex;Sales$", r"^TITLE:Buyer$",
                        r"^EMAIL;.*:person2@work\.example$", r"^TEL;.*:\+1 \(206\) 5550002$",
                        r"^ADR;.*:;;2 Main Street;Springfield;IL;62701;United States$", r"^UID:.+$",
                        r"^NOTE:Met at the fair\\, table 2\.$"]:
            check(has_line(text, pattern), f"the fetched card has a line like {pattern}", text)

    # khard reads every fetched card and finds the fields.
    code, output = clients.khard_run("list", "--parsable")
    check(code == 0 and all(f"Person{i}" in output for i in (1, 2, 3)) and output.count("\n") >= 3,
          "khard lists the three contacts", output)
    code, output = clients.khard_run("email", "--parsable")
    check(code == 0 and all(f"person{i}@work.example" in output and f"person{i}@home.example" in output
                            for i in (1, 2, 3)), "khard finds both e-mail addresses of each contact", output)
    code, output = clients.khard_run("phone", "--parsable")
    check(code == 0 and "5550001" in output and "7770003" in output, "khard finds the phone numbers", output)
    code, output = clients.khard_run("show", "Tester2")
    check(code == 0 and "Globex" in output and "Buyer" in output and "Springfield" in output
          and "table 2" in output, "khard shows the organisation, title, address and note", output)
    code, output = clients.khard_run("birthdays", "--parsable")
    check(code == 0 and "Person1" in output, "khard reads the birthdays", output)

    # Changes on the local side: one edited, one new, one deleted.
    if "Person1 Tester1" in local and "Person3 Tester3" in local:
        path, text = local["Person1 Tester1"]
        with open(path, "w", encoding="utf-8", newline="") as file:
            file.write(text.replace("TITLE:Buyer", "TITLE:Chief Buyer"))
        os.remove(local["Person3 Tester3"][0])
    with open(os.path.join(clients.book_folder, "local-new-1.vcf"), "w", encoding="utf-8", newline="") as file:
        file.write(card_text("local-new-1", "Local", "Newcomer",
                             ["EMAIL;TYPE=INTERNET,WORK:local@work.example", "TEL;TYPE=CELL:+1 (206) 5551234"]))
    code, output = clients.vdir("sync")
    check(code == 0, "the sync of local changes succeeds", output)
    check(len(changes_in(output)) == 3, "the sync of local changes copies two cards and deletes one", output)
    remote = dav.cards_by_name()
    check(sorted(remote) == ["Local Newcomer", "Person1 Tester1", "Person2 Tester2"],
          "the server holds the edited, the new and not the deleted card", str(sorted(remote)))
    if "Person1 Tester1" in remote:
        check(has_line(remote["Person1 Tester1"][2], r"^TITLE:Chief Buyer$"), "the local edit reached the server",
              remote["Person1 Tester1"][2])
    if "Local Newcomer" in remote:
        text = remote["Local Newcomer"][2]
        check(has_line(text, r"^UID:local-new-1$") and has_line(text, r"^EMAIL;.*:local@work\.example$"),
              "the new local card reached the server with its UID and address", text)

    # Changes on the server side by another client: one edited, one deleted, one new.
    if "Person2 Tester2" in remote and "Local Newcomer" in remote:
        href, etag, text = remote["Person2 Tester2"]
        status, _, data = dav.request("PUT", href, text.replace("TITLE:Buyer", "TITLE:Manager").encode(),
                                      {"Content-Type": "text/vcard; charset=utf-8", "If-Match": etag})
        check(status in (200, 204), f"another client edits a card (PUT answers {status})", data.decode())
        href, etag, _ = remote["Local Newcomer"]
        status, _, data = dav.request("DELETE", href, headers={"If-Match": etag})
        check(status in (200, 204), f"another client deletes a card (DELETE answers {status})", data.decode())
    status, _, data = dav.request("PUT", dav.book_path() + "remote-new.vcf",
                                  card_text("remote-new-1", "Remote", "Newcomer",
                                            ["ORG:Initech", "EMAIL;TYPE=INTERNET,HOME:remote@home.example"]).encode(),
                                  {"Content-Type": "text/vcard; charset=utf-8", "If-None-Match": "*"})
    check(status == 201, f"another client adds a card (PUT answers {status})", data.decode())
    code, output = clients.vdir("sync")
    check(code == 0, "the sync of server changes succeeds", output)
    check(len(changes_in(output)) == 3, "the sync of server changes copies two cards and deletes one", output)
    local = local_cards(clients.book_folder)
    check(sorted(local) == ["Person1 Tester1", "Person2 Tester2", "Remote Newcomer"],
          "the local folder follows the server", str(sorted(local)))
    if "Person2 Tester2" in local:
        check(has_line(local["Person2 Tester2"][1], r"^TITLE:Manager$"), "the server edit reached the local card",
              local["Person2 Tester2"][1])
    if "Remote Newcomer" in local:
        text = local["Remote Newcomer"][1]
        check(has_line(text, r"^ORG:Initech") and has_line(text, r"^EMAIL;.*:remote@home\.example$"),
              "the new server card reached the local side", text)

    # An idle sync copies nothing and changes neither side.
    files_before = snapshot(clients.book_folder)
    token_before = dav.sync_token()
    etags_before = dav.listing()
    code, output = clients.vdir("sync")
    check(code == 0, "the idle sync succeeds", output)
    check(changes_in(output) == [], "the idle sync copies and deletes nothing", output)
    check(snapshot(clients.book_folder) == files_before, "the idle sync leaves the local cards as they were")
    check(dav.sync_token() == token_before and token_before, "the idle sync leaves the book's sync token as it was")
    check(dav.listing() == etags_before, "the idle sync leaves every ETag as it was")

    # khard reads the final state, the card another client wrote included.
    code, output = clients.khard_run("list", "--parsable")
    check(code == 0 and "Remote" in output and "Person1" in output and "Person3" not in output
          and "Local" not in output, "khard lists the synced contacts", output)
    code, output = clients.khard_run("show", "Newcomer")
    check(code == 0 and "Initech" in output and "remote@home.example" in output,
          "khard shows the card another client added", output)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--vdirsyncer", default=shutil.which("vdirsyncer"))
    parser.add_argument("--khard", default=shutil.which("khard"))
    arguments = parser.parse_args()
    if not arguments.vdirsyncer or not arguments.khard:
        print("vdirsyncer or khard is missing", file=sys.stderr)
        return 1
    root = tempfile.mkdtemp(prefix="voxal-dav-clients-")
    data_folder = os.path.join(root, "data")
    os.mkdir(data_folder)
    server = Server(arguments.server, root)
    try:
        seeded = subprocess.run([arguments.seed, data_folder, "3"], capture_output=True, text=True, timeout=60)
        if not check(seeded.returncode == 0, "the data folder is seeded", seeded.stdout + seeded.stderr):
            return 1
        if not check(server.start(data_folder), "the server starts", server.text()):
            return 1
        exercise(server, Dav(server.port), Clients(root, server.port, arguments.vdirsyncer, arguments.khard))
    finally:
        server.stop()
        if failures:
            print("server output (last lines):\n" + "\n".join(server.text().splitlines()[-40:]), file=sys.stderr)
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed:", file=sys.stderr)
        for failure in failures:
            print(" - " + failure, file=sys.stderr)
        return 1
    print("vdirsyncer and khard: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
