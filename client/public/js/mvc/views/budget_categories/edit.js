// The category forms: the new-category modal and the edit page.
import {
  escape,
  currentMonth,
  pageHeader,
  formCard,
  formField,
  formInput,
  formSelect,
  currencyInput,
  formActions,
  modal,
} from "slabwork-js";

const counted = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;

/**
 * The question before a category is deleted, plain text: "Delete " + `name` +
 * "?", and, when the category holds any, how many live transactions and split
 * parts it holds, which wait to be assigned again afterwards.
 */
export function deleteQuestion(name, { transactions = 0, parts = 0 } = {}) {
  const held = [
    transactions > 0 ? counted(transactions, "transaction") : "",
    parts > 0 ? counted(parts, "split part") : "",
  ].filter(Boolean);
  if (held.length === 0) return `Delete ${name}?`;
  const they = transactions + parts === 1 ? "It becomes" : "They become";
  return `Delete ${name}? It holds ${held.join(" and ")}. ${they} unassigned, to be assigned again.`;
}

/** Where the edit page returns to: the category's month, or the current one without a budget. */
export function backPath(budget) {
  const month = budget?.month ? String(budget.month).slice(0, 7) : null;
  return `/budgets/${month ?? currentMonth()}`;
}

function groupOptions(groups, selectedId) {
  return groups.map((g) => {
    const selected = Number(g.id) === Number(selectedId) ? " selected" : "";
    return `<option value="${escape(g.id)}"${selected}>${escape(g.name)}</option>`;
  }).join("");
}

function iconAndName(emoji = "", name = "") {
  return `<div class="flex gap-3">` +
    `<div class="w-20 shrink-0">${formField("Icon", formInput(`name="emoji" maxlength="2" value="${escape(emoji)}"`, "text-center text-2xl"))}</div>` +
    `<div class="min-w-0 flex-1">${formField("Name", formInput(`name="name" required autofocus value="${escape(name)}"`))}</div>` +
    `</div>`;
}

export function newCategory({ groups, budget_id, category_group_id, error = "" }) {
  const form = `<form id="new-category-form" class="p-4">` +
    `<input type="hidden" name="budget_id" value="${escape(budget_id)}">` +
    `<input type="hidden" name="category_group_id" value="${escape(category_group_id)}">` +
    iconAndName() +
    formField("Planned Amount", currencyInput(`name="planned_amount" value="0"`)) +
    formField("Group", formSelect(groupOptions(groups, category_group_id), `name="category_group_id"`)) +
    formActions("Create Category") +
    `</form>`;
  return modal("New Category", form, { size: "md", error: escape(error) });
}

export function edit({ category, groups, budget }) {
  const back = backPath(budget);
  const cancel = budget?.month ? back : "/budgets";
  const title = `Edit: ${escape(category.emoji ?? "")} ${escape(category.name)}`;
  const action = `<a href="${escape(cancel)}" data-navigate="${escape(cancel)}" class="btn-secondary px-3 py-1 text-xs">Cancel</a>`;
  const form = `<form id="edit-category-form">` +
    iconAndName(category.emoji ?? "", category.name ?? "") +
    formField("Planned Amount", currencyInput(`name="planned_amount" value="${escape(category.planned_amount ?? 0)}"`)) +
    formField("Group", formSelect(groupOptions(groups, category.category_group_id), `name="category_group_id"`)) +
    formActions("Save Changes", { cancelHref: back, deleteLabel: "Delete", deleteAttrs: `id="delete-category-btn"` }) +
    `</form>`;
  return pageHeader(title, action) + formCard(form);
}
