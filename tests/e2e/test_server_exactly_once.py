"""A note with N views left is served exactly N times, however many readers
ask for it at the same moment: 200 concurrent GETs spread over three servers
sharing one PostgreSQL database, and over one server on an SQLite file."""

import collections
import shutil
import tempfile
import unittest

import postgresql_cluster
from server_load import close, concurrent_views, create_note, start_server, statuses

READERS = 200


class _ExactlyOnce:
    """The cases; a subclass starts `self.servers` on its store."""

    servers = []

    def readers_of(self, note_ids):
        """READERS (server URL, note ID) pairs, the servers and the notes
        taken in turn."""
        return [(self.servers[index % len(self.servers)].url, note_ids[index % len(note_ids)])
                for index in range(READERS)]

    def test_a_note_is_served_as_many_times_as_it_has_views(self):
        for max_views in (1, 3):
            with self.subTest(max_views=max_views):
                note_id, sent = create_note(self.servers[0].url, max_views)
                replies = concurrent_views(self.readers_of([note_id]))
                self.assertEqual(statuses(replies), {200: max_views, 410: READERS - max_views})
                for reply in replies:
                    if reply.status == 200:
                        self.assertEqual(reply.json()["encrypted_content"],
                                         sent["encrypted_content"])
                    else:
                        self.assertTrue(reply.is_json_error(), reply)

    def test_no_note_of_many_is_served_twice(self):
        note_ids = [create_note(self.servers[index % len(self.servers)].url, 1)[0]
                    for index in range(10)]
        readers = self.readers_of(note_ids)
        replies = concurrent_views(readers)
        served = collections.Counter(note_id for (_, note_id), reply in zip(readers, replies)
                                     if getattr(reply, "status", None) == 200)
        self.assertEqual(statuses(replies), {200: len(note_ids), 410: READERS - len(note_ids)})
        self.assertEqual(served, collections.Counter(note_ids))


class ExactlyOnceOnPostgreSQLTest(_ExactlyOnce, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run even when a later step fails, each on its own.
        cluster = postgresql_cluster.Cluster()
        cls.addClassCleanup(cluster.close)
        database = cluster.create_database("exactly_once")
        cls.servers = []
        for _ in range(3):
            cls.servers.append(start_server(database))
            cls.addClassCleanup(close, cls.servers[-1])


class ExactlyOnceOnSQLiteTest(_ExactlyOnce, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory = tempfile.mkdtemp(prefix="quillvault-exactly-once-")
        cls.addClassCleanup(shutil.rmtree, directory, ignore_errors=True)
        cls.servers = [start_server(f"{directory}/notes.db")]
        cls.addClassCleanup(close, cls.servers[0])
