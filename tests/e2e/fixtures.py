"""Fixtures shared by the command tests: note replies sealed by the
independent implementation, and request bodies read back."""

import json

import reference_crypto
from scripted import Reply, ScriptedServer, json_reply  # noqa: F401  (re-exported for tests)

DEFAULT_SERVER = "https://quillvault.net"


def note_reply(content: bytes, password: str, note_id: str = "abc123", view_count: int = 1,
               max_views=None) -> Reply:
    """A 200 reply to get_note holding `content` sealed with `password`, with
    the view counted so far (this one included) and the view limit."""
    encrypted_content, salt, nonce = reference_crypto.seal(content, password)
    return json_reply(200, json.dumps({
        "id": note_id, "encrypted_content": encrypted_content, "salt": salt, "nonce": nonce,
        "content_type": "markdown", "created_at": 1700000000, "expires_at": None,
        "view_count": view_count, "max_views": max_views, "image_token": "img",
        "image_token_expires": 1700003600, "deletable": True}))


def body_json(request):
    """The request body as JSON, keeping the order of its keys."""
    return json.loads(request.body.decode("utf-8"), object_pairs_hook=list)
