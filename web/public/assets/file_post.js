// A picked or pasted file sent to the program in an ordinary form post. The desktop shell
// cannot post a Blob made in JavaScript and keeps no cookies, so the file's bytes travel as
// Base64url text (no "+", "/" or "=" to escape) in the form field `data`, next to `name` and
// `size`; the program reads it with base64UrlDecode. A file over `maxBytes` is sent without
// its data, so that the program answers with its own "too large" text.
//
//   const answer = await postFileField("/_app/contacts/bulk/image", file, { maxBytes });
//   if (answer.ok) slot.outerHTML = answer.html;     // its toasts are already raised
//
// raiseTriggers(response) raises the answer's HX-Trigger events on the body, as htmx does for
// its own requests (toasts.js listens there).

export function raiseTriggers(response) {
  const trigger = response.headers.get("HX-Trigger");
  if (!trigger) return;
  try {
    const events = JSON.parse(trigger);
    for (const [name, detail] of Object.entries(events))
      document.body.dispatchEvent(new CustomEvent(name, { detail, bubbles: true }));
  } catch { /* not JSON: nothing to raise */ }
}

function base64url(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result);
      resolve(text.slice(text.indexOf(",") + 1).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, ""));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export async function postFileField(to, file, { maxBytes = Infinity, fields = {} } = {}) {
  const body = new URLSearchParams(fields);
  body.set("name", file.name || "image");
  body.set("size", String(file.size));
  if (file.size <= maxBytes) body.set("data", await base64url(file));
  const res = await fetch(to, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded", "HX-Request": "true" },
    body: body.toString(),
    credentials: "same-origin",
  });
  raiseTriggers(res);
  return { ok: res.ok, status: res.status, html: res.ok ? await res.text() : "" };
}
