// The instrument record's forms in the page: server-rendered dialogs (`dialog[data-ks-modal]`)
// open themselves when they arrive and are removed when closed; the first field with an
// error (`data-ks-focus`) gets the focus; bow specifications follow the type picker. Links
// marked `data-stock-new` (the stock page's "New item") open the New Instrument dialog, at
// once when they also carry `data-open-now` (the address asked for it).
import "./hold.js";

function openDialogs() {
  document.querySelectorAll("dialog[data-ks-modal]:not([open])").forEach((dialog) => {
    if (dialog.dataset.ksBound === "1") return;
    dialog.dataset.ksBound = "1";
    dialog.addEventListener("close", () => dialog.remove());
    dialog.addEventListener("click", (e) => {
      if (e.target.closest("[data-ks-dialog-close]")) {
        dialog.dataset.closing = "1";
        dialog.close();
      }
    });
    try {
      dialog.showModal();
    } catch (e) {
      console.warn("dialog open failed:", e);
    }
    focusFirst(dialog);
  });
}

function focusFirst(root) {
  const target = root.querySelector("[data-ks-focus]") ||
    root.querySelector("[aria-required=true]:not([value]), [aria-required=true][value='']") ||
    root.querySelector("input:not([type=hidden]), select, textarea");
  if (target && typeof target.focus === "function") target.focus();
}

function syncBowSpecs(form) {
  const type = form.querySelector("select[name=type]");
  const specs = form.querySelector("[data-bow-only]");
  if (!type || !specs) return;
  specs.hidden = !type.value.toLowerCase().includes("bow");
}

document.addEventListener("change", (e) => {
  const form = e.target.closest && e.target.closest("form[data-ks-instrument-form]");
  if (form && e.target.name === "type") syncBowSpecs(form);
});

document.addEventListener("htmx:afterSettle", (e) => {
  openDialogs();
  const target = e.target;
  if (target && target.matches && target.matches("form[data-ks-instrument-form], #instrument-record")) {
    const focus = target.querySelector("[data-ks-focus]");
    if (focus) focus.focus();
  }
});

// A successful create closes its dialog (the answer has no content and navigates away).
document.addEventListener("htmx:afterRequest", (e) => {
  const form = e.target;
  if (!form || !form.matches || !form.matches("#new-instrument-form")) return;
  const xhr = e.detail && e.detail.xhr;
  if (xhr && xhr.status === 204) {
    const dialog = form.closest("dialog");
    if (dialog) {
      dialog.dataset.closing = "1";
      dialog.close();
    }
  }
});

function openNewInstrument() {
  if (document.getElementById("new-instrument-dialog") || !window.htmx) return;
  window.htmx.ajax("GET", "/_app/instrument/new", { target: "body", swap: "beforeend" });
}

// Before htmx's boosted navigation sees the click.
document.addEventListener("click", (e) => {
  const link = e.target.closest && e.target.closest("[data-stock-new]");
  if (!link || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
  e.preventDefault();
  e.stopPropagation();
  openNewInstrument();
}, true);

function openAsked() {
  const asked = document.querySelector("[data-stock-new][data-open-now]");
  if (!asked) return;
  asked.removeAttribute("data-open-now");
  openNewInstrument();
}

document.addEventListener("htmx:afterSettle", openAsked);
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => setTimeout(openAsked));
} else {
  setTimeout(openAsked);
}
openDialogs();

// The page header's Edit opens the record's edit panel and moves to it.
document.addEventListener("click", (e) => {
  const link = e.target.closest && e.target.closest("[data-instr-edit]");
  if (!link) return;
  e.preventDefault();
  const panel = document.getElementById("instr-edit");
  if (!panel) return;
  panel.open = true;
  panel.scrollIntoView({ block: "start" });
  focusFirst(panel);
});

// The address's one-time parameters (`open` opens its dialog, `stamp` plays the status
// pill's stamp) act once and leave the address, so that reloading does not repeat them.
function consumeOnceParameters() {
  const page = document.querySelector("[data-testid=instrument-page]");
  if (!page) return;
  const url = new URL(window.location.href);
  if (!url.searchParams.has("open") && !url.searchParams.has("stamp")) return;
  if (page.dataset.open === "edit") {
    const panel = document.getElementById("instr-edit");
    if (panel) {
      panel.open = true;
      focusFirst(panel);
    }
  }
  url.searchParams.delete("open");
  url.searchParams.delete("stamp");
  window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
}
consumeOnceParameters();
document.addEventListener("htmx:afterSettle", consumeOnceParameters);
