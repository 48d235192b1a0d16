// The page at BASE/view/ID. It is the same for every ID and spends nothing
// when it loads: only the click on "Open the note" fetches the note (one
// GET), which is then opened here with the password from the fragment, or
// with one typed in when that is missing or wrong, without fetching again.

import { decryptContent, hasWebCrypto, NoteError, WRONG_PASSWORD } from "./note-crypto.js";
import { noteIdOf, readFragment } from "./note-address.js";
import { describeFailure, readError, show } from "./page-common.js";

const element = (id) => document.getElementById(id);

// Step 1: read the address once, then take the secrets out of the address
// bar (and so out of the history and of any copy of the address).
const noteId = noteIdOf(location);
const secrets = readFragment(location.hash);
history.replaceState(null, "", location.pathname + location.search);
// An address with another fragment typed over this one starts afresh.
addEventListener("hashchange", () => location.reload());

let fetchedNote = null;

start();

function start() {
  element("note-id").textContent = noteId === null ? "(none)" : safeDecode(noteId);
  if (!hasWebCrypto()) {
    show(element("insecure"), true);
    show(element("closed"), false);
    return;
  }
  if (noteId === null) {
    element("status").textContent = "This address names no note.";
    return;
  }
  if (secrets.passwords.length === 0) {
    askForPassword("This link carries no password. Type the note's password, then open the note.");
  }
  if (secrets.token !== null) {
    show(element("delete"), true);
    element("delete-now").addEventListener("click", deleteNote);
  }
  const open = element("open");
  open.disabled = false;
  open.addEventListener("click", openNote);
  element("password-form").addEventListener("submit", retryWithTypedPassword);
  element("copy").addEventListener("click", copyText);
}

// Step 2, on the click: one GET of the note, then the first password that
// opens it.
async function openNote() {
  const open = element("open");
  open.disabled = true;
  element("status").textContent = "Fetching the note...";
  let response;
  try {
    response = await fetch(new URL(`../api/v1/notes/${noteId}`, location.href), {
      cache: "no-store",
      credentials: "omit",
      headers: { accept: "application/json" },
    });
  } catch {
    element("status").textContent = "The server could not be reached. Try again later.";
    open.disabled = false;
    return;
  }
  if (!response.ok) {
    const error = await readError(response);
    element("status").textContent = describeFailure(response.status, error, {
      404: "Note not found",
      410: "Note has expired or reached view limit",
    });
    if (response.status >= 500) {
      // The service is in trouble, the note may still be there: try again later.
      open.disabled = false;
    } else {
      show(element("delete"), false);
    }
    return;
  }
  try {
    fetchedNote = await response.json();
  } catch {
    element("status").textContent = "The server's reply could not be read.";
    return;
  }
  show(element("closed"), false);
  const typed = element("password-form").hidden ? [] : [element("password").value];
  await tryPasswords([...typed, ...secrets.passwords]);
}

async function retryWithTypedPassword(event) {
  event.preventDefault();
  if (fetchedNote === null) {
    // Not fetched yet: the click on "Open the note" takes the typed password.
    await openNote();
    return;
  }
  await tryPasswords([element("password").value]);
}

async function tryPasswords(passwords) {
  element("status").textContent = "Opening the note...";
  element("password-submit").disabled = true;
  let failure = WRONG_PASSWORD;
  for (const password of passwords) {
    try {
      showNote(await decryptContent(fetchedNote, password));
      return;
    } catch (error) {
      if (!(error instanceof NoteError)) throw error;
      failure = error.message;
      if (failure !== WRONG_PASSWORD) break;
    }
  }
  element("status").textContent = "";
  element("password-submit").disabled = false;
  if (failure !== WRONG_PASSWORD) {
    show(element("password-form"), false);
    element("status").textContent = failure;
    return;
  }
  const spent = fetchedNote.max_views !== null && fetchedNote.max_views !== undefined &&
    fetchedNote.view_count >= fetchedNote.max_views;
  askForPassword(
    (passwords.length === 0 ? "This link carries no password." : "Wrong password.") +
      " Type the note's password." +
      (spent ? " This was the note's last view: keep this page open until it is open." : ""),
  );
}

function askForPassword(reason) {
  element("password-reason").textContent = reason;
  show(element("password-form"), true);
  const field = element("password");
  field.value = "";
  field.focus();
}

function showNote(text) {
  show(element("password-form"), false);
  element("status").textContent = "";
  element("note-text").textContent = text;
  element("views").textContent = describeViews(fetchedNote);
  element("expiry").textContent = describeExpiry(fetchedNote.expires_at);
  const last = fetchedNote.max_views != null && fetchedNote.view_count >= fetchedNote.max_views;
  show(element("last-view"), last);
  if (last) show(element("delete"), false);
  show(element("opened"), true);
  element("opened-title").focus();
}

function describeViews(note) {
  if (note.max_views === null || note.max_views === undefined) {
    return `Views: ${note.view_count} (no limit)`;
  }
  const left = Math.max(0, note.max_views - note.view_count);
  return `Views left: ${left} of ${note.max_views}`;
}

function describeExpiry(expiresAt) {
  if (expiresAt === null || expiresAt === undefined) {
    return "Expires: never";
  }
  return `Expires: ${new Date(expiresAt * 1000).toLocaleString(undefined, {
    dateStyle: "long",
    timeStyle: "short",
  })}`;
}

async function copyText() {
  const status = element("copy-status");
  try {
    await navigator.clipboard.writeText(element("note-text").textContent);
    status.textContent = "Copied.";
  } catch {
    status.textContent = "The browser did not allow copying: select the text and copy it.";
  }
}

async function deleteNote() {
  const button = element("delete-now");
  const status = element("delete-status");
  button.disabled = true;
  status.textContent = "Deleting...";
  let response;
  try {
    response = await fetch(new URL(`../api/v1/notes/${noteId}`, location.href), {
      method: "DELETE",
      cache: "no-store",
      credentials: "omit",
      headers: { "content-type": "application/json", accept: "application/json" },
      body: JSON.stringify({ deletion_token: secrets.token }),
    });
  } catch {
    status.textContent = "The server could not be reached. Try again later.";
    button.disabled = false;
    return;
  }
  if (response.ok) {
    status.textContent = "The note was deleted.";
    show(element("closed"), false);
    show(element("password-form"), false);
    return;
  }
  const error = await readError(response);
  status.textContent = describeFailure(response.status, error, {
    401: "Invalid deletion token",
    404: "Note not found or already deleted",
  });
}

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}
