// A category group: the new-group modal, or the page that renames or deletes one.
import { escape, pageHeader, formCard, formField, formInput, formActions, modal } from "slabwork-js";

function nameField(name = "") {
  return formField("Name",
    formInput(`name="name" required autofocus placeholder="e.g. Housing, Food, Savings" value="${escape(name)}"`));
}

export function form({ group }) {
  if (group?.id == null) {
    return modal("New Group",
      `<form id="new-group-form" class="p-4">${nameField()}${formActions("Create Group")}</form>`);
  }
  const cancel = `<a href="/budgets" data-navigate="/budgets" class="btn-secondary px-3 py-1 text-xs">Cancel</a>`;
  const body = `<form id="edit-group-form">${nameField(group.name ?? "")}` +
    formActions("Save", { cancelHref: "/budgets", deleteLabel: "Delete", deleteAttrs: `id="delete-group-btn"` }) +
    `</form>`;
  return pageHeader(`Edit: ${escape(group.name)}`, cancel) + formCard(body, { maxWidth: "max-w-sm" });
}
