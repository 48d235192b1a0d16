// Note addresses as the command-line client writes them: the base URL,
// "/view/", the note ID, "#" and the password; the delete address adds "||"
// and the deletion token.

// The service's base URL for a page served at BASE/ or BASE/view/ID: the
// origin and the path up to that point, without trailing "/" (as the client
// builds its addresses from its --server text).
export function baseUrlOf(location) {
  let path = location.pathname;
  const view = path.lastIndexOf("/view/");
  if (view >= 0) {
    path = path.slice(0, view);
  }
  return location.origin + path.replace(/\/+$/, "");
}

// The note ID in BASE/view/ID as it stands in the path (percent-encoded
// where the browser encoded it), or null when the path names none.
export function noteIdOf(location) {
  const match = /\/view\/([^/]+)$/.exec(location.pathname);
  return match === null ? null : match[1];
}

// What the fragment of a note address gives the page. A delete address
// ("#password||token") gives the password before the first "||" and the
// token up to the next "||". The whole fragment follows as a second
// candidate (a password given by hand may hold "||"), and so does its
// percent-decoded form, which a browser may have made of a password with
// spaces or quotes. Candidates are tried in order, on the one fetched note.
export function readFragment(hash) {
  // An empty fragment gives no password: the page asks for one (the empty
  // password, typed as an empty field, is still tried then).
  const fragment = hash.startsWith("#") ? hash.slice(1) : hash;
  if (fragment === "") {
    return { passwords: [], token: null };
  }
  const pieces = fragment.split("||");
  const token = pieces.length > 1 ? pieces[1] : null;
  const passwords = [];
  const add = (candidate) => {
    if (!passwords.includes(candidate)) passwords.push(candidate);
  };
  for (const candidate of token === null ? [fragment] : [pieces[0], fragment]) {
    add(candidate);
    try {
      add(decodeURIComponent(candidate));
    } catch {
      // Not percent-encoded text: the raw form is the only one.
    }
  }
  return { passwords, token };
}

export function shareUrl(baseUrl, id, password) {
  return `${baseUrl}/view/${id}#${password}`;
}

export function deleteUrl(baseUrl, id, password, token) {
  return `${shareUrl(baseUrl, id, password)}||${token}`;
}
