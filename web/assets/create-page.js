// The page at BASE/: makes a note in the browser exactly as the
// command-line client's create does (a generated 24-symbol password, a
// fresh salt and nonce, the same sealing and request), posts only the sealed
// bytes, and shows the share and delete addresses. The password stays in
// the page.

import { encryptContent, generatePassword, hasWebCrypto } from "./note-crypto.js";
import { baseUrlOf, deleteUrl, shareUrl } from "./note-address.js";
import { describeFailure, readError, show } from "./page-common.js";

const element = (id) => document.getElementById(id);

// The values that create accepts; the form offers exactly these.
const CONTENT_TYPES = ["markdown", "plaintext"];
const EXPIRY_DAYS = [0, 1, 3, 7, 30];
const MAX_VIEWS = [0, 1, 3, 5];

if (!hasWebCrypto()) {
  show(element("insecure"), true);
  show(element("create-form"), false);
} else {
  element("create-form").addEventListener("submit", createNote);
  for (const button of document.querySelectorAll("button[data-copy]")) {
    button.addEventListener("click", () => copyField(button.dataset.copy));
  }
}

async function createNote(event) {
  event.preventDefault();
  const content = element("content").value;
  const contentType = element("content-type").value;
  const expiry = Number(element("expiry").value);
  const maxViews = Number(element("max-views").value);

  // The checks come before anything is sent.
  element("content-problem").textContent = "";
  if (content.length === 0) {
    element("content-problem").textContent = "Content cannot be empty";
    element("content").focus();
    return;
  }
  if (!CONTENT_TYPES.includes(contentType) || !EXPIRY_DAYS.includes(expiry) ||
      !MAX_VIEWS.includes(maxViews)) {
    element("status").textContent = "Choose one of the offered settings.";
    return;
  }

  const button = element("create");
  button.disabled = true;
  element("status").textContent = "Encrypting and sending the note...";
  const password = generatePassword();
  const payload = await encryptContent(content, password);
  // The keys in the order that the client writes them; 0 is sent as null.
  const request = {
    encrypted_content: payload.encrypted_content,
    salt: payload.salt,
    nonce: payload.nonce,
    content_type: contentType,
    expires_in_days: expiry === 0 ? null : expiry,
    max_views: maxViews === 0 ? null : maxViews,
  };

  const base = baseUrlOf(location);
  let response;
  try {
    response = await fetch(`${base}/api/v1/notes`, {
      method: "POST",
      cache: "no-store",
      credentials: "omit",
      headers: { "content-type": "application/json", accept: "application/json" },
      body: JSON.stringify(request),
    });
  } catch {
    element("status").textContent = "The server could not be reached. Try again later.";
    button.disabled = false;
    return;
  }
  button.disabled = false;
  if (!response.ok) {
    element("status").textContent = describeFailure(response.status, await readError(response), {});
    return;
  }
  let created;
  try {
    created = await response.json();
  } catch {
    created = null;
  }
  if (typeof created?.id !== "string") {
    element("status").textContent = "The server's reply could not be read.";
    return;
  }

  element("status").textContent = "";
  element("content").value = "";
  element("note-id").textContent = created.id;
  element("share-url").value = shareUrl(base, created.id, password);
  const token = typeof created.deletion_token === "string" ? created.deletion_token : null;
  element("delete-url").value = token === null ? "" : deleteUrl(base, created.id, password, token);
  show(element("delete-access"), token !== null);
  element("copy-status").textContent = "";
  show(element("created"), true);
  element("created-title").focus();
}

async function copyField(id) {
  const status = element("copy-status");
  try {
    await navigator.clipboard.writeText(element(id).value);
    status.textContent = "Copied.";
  } catch {
    element(id).select();
    status.textContent = "The browser did not allow copying: the address is selected, copy it.";
  }
}
