// The back office's calls: every action as the logged-in agent of its tenant.
// A refusal carries the server's own words; a session that ended logs out.
import { ok, Refusal, NetworkError } from '../../shared/api.js';
import { t } from '../../shared/i18n.js';
import { store, logout } from '../store.js';

export async function act(path, fields = {}) {
  try {
    return await ok(path, { token: store.me.token, business_id: store.me.business_id, ...fields });
  } catch (e) {
    if (e instanceof Refusal && e.code === 300) logout();
    if (e instanceof NetworkError) throw new Error(t('err.network'));
    throw e;
  }
}

// A list action's rows (an empty page is null on the wire).
export function rowsOf(data) {
  if (Array.isArray(data)) return data;
  return data && Array.isArray(data.list) ? data.list : [];
}

export function isOwner() {
  return Boolean(store.me) && String(store.me.is_supper) === '1';
}

// Every row of a small list (categories, tabs, groups, robots) for choices.
export async function allRows(path, fields = {}) {
  return rowsOf(await act(path, { page: 1, limit: 100, ...fields }));
}
