// Small helpers that both pages use.

export function show(element, visible) {
  element.hidden = !visible;
}

// The "error" text of an error reply ({"error": ..., "code": ...}), or null
// when the reply holds no such object.
export async function readError(response) {
  try {
    const body = await response.json();
    if (typeof body?.error === "string" && typeof body?.code === "string") {
      return body.error;
    }
  } catch {
    // Not JSON: the fallback text below stands in for it.
  }
  return null;
}

// The sentence shown for an error status: the server's own text, or the
// fallback for that status, as the command-line client shows them.
export function describeFailure(status, error, fallbacks) {
  const text = error ?? fallbacks[status] ?? "Unknown error";
  return `The server refused (${status}): ${text}`;
}
