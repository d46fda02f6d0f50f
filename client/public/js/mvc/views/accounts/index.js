// The Connected Accounts screen: every bank item with its accounts and balances.
import {
  card, cardWithHeader, dataRow, dividedList, emptyState, escape, formatCurrency, inlineEmptyState, pageHeader,
} from "slabwork-js";
import { syncItems } from "/js/mvc/views/shared/_helpers.js";

const DISCONNECT_CLASSES =
  "text-xs text-red-400 hover:text-white border border-red-400 hover:border-white px-2 py-1 cursor-pointer font-bold";

const connectLink = () => `<a href="/banks/link" data-navigate="/banks/link" class="btn-primary">Connect a Bank</a>`;


function actions(plaidItems) {
  const items = syncItems(plaidItems);
  const sync = items.length === 0 ? "" :
    `<div class="flex gap-2" data-controller="plaid-sync" data-plaid-sync-items-value="${escape(JSON.stringify(items))}">` +
    `<button type="button" class="btn-secondary" data-action="click->plaid-sync#sync">Sync All</button>` +
    `<button type="button" class="btn-secondary" data-action="click->plaid-sync#openSyncFromDate">Sync from Date</button>` +
    `</div>`;
  return sync + connectLink();
}

export function accountRow(account) {
  const kind = [escape(account.account_type ?? ""), escape(account.subtype ?? "")].join(" · ");
  const current = account.current_balance ?? 0;
  const available = account.available_balance !== null && account.available_balance !== undefined &&
    account.available_balance !== current
    ? `<p class="text-xs text-gray-500">${formatCurrency(account.available_balance)} available</p>` : "";
  return dataRow(
    `<p class="font-bold text-black uppercase tracking-wide">${escape(account.name)}</p>` +
      `<p class="text-sm text-gray-500 capitalize">${kind}</p>`,
    `<p class="font-black text-black">${formatCurrency(current)}</p>${available}`,
  );
}

function itemCard(item, accounts) {
  const body = accounts.length ? dividedList(accounts.map(accountRow)) : dividedList([inlineEmptyState("No accounts.")]);
  const disconnect = `<button type="button" class="${DISCONNECT_CLASSES}" data-disconnect-item ` +
    `data-item-id="${escape(item.id)}" data-institution="${escape(item.institution_name ?? "")}" ` +
    `aria-label="Disconnect ${escape(item.institution_name ?? "")}">Disconnect</button>`;
  return cardWithHeader(escape(item.institution_name ?? ""), body, disconnect);
}

/** `accountsByItem`: a Map from bank item id to its accounts, in display order. */
export function index(plaidItems = [], accountsByItem = new Map()) {
  const header = pageHeader("Connected Accounts", actions(plaidItems));
  if (plaidItems.length === 0) {
    return header + card(emptyState("No banks connected yet") + `<div class="text-center pb-12">${connectLink()}</div>`);
  }
  return header + `<div class="space-y-4">` +
    plaidItems.map((item) => itemCard(item, accountsByItem.get(item.id) ?? [])).join("") + `</div>`;
}
