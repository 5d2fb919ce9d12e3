// The agreement page's signature pads: a canvas marked `data-signature-pad` is drawn on with
// pointer events (mouse, pen and touch alike); its section's `data-signature-send` button
// posts the drawn image's PNG bytes (an ArrayBuffer view, never a Blob) to the address it
// names, with the signer's name, and shows the page again once the server answered. Times
// and how a signature was given are the server's. `data-signature-clear` wipes the pad. A file
// input marked `data-id-photo-send` posts the picked photo's bytes the same way.
import { raiseTriggers } from './file_post.js';

const drawn = new WeakSet();

function pad(canvas) {
  if (canvas.dataset.ready) return;
  canvas.dataset.ready = "1";
  const ctx = canvas.getContext("2d");
  ctx.lineWidth = 2;
  ctx.lineCap = "round";
  ctx.strokeStyle = "#111";
  let last = null;
  const at = (e) => {
    const r = canvas.getBoundingClientRect();
    return [(e.clientX - r.left) * (canvas.width / r.width), (e.clientY - r.top) * (canvas.height / r.height)];
  };
  canvas.addEventListener("pointerdown", (e) => {
    canvas.setPointerCapture(e.pointerId);
    last = at(e);
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!last) return;
    const p = at(e);
    ctx.beginPath();
    ctx.moveTo(last[0], last[1]);
    ctx.lineTo(p[0], p[1]);
    ctx.stroke();
    last = p;
    drawn.add(canvas);
  });
  const stop = () => { last = null; };
  canvas.addEventListener("pointerup", stop);
  canvas.addEventListener("pointercancel", stop);
}

function pngBytes(canvas) {
  const base64 = canvas.toDataURL("image/png").split(",")[1];
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

function setUp() {
  document.querySelectorAll("canvas[data-signature-pad]").forEach(pad);
}

document.addEventListener("click", async (e) => {
  const clear = e.target.closest && e.target.closest("[data-signature-clear]");
  const send = e.target.closest && e.target.closest("[data-signature-send]");
  const section = (clear || send)?.closest("section");
  const canvas = section?.querySelector("canvas[data-signature-pad]");
  if (!canvas) return;
  if (clear) {
    canvas.getContext("2d").clearRect(0, 0, canvas.width, canvas.height);
    drawn.delete(canvas);
    return;
  }
  const to = send.dataset.signatureSend;
  if (!to.startsWith("/_app/consignment/sign?") || !drawn.has(canvas)) return;
  const name = section.querySelector("[data-signer-name]")?.value || "";
  send.disabled = true;
  try {
    await postBytes(to + "&name=" + encodeURIComponent(name), "image/png", pngBytes(canvas));
  } finally {
    send.disabled = false;
  }
});

// The identity document's photo: the picked file's bytes (an ArrayBuffer view, never a Blob).
document.addEventListener("change", async (e) => {
  const input = e.target.closest && e.target.closest("input[type=file][data-id-photo-send]");
  const file = input?.files?.[0];
  const to = input?.dataset.idPhotoSend || "";
  if (!file || !to.startsWith("/_app/consignment/id-photo?")) return;
  input.disabled = true;
  try {
    await postBytes(to, file.type || "application/octet-stream", new Uint8Array(await file.arrayBuffer()));
  } finally {
    input.disabled = false;
  }
});

// Posts `bytes` to `to`, raises the answer's events (its toast) and shows the page again,
// unless the user has moved on meanwhile.
async function postBytes(to, type, bytes) {
  const page = location.pathname + location.search;
  const res = await fetch(to, {
    method: "POST",
    headers: { "Content-Type": type, "HX-Request": "true" },
    body: bytes,
    credentials: "same-origin",
  });
  raiseTriggers(res);
  if (location.pathname + location.search === page && window.htmx)
    window.htmx.ajax("GET", page, { target: "#frame", select: "#frame", swap: "outerHTML" });
}

document.addEventListener("DOMContentLoaded", setUp);
document.addEventListener("htmx:afterSettle", setUp);
setUp();
