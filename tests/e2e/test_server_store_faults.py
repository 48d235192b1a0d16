"""What the service acknowledged, it keeps, whatever dies under it: a server
killed in the middle of a stream of creates, PostgreSQL stopped (or crashed)
and started again under load, a full disk under SQLite."""

import contextlib
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import postgresql_cluster
from server_load import (NOTES_PATH, Reply, close, create_body, create_note, kill, request,
                         start_server, view)
from server_process import RunningServer

WRITERS = 4
# How many notes are acknowledged before the server is killed, and how many
# requests make a load: enough that requests are in flight, bounded.
ACKNOWLEDGED_BEFORE_KILL = 40
# How long a stopped service may take to come back once PostgreSQL is up
# again: a bound on waiting, not a measurement.
RECOVERY_DEADLINE = 120.0


def creates_until_killed(server: RunningServer):
    """Writers create notes on `server` until it is killed (after
    ACKNOWLEDGED_BEFORE_KILL notes got a 201). Returns the acknowledged
    notes as (ID, body sent) and every other outcome."""
    acknowledged = []
    others = []
    lock = threading.Condition()

    def write() -> None:
        while True:
            body = create_body()
            try:
                reply = request(server.url, "POST", NOTES_PATH, body)
            except OSError as error:
                with lock:
                    others.append(error)
                    lock.notify_all()
                return
            with lock:
                if reply.status == 201:
                    acknowledged.append((reply.json()["id"], body))
                else:
                    others.append(reply)
                lock.notify_all()

    writers = [threading.Thread(target=write) for _ in range(WRITERS)]
    for writer in writers:
        writer.start()
    with lock:
        lock.wait_for(lambda: len(acknowledged) >= ACKNOWLEDGED_BEFORE_KILL or
                      len(others) >= WRITERS)
    kill(server)
    for writer in writers:
        writer.join()
    return acknowledged, others


class KilledServerTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quillvault-faults-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def assert_all_open(self, url, acknowledged):
        for note_id, body in acknowledged:
            reply = view(url, note_id)
            self.assertEqual(reply.status, 200, reply)
            self.assertEqual(reply.json()["encrypted_content"], body["encrypted_content"])

    def test_postgresql_every_acknowledged_note_opens_through_another_server(self):
        cluster = postgresql_cluster.Cluster()
        self.addCleanup(cluster.close)
        database = cluster.create_database("killed")
        killed = start_server(database)
        self.addCleanup(close, killed)
        other = start_server(database)
        self.addCleanup(close, other)
        acknowledged, others = creates_until_killed(killed)
        self.assertGreaterEqual(len(acknowledged), ACKNOWLEDGED_BEFORE_KILL, others)
        self.assert_all_open(other.url, acknowledged)

    def test_sqlite_every_acknowledged_note_opens_after_a_restart(self):
        server = start_server(os.path.join(self.directory, "notes.db"))
        self.addCleanup(close, server)
        acknowledged, others = creates_until_killed(server)
        self.assertGreaterEqual(len(acknowledged), ACKNOWLEDGED_BEFORE_KILL, others)
        server.start()
        self.assert_all_open(server.url, acknowledged)


class Load:
    """Threads that create and view notes on the servers in turn until
    stopped, keeping every reply (or the exception a request raised) and
    the notes that got a 201."""

    def __init__(self, urls, threads: int = 4):
        self.urls = urls
        self.outcomes = []
        self.acknowledged = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._work, args=(index,))
                        for index in range(threads)]
        for thread in self.threads:
            thread.start()

    def _work(self, index: int) -> None:
        turn = index
        while not self.stopping.is_set():
            url = self.urls[turn % len(self.urls)]
            turn += 1
            body = create_body()
            acknowledged = []
            try:
                reply = request(url, "POST", NOTES_PATH, body)
                outcomes = [reply]
                if reply.status == 201:
                    acknowledged.append((reply.json()["id"], body))
                    outcomes.append(view(url, reply.json()["id"]))
            except OSError as error:
                outcomes = [error]
            with self.lock:
                self.outcomes.extend(outcomes)
                self.acknowledged.extend(acknowledged)

    def count(self) -> int:
        with self.lock:
            return len(self.outcomes)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()
        return self.outcomes


class PostgreSQLStoppedTest(unittest.TestCase):
    """PostgreSQL shut down under load (fast: it ends its sessions; immediate:
    as in a crash, recovering from its log when it starts again)."""

    def test_requests_fail_cleanly_while_it_is_down_and_service_resumes_by_itself(self):
        cluster = postgresql_cluster.Cluster()
        self.addCleanup(cluster.close)
        database = cluster.create_database("stopped")
        servers = [start_server(database) for _ in range(2)]
        for server in servers:
            self.addCleanup(close, server)
        urls = [server.url for server in servers]
        kept_id, kept = create_note(urls[0])

        for mode in ("fast", "immediate"):
            with self.subTest(mode=mode):
                load = Load(urls)
                self.addCleanup(load.stop)
                wait_until(lambda: load.count() >= 20, "the load to get going")
                cluster.stop(mode)
                down = [request(url, "POST", NOTES_PATH, create_body()) for url in urls] + \
                       [view(url, kept_id) for url in urls]
                health_down = [request(url, "GET", "/healthz") for url in urls]
                cluster.start()
                wait_until(lambda: all(request(url, "GET", "/healthz").status == 200
                                       for url in urls), "the servers to answer again")
                outcomes = load.stop()

                for reply in down + health_down:
                    self.assertEqual(reply.status, 503, reply)
                for reply in down:
                    self.assertTrue(reply.is_json_error(), reply)
                # Under the load, every request got an answer: its own, or a
                # clean 503.
                for outcome in outcomes:
                    self.assertIsInstance(outcome, Reply)
                    self.assertIn(outcome.status, (200, 201, 503), outcome)
                    if outcome.status == 503:
                        self.assertTrue(outcome.is_json_error(), outcome)
                # What was acknowledged is there, through either server.
                for index, (note_id, sent) in enumerate([(kept_id, kept), *load.acknowledged]):
                    reply = view(urls[index % len(urls)], note_id)
                    self.assertEqual(reply.status, 200, reply)
                    self.assertEqual(reply.json()["encrypted_content"], sent["encrypted_content"])
                for server in servers:
                    self.assertIsNone(server.process.poll(), server.log())
                    note_id, sent = create_note(server.url)
                    self.assertEqual(view(server.url, note_id).json()["encrypted_content"],
                                     sent["encrypted_content"])


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + RECOVERY_DEADLINE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {RECOVERY_DEADLINE} s for {what}")
        time.sleep(0.05)


class FullDiskTest(unittest.TestCase):
    """SQLite on a small tmpfs, filled up to a little room."""

    ROOM_LEFT = 128 * 1024

    def mount_small_disk(self) -> str:
        directory = tempfile.mkdtemp(prefix="quillvault-full-")
        self.addCleanup(os.rmdir, directory)
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root (the CI runs as root)")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs",
                                  directory], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", directory], check=True)
        return directory

    def fill(self, directory: str) -> str:
        """Fills the disk up to ROOM_LEFT bytes with a file of its own."""
        filler = os.path.join(directory, "filler")
        status = os.statvfs(directory)
        free = status.f_bavail * status.f_frsize
        with open(filler, "wb") as file:
            file.write(b"\0" * max(free - self.ROOM_LEFT, 0))
        return filler

    def test_creates_are_refused_views_work_and_nothing_stored_is_damaged(self):
        disk = self.mount_small_disk()
        database = os.path.join(disk, "notes.db")
        server = start_server(database)
        self.addCleanup(close, server)
        stored = [create_note(server.url) for _ in range(5)]
        filler = self.fill(disk)

        large = [request(server.url, "POST", NOTES_PATH, create_body(size=1024 * 1024))
                 for _ in range(3)]
        viewed = [view(server.url, note_id) for note_id, _ in stored]
        server.stop()
        os.remove(filler)

        for reply in large:
            self.assertIn(reply.status, (507, 503), reply)
            self.assertTrue(reply.is_json_error(), reply)
        for reply, (_, sent) in zip(viewed, stored):
            self.assertEqual(reply.status, 200, reply)
            self.assertEqual(reply.json()["encrypted_content"], sent["encrypted_content"])
        with contextlib.closing(sqlite3.connect(database)) as connection:
            self.assertEqual(connection.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        server.start()
        for note_id, sent in stored:
            self.assertEqual(view(server.url, note_id).json()["encrypted_content"],
                             sent["encrypted_content"])
        create_note(server.url)
