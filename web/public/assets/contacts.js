// The contact pages in the browser: buttons and links marked `data-dialog-src` load their
// server-rendered dialog (opened by instrument.js's dialog handling), at once when they also
// carry `data-open-now` (the address asked for it); a contact form whose answer is empty (204:
// saved, the page moves on) closes its dialog; Enter or a comma in the label input adds the
// typed label; the list's address and scroll position are kept while the window lives. Live
// refresh is the shared live list's (live_list.js); everything else is rendered by the program.
import {keepScroll} from './list_scroll.js';
import './contacts_mail.js';

const SCROLL_KEY = "corvo.view.contacts.scroll";

const page = () => document.querySelector("[data-contacts-page]");

function openDialog(src) {
  if (!window.htmx || !src || !src.startsWith("/_app/contacts/")) return;
  window.htmx.ajax("GET", src, { target: "body", swap: "beforeend" });
}

// The search asks for the list as it is typed (the form's delayed "input" trigger); the
// "change" it also fires when it loses focus would ask again at the moment the user clicks a
// row, and that answer replacing the list would swallow the click.
document.addEventListener("change", (e) => {
  if (e.target.matches?.(".ks-contact-search")) e.stopPropagation();
}, true);

// Before htmx's boosted navigation sees the click.
document.addEventListener("click", (e) => {
  const opener = e.target.closest && e.target.closest("[data-dialog-src]");
  if (opener && e.button === 0 && !e.metaKey && !e.ctrlKey && !e.shiftKey) {
    e.preventDefault();
    e.stopPropagation();
    openDialog(opener.dataset.dialogSrc);
    return;
  }
  const closer = e.target.closest && e.target.closest("[data-close-dialog]");
  if (closer) closer.closest("dialog")?.close();
}, true);

function setUp() {
  const p = page();
  if (p && p.dataset.contactsReplaceUrl) {
    const to = p.dataset.contactsReplaceUrl;
    delete p.dataset.contactsReplaceUrl;
    if (to.startsWith("/contacts")) history.replaceState(history.state, "", to);
  }
  const asked = document.querySelector("[data-dialog-src][data-open-now]");
  if (asked) {
    asked.removeAttribute("data-open-now");
    openDialog(asked.dataset.dialogSrc);
  }
  // A list answer that arrives after the page was left has nothing to replace.
  const form = document.getElementById("contact-filters");
  if (form && !form.dataset.guarded) {
    form.dataset.guarded = "1";
    form.addEventListener("htmx:beforeSwap", (e) => {
      if (!form.isConnected) e.detail.shouldSwap = false;
    });
  }
}

// A saved contact form answers 204 and navigates: its dialog closes.
document.addEventListener("htmx:afterRequest", (e) => {
  const form = e.target;
  if (!form || !form.matches || !form.matches("form[data-contact-form]")) return;
  const xhr = e.detail && e.detail.xhr;
  if (xhr && xhr.status === 204 && e.detail.successful) {
    const dialog = form.closest("dialog");
    if (dialog) {
      dialog.dataset.closing = "1";
      dialog.close();
    }
  }
});

// The label input: Enter or a comma adds what is typed (the program normalises and answers
// the editor again).
document.addEventListener("keydown", (e) => {
  const input = e.target;
  if (!input.matches || !input.matches("[data-label-input]")) return;
  if (e.key !== "Enter" && e.key !== ",") return;
  e.preventDefault();
  const editor = input.closest("[data-label-editor]");
  if (!editor || !window.htmx) return;
  window.htmx.ajax("POST", "/_app/contacts/labels", {
    source: editor, target: editor, swap: "outerHTML", values: { suggest: "" },
  });
});
document.addEventListener("htmx:afterSettle", (e) => {
  // A form answered with its faults: the first faulty field gets the focus.
  if (e.target && e.target.matches && e.target.matches("form[data-contact-form]")) {
    e.target.querySelector("[data-ks-focus]")?.focus();
  }
  const editor = e.target && e.target.matches && e.target.matches("[data-label-editor]") ? e.target : null;
  const input = editor && editor.querySelector("[data-label-input]:not([disabled])");
  if (input) input.focus();
  setUp();
});

keepScroll(page, SCROLL_KEY);

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => setTimeout(setUp));
else setTimeout(setUp);
