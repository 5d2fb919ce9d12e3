// Toasts: the stack of outcome notices at the lower right, fed by the server. A page answer
// carries its toasts as the `corvo-toast` event (HX-Trigger header on htmx requests, or the
// data-toasts attribute of this script on full page loads); their texts are already clean.
// Also here: the undo shortcut, the optional confirmation sound and the problem-report
// dialog's opener and form behaviour (the dialog itself is rendered by the server).

const LIMIT = 20;
const REMOVE_DELAY = 1000000;
const DEFAULT_DURATION = 10000;
const ACTION_DURATION = 8000;

const script = document.querySelector("script[data-corvo-toasts]") ||
  document.querySelector('script[src$="/assets/toasts.js"]');
const texts = readJson(script && script.dataset.texts) || {};
const isMac = /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent || "");

function readJson(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// ---- the queue ------------------------------------------------------------------------------

let count = 0;
function genId() {
  count = count >= Number.MAX_SAFE_INTEGER ? 0 : count + 1;
  return String(count);
}

let memory = { toasts: [] };
const listeners = new Set();
const removeTimeouts = new Map();

function scheduleRemoval(id) {
  if (removeTimeouts.has(id)) return;
  removeTimeouts.set(id, setTimeout(() => {
    removeTimeouts.delete(id);
    dispatch({ type: "REMOVE_TOAST", toastId: id });
  }, REMOVE_DELAY));
}

export function reducer(state, action) {
  switch (action.type) {
    case "ADD_TOAST":
      return { ...state, toasts: [action.toast, ...state.toasts].slice(0, LIMIT) };
    case "UPDATE_TOAST":
      return {
        ...state,
        toasts: state.toasts.map((t) => (t.id === action.toast.id ? { ...t, ...action.toast } : t)),
      };
    case "DISMISS_TOAST": {
      const { toastId } = action;
      if (toastId) scheduleRemoval(toastId);
      else state.toasts.forEach((t) => scheduleRemoval(t.id));
      return {
        ...state,
        toasts: state.toasts.map((t) =>
          toastId === undefined || t.id === toastId ? { ...t, open: false } : t),
      };
    }
    case "REMOVE_TOAST":
      if (action.toastId === undefined) return { ...state, toasts: [] };
      return { ...state, toasts: state.toasts.filter((t) => t.id !== action.toastId) };
    default:
      return state;
  }
}

function dispatch(action) {
  memory = reducer(memory, action);
  for (const listener of listeners) {
    try {
      listener(memory);
    } catch {
      // a listener's failure never stops the others
    }
  }
}

export function subscribe(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function dismiss(toastId) {
  stopTimer(toastId);
  dispatch({ type: "DISMISS_TOAST", toastId });
}

// ---- display timers and their shared pause reasons ------------------------------------------

const timers = new Map();
const pauseReasons = new Set();

function runTimer(id, timer) {
  timer.paused = false;
  timer.startedAt = performance.now();
  timer.handle = setTimeout(() => {
    timers.delete(id);
    dismiss(id);
  }, timer.remaining);
}

function startTimer(id, ms) {
  const timer = { remaining: ms, startedAt: 0, paused: true, handle: null };
  timers.set(id, timer);
  if (pauseReasons.size === 0) runTimer(id, timer);
}

function stopTimer(id) {
  if (id === undefined) {
    for (const t of timers.values()) clearTimeout(t.handle);
    timers.clear();
    return;
  }
  const t = timers.get(id);
  if (t) clearTimeout(t.handle);
  timers.delete(id);
}

function pauseAll() {
  const now = performance.now();
  for (const t of timers.values()) {
    if (t.paused) continue;
    clearTimeout(t.handle);
    t.remaining = Math.max(0, t.remaining - (now - t.startedAt));
    t.paused = true;
  }
}

function resumeAll() {
  for (const [id, t] of timers) if (t.paused) runTimer(id, t);
}

export function addPauseReason(reason) {
  const before = pauseReasons.size;
  pauseReasons.add(reason);
  if (before === 0 && pauseReasons.size > 0) pauseAll();
}

export function removePauseReason(reason) {
  if (pauseReasons.delete(reason) && pauseReasons.size === 0) resumeAll();
}

export function pauseState() {
  return { reasons: [...pauseReasons], timers: timers.size };
}

// ---- adding a toast ---------------------------------------------------------------------------

function wrapOnce(action) {
  if (!action || action.wrapped) return action;
  const run = action.onClick;
  const wrapped = { ...action, used: false, wrapped: true };
  wrapped.onClick = (...args) => {
    if (wrapped.used) return;
    wrapped.used = true;
    try {
      if (typeof run === "function") run(...args);
    } catch (e) {
      console.warn("toast action failed:", e);
    }
  };
  return wrapped;
}

// The one entry point: { title, description, variant, success, duration, action }.
export function toast(props) {
  const id = genId();
  const action = wrapOnce(props.action);
  const t = { ...props, id, action, open: true };
  if (t.success && t.variant !== "destructive") playChime();
  dispatch({ type: "ADD_TOAST", toast: t });
  const d = Number(props.duration);
  const ms = Number.isFinite(d) && d > 0 ? d : action ? ACTION_DURATION : DEFAULT_DURATION;
  startTimer(id, ms);
  return {
    id,
    dismiss: () => dismiss(id),
    update: (fields) => dispatch({ type: "UPDATE_TOAST", toast: { ...fields, id } }),
  };
}

function requestAction(sent) {
  return () => {
    const htmx = window.htmx;
    if (sent.report) {
      window.dispatchEvent(new CustomEvent("corvo-report-problem",
        { detail: { kind: "problem", message: sent.message || "" } }));
      return;
    }
    // Only this program's own addresses.
    if (!htmx || typeof sent.path !== "string" || !/^\/(?![/\\])/.test(sent.path)) return;
    const target = sent.target ? document.querySelector(sent.target) : null;
    htmx.ajax(sent.method || "POST", sent.path, {
      source: document.body,
      target: target || document.body,
      swap: target ? "outerHTML" : "none",
      values: sent.values || {},
    });
  };
}

// A toast as the server describes it.
export function showServerToast(sent) {
  if (!sent || typeof sent !== "object") return null;
  const props = {
    title: String(sent.title || ""),
    description: String(sent.description || ""),
    variant: sent.variant === "destructive" ? "destructive" : "default",
    success: sent.success === true,
  };
  if (sent.duration) props.duration = sent.duration;
  if (sent.action && sent.action.label) {
    props.action = {
      label: String(sent.action.label),
      undo: sent.action.undo === true,
      onClick: requestAction(sent.action),
    };
  }
  return toast(props);
}

function showServerToasts(detail) {
  const list = detail && Array.isArray(detail.toasts) ? detail.toasts : [];
  for (const sent of [...list].reverse()) showServerToast(sent);
}

// ---- confirmation sound ---------------------------------------------------------------------

let interacted = false;
let audio = null;
let lastChime = -Infinity;
let lastTick = -Infinity;
for (const type of ["pointerdown", "keydown"]) {
  window.addEventListener(type, () => { interacted = true; }, { capture: true, once: true });
}

function audioContext() {
  try {
    if (localStorage.getItem("corvo.sound") !== "1" || !interacted) return null;
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return null;
    audio = audio || new Ctx();
    return audio;
  } catch {
    return null;
  }
}

function tone(ctx, freq, startMs, lengthMs, peak, attackMs) {
  const t0 = ctx.currentTime + startMs / 1000;
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = "sine";
  osc.frequency.value = freq;
  gain.gain.setValueAtTime(0, t0);
  gain.gain.linearRampToValueAtTime(peak, t0 + attackMs / 1000);
  gain.gain.exponentialRampToValueAtTime(0.0001, t0 + lengthMs / 1000);
  osc.connect(gain).connect(ctx.destination);
  osc.start(t0);
  osc.stop(t0 + lengthMs / 1000 + 0.02);
}

export function playChime() {
  try {
    const now = performance.now();
    if (now - lastChime < 600) return;
    const ctx = audioContext();
    if (!ctx) return;
    lastChime = now;
    tone(ctx, 784, 0, 150, 0.04, 8);
    tone(ctx, 1175, 80, 160, 0.03, 8);
  } catch {
    // silent
  }
}

export function playTick() {
  try {
    const now = performance.now();
    if (now - lastTick < 140) return;
    const ctx = audioContext();
    if (!ctx) return;
    lastTick = now;
    tone(ctx, 988, 0, 80, 0.035, 4);
  } catch {
    // silent
  }
}

// ---- the stack in the page --------------------------------------------------------------------

let region = null;
const items = new Map();

function ensureRegion() {
  if (region && region.isConnected) return region;
  if (region) {
    // A partial navigation replaced the body: put the same stack back.
    document.body.append(region);
    return region;
  }
  region = document.createElement("section");
  region.className = "corvo-toasts";
  region.setAttribute("aria-label", texts.region || "Notifications");
  region.dataset.corvoToasts = "";
  const list = document.createElement("ol");
  region.append(list);
  region.addEventListener("pointerover", (e) => {
    if (e.pointerType === "mouse") addPauseReason("hover");
  });
  region.addEventListener("pointerout", (e) => {
    if (e.pointerType === "mouse" && !region.contains(e.relatedTarget)) removePauseReason("hover");
  });
  region.addEventListener("focusin", () => addPauseReason("focus"));
  region.addEventListener("focusout", (e) => {
    if (!region.contains(e.relatedTarget)) removePauseReason("focus");
  });
  document.body.append(region);
  return region;
}

function shortcutLabel() {
  return isMac ? "\u2318Z" : (texts.ctrl || "Ctrl") + "+Z";
}

function buildItem(t) {
  const li = document.createElement("li");
  li.className = "corvo-toast";
  li.dataset.toastId = t.id;
  li.dataset.variant = t.variant === "destructive" ? "destructive" : "default";
  if (t.success) li.dataset.success = "";
  li.setAttribute("role", t.variant === "destructive" ? "alert" : "status");
  const body = document.createElement("div");
  body.className = "corvo-toast-body";
  if (t.title) {
    const title = document.createElement("div");
    title.className = "corvo-toast-title";
    title.textContent = t.title;
    body.append(title);
  }
  if (t.description) {
    const description = document.createElement("div");
    description.className = "corvo-toast-description";
    description.textContent = t.description;
    body.append(description);
  }
  li.append(body);
  if (t.action) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "corvo-toast-action";
    button.textContent = t.action.label;
    if (t.action.undo) {
      const kbd = document.createElement("kbd");
      kbd.textContent = shortcutLabel();
      button.append(" ", kbd);
    }
    button.addEventListener("click", () => {
      t.action.onClick();
      dismiss(t.id);
    });
    li.append(button);
  }
  const close = document.createElement("button");
  close.type = "button";
  close.className = "corvo-toast-close";
  close.setAttribute("aria-label", texts.close || "Close");
  close.textContent = "\u00d7";
  close.addEventListener("click", () => dismiss(t.id));
  li.append(close);
  return li;
}

function render(state) {
  const open = state.toasts.filter((t) => t.open);
  if (open.length === 0) {
    pauseReasons.delete("hover");
    pauseReasons.delete("focus");
    if (pauseReasons.size === 0) resumeAll();
  }
  if (open.length === 0 && !region) return;
  const list = ensureRegion().firstElementChild;
  const keep = new Set(open.map((t) => t.id));
  for (const [id, li] of items) {
    if (!keep.has(id)) {
      li.remove();
      items.delete(id);
    }
  }
  let before = list.firstElementChild;
  for (const t of open) {
    let li = items.get(t.id);
    if (!li) {
      li = buildItem(t);
      items.set(t.id, li);
    }
    if (li !== before) list.insertBefore(li, before);
    before = li.nextElementSibling;
  }
}

subscribe(render);

// ---- undo shortcut ------------------------------------------------------------------------------

function editableFocus() {
  const el = document.activeElement;
  if (!el) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

function overlayOpen() {
  return !!document.querySelector(
    "dialog[open], [role=dialog]:not([hidden]), [role=alertdialog]:not([hidden]), " +
    "[role=menu]:not([hidden]), [role=listbox]:not([hidden]), [popover]:popover-open");
}

document.addEventListener("keydown", (e) => {
  if (e.key !== "z" && e.key !== "Z") return;
  const primary = isMac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!primary || e.shiftKey || e.altKey || e.repeat) return;
  if (editableFocus() || overlayOpen()) return;
  const target = memory.toasts.find((t) => t.open && t.action && t.action.undo && !t.action.used);
  if (!target) return;
  e.preventDefault();
  target.action.onClick();
  dismiss(target.id);
});

// ---- pause reasons from the page --------------------------------------------------------------

function syncHidden() {
  if (document.hidden) addPauseReason("hidden");
  else removePauseReason("hidden");
}
document.addEventListener("visibilitychange", syncHidden);
syncHidden();

// ---- events ---------------------------------------------------------------------------------------

document.addEventListener("corvo-toast", (e) => showServerToasts(e.detail));
document.addEventListener("htmx:afterSettle", () => {
  if (region && !region.isConnected && memory.toasts.some((t) => t.open)) ensureRegion();
});

// A request that never reached the program (connection lost, server gone).
document.addEventListener("htmx:sendError", () => {
  toast({ title: texts.error || "Error", description: texts.network || "", variant: "destructive" });
});

// ---- problem report -------------------------------------------------------------------------------

function reportHost() {
  let host = document.getElementById("corvo-report-host");
  if (!host) {
    host = document.createElement("div");
    host.id = "corvo-report-host";
    document.body.append(host);
  }
  return host;
}

window.addEventListener("corvo-report-problem", (e) => {
  const htmx = window.htmx;
  if (!htmx) return;
  const detail = (e && e.detail) || {};
  const host = reportHost();
  const values = { route: location.pathname };
  if (typeof detail.kind === "string") values.kind = detail.kind;
  if (typeof detail.message === "string") values.message = detail.message.slice(0, 5000);
  htmx.ajax("GET", "/_app/report-problem", { source: host, target: host, swap: "innerHTML", values })
    .then(() => {
      const dialog = host.querySelector("dialog");
      if (dialog && !dialog.open) dialog.showModal();
      const field = dialog && dialog.querySelector("textarea");
      if (field) field.dispatchEvent(new Event("input", { bubbles: true }));
    });
});

document.addEventListener("click", (e) => {
  const opener = e.target.closest && e.target.closest("[data-report-problem]");
  if (opener) {
    e.preventDefault();
    window.dispatchEvent(new CustomEvent("corvo-report-problem", {
      detail: { kind: opener.dataset.kind || "problem", message: opener.dataset.message || "" },
    }));
    return;
  }
  const close = e.target.closest && e.target.closest("[data-report-close]");
  if (close) {
    const dialog = close.closest("dialog");
    if (dialog) {
      dialog.close();
      dialog.remove();
    }
    return;
  }
  const remove = e.target.closest && e.target.closest("[data-report-remove-image]");
  if (remove) {
    const form = remove.closest("form");
    const input = form && form.querySelector("input[type=file]");
    if (input) {
      input.value = "";
      showPreview(form, null);
    }
  }
});

function showPreview(form, file) {
  const box = form.querySelector("[data-report-preview]");
  if (!box) return;
  const img = box.querySelector("img");
  if (img && img.src.startsWith("blob:")) URL.revokeObjectURL(img.src);
  if (!file) {
    box.hidden = true;
    if (img) img.removeAttribute("src");
    return;
  }
  if (img) img.src = URL.createObjectURL(file);
  box.hidden = false;
}

document.addEventListener("change", (e) => {
  const input = e.target;
  if (!input.matches || !input.matches("[data-report-image]")) return;
  const file = input.files && input.files[0];
  const form = input.closest("form");
  if (!form) return;
  if (file && !file.type.startsWith("image/")) {
    input.value = "";
    showPreview(form, null);
    return;
  }
  showPreview(form, file || null);
});

document.addEventListener("input", (e) => {
  const field = e.target;
  if (!field.matches || !field.matches("[data-report-message]")) return;
  const form = field.closest("form");
  const send = form && form.querySelector("[data-report-send]");
  if (send) send.disabled = field.value.trim() === "";
});

// "Sending…" on the button while the report is on its way.
document.addEventListener("htmx:beforeRequest", (e) => {
  const send = e.target.querySelector && e.target.matches("form") &&
    e.target.querySelector("[data-report-send]");
  if (send && send.dataset.sending) {
    send.dataset.label = send.textContent;
    send.textContent = send.dataset.sending;
  }
});
document.addEventListener("htmx:afterRequest", (e) => {
  const send = e.target.querySelector && e.target.matches("form") &&
    e.target.querySelector("[data-report-send]");
  if (send && send.dataset.label) send.textContent = send.dataset.label;
});

// ---- start ------------------------------------------------------------------------------------------

const initial = readJson(script && script.dataset.toasts);
if (initial) {
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", () => showServerToasts(initial), { once: true });
  } else {
    showServerToasts(initial);
  }
}

window.corvoToasts = { toast, dismiss, subscribe, pauseState, state: () => memory, tick: playTick };
