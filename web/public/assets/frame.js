// The dealer frame in the browser: menus and dialogs, keeping the window's navigation and
// language in step with the account (on load, when shown again, when back online, when the
// workspace's settings change), the keyboard shortcuts and the Escape-to-go-back rule.

const GO_SEQUENCE_MS = 1200;

function shell() {
  return document.querySelector("[data-ks-frame]");
}

// ---- menus and dialogs -------------------------------------------------------------------

// A list's "Views" menu follows the filters out of band (saved_views_menu): an open menu
// stays open through that, with what the user typed as the view's name.
document.addEventListener("htmx:oobBeforeSwap", (e) => {
  const open = e.detail.target?.querySelector?.("details[data-saved-views][open]");
  const next = e.detail.fragment?.querySelector?.("details[data-saved-views]");
  if (!open || !next) return;
  next.open = true;
  const typed = open.querySelector("input[name=name]")?.value;
  const input = next.querySelector("input[name=name]");
  if (typed && input) input.value = typed;
});

// Places an opened menu under (or beside) the control that opened it.
document.addEventListener("toggle", (event) => {
  const menu = event.target;
  if (!(menu instanceof HTMLElement) || !menu.classList.contains("ks-frame-menu")) return;
  if (event.newState !== "open" || menu.classList.contains("ks-frame-menu-up")) return;
  const opener = [...document.querySelectorAll(`[popovertarget="${menu.id}"]`)]
    .find((b) => b.offsetParent !== null);
  if (!opener) return;
  const r = opener.getBoundingClientRect();
  const width = menu.offsetWidth;
  const beside = opener.closest(".ks-frame-side");
  let left = beside ? r.right + 8 : r.right - width;
  let top = beside ? Math.max(8, r.bottom - menu.offsetHeight) : r.bottom + 8;
  left = Math.max(8, Math.min(left, window.innerWidth - width - 8));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}, true);

document.addEventListener("click", (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const opener = target.closest("[data-dialog]");
  if (opener) {
    const dialog = document.getElementById(opener.dataset.dialog);
    const popover = opener.closest("[popover]");
    if (popover && popover.matches(":popover-open")) popover.hidePopover();
    if (dialog && !dialog.open) dialog.showModal();
    return;
  }
  if (target.closest("[data-action=report-problem]")) {
    const popover = target.closest("[popover]");
    if (popover && popover.matches(":popover-open")) popover.hidePopover();
    window.dispatchEvent(new CustomEvent("corvo-report-problem"));
  }
});

// ---- keeping up with the account -----------------------------------------------------------

let refreshing = null;
function refresh(event) {
  if (!shell() || refreshing) return;
  const body = new URLSearchParams({
    event,
    version: shell().dataset.navVersion || "",
    lang: document.documentElement.lang || "",
  });
  refreshing = fetch("/_app/frame/refresh", {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded", "HX-Request": "true" },
    body: body.toString(),
  }).then((r) => {
    if (r.headers.get("HX-Refresh") === "true") location.reload();
    else if (r.headers.get("X-Corvo-Rerender") === "true") rerender();
  }).catch((e) => console.warn("frame refresh failed:", e))
    .finally(() => { refreshing = null; });
}

// Shows the page again with the current preferences and regional style.
function rerender() {
  const open = document.querySelector("dialog[open], :popover-open");
  if (open || !window.htmx) return;
  window.htmx.ajax("GET", location.pathname + location.search,
    { target: "#frame", select: "#frame", swap: "outerHTML", headers: { "X-Corvo-Rerender": "true" } });
}

// A page shown with its status (permission notice, not found, error view) is shown again the
// same way: for the re-render, its status is the page's, not a failed request.
document.addEventListener("htmx:beforeSwap", (e) => {
  if (e.detail.requestConfig?.headers?.["X-Corvo-Rerender"] !== "true") return;
  // The user moved on while the page was being rendered again: the answer is for a page no
  // longer shown.
  if (e.detail.requestConfig.path !== location.pathname + location.search) {
    e.detail.shouldSwap = false;
    return;
  }
  e.detail.shouldSwap = true;
  e.detail.isError = false;
});

if (shell()) refresh("mount");
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") refresh("visible");
});
window.addEventListener("online", () => refresh("online"));
document.addEventListener("corvo-tenant-updated", () => refresh("tenant-updated"));
document.addEventListener("corvo-nav-prefs", () => {
  const frame = shell();
  if (frame) frame.dataset.navVersion = "";
  // Tells this browser's other windows, which catch up at once even when not focused.
  try { localStorage.setItem("corvo.navItems", String(Date.now())); } catch (e) { /* storage refused */ }
});
window.addEventListener("storage", (e) => {
  if (e.key === "corvo.navItems") refresh("nav-prefs");
});
// After a change in the customise dialog, the page under it shows the new places once the
// dialog closes.
document.addEventListener("close", (event) => {
  if (event.target instanceof HTMLDialogElement && event.target.id === "ks-customise-dialog") {
    rerender();
  }
}, true);

// ---- keyboard --------------------------------------------------------------------------

let keyPressed = false;
let goStarted = 0;
let openAtKeyDown = false;

function typing(el) {
  if (!(el instanceof Element)) return false;
  if (el.closest("input, textarea, select, [contenteditable=''], [contenteditable=true]")) return true;
  const role = el.getAttribute("role");
  return role === "textbox" || role === "combobox" || role === "searchbox" || el.isContentEditable;
}

function somethingOpen() {
  if (document.querySelector("dialog[open]")) return true;
  try {
    if (document.querySelector(":popover-open")) return true;
  } catch (e) { /* browsers without popovers */ }
  return [...document.querySelectorAll("[role=dialog], [role=alertdialog], [role=menu], [role=listbox]")]
    .some((el) => el.offsetParent !== null && !el.hidden);
}

function offerShortcuts() {
  const fine = matchMedia("(pointer: fine)").matches;
  for (const el of document.querySelectorAll("[data-shortcuts-entry]")) el.hidden = !(fine || keyPressed);
}

function go(to) {
  location.assign(to);
}

function searchOrHome() {
  const field = document.querySelector("[data-search-field]");
  if (field) {
    field.focus();
    return;
  }
  try {
    sessionStorage.setItem("corvo.focusSearch", "1");
  } catch (e) { /* storage refused */ }
  go("/");
}

// Before anything else handles the key: was a dialog, menu or popover open?
window.addEventListener("keydown", () => { openAtKeyDown = somethingOpen(); }, true);

window.addEventListener("keydown", (event) => {
  const frame = shell();
  if (!frame) return;
  if (!keyPressed) {
    keyPressed = true;
    offerShortcuts();
  }
  if (event.key === "Escape") {
    if (event.defaultPrevented || openAtKeyDown || somethingOpen()) return;
    if (frame.hasAttribute("data-top-level")) return;
    event.preventDefault();
    history.back();
    return;
  }
  if (event.ctrlKey || event.metaKey || event.altKey || event.repeat) return;
  if (typing(event.target) || openAtKeyDown || somethingOpen()) return;
  const key = event.key;
  if (event.shiftKey && /^[a-z]$/i.test(key)) return;
  const stockOn = frame.hasAttribute("data-stock-on");
  const now = Date.now();
  if (goStarted && now - goStarted <= GO_SEQUENCE_MS && key !== "g") {
    goStarted = 0;
    const to = { s: stockOn ? "/stock" : null, h: "/", c: "/contacts" }[key];
    if (to) {
      event.preventDefault();
      go(to);
    }
    return;
  }
  goStarted = 0;
  switch (key) {
    case "g":
      goStarted = now;
      event.preventDefault();
      break;
    case "n":
      if (!stockOn) return;
      event.preventDefault();
      go("/stock?open=new");
      break;
    case "/":
      event.preventDefault();
      searchOrHome();
      break;
    case "?": {
      const dialog = document.getElementById("ks-shortcuts");
      if (!dialog) return;
      event.preventDefault();
      keyPressed = true;
      offerShortcuts();
      dialog.showModal();
      break;
    }
    default:
      break;
  }
});

// Document pages lie on white paper: the root says so while one is shown.
function markDocumentPage() {
  const frame = shell();
  const doc = !!(frame && frame.hasAttribute("data-doc-page"));
  document.documentElement.classList.toggle("doc-page", doc);
  const meta = document.querySelector("meta[name=theme-color]");
  if (doc && meta && !document.documentElement.classList.contains("dark")) {
    meta.setAttribute("content", "#FFFFFF");
  }
}

// Touch keyboards: a focused field the on-screen keyboard covers is scrolled into view.
const touch = matchMedia("(pointer: coarse)").matches;
let keyboardTimer = 0;
function revealFocusedField() {
  clearTimeout(keyboardTimer);
  keyboardTimer = setTimeout(() => {
    const el = document.activeElement;
    const vv = window.visualViewport;
    if (!vv || !typing(el)) return;
    const r = el.getBoundingClientRect();
    const visibleBottom = vv.offsetTop + vv.height;
    if (r.bottom <= visibleBottom && r.top >= vv.offsetTop) return;
    const smooth = !matchMedia("(prefers-reduced-motion: reduce)").matches;
    el.scrollIntoView({ block: r.top >= visibleBottom ? "center" : "nearest",
      behavior: smooth ? "smooth" : "auto" });
  }, 320);
}
if (touch) {
  document.addEventListener("focusin", revealFocusedField);
  window.visualViewport?.addEventListener("resize", revealFocusedField);
}

function settle() {
  markDocumentPage();
  offerShortcuts();
  try {
    if (sessionStorage.getItem("corvo.focusSearch")) {
      const field = document.querySelector("[data-search-field]");
      if (field) {
        sessionStorage.removeItem("corvo.focusSearch");
        field.focus();
      }
    }
  } catch (e) { /* storage refused */ }
}
document.addEventListener("htmx:afterSettle", settle);
settle();
