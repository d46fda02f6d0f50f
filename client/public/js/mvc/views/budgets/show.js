// The month budget: the three figures, then one card per group with its category rows.
import {
  escape,
  formatCurrency,
  monthLabel,
  pageHeader,
  statGrid,
  statLabel,
  statValue,
  progressBar,
  monthNav,
  dividedList,
  inlineEmptyState,
  iconBtn,
} from "slabwork-js";
import { barLabel } from "/js/mvc/views/shared/_helpers.js";
import { cents } from "/js/money.js";

const num = (v) => Number(v) || 0;
// A figure column and its head: at least 7 rem, wider rather than spilling for a long amount.
const FIGURE = "min-w-28 shrink-0 whitespace-nowrap text-right";
// Below md the row's figures share a line of their own under the name (wrapping
// when too long), each with its label, since the group's column heads are hidden there.
const CELL = "flex-auto whitespace-nowrap md:min-w-28 md:flex-none md:shrink-0 md:text-right";
const cellLabel = (text) => `<span class="block text-xs font-black uppercase tracking-wide text-gray-400 md:hidden">${text}</span>`;

function link(path, text, classes, name = "") {
  const p = escape(path);
  const label = name ? ` aria-label="${name}"` : "";
  return `<a href="${p}" data-navigate="${p}"${label} class="${classes}">${text}</a>`;
}

/** The row's bar fill: the share of the plan spent, at most 100, one decimal; null without a plan. */
export function barFill(planned, spent) {
  if (!(planned > 0)) return null;
  return Math.min(100, (spent / planned) * 100).toFixed(1);
}

/** The planned figure's name, which says whose plan it is (plain text). */
export function plannedName(name, planned) {
  return `Planned for ${name}, ${formatCurrency(Number(planned) || 0)}`;
}

function toAssignTile(toAssign) {
  const settled = cents(toAssign) === 0;
  const negative = cents(toAssign) < 0;
  const figure = formatCurrency(toAssign) + (settled ? " ✓" : "");
  return {
    bg: settled ? "bg-yellow-400" : negative ? "bg-red-500" : "bg-white",
    html: statLabel("To Assign", negative ? "text-white" : "") + statValue(figure, negative ? "text-white" : "text-black"),
  };
}

function incomeTile(totalIncome) {
  return {
    html:
      `<button type="button" id="income-modal-btn" class="group block w-full cursor-pointer border-0 bg-transparent p-0 text-left">` +
      statLabel("Income ↗", "group-hover:text-black") +
      statValue(formatCurrency(totalIncome)) +
      `</button>`,
  };
}

/**
 * The parts of a row that follow its Planned figure: the Left cell and the bar
 * (empty without a plan), drawn again in place after an inline edit.
 */
export function rowFigures(cat) {
  const planned = num(cat.planned_amount);
  const spent = num(cat.spent);
  const left = planned - spent;
  const over = cents(left) < 0;
  const fill = barFill(planned, spent);
  const bar = fill === null
    ? ""
    : `<div class="mt-1 pl-5"><div class="w-40 max-w-full">${progressBar(fill, over ? "bg-red-600" : "bg-black", { height: "h-1.5", label: barLabel(spent, planned, over) })}</div></div>`;
  const leftCell = `<div data-budget-category-left class="${CELL} font-black ${over ? "text-red-600" : "text-black"}">${cellLabel("Left")}${formatCurrency(left)}</div>`;
  return { leftCell, bar };
}

function categoryRow(cat) {
  const id = Number(cat.id);
  const planned = num(cat.planned_amount);
  const spent = num(cat.spent);
  const { leftCell, bar } = rowFigures(cat);
  const emoji = cat.emoji ? `<span>${escape(cat.emoji)}</span>` : "";
  const editPath = `/budget_categories/${id}/edit`;
  const name = escape(cat.name);

  return `<div id="budget_category_${id}" class="group" data-controller="budget-category" ` +
    `data-budget-category-id-value="${id}" data-budget-category-transactions-url-value="/budget_categories/${id}">` +
    `<div class="flex flex-wrap items-center gap-x-4 gap-y-2 px-4 py-3 hover:bg-gray-50 md:flex-nowrap">` +
      // The whole area toggles on a click; its button is what the keyboard reaches.
      `<div class="min-w-0 flex-1 cursor-pointer" data-action="click->budget-category#toggleTransactions">` +
        `<button type="button" aria-expanded="false" class="flex w-full min-w-0 cursor-pointer items-center gap-2 border-0 bg-transparent p-0 text-left">` +
          `<span class="inline-block text-xs text-gray-400 transition-transform" data-budget-category-target="chevron">▶</span>` +
          emoji +
          `<span class="truncate font-bold uppercase" data-budget-category-name>${escape(cat.name)}</span>` +
        `</button><div data-budget-category-bar>${bar}</div>` +
      `</div>` +
      `<div class="order-last flex w-full flex-wrap gap-x-4 gap-y-1 md:contents">` +
      `<div class="${CELL}">${cellLabel("Planned")}` +
        `<button type="button" title="Edit the planned amount" aria-label="${escape(plannedName(cat.name, planned))}" ` +
          `class="cursor-pointer border-0 bg-transparent p-0 font-bold hover:text-yellow-600" data-budget-category-target="planned" ` +
          `data-action="click->budget-category#startEdit">${formatCurrency(planned)}</button>` +
        `<input type="text" inputmode="decimal" autocomplete="off" value="${escape(planned)}" aria-label="Planned amount for ${name}" ` +
          `class="hidden w-full border-2 border-black px-2 py-1 text-right font-mono text-sm" data-budget-category-target="input" ` +
          `data-action="blur->budget-category#saveEdit keydown.enter->budget-category#saveEdit keydown.esc->budget-category#cancelEdit">` +
      `</div>` +
      `<div data-budget-category-spent class="${CELL} text-gray-500">${cellLabel("Spent")}${formatCurrency(spent)}</div>` +
      leftCell +
      `</div>` +
      // Always shown below md, where no pointer may hover; from md on, on hover or focus.
      `<div class="flex w-16 shrink-0 items-center justify-end gap-1 md:opacity-0 md:group-hover:opacity-100 md:focus-within:opacity-100">` +
        link(editPath, "✎", "px-1 font-bold text-gray-400 hover:text-black", `Edit ${name}`) +
        iconBtn("✕", `aria-label="Delete ${name}" data-action="click->budget-category#destroy"`, { hoverColor: "hover:text-red-600" }) +
      `</div>` +
    `</div>` +
    `<div class="hidden" data-budget-category-target="drawer"></div>` +
    `</div>`;
}

function categoryGroup(group, categories, budget) {
  const id = Number(group.id);
  const mine = categories.filter((c) => Number(c.category_group_id) === id);
  const newPath = `/budget_categories/new?budget_id=${Number(budget.id)}&category_group_id=${id}`;
  const name = escape(group.name);
  const heads =
    `<div class="flex shrink-0 items-center text-xs font-black uppercase tracking-wide text-gray-400">` +
    `<span class="hidden ${FIGURE} md:block">Planned</span>` +
    `<span class="hidden ${FIGURE} md:block">Spent</span>` +
    `<span class="hidden ${FIGURE} md:block">Left</span>` +
    `<span class="hidden w-16 md:block"></span></div>`;
  return `<div id="group_${id}" class="card">` +
    `<div class="card-header">` +
      `<div class="flex min-w-0 items-center gap-3">` +
        `<h2 class="truncate text-xs font-black uppercase tracking-widest text-white">${escape(group.name)}</h2>` +
        link(`/category_groups/${id}/edit`, "edit", "shrink-0 text-xs font-bold normal-case text-gray-400 hover:text-yellow-400", `Edit group ${name}`) +
        link(newPath, "+ Category", "shrink-0 whitespace-nowrap border border-white px-2 py-0.5 text-xs font-bold text-white hover:bg-white hover:text-black",
          `+ Category in ${name}`) +
      `</div>${heads}` +
    `</div>` +
    (mine.length ? dividedList(mine.map(categoryRow)) : inlineEmptyState("No categories yet.")) +
    `</div>`;
}

/** The three month tiles: Income (the button of the income list), To Assign, Assigned. */
export function summaryTiles({ totalIncome, toAssign, totalAssigned }) {
  return statGrid(
    [
      incomeTile(totalIncome),
      toAssignTile(toAssign),
      { html: statLabel("Assigned") + statValue(formatCurrency(totalAssigned)) },
    ],
    { responsive: "sm", mb: "mb-6" },
  );
}

export function show({
  budget, month, groups, categories, totalIncome, toAssign, totalAssigned, prevMonth, nextMonth, monthOptions,
  canCopy = true,
}) {
  const options = monthOptions.map(([label, value]) => [escape(label), value, value === month]);
  const actions = [monthNav(`/budgets/${prevMonth}`, options, `/budgets/${nextMonth}`)];
  if (categories.length === 0 && canCopy) {
    const copyPath = `/budget_categories/copy_from?month=${encodeURIComponent(month)}&from_month=${encodeURIComponent(prevMonth)}`;
    actions.push(link(copyPath, `Copy from ${monthLabel(prevMonth)}`, "btn-secondary text-xs"));
  } else if (categories.length === 0) {
    // A copy link that copies nothing would be a dead end: say why there is none.
    actions.push(`<span class="self-center text-xs font-bold text-gray-500" data-nothing-to-copy>` +
      `Nothing to copy: ${monthLabel(prevMonth)} has no categories</span>`);
  }
  // The month goes along, so that the new group's modal returns to it.
  actions.push(link(`/category_groups/new?month=${encodeURIComponent(month)}`, "+ New Group", "btn-secondary text-xs"));

  return pageHeader("Budget", actions) +
    `<div id="budget-summary">${summaryTiles({ totalIncome, toAssign, totalAssigned })}</div>` +
    `<div id="budget-groups" class="space-y-6">${groups.map((g) => categoryGroup(g, categories, budget)).join("")}</div>`;
}
