// The bulk e-mail dialog's images: picked in its file input or pasted anywhere in the dialog,
// each shown at once as a thumbnail marked pending while its bytes go to the program
// (file_post.js), which shrinks and stores it and answers the thumbnail that carries the
// stored address (a hidden `images` field of the form); a refused or failed image is dropped
// with the program's toast, nothing else of the dialog changes. "×" removes an image. Sending
// waits until no upload is pending, then sends with the images that uploaded.
import { postFileField } from './file_post.js';

const pending = new Set();

function upload(box, file) {
  const list = box.querySelector("[data-email-image-list]");
  const url = box.dataset.upload || "";
  if (!list || !url.startsWith("/_app/contacts/")) return;
  const slot = document.createElement("figure");
  slot.className = "ks-email-image ks-email-image-pending";
  slot.dataset.emailImagePending = "";
  slot.dataset.testid = "bulk-image-pending";
  const preview = document.createElement("img");
  preview.alt = "";
  if (file.type.startsWith("image/") && !file.type.includes("svg")) preview.src = URL.createObjectURL(file);
  slot.append(preview);
  list.append(slot);
  const done = postFileField(url, file, { maxBytes: Number(box.dataset.maxBytes) || Infinity })
    .then((answer) => {
      if (answer.ok && slot.isConnected) slot.outerHTML = answer.html;
      else slot.remove();
    })
    .catch(() => slot.remove())
    .finally(() => {
      if (preview.src.startsWith("blob:")) URL.revokeObjectURL(preview.src);
      pending.delete(done);
    });
  pending.add(done);
}

function uploadAll(box, files) {
  for (const file of files) upload(box, file);
}

document.addEventListener("change", (e) => {
  const input = e.target.closest && e.target.closest("input[type=file][data-email-image-pick]");
  const box = input?.closest("[data-email-images]");
  if (!box || !input.files?.length) return;
  uploadAll(box, [...input.files]);
  input.value = "";
});

// Pasted images (a screenshot, an image copied in another program); pasted text stays text.
document.addEventListener("paste", (e) => {
  const dialog = e.target.closest && e.target.closest("#bulk-email-dialog");
  const box = dialog?.querySelector("[data-email-images]");
  const files = [...(e.clipboardData?.files || [])];
  if (!box || !files.length) return;
  e.preventDefault();
  uploadAll(box, files);
});

document.addEventListener("click", (e) => {
  const remove = e.target.closest && e.target.closest("[data-email-image-remove]");
  if (remove) remove.closest("[data-email-image]")?.remove();
});

// Sending waits for the uploads still on their way.
document.addEventListener("htmx:confirm", (e) => {
  const form = e.target;
  if (!form.matches || !form.matches("#bulk-email-form") || e.detail.path !== "/_app/contacts/bulk/send") return;
  if (!form.querySelector("[data-email-image-pending]")) return;
  e.preventDefault();
  const box = form.querySelector("[data-email-images]");
  const status = form.querySelector("#bulk-status");
  if (status && box?.dataset.waiting) status.textContent = box.dataset.waiting;
  const settle = async () => {
    while (pending.size) await Promise.allSettled([...pending]);
    if (form.isConnected) e.detail.issueRequest(true);
  };
  settle();
});
