// The signature pad of the public signing page: strokes drawn with pointer events (mouse with
// the primary button, touch or pen; coalesced events used) as round dabs whose size follows the
// speed and the pen's pressure, rendered once per animation frame on a 1000 × 360 canvas at
// the device pixel ratio (at most 3). After each stroke the ink, cropped to its bounds with a
// margin and widened or heightened to an aspect between 2.4 and 4.5, is written as PNG base64
// into the form's hidden field; the page's form posts it like any other field. "Clear" wipes
// the pad. Nothing here talks to the network.
const INK = "#1a1a1a";
const MIN_STEP = 0.35;

function setUp(canvas) {
  const form = canvas.closest("form");
  const value = form.querySelector("[data-sign-value]");
  const confirm = form.querySelector("[data-sign-confirm]");
  const ctx = canvas.getContext("2d");
  let ratio = 1, inked = false, pending = [], last = null, drawing = false, frame = 0;

  function size() {
    if (inked) return;
    ratio = Math.min(3, window.devicePixelRatio || 1);
    canvas.width = Math.round(1000 * ratio);
    canvas.height = Math.round(360 * ratio);
  }
  size();
  new ResizeObserver(size).observe(canvas);

  function point(e) {
    const r = canvas.getBoundingClientRect();
    return {
      x: (e.clientX - r.left) * (canvas.width / r.width),
      y: (e.clientY - r.top) * (canvas.height / r.height),
      t: e.timeStamp,
      p: e.pointerType === "pen" && e.pressure > 0 ? e.pressure : null,
    };
  }

  function radiusAt(a, b) {
    const dist = Math.hypot(b.x - a.x, b.y - a.y);
    const speed = dist / Math.max(4, b.t - a.t) / ratio;
    let factor = 0.5 + (1.3 - 0.5) * Math.exp(-speed / 1.25);
    if (b.p != null) factor *= Math.min(1.6, Math.max(0.45, 0.35 + 1.3 * b.p));
    return Math.max(0.3, (factor * 2 * ratio) / 2);
  }

  function dab(x, y, r) {
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.fill();
  }

  function render() {
    frame = 0;
    ctx.fillStyle = INK;
    for (const [a, b] of pending) {
      const dist = Math.hypot(b.x - a.x, b.y - a.y);
      const r0 = a.r ?? radiusAt(a, b) * 1.15, r1 = radiusAt(a, b);
      const r = Math.min(r1, r0 + 0.05 * dist);
      b.r = r;
      const spacing = Math.min(1.5, Math.max(0.25, r * 0.45));
      const steps = Math.max(1, Math.ceil(dist / spacing));
      for (let i = 0; i <= steps; i++) {
        const k = i / steps;
        dab(a.x + (b.x - a.x) * k, a.y + (b.y - a.y) * k, r0 + (r - r0) * k);
      }
    }
    pending = [];
  }

  function add(p) {
    if (last && Math.hypot(p.x - last.x, p.y - last.y) < MIN_STEP) return;
    if (last) pending.push([last, p]);
    else pending.push([p, { ...p, t: p.t + 4 }]);
    last = p;
    if (!frame) frame = requestAnimationFrame(render);
  }

  canvas.addEventListener("pointerdown", (e) => {
    if (e.pointerType === "mouse" && e.button !== 0) return;
    e.preventDefault();
    canvas.setPointerCapture(e.pointerId);
    drawing = true;
    last = null;
    add(point(e));
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!drawing) return;
    const events = e.getCoalescedEvents ? e.getCoalescedEvents() : [e];
    for (const ev of events.length ? events : [e]) add(point(ev));
  });
  const end = () => {
    if (!drawing) return;
    drawing = false;
    render();
    inked = true;
    value.value = exportPng();
    confirm.disabled = false;
  };
  canvas.addEventListener("pointerup", end);
  canvas.addEventListener("pointercancel", end);

  form.querySelector("[data-sign-clear]").addEventListener("click", () => {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    inked = false;
    value.value = "";
    confirm.disabled = true;
    size();
  });

  // The ink's bounds (alpha above 10) plus a margin, at an aspect between 2.4 and 4.5.
  function exportPng() {
    const { width, height } = canvas;
    const data = ctx.getImageData(0, 0, width, height).data;
    let x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (let y = 0; y < height; y++)
      for (let x = 0; x < width; x++)
        if (data[(y * width + x) * 4 + 3] > 10) {
          if (x < x0) x0 = x;
          if (x > x1) x1 = x;
          if (y < y0) y0 = y;
          if (y > y1) y1 = y;
        }
    let sx = 0, sy = 0, sw = width, sh = height;
    if (x1 >= 0) {
      const m = 10 * ratio;
      sx = x0 - m; sy = y0 - m; sw = x1 - x0 + 1 + 2 * m; sh = y1 - y0 + 1 + 2 * m;
      if (sw / sh < 2.4) { const w = sh * 2.4; sx -= (w - sw) / 2; sw = w; }
      else if (sw / sh > 4.5) { const h = sw / 4.5; sy -= (h - sh) / 2; sh = h; }
    }
    const out = document.createElement("canvas");
    out.width = Math.max(16, Math.round(sw));
    out.height = Math.max(16, Math.round(sh));
    out.getContext("2d").drawImage(canvas, Math.round(sx), Math.round(sy), out.width, out.height,
                                   0, 0, out.width, out.height);
    return out.toDataURL("image/png").replace(/^data:image\/png;base64,/, "");
  }
}

function scan() {
  for (const canvas of document.querySelectorAll("[data-sign-pad]:not([data-ready])")) {
    canvas.dataset.ready = "1";
    setUp(canvas);
  }
}
scan();
document.addEventListener("htmx:load", scan);
