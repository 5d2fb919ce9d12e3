// Settings → Encryption in the browser: "Copy" puts the recovery key on the clipboard and says
// so in a toast; "Done" under the recovery key waits until its acknowledgement is ticked (the
// program refuses it without the tick as well). Everything else is rendered by the program.
function syncAck(root) {
  for (const box of root.querySelectorAll("[data-vault-ack]")) {
    const done = box.form?.querySelector("button[type=submit]");
    if (done) done.disabled = !box.checked;
  }
}

document.addEventListener("click", async (e) => {
  const copy = e.target.closest && e.target.closest("[data-vault-copy]");
  if (!copy) return;
  let ok = false;
  try {
    await navigator.clipboard.writeText(copy.dataset.vaultCopy);
    ok = true;
  } catch (_) { ok = false; }
  if (ok) {
    document.dispatchEvent(new CustomEvent("corvo-toast", {
      detail: { toasts: [{ kind: "success", title: copy.dataset.done || "" }] },
    }));
  }
});

document.addEventListener("change", (e) => {
  if (e.target.matches?.("[data-vault-ack]")) syncAck(document);
});
document.addEventListener("htmx:afterSettle", () => syncAck(document));
syncAck(document);
