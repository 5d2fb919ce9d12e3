// Hold-to-confirm: destructive buttons act only after being pressed and held.
//
// The timer (createHoldTimer) has the states idle → holding → done; `start` schedules the
// completion after `duration` ms (800 by default), `release` while holding cancels it and
// counts as early, `reset` returns to idle from anywhere.
//
// Inline hold-to-delete buttons are elements with `data-ks-hold`. When the hold completes the
// element receives the event `ks-hold-done` (htmx: hx-trigger="ks-hold-done" runs the
// request); the button returns to idle when that request has finished. Texts come from the
// data-text-* attributes of the element or, for lists of buttons, of its nearest ancestor with
// `data-hold-texts` (rendered by the server in the user's language). Activation
// without a hold (a click with detail 0 from assistive technology) opens a plain dialog
// asking "Delete this?" first.

export const HOLD_DURATION = 800;
const LONGER_MS = 1800;
const MOVE_SLOP = 8;

export function createHoldTimer({ duration = HOLD_DURATION, onDone, onEarly, schedule, cancel } = {}) {
  const set = schedule || ((fn, ms) => setTimeout(fn, ms));
  const clear = cancel || ((id) => clearTimeout(id));
  let state = "idle";
  let handle = null;
  return {
    get state() {
      return state;
    },
    start() {
      if (state !== "idle") return false;
      state = "holding";
      handle = set(() => {
        handle = null;
        if (state !== "holding") return;
        state = "done";
        if (onDone) onDone();
      }, duration);
      return true;
    },
    release() {
      if (state !== "holding") return;
      if (handle !== null) clear(handle);
      handle = null;
      state = "idle";
      if (onEarly) onEarly();
    },
    reset() {
      if (handle !== null) clear(handle);
      handle = null;
      state = "idle";
    },
  };
}

function haptic() {
  try {
    const active = navigator.userActivation ? navigator.userActivation.hasBeenActive : false;
    if (active && typeof navigator.vibrate === "function") navigator.vibrate(12);
  } catch (e) {
    console.warn("hold haptic failed:", e);
  }
}

function inClosingDialog(el) {
  const dialog = el.closest("dialog");
  return dialog ? !dialog.open || dialog.dataset.closing === "1" : false;
}

// The button's texts: its own data-text-* attributes, else those of its nearest ancestor with
// data-hold-texts.
function holdTexts(button) {
  const shared = button.closest("[data-hold-texts]");
  return { ...(shared ? shared.dataset : {}), ...button.dataset };
}

function assistDialog(button, run) {
  const d = holdTexts(button);
  const dialog = document.createElement("dialog");
  dialog.className = "ks-dialog";
  dialog.dataset.testid = "hold-assist-dialog";
  const title = document.createElement("h2");
  title.className = "ks-dialog-title";
  title.textContent = d.textTitle || "Delete this?";
  dialog.append(title);
  if (d.itemLabel) {
    const item = document.createElement("p");
    item.className = "ks-dialog-item";
    item.textContent = d.itemLabel;
    dialog.append(item);
  }
  const actions = document.createElement("div");
  actions.className = "ks-dialog-actions";
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.className = "button";
  cancel.textContent = d.textCancel || "Cancel";
  const confirm = document.createElement("button");
  confirm.type = "button";
  confirm.className = "button button-danger";
  confirm.textContent = d.textConfirm || "Delete";
  actions.append(cancel, confirm);
  dialog.append(actions);
  let busy = false;
  dialog.addEventListener("cancel", (e) => {
    if (busy) e.preventDefault();
  });
  dialog.addEventListener("close", () => dialog.remove());
  cancel.addEventListener("click", () => dialog.close());
  confirm.addEventListener("click", async () => {
    busy = true;
    cancel.disabled = true;
    confirm.disabled = true;
    confirm.textContent = d.textBusy || confirm.textContent;
    try {
      await run();
    } finally {
      busy = false;
      dialog.close();
    }
  });
  document.body.append(dialog);
  dialog.showModal();
  confirm.focus();
}

// Runs the button's action: fires ks-hold-done and resolves when its htmx request ends.
function runAction(button) {
  return new Promise((resolve) => {
    let settled = false;
    const finish = () => {
      if (settled) return;
      settled = true;
      button.removeEventListener("htmx:afterRequest", finish);
      resolve();
    };
    button.addEventListener("htmx:afterRequest", finish);
    button.dispatchEvent(new CustomEvent("ks-hold-done", { bubbles: true }));
    // No request followed (nothing listens): do not wait for ever.
    setTimeout(finish, 30000);
  });
}

// Buttons in a list share one screen-reader description (data-text-sr of their container):
// one hidden element per container, made on first use.
let describedCount = 0;
function describe(button) {
  if (button.hasAttribute("aria-describedby")) return;
  const shared = button.closest("[data-hold-texts]");
  if (!shared || !shared.dataset.textSr) return;
  let note = shared.querySelector(":scope > [data-hold-sr]");
  if (!note) {
    note = document.createElement("span");
    note.className = "visually-hidden";
    note.dataset.holdSr = "";
    note.id = `ks-hold-sr-${++describedCount}`;
    note.textContent = shared.dataset.textSr;
    shared.prepend(note);
  }
  button.setAttribute("aria-describedby", note.id);
}

function bind(button) {
  if (button.dataset.ksHoldBound === "1") return;
  button.dataset.ksHoldBound = "1";
  describe(button);
  const duration = Number(button.dataset.duration) || HOLD_DURATION;
  const label = button.querySelector(".ks-hold-label");
  const originalLabel = label ? label.innerHTML : "";
  let longerTimer = null;
  let keyHold = false;
  let rect = null;
  let busy = false;

  const setProgress = (holding) => {
    button.style.setProperty("--ks-hold-duration", holding ? duration + "ms" : "220ms");
    button.classList.toggle("is-holding", holding);
  };

  const timer = createHoldTimer({
    duration,
    onDone: async () => {
      setProgress(false);
      if (!button.isConnected || inClosingDialog(button)) {
        timer.reset();
        return;
      }
      haptic();
      busy = true;
      button.classList.add("is-busy");
      button.setAttribute("aria-busy", "true");
      try {
        await runAction(button);
      } finally {
        busy = false;
        button.classList.remove("is-busy");
        button.removeAttribute("aria-busy");
        timer.reset();
      }
    },
    onEarly: () => {
      setProgress(false);
      if (!label || !button.classList.contains("ks-hold-icon")) {
        if (label) label.textContent = holdTexts(button).textLonger || "Hold a little longer";
        button.classList.remove("is-nudging");
        void button.offsetWidth;
        button.classList.add("is-nudging");
        clearTimeout(longerTimer);
        longerTimer = setTimeout(() => {
          if (label) label.innerHTML = originalLabel;
          button.classList.remove("is-nudging");
        }, LONGER_MS);
      }
    },
  });

  const disabled = () => button.disabled || busy || button.getAttribute("aria-disabled") === "true";
  const start = () => {
    if (disabled()) return;
    if (timer.start()) setProgress(true);
  };
  const release = () => {
    keyHold = false;
    timer.release();
  };

  button.addEventListener("pointerdown", (e) => {
    if (e.pointerType === "mouse" && e.button !== 0) return;
    // The mouse keeps the pointer (moves outside are measured against the 8 px rule); touch
    // and pen let it go so that leaving the button is seen.
    try {
      if (e.pointerType === "mouse") button.setPointerCapture(e.pointerId);
      else if (button.hasPointerCapture(e.pointerId)) button.releasePointerCapture(e.pointerId);
    } catch {
      /* pointer already gone */
    }
    rect = button.getBoundingClientRect();
    start();
  });
  button.addEventListener("pointermove", (e) => {
    if (timer.state !== "holding" || !rect) return;
    const dx = Math.max(rect.left - e.clientX, 0, e.clientX - rect.right);
    const dy = Math.max(rect.top - e.clientY, 0, e.clientY - rect.bottom);
    if (dx > MOVE_SLOP || dy > MOVE_SLOP) release();
  });
  for (const type of ["pointerup", "pointercancel", "blur"]) button.addEventListener(type, release);
  button.addEventListener("pointerleave", release);
  button.addEventListener("keydown", (e) => {
    if (e.key !== " " && e.key !== "Enter") return;
    e.preventDefault();
    if (e.repeat) return;
    keyHold = true;
    start();
  });
  button.addEventListener("keyup", (e) => {
    if (e.key !== " " && e.key !== "Enter") return;
    e.preventDefault();
    release();
  });
  button.addEventListener("contextmenu", (e) => e.preventDefault());
  button.addEventListener("click", (e) => {
    e.preventDefault();
    e.stopPropagation();
    // A click without pointer or keyboard hold: assistive technology.
    if (e.detail === 0 && !keyHold && timer.state === "idle" && !disabled()) {
      assistDialog(button, () => runAction(button));
    }
  });
  // Becoming disabled while holding resets.
  new MutationObserver(() => {
    if (disabled() && timer.state === "holding") {
      timer.reset();
      setProgress(false);
    }
  }).observe(button, { attributes: true, attributeFilter: ["disabled", "aria-disabled"] });
}

export function bindHoldButtons(root = document) {
  root.querySelectorAll("[data-ks-hold]").forEach(bind);
}

bindHoldButtons();
document.addEventListener("htmx:afterSettle", () => bindHoldButtons());
document.addEventListener("DOMContentLoaded", () => bindHoldButtons());
