"""The client's journeys against the real quillvault-server on a real SQLite
file: what a user does, and what the operator sees afterwards."""

import json
import os
import sqlite3
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import run
import postgresql_cluster
from server_process import RunningServer, server_command


def create(server_url, *args, stdin=b""):
    created = run(["--server", server_url, "create", *args, "-o", "json"], stdin=stdin)
    assert created.status == 0, created.stderr
    return json.loads(created.stdout)


class ServerRoundTripTest(unittest.TestCase):
    """The journeys on a new SQLite file each; the subclass below runs them on
    PostgreSQL."""

    def serve(self, *args) -> RunningServer:
        return RunningServer(*args)

    def move_back(self, server, note_id, seconds):
        """Moves a note's times back by `seconds`, as if written that long ago."""
        with sqlite3.connect(server.database) as database:
            database.execute(
                "UPDATE notes SET created_at = created_at - ?, "
                "expires_at = expires_at - ? WHERE id = ?", (seconds, seconds, note_id))
    def test_create_view_delete(self):
        with self.serve() as server:
            urls = create(server.url, stdin="r\u00e9sum\u00e9\n\n".encode())
            viewed = run(["--server", server.url, "view", urls["url"]])
            self.assertEqual((viewed.status, viewed.out, viewed.err),
                             (0, "r\u00e9sum\u00e9\n\n".encode(), b""))

            wrong = run(["--server", server.url, "delete", urls["id"], "--token", "0" * 32])
            self.assertEqual((wrong.status, wrong.stderr),
                             (1, "Error: Server error (401 Unauthorized): Invalid deletion "
                                 "token\n"))
            deleted = run(["--server", server.url, "delete", urls["delete_url"]])
            self.assertEqual((deleted.status, deleted.stderr),
                             (0, f"Note '{urls['id']}' has been deleted successfully.\n"))

            again = run(["--server", server.url, "delete", urls["delete_url"]])
            self.assertEqual(again.stderr, "Error: Server error (404 Not Found): Note not found "
                                           "or already deleted\n")
            gone = run(["--server", server.url, "view", urls["url"]])
            self.assertEqual(gone.stderr, "Error: Server error (404 Not Found): Note not found\n")

    def test_access_log_shows_routes_never_ids_or_tokens(self):
        with self.serve() as server:
            urls = create(server.url, "logged")
            run(["--server", server.url, "view", urls["url"]])
            run(["--server", server.url, "delete", urls["delete_url"]])
            run(["--server", server.url, "view", urls["url"]])
            log = server.log()
            self.assertNotIn(urls["id"], log)
            self.assertNotIn(urls["deletion_token"], log)
            self.assertNotIn(urls["password"], log)
            lines = log.splitlines()
            self.assertEqual([line.rsplit(" ", 1)[0] for line in lines], [
                "POST /api/v1/notes 201", "GET /api/v1/notes/{id} 200",
                "DELETE /api/v1/notes/{id} 204", "GET /api/v1/notes/{id} 404"])
            for line in lines:
                self.assertRegex(line, r" [0-9]+\.[0-9]ms$")

    def test_ids_and_tokens_are_letters_and_digits(self):
        with self.serve() as server:
            urls = create(server.url, "x")
            self.assertRegex(urls["id"], r"^[A-Za-z0-9]{12}$")
            self.assertRegex(urls["deletion_token"], r"^[A-Za-z0-9]{32}$")

    def test_one_view_note_is_gone_after_its_view(self):
        with self.serve() as server:
            urls = create(server.url, "once", "-m", "1")
            self.assertEqual(run(["--server", server.url, "view", urls["url"]]).out, b"once")
            again = run(["--server", server.url, "view", urls["url"]])
            self.assertEqual((again.status, again.stderr),
                             (1, "Error: Server error (410 Gone): Note has expired or reached "
                                 "view limit\n"))

    def test_expired_note_is_gone(self):
        with self.serve() as server:
            urls = create(server.url, "soon gone", "-e", "1")
            # The note as if it had been written two days ago.
            self.move_back(server, urls["id"], 172800)
            gone = run(["--server", server.url, "view", urls["url"]])
            self.assertEqual(gone.stderr, "Error: Server error (410 Gone): Note has expired or "
                                          "reached view limit\n")

    def test_report_and_contact_reach_the_operator(self):
        with self.serve() as server:
            urls = create(server.url, "reported")
            reported = run(["--server", server.url, "report", urls["url"], "--reason", "spam"])
            self.assertEqual(reported.status, 0, reported.stderr)
            self.assertIn("Thank you. The report has been received", reported.stdout)
            sent = run(["--server", server.url, "contact", "-n", "Ann", "-e", "ann@example.org",
                        "-s", "Hello", "-m", "A line\x1b[2J"])
            self.assertEqual(sent.status, 0, sent.stderr)

            reports = server.admin("reports")
            self.assertEqual(reports.returncode, 0, reports.stderr)
            report = json.loads(reports.stdout)
            self.assertEqual((report["note_ids"], report["reason"]), ([urls["id"]], "spam"))
            self.assertIn(urls["password"], report["description"])

            messages = server.admin("messages")
            # The escape character reaches the operator's terminal escaped.
            self.assertIn(b"A line\\u001b[2J", messages.stdout)
            self.assertEqual(json.loads(messages.stdout)["subject"], "Hello")

    def test_operator_removes_a_note_and_counts(self):
        with self.serve() as server:
            kept = create(server.url, "kept")
            removed = create(server.url, "removed")
            result = server.admin("remove", removed["id"])
            self.assertEqual((result.returncode, result.stdout),
                             (0, b"The note has been removed.\n"))
            self.assertEqual(server.admin("remove", removed["id"]).returncode, 1)
            self.assertEqual(run(["--server", server.url, "view", kept["url"]]).out, b"kept")
            self.assertEqual(run(["--server", server.url, "view", removed["url"]]).status, 1)
            stats = server.admin("stats")
            self.assertIn(b"notes: 1\n", stats.stdout)

    def test_large_note(self):
        content = os.urandom(48 * 1024 * 1024).hex().encode()[:64 * 1024 * 1024]
        with self.serve("--max-request-bytes", str(96 * 1024 * 1024)) as server, \
                tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "note.txt")
            with open(path, "wb") as note:
                note.write(content)
            created = run(["--server", server.url, "create", "--file", path, "-o", "json"])
            self.assertEqual(created.status, 0, created.stderr)
            url = json.loads(created.stdout)["url"]
            viewed = run(["--server", server.url, "view", url])
            self.assertEqual(viewed.status, 0, viewed.stderr)
            self.assertTrue(viewed.out == content)

    def test_base_path(self):
        with self.serve("--base-path", "/notes") as server:
            base = server.url + "/notes"
            urls = create(base, "below a path")
            # The client reads a share URL's path as /view/ID only, so the note
            # is named by its ID here.
            viewed = run(["--server", base, "view", urls["id"], "-p", urls["password"]])
            self.assertEqual(viewed.out, b"below a path", viewed.stderr)
            outside = run(["--server", server.url, "view", urls["id"], "-p", "x"])
            self.assertEqual(outside.stderr, "Error: Server error (404 Not Found): Not found\n")

    def test_settings_from_a_config_file(self):
        with tempfile.TemporaryDirectory() as directory:
            config = os.path.join(directory, "config")
            with open(config, "w") as file:
                file.write("max-views = 3\nbase-path = \"/q\"\n")
            with self.serve("--config", config) as server:
                base = server.url + "/q"
                self.assertEqual(run(["--server", base, "create", "x", "-m", "3"]).status, 0)
                refused = run(["--server", base, "create", "x", "-m", "5"])
                self.assertEqual(refused.stderr, "Error: Server error (400 Bad Request): "
                                                 "max_views must be at most 3\n")
                # The operator's commands read the same file.
                with open(config, "a") as file:
                    file.write(f"database = \"{server.database}\"\n")
                stats = subprocess.run(server_command("stats", "--config", config),
                                       capture_output=True, timeout=60)
                self.assertEqual(stats.returncode, 0, stats.stderr)
                self.assertIn(b"notes: 1\n", stats.stdout)


class ServerRoundTripOnPostgreSQLTest(ServerRoundTripTest):
    """The same journeys on a database of its own each, in a private
    PostgreSQL cluster."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = postgresql_cluster.Cluster()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()

    def serve(self, *args) -> RunningServer:
        return RunningServer(*args, database=self.cluster.create_database("journeys"))

    def move_back(self, server, note_id, seconds):
        database = urllib.parse.urlsplit(server.database).path.lstrip("/")
        self.cluster.psql("UPDATE notes SET created_at = created_at - :'seconds'::bigint, "
                          "expires_at = expires_at - :'seconds'::bigint WHERE id = :'id'",
                          database, {"seconds": str(seconds), "id": note_id})


if __name__ == "__main__":
    unittest.main()
